// What a bundle path and each of its components may be. The platform layer applies these while it
// reads a skill folder, and other code applies them to single names (install names) and to paths
// of skills taken in from elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrom::contracts {

// Why a path is refused. The names are part of the "unsupported path" message.
enum class PathRuleReason : std::uint8_t {
  Syntax = 0,             // empty or over-long component, leading/trailing ".", foreign byte
  TooLong = 1,            // the whole path is longer than 240 bytes
  TooDeep = 2,            // more than 8 components
  Reserved = 3,           // a reserved device name of Windows (CON, com1, ...)
  ExcludedDirectory = 4,  // a dependency folder bundles never carry (vendor, node_modules)
  CredentialName = 5,     // a name that usually holds a credential or key
};

// "Syntax", "TooLong", ... exactly as the messages spell them.
std::string_view path_rule_reason_name(PathRuleReason reason);

// The first rule a path breaks, or none when the path is acceptable. Components are split at
// every "/", so "/a", "a/" and "a//b" have an empty component.
std::optional<PathRuleReason> path_rule_check(std::string_view path);

// The first rule a single name breaks, or none.
std::optional<PathRuleReason> path_component_check(std::string_view name);

// True for folder entries that folder reads leave out before the path rules apply: ".git" and
// ".DS_Store" in any letter case, and "._" companion files.
bool is_ignored_entry_name(std::string_view name);

}  // namespace kestrom::contracts

// Antigravity's skills manifest (.gemini/config/skills.json, read only) and the folders it reads
// skills from, loaded into one discovery state under a shared scan budget. Also the path texts
// other agents share.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// Every folder entry read and every include_only item tried uses one unit of a load's budget.
inline constexpr std::size_t kAntigravityScanBudget = 10000;

struct AntigravityEntry {
  std::filesystem::path path;
  std::optional<std::vector<std::string>> include_only;
  std::vector<std::string> exclude;
};

struct AntigravityState {
  std::vector<AntigravityEntry> entries;
  std::vector<std::string> exclude;
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> config_links;
  std::map<std::string, std::set<std::filesystem::path>> by_name;
  std::set<std::filesystem::path> cli_paths;
};

// The list's strings, normalised (trimmed, "\" to "/", one leading "./" and every trailing "/"
// removed), or Unsupported "Antigravity skills.json {name} entries must be strings".
Result<std::vector<std::string>, LibraryError> antigravity_string_list_read(
    const contracts::json::Value& array, std::string_view name);
LibraryError antigravity_entries_type_error();
LibraryError antigravity_entry_path_error();

bool antigravity_listed(const std::vector<std::string>& list, std::string_view relative,
                        std::string_view name);
bool antigravity_present(const std::filesystem::path& home);

struct SkillScope {
  std::filesystem::path folder;
  std::vector<std::string> exclude;
  std::optional<std::vector<std::string>> include_only;
};
bool skill_scope_selects(const SkillScope& scope, const std::filesystem::path& folder);

Result<AntigravityState, LibraryError> antigravity_state_load(const std::filesystem::path& home);

// "~", "~/rest", absolute, or relative to `base`; then "." dropped and ".." applied lexically.
std::filesystem::path config_path_expand(std::string_view text, const std::filesystem::path& base,
                                         const std::filesystem::path& home);
// The path as text with invalid characters replaced, verbatim prefixes removed ("\\?\UNC\" gives
// "//") and "\" turned into "/".
std::string path_display_text(const std::filesystem::path& path);
std::string path_slash_text(const std::filesystem::path& path);

}  // namespace kestrom::core

// Skill management: the names of skills, the paths, folders and witnesses the library code
// compares and scans, and the records of skills and their metadata.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// ---- SKILL.md and names --------------------------------------------------------------------

// The front matter and body of a SKILL.md text.
struct SkillMdParts {
  std::string name;         // trimmed, never empty
  std::string description;  // trimmed, never empty
  std::string body;         // after the closing --- line, line ends as LF
  friend bool operator==(const SkillMdParts&, const SkillMdParts&) = default;
};

// Reads the top-level key: value lines between the two --- lines (not a YAML parser: indented
// lines continue the last key, block markers only announce them, one pair of matching outer
// quotes goes). Input when the fences or a non-blank name and description are missing.
Result<SkillMdParts, LibraryError> skill_md_parse(std::string_view text);

// The text with its first top-level "name:" line replaced by "name: " and the new name, byte for
// byte; that line's continuation lines become empty lines; every other byte stays.
Result<std::string, LibraryError> skill_md_set_name(std::string_view text,
                                                    std::string_view new_name);

// Lower case (full mapping), split at every character that is neither Alphabetic nor a number,
// empty pieces dropped, joined with "-". May be empty and may hold non-ASCII letters.
std::string slugify_name(std::string_view display_name);

// 1 to 64 bytes of runs of a-z and 0-9 joined by single "-".
bool install_name_valid(std::string_view text);

// The recorded install name when it is not empty, else the slug of the display name, else
// "skill". Never empty.
std::string install_name_for(const std::optional<std::string>& recorded_install_name,
                             std::string_view display_name);

// Refuses Windows device names (by the stem before the first ".", ASCII case ignored) and names
// longer than 64 bytes.
Result<void, LibraryError> reserved_name_check(std::string_view folder_name);

// NFC, then full lower case: two names with equal keys are one name (no accent folding).
std::string name_compare_key(std::string_view name);

// Where a path lies inside an agent's plugin cache (.claude or .codex, plugins, cache, ...).
struct PluginCacheOrigin {
  std::string agent;  // "claude" or "codex"
  std::string cache_group;
  std::string plugin;
  std::optional<std::string> version;
  friend bool operator==(const PluginCacheOrigin&, const PluginCacheOrigin&) = default;
};
std::optional<PluginCacheOrigin> plugin_cache_origin(const std::filesystem::path& path);

// Absent, "owner", "member" or "publisher".
bool group_role_known(const std::optional<std::string>& role);

struct AgentListFlags {
  bool has_claude = false;
  bool has_codex = false;
  friend bool operator==(const AgentListFlags&, const AgentListFlags&) = default;
};
AgentListFlags agent_list_flags(std::span<const std::string> names);

// Every text but "unfollowed", "group_deleted", "access_changed" and "membership_ended".
bool follow_end_reason_unknown(std::string_view reason);

// ---- paths and comparisons -----------------------------------------------------------------

// The canonical form of the path's longest existing part followed by the names that do not exist
// yet, in path order; the path unchanged when no ancestor resolves. Never fails.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);

// The canonical path, or the path itself when it cannot be canonicalized.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

// Equality of path components: repeated separators and "." do not matter, ".." and names compare
// exactly.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the leading components of `path` equal the components of `prefix` (equal counts).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace kestrom::core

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
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/agents.hpp"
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

// ---- availability and switching -----------------------------------------------------------

// What the App does with the skill and whether this system may switch it.
Result<AgentAvailability, LibraryError> antigravity_availability(const AntigravityState& state,
                                                                 const std::filesystem::path& home,
                                                                 const ManagedSkill& entry);

// Switches the skill through its discovery link; on success `state` holds the change, so a batch
// decides later skills against it.
Result<void, LibraryError> antigravity_availability_set(
    EngineState& engine, AntigravityState& state, const std::filesystem::path& home,
    const ManagedSkill& entry, std::string_view local_id, AgentSwitch enabled,
    const contracts::SkillMeta& meta);

// The journaled link change of one skill in one agent's folder.
struct AgentLinkSwitch {
  EngineState& engine;
  std::string_view agent_name;  // for titles and refusals
  std::filesystem::path agent_folder;
  std::filesystem::path link_name;
  std::filesystem::path target;  // the skill's folder
  std::vector<std::filesystem::path> existing_links;
  AgentSwitch enabled = AgentSwitch::On;
  std::filesystem::path home;
  std::string_view local_id;
  const contracts::SkillMeta& meta;
};
Result<void, LibraryError> agent_link_switch(const AgentLinkSwitch& request);

}  // namespace kestrom::core

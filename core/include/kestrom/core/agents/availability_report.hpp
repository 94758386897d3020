// The availability report of the inventory: for plugin skills (Claude's and Codex's plugin
// caches, Claude's synced and skills-directory plugins) and for the local skills handed over,
// the entry's `availability`, `statusDetail` and agents; plus the same-name index.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/claude.hpp"

namespace kestrom::core {

// The members of an inventory entry this report reads and writes (the inventory maps its
// entries onto these).
struct AvailabilityEntry {
  // Paths as their text, as the records hold them: a listing holds one entry per record.
  std::string folder;
  std::string skill_md;
  std::string name;
  std::string managed;  // "plugin", "builtin", ...
  bool active = true;
  std::set<std::string> agents;
  std::string availability;
  std::string status_detail;
  std::optional<contracts::json::Value> plugin;
  std::set<std::string> browsing_sources;
};

struct AgentPluginState {
  ClaudePluginSettings claude;
  std::map<std::string, std::vector<std::filesystem::path>> claude_registry;
  std::map<std::string, std::optional<bool>> codex_plugins;
  std::vector<std::filesystem::path> codex_off_paths;
};

// Reads the three agent files once per listing; problems become warnings, never a failure.
AgentPluginState agent_plugin_state_read(const std::filesystem::path& home,
                                         std::vector<std::string>& warnings);
// Updates a skills-directory or synced plugin skill from the Claude index; false when the entry
// is none of the index's skills (it is left unchanged).
bool claude_plugin_index_apply(const ClaudePluginIndex& index, AvailabilityEntry& entry,
                               const ClaudePluginSettings& settings);
// Of `all`, the entries of the whole listing, only `skill_md` is read.
void plugin_skill_availability_apply(const AgentPluginState& state, AvailabilityEntry& entry,
                                     const std::vector<AvailabilityEntry>& all,
                                     const ClaudePluginIndex& index);

// Reads of each entry only `folder`, `name`, `managed` and `active`.
SameNameIndex same_name_index_build(const std::vector<AvailabilityEntry>& entries);
// One skill counted into the index as the build counts each entry: a listing adds its records
// themselves rather than copies of them made for the purpose.
void same_name_index_add(SameNameIndex& index, const std::string& name, const std::string& folder,
                         std::string_view managed, bool active);
bool same_name_elsewhere(const SameNameIndex& index, const AvailabilityEntry& entry);
// The same for a skill of this name in this folder.
bool same_name_elsewhere(const SameNameIndex& index, const std::string& name,
                         const std::filesystem::path& folder);

}  // namespace kestrom::core

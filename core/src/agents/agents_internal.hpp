// What only the agents area calls of itself: the settings-file limits, the Codex config.toml
// readers beneath the switches, plugin manifests, and the helpers of the switch operations. The
// other areas and the host call agents.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/selection_rules.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/codex_config.hpp"
#include "kestrom/core/agents/repository_texts.hpp"
#include "kestrom/core/agents/update_preview.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The file that makes a folder a skill, as the agents look for it.
inline constexpr std::string_view kSkillMd = contracts::kSkillMdPath;

// Unsupported with `message`: how the agents' readers and switches refuse.
inline LibraryError unsupported(std::string_view message) {
  return LibraryError::unsupported(std::string(message));
}

// The largest agent settings file read, in bytes (1 MiB).
inline constexpr std::uint64_t kAgentSettingsMaxBytes = 1'048'576;

// The written form of a settings object.
std::string agent_settings_text(const contracts::json::Value& settings);

// The part of `path` below the canonical shared library folder, or Unsupported "the shared
// library folder changed while it was read; try again".
Result<std::filesystem::path, LibraryError> shared_library_relative(
    const std::filesystem::path& home, const std::filesystem::path& path);

// The refusal of a switch the availability does not allow: Unsupported with its detail, without
// the kind text a probe failure put in front of it.
LibraryError availability_refusal(const AgentAvailability& availability);

// The skill's SkillMeta (empty without a row) whose `agents` holds the recorded choices, or the
// Claude and Codex defaults from the agents that have it now, with `agent` set. A recorded
// `agents` that is not an object is Unsupported "recorded agent choices are invalid"; a row that
// does not read is refused, never taken for defaults. Writes nothing.
Result<contracts::SkillMeta, LibraryError> skill_agent_choices_with(
    EngineState& engine, std::string_view local_id, const std::set<std::string>& current_agents,
    std::string_view agent, AgentSwitch enabled);

// The reason shown for a skipped skill: the bare message of a refusal the person can act on
// (Input, Refused, Conflict, Unsupported), else the whole display text.
std::string skip_reason_text(const LibraryError& error);

struct CodexSkillEntry {
  std::string path;
  std::optional<bool> enabled;
  friend bool operator==(const CodexSkillEntry&, const CodexSkillEntry&) = default;
};

// The path an entry's text names. Only "~/" expands ("~\" is a path like any other), joined to
// the home folder as the path library joins: an absolute rest stands alone, and a "/" goes
// between unless the home folder is empty or ends with one.
std::string codex_entry_named_path(const std::filesystem::path& home, std::string_view entry_path);

// The skill entries of a config text, in document order; a text that does not parse is Input.
Result<std::vector<CodexSkillEntry>, LibraryError> codex_skill_entries_collect(
    std::string_view text);

Result<std::optional<bool>, LibraryError> codex_plugin_state(std::string_view text,
                                                             std::string_view selector);

Result<std::string, LibraryError> codex_plugin_set(std::string_view text, std::string_view selector,
                                                   std::optional<bool> wanted);

// Each entry of the `plugins` table with its `enabled` when that is a Boolean.
Result<std::map<std::string, std::optional<bool>>, LibraryError> codex_plugins_collect(
    std::string_view text);

// The Codex availability of a skill (the path of its SKILL.md): "off" when the config turns it
// off; a config the switch could not edit is refused here already.
Result<AgentAvailability, LibraryError> codex_availability_probe(
    const std::filesystem::path& home, const std::filesystem::path& skill);

// The deepest a skill is found below its source's folder.
inline constexpr std::size_t kSkillSourceDepth = 14;

// The manifest's "skills" entries (".codex-plugin/plugin.json", ".claude-plugin/plugin.json" or
// "plugin.json", the first that is a file), or none.
std::optional<std::vector<std::string>> plugin_manifest_skills(const std::filesystem::path& plugin);

std::vector<std::filesystem::path> plugin_skill_folders(
    const std::filesystem::path& root, const std::optional<std::vector<std::string>>& entries);

}  // namespace kestrom::core

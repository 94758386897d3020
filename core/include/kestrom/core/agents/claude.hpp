// Claude Code's own files: per-skill overrides in .claude/settings.json, plugin manifests
// (.claude-plugin/plugin.json) and the plugin index, and the decision whether a plugin loads.
// Nothing here writes: edits return the whole settings document for the caller's journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// ---- skill overrides ------------------------------------------------------------------------

// The skill's override ("on", "off", "name-only", "user-invocable-only"), or none.
Result<std::optional<std::string>, LibraryError> claude_override_read(
    const std::filesystem::path& home, std::string_view skill_name);
// .claude/settings.json as read once for many skills (a listing), and the override of one skill
// in that reading: its failure is each skill's failure.
using ClaudeSettingsReading = Result<AgentSettingsFile, LibraryError>;
ClaudeSettingsReading claude_settings_read(const std::filesystem::path& home);
Result<std::optional<std::string>, LibraryError> claude_override_in(
    const ClaudeSettingsReading& settings, std::string_view skill_name);
// The overrides of one reading looked up by name, for a listing that asks of every skill.
class ClaudeOverrides {
 public:
  explicit ClaudeOverrides(ClaudeSettingsReading settings);
  // The index points into the reading it holds: never copied.
  ClaudeOverrides(const ClaudeOverrides&) = delete;
  ClaudeOverrides& operator=(const ClaudeOverrides&) = delete;
  // What claude_override_in answers for this reading.
  Result<std::optional<std::string>, LibraryError> of(std::string_view skill_name) const;

 private:
  ClaudeSettingsReading settings_;
  // The first member of each name; points into settings_.
  std::unordered_map<std::string_view, const contracts::json::Value*> by_name_;
};
// The settings document with the skill's override set to "on" or "off" (never deleted).
Result<AgentSettingsFile, LibraryError> claude_override_set(const std::filesystem::path& home,
                                                            std::string_view skill_name,
                                                            AgentSwitch to);
// Sets the skill's override in a document already read (as claude_override_set does, refusing
// what it refuses), for a run that edits many skills' overrides in one document.
Result<void, LibraryError> claude_override_put(AgentSettingsFile& file, std::string_view skill_name,
                                               AgentSwitch to);
// Zero or one documents in which the new name carries the old name's override.
Result<std::vector<AgentSettingsFile>, LibraryError> claude_override_carry(
    const std::filesystem::path& home, std::string_view old_name, std::string_view new_name);

// ---- plugin manifests and the plugin index -------------------------------------------------

inline constexpr std::uint64_t kPluginJsonMaxBytes = 1'048'576;

struct PluginManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> skills;
  bool default_enabled = true;
};

enum class ClaudePluginKind : std::uint8_t { Synced, Required, SkillsDir };

struct ClaudePlugin {
  std::filesystem::path folder;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> manifest_error;
  ClaudePluginKind kind = ClaudePluginKind::Synced;
  bool multiple_accounts = false;
  bool default_enabled = true;
};

struct ClaudePluginSkill {
  std::filesystem::path path;
  std::filesystem::path visible_path;
};

struct ClaudePluginIndex {
  std::vector<ClaudePlugin> plugins;
  std::vector<ClaudePluginSkill> skills;
  std::map<std::filesystem::path, std::size_t> skill_plugins;
  std::set<std::filesystem::path> skills_dir_folders;
};

// A JSON file of a plugin, its size checked before anything is read; or the failure's text.
Result<contracts::json::Value, std::string> plugin_json_read(const std::filesystem::path& path);
Result<PluginManifest, std::string> plugin_manifest_read(const std::filesystem::path& manifest);
// The folder's name, without a "~g" and digits suffix when something precedes it.
std::string synced_plugin_name(std::string_view folder_name);
bool plugin_candidate(const std::filesystem::path& folder);
bool is_plugin_folder(const std::filesystem::path& path);
bool in_claude_plugin_folder(const std::filesystem::path& claude_skills,
                             const std::filesystem::path& skill);
// Never fails: unreadable folders and files only leave things out.
ClaudePluginIndex claude_plugin_index_build(const std::filesystem::path& home,
                                            const std::vector<std::filesystem::path>& excluded);

// ---- plugin availability -------------------------------------------------------------------

// A setting that should be a Boolean.
enum class JsonFlag : std::uint8_t { Absent, True, False, NotBoolean };

struct ClaudePluginSettings {
  std::optional<std::string> error;
  std::map<std::string, JsonFlag> enabled_plugins;
  bool enabled_plugins_not_object = false;
  JsonFlag sync_web_plugins = JsonFlag::Absent;
};

struct ClaudePluginDecision {
  std::string state;  // "enabledPlugin", "disabled" or "unknown"
  std::string detail;
  bool enabled = false;
};

ClaudePluginSettings claude_plugin_settings_read(const contracts::json::Value& settings);
// "name@skills-dir" or "name@synced".
std::string claude_plugin_key(const ClaudePlugin& plugin);
ClaudePluginDecision claude_plugin_availability(const ClaudePlugin& plugin, std::string_view key,
                                                const ClaudePluginSettings& settings);
// The state ("on", "off", "unknown") and detail of a skills-directory plugin entry.
std::pair<std::string, std::string> skills_dir_plugin_availability(
    const std::filesystem::path& home, const std::filesystem::path& entry_folder);

}  // namespace kestrom::core

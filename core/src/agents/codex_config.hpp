// Codex's config.toml: the skill entries of the array of tables `skills.config` and the Boolean
// `enabled` of each plugin's table under `plugins`. Every change is text to text and keeps every
// byte it does not edit; nothing here writes the file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// The state of a skill's entry: absent (no entry names the skill), on (true) or off (false).
using CodexEntryState = std::optional<bool>;
// What a switch wants of the skill's entry; absent takes the entries out again (an undo).
using CodexWanted = std::optional<bool>;

struct CodexSkillEntry {
  std::string path;
  std::optional<bool> enabled;
  friend bool operator==(const CodexSkillEntry&, const CodexSkillEntry&) = default;
};

// The path's text, or Unsupported "non-Unicode path ..." with the path shown lossily.
Result<std::string, LibraryError> path_to_text(const std::filesystem::path& path);

// The file's text; none when it does not exist.
Result<std::optional<std::string>, LibraryError> codex_config_text_read(
    const std::filesystem::path& config);
// The skill entries of a config text, in document order; a text that does not parse is Input.
Result<std::vector<CodexSkillEntry>, LibraryError> codex_skill_entries_collect(
    std::string_view text);
// Whether the config under `home` turns the skill (the path of its SKILL.md) off.
Result<bool, LibraryError> codex_skill_entries_read(const std::filesystem::path& home,
                                                    const std::filesystem::path& skill);
Result<CodexEntryState, LibraryError> codex_skill_entry_state(std::string_view text,
                                                              const std::filesystem::path& home,
                                                              const std::filesystem::path& skill);
Result<std::string, LibraryError> codex_config_apply_edit(std::string_view text,
                                                          const std::filesystem::path& home,
                                                          const std::filesystem::path& skill,
                                                          CodexWanted wanted);
// The switch's new config text, or none when the file needs no change.
enum class CodexSwitch { On, Off };
Result<std::optional<std::string>, LibraryError> codex_config_update(
    const std::filesystem::path& home, const std::filesystem::path& skill, CodexSwitch to);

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

// Installs the editors above as the journal's Codex settings editor (for the undo of Codex
// steps); called once at start-up by whoever opens the engine.
void codex_config_editor_install();

}  // namespace kestrom::core

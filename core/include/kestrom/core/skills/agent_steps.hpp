// Per-agent switches of one skill and the journaled steps that make them.
//
// The agent integrations decide what a switch needs (which links to make or remove, which
// settings document to write, whether Codex's configuration changes) and hand it to one of the
// step bodies below. Each body begins its own journal with its title, stores every step before
// it acts, writes the skill's SkillMeta in the same journal and completes it; the first failure
// undoes the journal and is returned. Checks happen before a body is called, so a refused switch
// leaves nothing behind.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;

// ---- the Claude and Codex switch of one skill ---------------------------------------------

// Sets the Claude and the Codex switch of one skill of the shared library (or an active skill of
// the personal store, switched through its shared-library name) and records both choices in its
// SkillMeta, as one journal. Every check runs before the journal begins.
Result<void, LibraryError> skill_claude_and_codex_switches_set(EngineState& engine,
                                                               const std::filesystem::path& home,
                                                               std::string_view local_id,
                                                               AgentSwitch claude,
                                                               AgentSwitch codex);

// ---- step bodies ---------------------------------------------------------------------------

// The journal "Scoped agent availability": the settings edits first, then the Claude link, the
// Codex configuration, the personal link record and the SkillMeta.
struct ScopedAgentAvailability {
  std::vector<AgentSettingsFile> claude_edits;
  AgentSwitch claude = AgentSwitch::On;
  AgentSwitch codex = AgentSwitch::On;
  std::filesystem::path claude_link;
  std::filesystem::path target;  // the canonical skill folder
  std::vector<std::filesystem::path> link_folders;
  // The configuration's edited text as computed before the journal; none when Codex needs no
  // edit. The step computes the text again inside the journal.
  std::optional<std::string> codex_text;
  std::filesystem::path home;
  std::filesystem::path shared_skill_md;
  std::string local_id;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> scoped_agent_availability_step(EngineState& engine,
                                                          const ScopedAgentAvailability& inputs);

// Whether a step records the links it makes as the skill's personal agent links.
enum class LinkRecording : std::uint8_t { Skip, Record };

// The journal "Connect skill to Claude": an owned link for every entry not yet linked, each
// recorded when asked, then the SkillMeta.
struct ClaudeConnect {
  std::vector<AgentLinkState> links;
  std::filesystem::path target;
  LinkRecording recording = LinkRecording::Skip;
  std::filesystem::path home;
  std::string local_id;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> claude_connect_step(EngineState& engine, const ClaudeConnect& inputs);

// A link in an agent's own folder that switches the skill on: made unless a link of the agent
// already reaches the skill or something stands at the link path.
struct AgentLinkAdd {
  std::filesystem::path home;
  std::string local_id;
  std::filesystem::path target;
  std::filesystem::path link;
  std::vector<std::filesystem::path> existing_links;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> agent_link_add_step(EngineState& engine, std::string_view title,
                                               const AgentLinkAdd& inputs);

// The agent's links to the skill removed, after any aliased link folder was split.
struct AgentLinkRemove {
  std::string agent_name;  // the display name, for the refusal
  std::filesystem::path home;
  std::string local_id;
  std::filesystem::path target;
  std::vector<std::filesystem::path> links;
  std::vector<std::filesystem::path> link_folders;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> agent_link_remove_step(EngineState& engine, std::string_view title,
                                                  const AgentLinkRemove& inputs);

// One agent settings document written, then the SkillMeta.
struct AgentSettingsSwitch {
  AgentSettingsFile edit;
  std::string local_id;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> agent_settings_switch_step(EngineState& engine, std::string_view title,
                                                      const AgentSettingsSwitch& inputs);

// The skill's Codex entry switched (with a backup of the previous file), then the SkillMeta.
struct CodexConfigSwitch {
  std::filesystem::path home;
  std::filesystem::path skill_md;  // the path the `skills.config` entry names
  CodexEntryState wanted = CodexEntryState::On;
  std::string local_id;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> codex_config_switch_step(EngineState& engine, std::string_view title,
                                                    const CodexConfigSwitch& inputs);
// The switches of many skills of one home as one journal: config.toml rewritten once (with one
// backup of the previous file), then every SkillMeta in one database step.
Result<void, LibraryError> codex_config_switches_step(EngineState& engine, std::string_view title,
                                                      const std::filesystem::path& home,
                                                      std::span<const CodexConfigSwitch> inputs);

// The Claude link made or removed, then the settings edit (when the switch needs one), the
// personal link record and the SkillMeta.
struct ClaudeAvailability {
  std::optional<AgentSettingsFile> edit;
  AgentSwitch wanted = AgentSwitch::On;
  std::filesystem::path link;
  std::filesystem::path target;
  std::vector<std::filesystem::path> link_folders;
  std::filesystem::path home;
  std::string local_id;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> claude_availability_step(EngineState& engine, std::string_view title,
                                                    const ClaudeAvailability& inputs);
// The Claude switches of many skills as one journal: every link made or removed, the settings
// document written once (when the run changed an override; the inputs' own edits are not
// used), every personal link record, then every SkillMeta in one database step.
Result<void, LibraryError> claude_availability_many_step(
    EngineState& engine, std::string_view title, const std::optional<AgentSettingsFile>& edit,
    std::span<const ClaudeAvailability> inputs);

}  // namespace kestrom::core

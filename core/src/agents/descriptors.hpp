// The descriptors of the agent table. Claude, Codex, Pi and Antigravity each have a class of
// their own over a constant record of their fixed facts; Cursor, OpenCode and Grok share
// KnownFolderAgent over a constant record. The constant facts and places are defined in
// agent_table.cpp; each agent's availability and move rules in the files of that agent.
#pragma once

#include <unordered_set>

#include <span>
#include <string_view>

#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/skills/agent_steps.hpp"

namespace kestrom::core::detail {

// Home joined with a fixed relative text written with "/" separators.
std::filesystem::path home_join(const std::filesystem::path& home, std::string_view relative);

// Whether this system can switch an availability it reports, or only the agent itself can.
enum class AvailabilityControl : std::uint8_t { AgentOnly, Switchable };
AgentAvailability availability(std::string_view state, std::string_view detail,
                               AvailabilityControl control);

// The fixed facts of an agent with a class of its own: one constant record per agent.
struct AgentFacts {
  std::string_view id;
  std::string_view display_name;
  std::string_view product_name;
  std::string_view reload_hint;
  std::string_view skills_dir;  // relative to home, "/" separators
  bool supports_group_toggle = true;
};

// Answers the fixed facts from its record; these agents all take per-skill switches.
class FactsAgent : public AgentDescriptor {
 public:
  explicit constexpr FactsAgent(const AgentFacts& facts) : facts_(facts) {}

  std::string_view id() const final { return facts_.id; }
  std::string_view display_name() const final { return facts_.display_name; }
  std::string_view product_name() const final { return facts_.product_name; }
  std::string_view reload_hint() const final { return facts_.reload_hint; }
  std::string_view skills_dir() const final { return facts_.skills_dir; }
  bool reads_shared_folder() const final { return false; }
  bool supports_group_toggle() const final { return facts_.supports_group_toggle; }

 private:
  const AgentFacts& facts_;
};

// Claude's availability of one skill: its discovery link and its override in the settings as
// read for the listing. `link_names`, when given, are the names Claude's skills folder held when
// the listing read it.
Result<AgentAvailability, LibraryError> claude_availability_probe(
    const std::filesystem::path& home, const ManagedSkill& entry, const SameNameIndex& names,
    const ClaudeOverrides& overrides, const std::unordered_set<std::string>* link_names = nullptr);

// The entry of a skill in an agent's link folder: the path with true when it resolves to the
// skill, with false when the name is free there; none when the folder is redirected away from
// `expected` or something else holds the name.
std::optional<AgentLinkState> agent_entry_state(const std::filesystem::path& agent_folder,
                                                const std::filesystem::path& expected,
                                                const std::filesystem::path& skill_folder,
                                                std::string_view name);

class ClaudeAgent final : public FactsAgent {
 public:
  using FactsAgent::FactsAgent;
  std::optional<std::filesystem::path> symlink_folder(
      const std::filesystem::path& home) const override;
  std::vector<SkillSource> skill_sources(const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> plugin_folders(
      const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> settings_files(
      const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> own_skill_folders(
      const std::filesystem::path& home) const override;
  bool configured(const std::filesystem::path& home) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe_taking(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries,
      AgentFilesReadAhead& ahead) const override;
  Result<void, LibraryError> availability_set(EngineState& engine,
                                              const std::filesystem::path& home,
                                              const ManagedSkill& entry, std::string_view local_id,
                                              AgentSwitch enabled,
                                              const contracts::SkillMeta& meta) const override;
  std::optional<AgentLinkState> link_state(const std::filesystem::path& home,
                                           const std::filesystem::path& resolved_home,
                                           const std::filesystem::path& skill_folder,
                                           std::string_view name) const override;
  bool link_state_possible(const std::filesystem::path& resolved_home) const override;
  // Checks each skill at once and switches them all in one journal at the end.
  Result<std::unique_ptr<AvailabilityBatch>, LibraryError> availability_batch(
      const std::filesystem::path& home) const override;
  // The skill's override carried to its new name.
  Result<std::vector<AgentSettingsFile>, LibraryError> move_carry_over(
      const std::filesystem::path& home, const std::filesystem::path& old_folder,
      const std::filesystem::path& new_folder, std::string_view old_name, std::string_view new_name,
      std::span<const std::filesystem::path> extra_folders) const override;
};

// The checks of a Claude switch of one skill, before anything is written (a real folder of the
// skill's name, another entry in the link's place), and the step's inputs without the settings
// edit.
Result<ClaudeAvailability, LibraryError> claude_switch_checked(const std::filesystem::path& home,
                                                               const ManagedSkill& entry,
                                                               std::string_view local_id,
                                                               AgentSwitch enabled,
                                                               const contracts::SkillMeta& meta);

class CodexAgent final : public FactsAgent {
 public:
  using FactsAgent::FactsAgent;
  std::vector<SkillSource> skill_sources(const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> plugin_folders(
      const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> settings_files(
      const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> own_skill_folders(
      const std::filesystem::path& home) const override;
  bool configured(const std::filesystem::path& home) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe_taking(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries,
      AgentFilesReadAhead& ahead) const override;
  Result<void, LibraryError> availability_set(EngineState& engine,
                                              const std::filesystem::path& home,
                                              const ManagedSkill& entry, std::string_view local_id,
                                              AgentSwitch enabled,
                                              const contracts::SkillMeta& meta) const override;
  // Checks each skill at once and switches them all in one journal at the end.
  Result<std::unique_ptr<AvailabilityBatch>, LibraryError> availability_batch(
      const std::filesystem::path& home) const override;
};

class PiAgent final : public FactsAgent {
 public:
  using FactsAgent::FactsAgent;
  std::vector<SkillSource> skill_sources(const std::filesystem::path& home) const override;
  // The skill folders of Pi's installed packages come with the Pi package readers.
  std::vector<SkillSource> package_sources(const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> settings_files(
      const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> own_skill_folders(
      const std::filesystem::path& home) const override;
  bool configured(const std::filesystem::path& home) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe_taking(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries,
      AgentFilesReadAhead& ahead) const override;
  Result<void, LibraryError> availability_set(EngineState& engine,
                                              const std::filesystem::path& home,
                                              const ManagedSkill& entry, std::string_view local_id,
                                              AgentSwitch enabled,
                                              const contracts::SkillMeta& meta) const override;
  // The skill's "+" or "-" entry carried to its new path.
  Result<std::vector<AgentSettingsFile>, LibraryError> move_carry_over(
      const std::filesystem::path& home, const std::filesystem::path& old_folder,
      const std::filesystem::path& new_folder, std::string_view old_name, std::string_view new_name,
      std::span<const std::filesystem::path> extra_folders) const override;
};

class AntigravityAgent final : public FactsAgent {
 public:
  using FactsAgent::FactsAgent;
  std::optional<std::filesystem::path> symlink_folder(
      const std::filesystem::path& home) const override;
  std::vector<SkillSource> skill_sources(const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> settings_files(
      const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> own_skill_folders(
      const std::filesystem::path& home) const override;
  bool configured(const std::filesystem::path& home) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries) const override;
  Result<void, LibraryError> availability_set(EngineState& engine,
                                              const std::filesystem::path& home,
                                              const ManagedSkill& entry, std::string_view local_id,
                                              AgentSwitch enabled,
                                              const contracts::SkillMeta& meta) const override;
  Result<std::unique_ptr<AvailabilityBatch>, LibraryError> availability_batch(
      const std::filesystem::path& home) const override;
  std::optional<AgentLinkState> link_state(const std::filesystem::path& home,
                                           const std::filesystem::path& resolved_home,
                                           const std::filesystem::path& skill_folder,
                                           std::string_view name) const override;
  bool link_state_possible(const std::filesystem::path& resolved_home) const override;
};

// The constant record of an agent that reads the shared library folder directly.
struct KnownFolderRecord {
  std::string_view id;
  std::string_view name;  // the display and product name
  std::string_view reload_hint;
  std::string_view skills_dir;
  std::string_view source_label;
  std::span<const std::string_view> markers;  // folders under home: the agent is set up
};

class KnownFolderAgent final : public AgentDescriptor {
 public:
  explicit constexpr KnownFolderAgent(const KnownFolderRecord& record) : record_(record) {}

  const KnownFolderRecord& record() const { return record_; }

  std::string_view id() const override { return record_.id; }
  std::string_view display_name() const override { return record_.name; }
  std::string_view product_name() const override { return record_.name; }
  std::string_view reload_hint() const override { return record_.reload_hint; }
  std::string_view skills_dir() const override { return record_.skills_dir; }
  bool reads_shared_folder() const override { return true; }
  bool supports_group_toggle() const override { return false; }
  std::vector<SkillSource> skill_sources(const std::filesystem::path& home) const override;
  std::vector<std::filesystem::path> own_skill_folders(
      const std::filesystem::path& home) const override;
  bool configured(const std::filesystem::path& home) const override;
  std::unique_ptr<AvailabilityProbe> availability_probe(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries) const override;
  // Always refused: the agent takes no per-skill switch.
  Result<void, LibraryError> availability_set(EngineState& engine,
                                              const std::filesystem::path& home,
                                              const ManagedSkill& entry, std::string_view local_id,
                                              AgentSwitch enabled,
                                              const contracts::SkillMeta& meta) const override;

 private:
  const KnownFolderRecord& record_;
};

}  // namespace kestrom::core::detail

// The switches that start from the inventory: one agent for one skill, the one-skill Codex
// switches of several skills made as one, and one agent for every eligible skill of the listing.
#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents/per_skill_choices.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"

namespace kestrom::core {

using Path = std::filesystem::path;

namespace {

// What a one-agent switch of one skill checks before its agent's own step, in this order, and the
// choices it records: a switch made with others is refused as the same switch alone is.
struct OneSkillSwitchChecked {
  ManagedSkill entry;
  contracts::SkillMeta meta;
};

Result<OneSkillSwitchChecked, LibraryError> one_skill_switch_checked(EngineState& engine,
                                                                     const Path& home,
                                                                     std::string_view local_id,
                                                                     std::string_view agent_id,
                                                                     AgentSwitch enabled) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(ManagedSkill entry, managed_skill_get(engine, home, local_id));
  KESTROM_TRY(skill_agent_switch_check(home, entry, agent_id));
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta,
                     skill_agent_choices_with(engine, local_id, entry.agents, agent_id, enabled));
  return OneSkillSwitchChecked{std::move(entry), std::move(meta)};
}

}  // namespace

Result<void, LibraryError> skill_one_agent_switch_set(EngineState& engine, const Path& home,
                                                      std::string_view local_id,
                                                      std::string_view agent_id,
                                                      AgentSwitch enabled) {
  KESTROM_TRY_ASSIGN(const OneSkillSwitchChecked checked,
                     one_skill_switch_checked(engine, home, local_id, agent_id, enabled));
  return agent_by_id(agent_id)->availability_set(engine, home, checked.entry, local_id, enabled,
                                                 checked.meta);
}

struct CodexOneSkillSwitches::Run {
  Path home;
  // The Codex agent's own run of switches, begun at the first hold (config.toml is read then):
  // it checks each against the file and makes them all in one journal.
  std::unique_ptr<AvailabilityBatch> batch;
  std::vector<CodexSkillSwitch> held;
};

CodexOneSkillSwitches::CodexOneSkillSwitches(const Path& home)
    : run_(std::make_unique<Run>(Run{home, nullptr, {}})) {}
CodexOneSkillSwitches::CodexOneSkillSwitches(CodexOneSkillSwitches&&) noexcept = default;
CodexOneSkillSwitches::~CodexOneSkillSwitches() = default;

Result<CodexOneSkillSwitches::Held, LibraryError> CodexOneSkillSwitches::hold(
    EngineState& engine, std::string_view local_id, AgentSwitch enabled) {
  const Path& home = run_->home;
  KESTROM_TRY_ASSIGN(
      const OneSkillSwitchChecked checked,
      one_skill_switch_checked(engine, home, local_id, agents_texts::kCodex, enabled));
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, checked.entry));
  const Path skill = shared_library_folder(home) / link_name / "SKILL.md";
  // Two switches of one entry in one edit would leave only the last: the second waits.
  if (std::any_of(run_->held.begin(), run_->held.end(), [&](const CodexSkillSwitch& held) {
        return path_components_equal(held.skill, skill);
      })) {
    return Held::EntryHeldAlready;
  }
  if (!run_->batch) {
    KESTROM_TRY_ASSIGN(run_->batch, agent_by_id(agents_texts::kCodex)->availability_batch(home));
  }
  // A file the switch could not edit is refused by the batch before it holds anything.
  KESTROM_TRY(run_->batch->set(engine, home, checked.entry, local_id, enabled, checked.meta));
  run_->held.push_back(CodexSkillSwitch{
      skill, enabled == AgentSwitch::On ? CodexEntryState::On : CodexEntryState::Off});
  return Held::Yes;
}

std::vector<CodexSkillSwitch> CodexOneSkillSwitches::held_entries() const { return run_->held; }

Result<void, LibraryError> CodexOneSkillSwitches::make(EngineState& engine) {
  if (!run_->batch) return {};
  return run_->batch->finish(engine);
}

Result<AgentSetAllResult, LibraryError> agent_availability_set_all(EngineState& engine,
                                                                   const Path& home,
                                                                   std::string_view agent_id,
                                                                   AgentSwitch enabled) {
  KESTROM_TRY_ASSIGN(const AgentDescriptor* agent, agent_set_all_agent(engine, home, agent_id));
  KESTROM_TRY_ASSIGN(const ManagedSkillInventory listing, managed_skills_list(engine, home));
  return agent_availability_set_over(engine, home, *agent, enabled, listing.skills);
}

}  // namespace kestrom::core

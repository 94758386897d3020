// The switches that start from the inventory: one agent for one skill, the one-skill Codex
// switches of several skills made as one, and one agent for every eligible skill of the listing.
#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents/per_skill_choices.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/skills/inventory.hpp"

namespace kestrom::core {

using Path = std::filesystem::path;

Result<void, LibraryError> skill_one_agent_switch_set(EngineState& engine, const Path& home,
                                                      std::string_view local_id,
                                                      std::string_view agent_id,
                                                      AgentSwitch enabled) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(const ManagedSkill entry, managed_skill_get(engine, home, local_id));
  KESTROM_TRY(skill_agent_switch_check(home, entry, agent_id));
  KESTROM_TRY_ASSIGN(const contracts::SkillMeta meta,
                     skill_agent_choices_with(engine, local_id, entry.agents, agent_id, enabled));
  return agent_by_id(agent_id)->availability_set(engine, home, entry, local_id, enabled, meta);
}

struct CodexOneSkillSwitches::Run {
  std::filesystem::path home;
  CodexConfigDocument config;
  std::vector<CodexConfigSwitch> held;
};

CodexOneSkillSwitches::CodexOneSkillSwitches(const Path& home)
    : run_(std::make_unique<Run>(Run{home, CodexConfigDocument::read(home), {}})) {}
CodexOneSkillSwitches::CodexOneSkillSwitches(CodexOneSkillSwitches&&) noexcept = default;
CodexOneSkillSwitches::~CodexOneSkillSwitches() = default;

Result<CodexOneSkillSwitches::Held, LibraryError> CodexOneSkillSwitches::hold(
    EngineState& engine, std::string_view local_id, AgentSwitch enabled) {
  const Path& home = run_->home;
  // The checks of skill_one_agent_switch_set and of the Codex switch it hands on to, in their
  // order, so that a refusal is the one the switch alone gives.
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(const ManagedSkill entry, managed_skill_get(engine, home, local_id));
  KESTROM_TRY(skill_agent_switch_check(home, entry, agents_texts::kCodex));
  KESTROM_TRY_ASSIGN(
      contracts::SkillMeta meta,
      skill_agent_choices_with(engine, local_id, entry.agents, agents_texts::kCodex, enabled));
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
  const Path skill = shared_library_folder(home) / link_name / "SKILL.md";
  // Two switches of one entry in one edit would leave only the last: the second waits.
  if (std::any_of(run_->held.begin(), run_->held.end(), [&](const CodexConfigSwitch& held) {
        return path_components_equal(held.skill_md, skill);
      })) {
    return Held::EntryHeldAlready;
  }
  const CodexEntryState wanted =
      enabled == AgentSwitch::On ? CodexEntryState::On : CodexEntryState::Off;
  // A file the switch could not edit is refused before any journal begins.
  KESTROM_TRY(run_->config.switch_check(skill, wanted));
  run_->held.push_back(
      CodexConfigSwitch{home, skill, wanted, std::string(local_id), std::move(meta)});
  return Held::Yes;
}

std::vector<CodexSkillSwitch> CodexOneSkillSwitches::held_entries() const {
  std::vector<CodexSkillSwitch> out;
  out.reserve(run_->held.size());
  for (const CodexConfigSwitch& held : run_->held) {
    out.push_back(CodexSkillSwitch{held.skill_md, held.wanted});
  }
  return out;
}

Result<void, LibraryError> CodexOneSkillSwitches::make(EngineState& engine) {
  if (run_->held.empty()) return {};
  return codex_config_switches_step(engine, agents_texts::kCodexSwitchTitle, run_->home,
                                    run_->held);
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

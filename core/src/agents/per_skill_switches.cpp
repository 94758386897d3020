// The two switches that start from the inventory: one agent for one skill, and one agent for
// every eligible skill of the listing.
#include "agents/agents_internal.hpp"
#include "agents/per_skill_choices.hpp"
#include "kestrom/core/journal.hpp"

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

Result<AgentSetAllResult, LibraryError> agent_availability_set_all(EngineState& engine,
                                                                   const Path& home,
                                                                   std::string_view agent_id,
                                                                   AgentSwitch enabled) {
  KESTROM_TRY_ASSIGN(const AgentDescriptor* agent, agent_set_all_agent(engine, home, agent_id));
  KESTROM_TRY_ASSIGN(const ManagedSkillInventory listing, managed_skills_list(engine, home));
  return agent_availability_set_over(engine, home, *agent, enabled, listing.skills);
}

}  // namespace kestrom::core

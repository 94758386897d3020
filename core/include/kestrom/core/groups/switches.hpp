// The person's switches of followed groups on this computer: the agents that see a group or one
// of its skills, a whole group or one skill turned inactive here, and one agent switched for
// every placed group skill. Each changes only this computer's own group decisions and lets group
// placement bring the agents' folders in line; nothing is sent to the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/follows_view.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The agents of the group, or with a skill id of that one skill; the group status after it.
Result<FollowsView, SyncError> group_agents_set(SyncContext& context, std::string_view group_id,
                                                const std::optional<std::string>& skill_id,
                                                const AgentChoices& choices);
Result<FollowsView, SyncError> followed_group_agents_set(SyncContext& context,
                                                         std::string_view group_id,
                                                         const AgentChoices& choices);
Result<FollowsView, SyncError> group_skill_agents_set(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      const AgentChoices& choices);

// An inactive group hides its skills' links here and keeps its files and every skill's choice.
Result<FollowsView, SyncError> group_active_set(SyncContext& context, std::string_view group_id,
                                                GroupActivity activity);
// A skill is inactive exactly when none of its agents is on; deactivating remembers its agents
// and activating gives them back.
Result<FollowsView, SyncError> group_skill_active_set(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      GroupActivity activity);

// The group part of "library.agent.setAll": appends to the report's changed and skipped lists
// and counts what needed nothing; true when some group was placed again (and committed).
Result<bool, SyncError> group_agent_set_all(SyncContext& context, std::string_view agent,
                                            AgentSwitch enabled, AgentSetAllResult& report);

}  // namespace kestrom::core

// The group methods' arms (group_arms.cpp) and the groups side of applying a reviewed personal
// copy, which works on the host's sync context.
#pragma once

#include <memory>

#include "kestrom/host/group_personal_copy.hpp"
#include "service/engine_handlers.hpp"

namespace kestrom::host {

// A forward declaration is enough because this header names the type only inside a shared_ptr;
// code that dereferences the runtime has to include its full definition.
class SyncRuntime;

// The runtime comes in as a shared_ptr by value, so an implementation that stores it keeps the
// runtime alive for as long as the returned object needs it.
std::shared_ptr<GroupPersonalCopies> engine_group_personal_copies_new(
    std::shared_ptr<SyncRuntime> runtime);

// The arms share one signature: a context they may change and the request's parameters as
// read-only JSON. Refusals travel back inside the ArmResult.
ArmResult arm_groups_memberships(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_directory(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_group(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_status(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_stop_locally(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follows(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follow(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_unfollow(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follow_agents_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follow_active_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_agents_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_active_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follow_stop(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follow_include(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_operations_retain(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_share(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_group_personal_copy(ArmContext&, const contracts::json::Value&);

}  // namespace kestrom::host

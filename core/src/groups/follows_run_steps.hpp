// The steps the follows run takes from the engine: the queued group writes go to the group write
// sender, a group's sync pass runs with the engine's pass steps, and a merge a placement completed
// is recorded.
#pragma once

#include "groups/follows_run.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// Sends each selected write, follow changes among them, step by step: committed as uncertain
// before the request; an uncertain one reads its receipt before it is sent again.
class EngineFollowsRunSteps final : public FollowsRunSteps {
 public:
  Result<void, SyncError> group_write_send(
      SyncContext& context, std::string_view group_id,
      std::span<const contracts::FollowOperationKind> kinds) override;
  Result<void, SyncError> group_skill_placement(SyncContext& context,
                                                std::string_view group_id) override;
  Result<void, SyncError> group_merge_complete(SyncContext& context, std::string_view group_id,
                                               std::string_view skill_id,
                                               const contracts::PendingGroupApply& apply) override;
};

// One engine instance serves every context (it keeps no state).
EngineFollowsRunSteps& engine_follows_run_steps();

}  // namespace kestrom::core

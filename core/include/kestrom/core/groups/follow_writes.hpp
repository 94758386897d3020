// The engine's sender of queued follow changes and the steps the follows run takes from the
// engine. The follow and unfollow writes are sent here, every other kind by the group write
// sender; a group's sync pass runs with the engine's pass steps. The group merge is not built
// in yet, so its completion finds nothing to do.
#pragma once

#include "kestrom/core/groups/follows_run.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// Sends each selected follow or unfollow write in queue order: committed as uncertain before the
// request, settled with its outcome after the answer. A refusal that no retry changes settles
// the write with the service's code; a failure that a retry may mend leaves it uncertain, and
// the next send asks again with the same Idempotency-Key, which the service answers from its
// receipt.
class EngineFollowsRunSteps final : public FollowsRunSteps {
 public:
  Result<void, SyncError> group_write_send(
      SyncContext& context, std::string_view group_id,
      std::span<const contracts::FollowOperationKind> kinds) override;
  Result<void, SyncError> group_sync_pass(SyncContext& context, std::string_view group_id) override;
  Result<void, SyncError> group_merge_complete(SyncContext& context, std::string_view group_id,
                                               std::string_view skill_id,
                                               const contracts::PendingGroupApply& apply) override;
};

// One engine instance serves every context (it keeps no state).
EngineFollowsRunSteps& engine_follows_run_steps();

// Puts the groups' transfer list, follows step and placements in the context's seams, so the
// sync run follows the account's groups, its deletion cleanup can open for a service account and
// a sign-out takes the group links away; the host calls it once it made the context.
void group_follows_attach(SyncContext& context);

}  // namespace kestrom::core

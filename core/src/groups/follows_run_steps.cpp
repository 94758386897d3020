// The engine's steps of the follows run: sending the queued group writes, a group's sync pass,
// and recording a merge a placement completed.
#include "groups/follows_run_steps.hpp"

#include <string>

#include "groups/idle_pass.hpp"
#include "groups/merge.hpp"
#include "groups/placement.hpp"
#include "groups/sync_pass.hpp"
#include "groups/transfers.hpp"
#include "groups/write_send.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/groups/cleanup.hpp"
#include "kestrom/core/sync/cycle.hpp"

namespace kestrom::core {

using contracts::FollowOperationKind;

Result<void, SyncError> EngineFollowsRunSteps::group_write_send(
    SyncContext& context, std::string_view group_id, std::span<const FollowOperationKind> kinds) {
  // Follow changes too, step by step with their receipts.
  return core::group_write_send(context, group_id, kinds, {});
}

Result<void, SyncError> EngineFollowsRunSteps::group_skill_placement(SyncContext& context,
                                                                     std::string_view group_id) {
  if (group_pass_proven_idle(context, group_id)) {
    ++context.group_run_reads->passes_skipped;
    return {};
  }
  EngineGroupPassSteps pass_steps(*this);
  auto passed = core::group_skill_placement(context, group_id, pass_steps);
  group_run_rows_forget(context);
  return passed;
}

Result<void, SyncError> EngineFollowsRunSteps::group_merge_complete(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const contracts::PendingGroupApply& apply) {
  if (!apply.merge) return {};
  group_merge_record(context, group_id, skill_id, apply.head, apply.bundle_hash, *apply.merge);
  return sync_commit(context);
}

EngineFollowsRunSteps& engine_follows_run_steps() {
  static EngineFollowsRunSteps steps;
  return steps;
}

namespace {

// The groups' follows step as the sync run calls it.
class EngineFollowsStep final : public FollowsStep {
 public:
  Result<void, SyncError> follows_run(SyncContext& context) override {
    return core::follows_run(context, engine_follows_run_steps());
  }
};

}  // namespace

void group_follows_attach(SyncContext& context) {
  // Stateless, so one instance serves every context and thread.
  static EngineFollowsStep step;
  context.transfer_list = &engine_transfer_list();
  context.follows_step = &step;
  context.group_placements = &engine_group_placements();
  context.group_cleanup = &engine_group_cleanup();
}

}  // namespace kestrom::core

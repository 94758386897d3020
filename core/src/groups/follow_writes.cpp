// Sending a follow change. Order that keeps a write whole across a kill:
// 1. the write is committed as uncertain before its request leaves;
// 2. the service's answer settles it: outcome, grant and the move to `settled` are one commit;
// 3. a kill between 1 and 2 leaves it uncertain, and it is sent again with the same key, which
//    the service answers from its receipt: the follow is never made twice.
#include "kestrom/core/groups/follow_writes.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "groups/idle_pass.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/core/groups/cleanup.hpp"
#include "kestrom/core/groups/placement.hpp"
#include "kestrom/core/groups/sync_pass.hpp"
#include "kestrom/core/groups/transfers.hpp"
#include "kestrom/core/groups/write_send.hpp"
#include "kestrom/core/sync/cycle.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
using contracts::FollowOperationKind;

namespace {

bool follow_change(FollowOperationKind kind) {
  return kind == FollowOperationKind::Follow || kind == FollowOperationKind::Unfollow;
}

// Settles the write found by its id with the outcome, and for an accepted follow records the
// grant on the followed group.
Result<void, SyncError> follow_write_settle(SyncContext& context, const std::string& id,
                                            std::string outcome,
                                            const std::optional<contracts::FollowRecord>& record) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::FollowState& follows = partition->follows;
  auto taken = contracts::follow_queue_take_settling(follows, id);
  if (!taken) return {};
  contracts::GroupWrite write = std::move(*taken);
  write.outcome = std::move(outcome);
  if (record && record->status == "following") {
    if (const auto group = follows.groups.find(write.group_id); group != follows.groups.end()) {
      group->second.grant =
          contracts::FollowGrant{record->version, record->generation, record->followed_at};
      group->second.record_version = record->version;
      group->second.ended_reason.reset();
    }
  }
  contracts::follow_settled_push(follows, std::move(write));
  return sync_commit(context);
}

Result<void, SyncError> follow_write_send_one(SyncContext& context, const std::string& id) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  auto& queue = partition->follows.queue;
  const auto found =
      std::find_if(queue.begin(), queue.end(), [&](const auto& write) { return write.id == id; });
  if (found == queue.end() || found->keys.empty()) return {};
  found->uncertain = true;
  const contracts::GroupWrite write = *found;
  KESTROM_TRY(sync_commit(context));

  HostedRequest request;
  request.method = "POST";
  request.path = "/groups/" + write.group_id +
                 (write.kind == FollowOperationKind::Follow ? "/follow" : "/unfollow");
  request.body = contracts::json::to_json(write.body);
  request.idempotency_key = write.keys.at(std::min<std::size_t>(write.step, write.keys.size() - 1));
  auto answered = service_send(context, request, ErrorEnvelopes::Refuse);
  if (!answered) {
    const SyncError& error = answered.error();
    const bool final_refusal =
        error.kind() == SyncError::Kind::Remote && !sync_run_error_is_retryable(true, false, error);
    if (!final_refusal) return unexpected(std::move(answered).error());
    return follow_write_settle(context, id, sync_error_code(error), std::nullopt);
  }
  auto record = contracts::follow_record_from_json(answered->body);
  if (!record) return unexpected(SyncError::protocol(record.error().display()));
  if (auto checked = contracts::follow_record_check(*record, write.group_id); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  return follow_write_settle(context, id, std::string(texts::kOutcomeCompleted), *record);
}

}  // namespace

Result<void, SyncError> EngineFollowsRunSteps::group_write_send(
    SyncContext& context, std::string_view group_id, std::span<const FollowOperationKind> kinds) {
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  std::vector<std::string> selected;
  for (const contracts::GroupWrite& write : partition->follows.queue) {
    const bool kind_asked = std::find(kinds.begin(), kinds.end(), write.kind) != kinds.end();
    if (!write.blocked && !write.outcome && kind_asked && follow_change(write.kind) &&
        (group_id.empty() || write.group_id == group_id)) {
      selected.push_back(write.id);
    }
  }
  for (const std::string& id : selected) KESTROM_TRY(follow_write_send_one(context, id));
  // Every other kind goes through the group write sender, step by step with its receipts.
  std::vector<FollowOperationKind> others;
  std::copy_if(kinds.begin(), kinds.end(), std::back_inserter(others),
               [](FollowOperationKind kind) { return !follow_change(kind); });
  if (others.empty()) return {};
  return core::group_write_send(context, group_id, others, {});
}

Result<void, SyncError> EngineFollowsRunSteps::group_sync_pass(SyncContext& context,
                                                               std::string_view group_id) {
  if (group_pass_proven_idle(context, group_id)) {
    ++context.group_run_reads->passes_skipped;
    return {};
  }
  auto passed = core::group_sync_pass(context, group_id, engine_group_pass_steps());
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

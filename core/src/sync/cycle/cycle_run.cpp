// One sync cycle: the preliminaries, the fixed sequence of steps, and the bookkeeping of its
// outcome.
//
// Durability:
//   1. Every step commits the partition itself (page loops after every page), so a run stopped
//      anywhere resumes after the last committed change.
//   2. Before a failure is booked the stored partition is loaded again: the failed step's
//      half-done changes in memory are never committed with the bookkeeping.
//   3. The bookkeeping commits once; while an install operation is unsettled it commits nothing,
//      and the next run's sync_begin settles the install first.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/removals.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/guards.hpp"
#include "sync/partition_notes.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;

namespace {

constexpr std::int64_t kRenewalWindowMillis = 86'400'000;
constexpr std::int64_t kSoonMillis = 1'000;
constexpr std::int64_t kIdleMillis = 60'000;
constexpr std::int64_t kForbiddenWaitMillis = 60'000;
constexpr std::uint32_t kMostConsecutiveFailures = 7;
// The longest wait a service hint may ask for; a longer one would stop sync for good.
constexpr double kLongestRetryAfterSeconds = 86'400;
constexpr std::uint64_t kTransferPageBudget = 10;

bool run_remote_code(const SyncError& error, std::string_view code) {
  return error.kind() == SyncError::Kind::Remote && error.remote_error()->code == code;
}

// now + seconds, saturating; a product that is not a number gives 0.
std::int64_t run_time_after(std::int64_t now, double seconds) {
  const double product = seconds * 1000.0;
  if (std::isnan(product)) return now;
  constexpr double kMost = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const double when = static_cast<double>(now) + std::trunc(product);
  if (when >= kMost) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(when);
}

// ---- upkeep of the queue ----

Result<void, SyncError> upload_renewal_upkeep(SyncContext& context, SyncTrigger trigger,
                                              std::int64_t now) {
  // Looked at in place first: a run with nothing to renew leaves the document as its last commit
  // stored it, so the steps after it may still compare only what they change.
  const contracts::Partition& seen = *std::as_const(context.partition);
  const auto queued = [&](const std::string& id) {
    return std::any_of(seen.queue.begin(), seen.queue.end(),
                       [&](const auto& op) { return op.id == id; });
  };
  const auto expired = [](const PendingOperation& op) {
    return op.kind == OperationKind::Content && op.blocked == texts::kBlockedUploadExpired &&
           !op.uncertain && op.keys.size() > 1;
  };
  if (std::all_of(seen.upload_renewals.begin(), seen.upload_renewals.end(),
                  [&](const auto& entry) { return queued(entry.first); }) &&
      std::none_of(seen.queue.begin(), seen.queue.end(), expired)) {
    return {};
  }
  contracts::Partition& partition = *context.partition;
  bool changed = false;
  changed |= std::erase_if(partition.upload_renewals,
                           [&](const auto& entry) { return !queued(entry.first); }) > 0;
  std::vector<std::string> collected;
  for (const PendingOperation& op : partition.queue) {
    if (expired(op)) collected.push_back(op.id);
  }
  for (const std::string& id : collected) {
    const auto at = std::find_if(partition.queue.begin(), partition.queue.end(),
                                 [&](const auto& op) { return op.id == id; });
    if (at == partition.queue.end() || !at->skill_id) continue;
    const std::size_t index = static_cast<std::size_t>(at - partition.queue.begin());
    const std::string skill_id = *at->skill_id;
    const auto renewal = partition.upload_renewals.find(id);
    if (renewal != partition.upload_renewals.end() && renewal->second.renewal.count >= 3) {
      const bool first_upload =
          at->base.version == 0 && !at->base.revision_id && !partition.cloud.contains(skill_id);
      const bool due = trigger == SyncTrigger::Manual ||
                       now - renewal->second.renewal.last_at > kRenewalWindowMillis;
      if (!first_upload || !due) continue;
    }
    const std::uint32_t recent =
        std::min<std::uint32_t>(upload_renewals_recent(partition, id, now), 2);
    const auto mapping = partition.mappings.find(skill_id);
    if (mapping == partition.mappings.end()) continue;
    contracts::SkillState& state = mapping->second;
    const bool status_fits =
        state.status == SkillStatus::Pending || state.status == SkillStatus::Installed ||
        state.status == SkillStatus::Conflict || state.status == SkillStatus::Failed;
    const auto cloud = partition.cloud.find(skill_id);
    const bool cloud_fits =
        cloud == partition.cloud.end() || cloud->second.state == texts::kSkillActive;
    const auto of_skill = std::count_if(partition.queue.begin(), partition.queue.end(),
                                        [&](const auto& op) { return op.skill_id == skill_id; });
    if (!status_fits || !cloud_fits || of_skill != 1 || state.base.version != at->base.version ||
        state.base.revision_id != at->base.revision_id || !state.enabled || state.pending_apply) {
      continue;
    }
    if (state.failure_code == texts::kBlockedUploadExpired) {
      state.failure_code.reset();
      state.failure_detail.reset();
    }
    state.status = SkillStatus::Pending;
    partition.upload_renewals[id].renewal = {recent + 1, now};
    queue_entry_renew(partition, index, context.random);
    changed = true;
  }
  if (changed) return sync_commit(context);
  return {};
}

Result<void, SyncError> refused_grants_upkeep(SyncContext& context) {
  if (!context.granted_scopes) return {};
  const std::string& scopes = *context.granted_scopes;
  // An operation held as forbidden that a new grant may free: one still certain of its answer,
  // with a step left to send.
  const auto held_forbidden = [](const PendingOperation& op) {
    return op.blocked == texts::kHoldForbidden && !op.uncertain && op.step < op.keys.size();
  };
  // As above: nothing refused for a grant, nothing held as forbidden, nothing reached for change.
  const contracts::Partition& seen = *std::as_const(context.partition);
  if (seen.refused_grants.empty() &&
      std::none_of(seen.queue.begin(), seen.queue.end(), held_forbidden)) {
    return {};
  }
  contracts::Partition& partition = *context.partition;
  const auto queued = [&](std::string_view id) {
    return std::find_if(partition.queue.begin(), partition.queue.end(),
                        [&](const auto& op) { return op.id == id; });
  };
  bool changed = std::erase_if(partition.refused_grants, [&](const auto& entry) {
                   const auto at = queued(entry.first);
                   return at == partition.queue.end() || !held_forbidden(*at);
                 }) > 0;
  std::vector<std::string> collected;
  for (const PendingOperation& op : partition.queue) {
    if (!held_forbidden(op)) continue;
    const auto refused = partition.refused_grants.find(op.id);
    if (refused == partition.refused_grants.end() || refused->second != scopes) {
      collected.push_back(op.id);
    }
  }
  for (const std::string& id : collected) {
    const auto at = queued(id);
    if (at == partition.queue.end()) continue;
    const std::size_t index = static_cast<std::size_t>(at - partition.queue.begin());
    const std::optional<std::string> skill = at->skill_id;
    const bool restart =
        at->kind == OperationKind::Content && at->step + 1 < at->keys.size() && index > 0 &&
        std::any_of(partition.queue.begin(), at, [&](const auto& earlier) {
          return earlier.kind == OperationKind::Content && earlier.skill_id == skill;
        });
    if (restart) {
      const auto cloud = skill ? partition.cloud.find(*skill) : partition.cloud.end();
      const bool fits =
          at->metadata ? (cloud != partition.cloud.end() && cloud->second.metadata == *at->metadata)
                       : cloud == partition.cloud.end();
      if (!fits) continue;
    }
    partition.refused_grants.erase(id);
    if (at->step < at->keys.size()) partition.receipts.erase(at->keys[at->step]);
    if (restart) {
      queue_entry_renew(partition, index, context.random);
      partition.queue[index].blocked = std::string(texts::kBlockedUnresolvedDecision);
    } else {
      partition.queue[index].blocked.reset();
    }
    if (skill) {
      const auto mapping = partition.mappings.find(*skill);
      if (mapping != partition.mappings.end() &&
          mapping->second.failure_code == texts::kHoldForbidden) {
        mapping->second.failure_code.reset();
        mapping->second.failure_detail.reset();
        if (mapping->second.status == SkillStatus::Failed) {
          mapping->second.status = SkillStatus::Pending;
        }
      }
    }
    changed = true;
  }
  if (changed) return sync_commit(context);
  return {};
}

// ---- the steps ----

struct RunSteps {
  SyncContext& context;
  SyncTrigger trigger;
  const GenerationGuard& guard;

  Result<void, SyncError> check() const {
    if (!guard.holds()) return unexpected(SyncError::paused());
    return {};
  }

  // A drain that stops at its step budget leaves more work, not a fault: the run goes on and the
  // next one, a second later, sends the rest.
  Result<void, SyncError> drain(const QueueSelection& selection) {
    auto drained = queue_drain(context, selection);
    if (drained || !queue_drain_stopped_at_budget(drained.error())) return drained;
    context.queue_left = true;
    return {};
  }

  Result<void, SyncError> feed_or_snapshot() {
    if (std::as_const(context.partition)->needs_snapshot) return snapshot_page_run(context);
    auto fed = changes_page_run(context);
    if (fed || !run_remote_code(fed.error(), texts::kRemoteCursorExpired)) return fed;
    KESTROM_TRY(check());
    context.partition->needs_snapshot = true;
    context.partition->snapshot.reset();
    KESTROM_TRY(sync_commit(context));
    return snapshot_page_run(context);
  }

  Result<void, SyncError> run() {
    KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
    if (partition->authorization_stopped) return unexpected(SyncError::sign_in_required());
    KESTROM_TRY(require_no_pending_operations(context));
    context.transfers_complete = false;
    context.deletion_cleanup_count = 0;
    context.queue_left = false;
    KESTROM_TRY(cleanup_cutoff_establish(context));
    context.transfer_page_budget = kTransferPageBudget;
    const std::int64_t now = context.clock.now_millis();
    KESTROM_TRY(upload_renewal_upkeep(context, trigger, now));
    KESTROM_TRY(refused_grants_upkeep(context));
    receipts_prune(context);
    KESTROM_TRY(local_reconcile(context, trigger));
    KESTROM_TRY(feed_or_snapshot());
    KESTROM_TRY(check());
    if (std::as_const(context.partition)->needs_snapshot) {
      return unexpected(SyncError::unavailable(std::string(texts::kSnapshotIncomplete)));
    }
    KESTROM_TRY(library_page_run(context, guard));
    KESTROM_TRY_ASSIGN(const SkillIdSet receive_set,
                       cycle_passes_of(context).receive_pass(context));
    KESTROM_TRY(check());
    KESTROM_TRY(drain(QueueSelection::all_except_skills(receive_set)));
    KESTROM_TRY(check());
    KESTROM_TRY_ASSIGN(const SkillIdSet conflict_set,
                       cycle_passes_of(context).conflict_pass(context));
    KESTROM_TRY(check());
    if (!conflict_set.empty()) {
      KESTROM_TRY(drain(QueueSelection::only_skills(conflict_set)));
      KESTROM_TRY(check());
    }
    KESTROM_TRY(received_changes_apply(context));
    KESTROM_TRY(check());
    KESTROM_TRY(placement_pass(
        context, trigger == SyncTrigger::Manual ? RunStart::ByUser : RunStart::Scheduled));
    KESTROM_TRY(check());
    placed_skills_availability_refresh(context);
    KESTROM_TRY(check());
    KESTROM_TRY(cycle_passes_of(context).superseded_by_merge(context));
    KESTROM_TRY(check());
    if (context.group_sync_enabled) {
      KESTROM_TRY(cycle_passes_of(context).follows_run(context));
      KESTROM_TRY(check());
    }
    KESTROM_TRY_ASSIGN(context.deletion_cleanup_count, deletion_cleanup_run(context, guard));
    KESTROM_TRY(check());
    KESTROM_TRY(removal_pass(context));
    KESTROM_TRY(check());
    KESTROM_TRY(acknowledgement_enqueue(context));
    KESTROM_TRY(drain(QueueSelection::acknowledgements_only()));
    return check();
  }
};

// The failure bookkeeping; gives the error the run returns.
SyncError run_failure_book(SyncContext& context, const GenerationGuard& guard, SyncError error) {
  if (!guard.holds()) return SyncError::paused();
  // The failed step may have changed the partition in memory without committing: those changes
  // are dropped, and only the bookkeeping is written over the stored document.
  const bool reloaded = static_cast<bool>(sync_reload(context));
  context.last_failure_code = sync_error_code(error);
  const bool loaded = context.partition.has_value();
  const bool needs_snapshot = loaded && context.partition->needs_snapshot;
  context.last_failure_retryable = sync_run_error_is_retryable(loaded, needs_snapshot, error);
  if (run_remote_code(error, texts::kRemoteMembershipRevoked) ||
      error.kind() == SyncError::Kind::SignInRequired) {
    if (loaded) context.partition->authorization_stopped = true;
    context.paused = true;
  }
  if (error.kind() == SyncError::Kind::HubHistoryRestored && loaded) {
    context.partition->hub_history_fenced = true;
  }
  const std::int64_t now = context.clock.now_millis();
  if (context.last_failure_retryable) {
    const std::uint32_t n = std::min(context.retry_count + 1, kMostConsecutiveFailures);
    context.retry_count = n;
    const double base = std::min(std::ldexp(1.0, static_cast<int>(n) - 1), 60.0);
    const double jitter = std::min(1.0, std::max(0.0, context.clock.random_fraction())) * base;
    double hint = 0;
    if (error.kind() == SyncError::Kind::Remote && error.remote_error()->retry_after_seconds) {
      hint = std::clamp(static_cast<double>(*error.remote_error()->retry_after_seconds), 0.0,
                        kLongestRetryAfterSeconds);
    }
    const double delay = std::max(hint, std::max(jitter, 0.1));
    const std::int64_t when = run_time_after(now, delay);
    context.next_automatic_run = when;
    if (loaded) {
      context.partition->retry_not_before = when;
      context.partition->retry_count = n;
    }
  } else if (run_remote_code(error, texts::kRemoteForbiddenCode)) {
    context.next_automatic_run = now + kForbiddenWaitMillis;
  } else {
    context.paused = true;
    context.next_automatic_run.reset();
  }
  if (!reloaded || !require_no_pending_operations(context)) return error;
  if (auto committed = sync_commit(context); !committed) return std::move(committed).error();
  return error;
}

// The skills that a finished run leaves waiting for the person: switched on here, not excluded,
// and held for a recovery review. Each is told by its mapping's detail (which names the command
// that settles it) or, without one, by its id. None when nothing waits.
std::optional<SyncError> skills_waiting_for_person(SyncContext& context) {
  PersonalExclusions excluded;
  if (auto read = signed_in_personal_exclusions(context)) excluded = std::move(*read);
  std::vector<std::string> details;
  for (const auto& [skill_id, mapping] : std::as_const(context.partition)->mappings) {
    if (!mapping.enabled || mapping.status != SkillStatus::RecoveryRequired ||
        excluded.contains(skill_id)) {
      continue;
    }
    details.push_back(mapping.failure_detail ? *mapping.failure_detail
                                             : texts::skill_needs_review(skill_id));
  }
  if (details.empty()) return std::nullopt;
  return SyncError::recovery_required(texts::skills_need_attention(details));
}

}  // namespace

Result<void, SyncError> acknowledgement_enqueue(SyncContext& context) {
  // Looked at in place: a run with nothing to acknowledge leaves the document the one its last
  // commit stored.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  if (!partition->cursor || partition->needs_snapshot) return {};
  // Every event up to the last one read was confirmed already, or this very cursor was: sending
  // the acknowledgement again would change nothing but still be a request and three writes of the
  // partition on every idle run.
  if (partition->last_sequence && partition->highest_acknowledged_sequence &&
      !contracts::sequence_text_greater(*partition->last_sequence,
                                        *partition->highest_acknowledged_sequence)) {
    return {};
  }
  const std::string& cursor = *partition->cursor;
  if (context.confirmed_acknowledgement == ConfirmedAcknowledgement{partition->account.account_id,
                                                                    partition->account.device_id,
                                                                    cursor}) {
    return {};
  }
  if (std::any_of(partition->queue.begin(), partition->queue.end(), [&](const auto& op) {
        return op.kind == OperationKind::Ack && op.reference_id == cursor;
      })) {
    return {};
  }
  PendingOperation ack;
  ack.id = contracts::new_random_id(context.random);
  ack.keys.push_back(ack.id);
  ack.kind = OperationKind::Ack;
  ack.reference_id = cursor;
  ack.ack_sequence = partition->last_sequence;
  // The acknowledgement adds one operation to the queue and changes nothing else of the maps, as
  // a queue step notes its own: the commit compares that operation alone.
  const PartitionEntriesNotingScope noting{context};
  partition_entries_noting_begin_of_queue_step(context);
  partition_entry_noted(context, PartitionEntryMap::Queue, ack.id);
  context.partition->queue.push_back(std::move(ack));
  return sync_commit_of_noted_entries(context);
}

Result<void, SyncError> sync_run(SyncContext& context, SyncTrigger trigger) {
  (void)group_link_journals_recover(context.engine);
  context.group_connections_unreadable = !group_agent_connections_load(context.engine);
  if (context.paused) return unexpected(SyncError::paused());
  if (trigger == SyncTrigger::Scheduled && context.next_automatic_run &&
      context.clock.now_millis() < *context.next_automatic_run) {
    return {};
  }
  // A failed begin is returned as it is, without back-off: the host's scheduler paces retries.
  KESTROM_TRY(sync_begin(context));
  // Read in place, so the document is still the one the begin kept as stored.
  if (std::as_const(context.partition)->hub_history_fenced) {
    context.paused = true;
    context.last_failure_code = std::string(texts::kCodeHubHistoryRestored);
    context.last_failure_retryable = false;
    return unexpected(SyncError::hub_history_restored(std::string(texts::kHubHistoryNeedsReview)));
  }
  if (const auto wait = std::as_const(context.partition)->retry_not_before;
      wait && context.clock.now_millis() < *wait) {
    // The person asked for this run: say why nothing happens instead of reporting success.
    if (trigger == SyncTrigger::Manual) {
      return unexpected(SyncError::unavailable(texts::waiting_until(*wait)));
    }
    return {};
  }
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // The queue drain hands accepted changes to the run's bookkeeping unless the host gave its own.
  CycleBookkeeping bookkeeping;
  SyncCycleSteps* const given = context.cycle_steps;
  if (!given) context.cycle_steps = &bookkeeping;
  RunSteps steps{context, trigger, guard};
  auto ran = steps.run();
  if (ran) {
    const std::int64_t now = context.clock.now_millis();
    // The bookkeeping changes no entry of the maps, the queue or the stored answers, noted as a
    // queue step notes them: its commit compares none of them.
    const PartitionEntriesNotingScope noting{context};
    partition_entries_noting_begin_of_queue_step(context);
    contracts::Partition& partition = *context.partition;
    partition.last_completed_at = now;
    partition.retry_count = 0;
    partition.retry_not_before.reset();
    ran = sync_commit_of_noted_entries(context);
    if (ran) {
      context.retry_count = 0;
      context.last_failure_code.reset();
      context.last_failure_retryable = false;
      const bool more_work = context.placement_left || context.queue_left;
      context.next_automatic_run = now + (more_work ? kSoonMillis : kIdleMillis);
    }
  }
  Result<void, SyncError> result{};
  if (!ran) {
    // A failed run waits for its retry time, not a second.
    context.queue_left = false;
    result = unexpected(run_failure_book(context, guard, std::move(ran).error()));
  } else if (auto waiting = skills_waiting_for_person(context)) {
    // The run itself is done and the others keep syncing on schedule, but it is not clean: its
    // outcome, the overview's failure code and the device status say that a skill waits.
    context.last_failure_code = sync_error_code(*waiting);
    context.last_failure_retryable = false;
    result = unexpected(std::move(*waiting));
  }
  if (!given) context.cycle_steps = nullptr;
  return result;
}

}  // namespace kestrom::core

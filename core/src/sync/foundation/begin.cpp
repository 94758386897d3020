// The start of every sync step and the recovery of interrupted applies.
//
// A received revision reaches the disk in this order, and the recovery here relies on it:
//   1. The apply records its intent (the skill's `pendingApply`) and commits the partition
//      before the install changes anything on disk.
//   2. The reviewed install runs under its own operation record and journal.
//   3. The finish clears the intent and records the outcome in memory; the next commit makes
//      it durable.
// The recovery, at every sync_begin:
//   4. settles the install engine's interrupted operations first (install_recover), so a
//      review reads as applied or not applied unless its operation needs a person;
//   5. then rolls every intent forward, back, or marks it for recovery, in memory only;
//   6. and commits once, after every intent is settled: a stop before that commit leaves every
//      intent stored, and the next begin settles them again from the same records.
// Where a begin found no intent in a document stored at a point among its text's writes, the next
// begin looks for intents only in the mappings the writes since changed: an intent is recorded
// in its mapping and committed (1) before anything else happens, so it is among those writes.
#include "sync/begin.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/partition_notes.hpp"
#include "sync/partition_store.hpp"
#include "sync/queued_changes.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::SkillStatus;

namespace {

Result<std::string, SyncError> local_id_at(SyncContext& context,
                                           const contracts::PendingApply& pending,
                                           std::string_view missing) {
  KESTROM_TRY_ASSIGN(std::optional<std::string> local_id,
                     skill_local_id_by_path(context.engine, pending.root, pending.name));
  if (!local_id) return unexpected(SyncError::recovery_required(std::string(missing)));
  return std::move(*local_id);
}

// The stored snapshot of the hash, when it is there and still hashes to it.
std::optional<contracts::Bundle> verified_snapshot(SyncContext& context, std::string_view hash) {
  auto bundle = snapshot_load(context.engine, hash);
  if (!bundle || contracts::manifest_digest(bundle->manifest()) != hash) return std::nullopt;
  return std::move(*bundle);
}

// A conflict review that keeps the account's version queues its discard in the commit of the
// apply's intent; an apply that did not happen takes it back, so the conflict stays open for a
// review again. Only a discard not yet begun is taken (a begun one is the service's to answer).
void review_discard_drop(contracts::Partition& partition, const std::string& skill_id,
                         const contracts::PendingApply& pending) {
  if (!pending.skill) return;
  const contracts::Base base = contracts::cloud_skill_base(*pending.skill);
  std::erase_if(partition.queue, [&](const contracts::PendingOperation& operation) {
    return operation.kind == contracts::OperationKind::Discard && !operation.automatic &&
           operation.skill_id == skill_id && operation.bundle_hash == pending.bundle_hash &&
           operation.base == base && operation.step == 0 && !operation.uncertain;
  });
}

void roll_back(contracts::Partition& partition, const std::string& skill_id) {
  const auto found = partition.mappings.find(skill_id);
  if (found == partition.mappings.end()) return;
  contracts::SkillState& state = found->second;
  if (state.pending_apply) review_discard_drop(partition, skill_id, *state.pending_apply);
  const bool copy_apply = state.pending_apply && !state.pending_apply->skill;
  // A mapping the apply created has nothing to go back to.
  if (copy_apply || (!state.local && !state.installed_revision_id)) {
    partition.mappings.erase(found);
    return;
  }
  state.pending_apply.reset();
  if (state.status == SkillStatus::RecoveryRequired &&
      state.failure_code == texts::kCodeRecoveryRequired) {
    state.failure_code.reset();
    state.status =
        state.local && state.installed_revision_id ? SkillStatus::Installed : SkillStatus::Pending;
  }
}

void mark_recovery_required(contracts::Partition& partition, const std::string& skill_id) {
  const auto found = partition.mappings.find(skill_id);
  if (found == partition.mappings.end()) return;
  found->second.status = SkillStatus::RecoveryRequired;
  found->second.failure_code = std::string(texts::kCodeRecoveryRequired);
}

}  // namespace

namespace {

// The loaded document is the stored one, and is kept instead of read and joined again: it is this
// account's, the row still holds the tag of this context's own last parts write, which every other
// write of the row or of its entries changes, and the document is the one that write stored (not
// reached for change since the commit, or found equal to the document the commit wrote out). Any
// doubt reads it again.
Result<bool, SyncError> loaded_partition_still_stored(SyncContext& context,
                                                      const contracts::Account& account) {
  const LoadedPartition& loaded = context.partition;
  if (!loaded || !context.partition_changes_committed ||
      !contracts::partition_identity_matches(*loaded, context.issuer, account)) {
    return false;
  }
  KESTROM_TRY_ASSIGN(const bool tag_stands,
                     detail::partition_parts_tag_stands(context.engine.store(), account.account_id,
                                                        context.partition_parts_written.tag));
  if (!tag_stands) return false;
  if (!partition_unchanged_since_commit(context)) {
    if (!(context.partition_text_written.written == *loaded)) return false;
    context.partition_changes_committed = loaded.changes();
  }
  return true;
}

}  // namespace

Result<void, SyncError> sync_begin(SyncContext& context) {
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(const bool kept, loaded_partition_still_stored(context, account));
  if (kept) return pending_applies_recover(context);
  // The partition in memory lends the load the members it holds unchanged (most of them, after
  // an idle run), so they are neither copied nor released; a failed load leaves it as it was.
  contracts::Partition* held = context.partition ? &*context.partition : nullptr;
  KESTROM_TRY_ASSIGN(
      contracts::Partition stored,
      partition_load_or_new(context.engine, context.issuer, account,
                            PartitionStoreDocuments(context.partition_text_read, held)));
  // Whatever an earlier step left uncommitted is dropped here, unwritten.
  context.partition = std::move(stored);
  return pending_applies_recover(context);
}

Result<void, SyncError> pending_apply_finish(SyncContext& context,
                                             const contracts::PendingApply& pending) {
  if (!pending.skill) {
    return unexpected(SyncError::recovery_required(std::string(texts::kApplyWithoutSkill)));
  }
  const contracts::CloudSkill& skill = *pending.skill;
  KESTROM_TRY_ASSIGN(std::string local_id,
                     local_id_at(context, pending, texts::kInstalledFolderNoIdentity));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));

  std::optional<contracts::Bundle> merged_snapshot;
  if (pending.merge) merged_snapshot = verified_snapshot(context, pending.bundle_hash);
  const std::string installed_hash = pending.merge ? pending.merge->head_hash : pending.bundle_hash;

  // A merged apply's settlement changes entries it does not name.
  if (pending.merge) partition_entries_noting_end(context);
  partition_entry_noted(context, PartitionEntryMap::Cloud, skill.skill_id);
  partition_entry_noted(context, PartitionEntryMap::Mappings, skill.skill_id);
  // A newer record the service sent meanwhile stays.
  auto [cloud, inserted] = partition->cloud.try_emplace(skill.skill_id, skill);
  if (!inserted && cloud->second.version <= skill.version) cloud->second = skill;
  const std::string desired_revision = cloud->second.current_revision_id;

  contracts::SkillState& state = partition->mappings[skill.skill_id];
  const std::uint32_t merged_conflicts = state.merged_conflicts;
  state = contracts::SkillState{};
  state.cloud_id = skill.skill_id;
  state.local = contracts::LocalBinding{std::move(local_id), pending.root, pending.name};
  state.enabled = true;
  state.base = contracts::cloud_skill_base(skill);
  state.local_hash = installed_hash;
  state.installed_revision_id = skill.current_revision_id;
  state.desired_revision_id = desired_revision;
  state.status =
      installed_hash == pending.bundle_hash ? SkillStatus::Installed : SkillStatus::Pending;
  state.merged_conflicts = merged_conflicts;

  if (pending.merge) {
    if (context.merge_settlement == nullptr) {
      return unexpected(
          SyncError::local(LibraryError::internal(std::string(texts::kMergeSettlementMissing))));
    }
    KESTROM_TRY(context.merge_settlement->merged_apply_settle(
        context, skill.skill_id, *pending.merge, merged_snapshot, skill));
  }
  return queue_retain_blocked(context, skill.skill_id);
}

Result<void, SyncError> pending_copy_finish(SyncContext& context, std::string_view skill_id,
                                            const contracts::PendingApply& pending) {
  KESTROM_TRY_ASSIGN(std::string local_id, local_id_at(context, pending, texts::kCopyNoIdentity));
  if (!pending.copy_metadata) {
    return unexpected(SyncError::recovery_required(std::string(texts::kCopyWithoutMetadata)));
  }
  KESTROM_TRY_ASSIGN(contracts::Bundle bundle,
                     snapshot_load(context.engine, pending.bundle_hash)
                         .transform_error([](const LibraryError& error) {
                           return SyncError::recovery_required(error.message());
                         }));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // Its queued change and binding are not noted entry by entry.
  partition_entries_noting_end(context);
  if (const auto found = partition->mappings.find(std::string(skill_id));
      found != partition->mappings.end()) {
    found->second.local = contracts::LocalBinding{std::move(local_id), pending.root, pending.name};
    found->second.pending_apply.reset();
    found->second.status = SkillStatus::Pending;
  }
  return bundle_snapshot_save(context, skill_id, bundle, std::nullopt, *pending.copy_metadata);
}

namespace {

using RecordedApplies = std::vector<std::pair<std::string, contracts::PendingApply>>;

// The intents the mappings hold, in skill id order: looked for in every mapping, or only in those
// the writes since the last begin that found none changed (the rule at the top). Under the tests'
// check of the notes every mapping is looked at too, and a difference fails the begin.
Result<RecordedApplies, SyncError> recorded_applies_find(SyncContext& context,
                                                         const contracts::Partition& seen) {
  const auto every = [&] {
    RecordedApplies recorded;
    for (const auto& [skill_id, state] : seen.mappings) {
      if (state.pending_apply) recorded.emplace_back(skill_id, *state.pending_apply);
    }
    return recorded;
  };
  const std::optional<PartitionWritePoint> now = sync_partition_write_point(context);
  std::optional<std::set<std::string, std::less<>>> changed;
  if (now && context.no_pending_applies_at) {
    changed = sync_skills_rewritten_since(context, *context.no_pending_applies_at);
  }
  RecordedApplies recorded;
  if (changed) {
    for (const std::string& skill_id : *changed) {
      const auto found = seen.mappings.find(skill_id);
      if (found != seen.mappings.end() && found->second.pending_apply) {
        recorded.emplace_back(skill_id, *found->second.pending_apply);
      }
    }
    if (context.partition_entries_noted_checked && every() != recorded) {
      context.no_pending_applies_at.reset();
      return unexpected(
          SyncError::local(LibraryError::internal(std::string(texts::kPendingApplyUnlisted))));
    }
  } else {
    recorded = every();
  }
  context.no_pending_applies_at.reset();
  if (recorded.empty()) context.no_pending_applies_at = now;
  return recorded;
}

}  // namespace

Result<void, SyncError> pending_applies_recover(SyncContext& context) {
  // Looked for in place: a begin with no intent to settle leaves the document as the one stored,
  // so the run's first steps may compare only the entries they change.
  KESTROM_TRY_ASSIGN(const contracts::Partition* seen, loaded_partition_read(context));
  KESTROM_TRY_ASSIGN(const RecordedApplies recorded, recorded_applies_find(context, *seen));
  if (recorded.empty()) return {};
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));

  KESTROM_TRY(install_recover(context.engine));
  for (const auto& [skill_id, pending] : recorded) {
    KESTROM_TRY_ASSIGN(const ReviewProgress progress,
                       review_status_read(context.engine, pending.review_id));
    switch (progress) {
      case ReviewProgress::Applied:
        if (pending.skill) {
          KESTROM_TRY(pending_apply_finish(context, pending));
        } else {
          KESTROM_TRY(pending_copy_finish(context, skill_id, pending));
        }
        break;
      case ReviewProgress::RecoveryRequired:
      case ReviewProgress::Unsettled:
        // The intent stays: a later recovery finds the install applied or not applied.
        mark_recovery_required(*partition, skill_id);
        break;
      case ReviewProgress::NotApplied:
        roll_back(*partition, skill_id);
        break;
    }
  }
  return sync_commit(context);
}

}  // namespace kestrom::core

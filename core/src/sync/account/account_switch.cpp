// The signed-in account of the sync context and the enrollment of a local folder.
//
// Durability:
//   1. The switch writes nothing of the previous account (its loaded partition is dropped
//      unwritten: every step committed what it meant to keep).
//   2. Unsettled installs are settled before the new account's partition is loaded, so the
//      partition never names an install the disk has not finished.
//   3. Collections the switch stops are committed only while no install is unsettled.
//   4. An enrollment stores the reviewed bundle before the mapping and the upload that name it are
//      committed, and no later than its row:
//      a. its review writes the bundle's snapshot ahead, under its final name with no row and no
//         flush (a folder no row names is removed by the next store of its bundle, whatever its
//         files hold);
//      b. the apply that meets its bundle written ahead and not yet flushed first flushes every
//         snapshot written ahead since the last such flush, in one batch (their files, folders and
//         the snapshots folder), through the state folder opened before the first of them was
//         written, so the flush reports every write-back error they met; a flush that fails hands
//         its folders to no store and removes them, and each of their applies stores its bundle;
//      c. then one transaction holds the bundle's row, the mapping and the upload: the row of a
//         folder that flush covered is only written, any other bundle is stored into the same
//         transaction with its flush running, and the commit waits for that flush. So a committed
//         row never names a folder that a crash could lose, and a crash before the commit leaves
//         at most a folder without a row.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"
#include "sync/begin.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/partition_notes.hpp"
#include "sync/queued_changes.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::SkillState;

namespace {

bool same_identity(const std::optional<contracts::Account>& a,
                   const std::optional<contracts::Account>& b) {
  return a && b && a->account_id == b->account_id && a->device_id == b->device_id;
}

// Approved collections whose placement is no longer active here for this account stop.
bool collections_without_placement_stop(SyncContext& context) {
  bool changed = false;
  const PlacementAuthority authority{context.identity->account_id, context.identity->device_id};
  for (auto& [key, collection] : context.partition->groups.collections) {
    if (!collection.approved) continue;
    const PlacementTarget target{collection.subscription.group_id,
                                 collection.subscription.collection_id};
    if (collection.destination &&
        managed_placement_active(context.engine.store(), *collection.destination, authority,
                                 target)) {
      continue;
    }
    collection.status = std::string(texts::kCollectionStopped);
    collection.approved = false;
    changed = true;
  }
  return changed;
}

bool enrollment_skill_named(const contracts::Partition& partition, const std::string& skill_id) {
  for (const auto* list : {&partition.queue, &partition.retained}) {
    for (const auto& operation : *list) {
      if (operation.skill_id == skill_id) return true;
    }
  }
  return false;
}

// Whether the account's stored document is this issuer's and names another device of the same
// account: the sync state of an earlier sign-in of this computer, which only device recovery may
// carry over. A document that does not pass its load check is no earlier device's state.
Result<bool, SyncError> stored_for_another_device(SyncContext& context,
                                                  const contracts::Account& identity) {
  if (!contracts::account_new(identity.account_id, identity.device_id)) return false;
  auto stored = partition_document_read(context.engine.store(), identity.account_id);
  if (!stored) return as_sync_failure(std::move(stored));
  if (!*stored) return false;
  auto partition = partition_bounds_check(**stored, context.issuer, std::nullopt);
  if (!partition) return false;
  return partition->account.account_id == identity.account_id &&
         partition->account.device_id != identity.device_id;
}

}  // namespace

Result<void, SyncError> sync_host_start(SyncContext& context, std::string_view home) {
  auto canonical = platform::canonical_path_of(home);
  if (!canonical) return unexpected(SyncError::unsafe_filesystem(canonical.error().text()));
  context.home = std::filesystem::path(*canonical);
  context.personal_store = personal_store_folder(*context.home);
  if (!group_agent_connections_load(context.engine)) context.group_connections_unreadable = true;
  return {};
}

Result<void, SyncError> sync_account_switch(SyncContext& context,
                                            const std::optional<contracts::Account>& requested,
                                            DeletionCleanupCutoff* cutoff) {
  // A copy: the caller may hand in the context's own identity, which step 3 clears.
  const std::optional<contracts::Account> identity = requested;
  // (1) The previous account's placements, while its identity is still in place.
  if (context.identity && !same_identity(context.identity, identity) &&
      context.group_placements != nullptr) {
    if (auto refreshed = context.group_placements->group_placements_refresh(context); !refreshed) {
      fmt::print(stderr, "{}{}\n", texts::kRetiringCollectionsFailed,
                 sync_error_code(refreshed.error()));
      context.group_connections_unreadable = true;
    }
  }
  // (2) Work still holding the previous account's answers stops.
  context.generation->fetch_add(1);
  context.paused = true;
  context.identity.reset();
  context.partition.reset();
  context.device_report = DeviceStatusReportState{};
  if (!identity) return {};

  auto checked = contracts::account_new(identity->account_id, identity->device_id);
  if (!checked) return unexpected(SyncError::account_mismatch());
  if (auto recovered = install_recover(context.engine); !recovered) {
    return as_sync_failure(std::move(recovered));
  }
  (void)group_link_journals_recover(context.engine);  // the next start tries again
  KESTROM_TRY_ASSIGN(
      contracts::Partition partition,
      partition_load_or_new(context.engine, context.issuer, *checked, PartitionStoreDocuments{}));

  context.paused = partition.hub_history_fenced || partition.authorization_stopped;
  context.last_failure_retryable = false;
  if (partition.hub_history_fenced) {
    context.last_failure_code = std::string(texts::kCodeHubHistoryRestored);
  } else if (partition.authorization_stopped) {
    context.last_failure_code = std::string(texts::kCodeSignInRequired);
  } else {
    context.last_failure_code.reset();
  }
  context.next_automatic_run = partition.retry_not_before;
  context.retry_count = partition.retry_count;
  context.identity = *checked;
  context.partition = std::move(partition);

  KESTROM_TRY(pending_applies_recover(context));
  const PlacementAuthority authority{checked->account_id, checked->device_id};
  if (auto deactivated = managed_placements_deactivate_others(context.engine.store(), authority);
      !deactivated) {
    return as_sync_failure(std::move(deactivated));
  }
  if (!group_agent_connections_load(context.engine)) context.group_connections_unreadable = true;
  if (collections_without_placement_stop(context) &&
      require_no_pending_operations(context).has_value()) {
    KESTROM_TRY(sync_commit(context));
  }
  if (cutoff == nullptr) return {};
  return cutoff->deletion_cleanup_cutoff_ensure(context);
}

Result<AccountAttachment, SyncError> sync_account_attach(
    SyncContext& context, const std::optional<contracts::Account>& requested,
    DeletionCleanupCutoff* cutoff) {
  const std::optional<contracts::Account> identity = requested;
  auto switched = sync_account_switch(context, identity, cutoff);
  if (switched) {
    context.device_recovery_required = false;
    context.device_recovery_pending.reset();
    return AccountAttachment::Attached;
  }
  // The load refuses a stored document of another device as AccountMismatch, which is also the
  // refusal of an identity that is not well formed: only the document tells them apart. Asked
  // only on that refusal, so an ordinary attach reads its document once.
  if (!identity || switched.error().kind() != SyncError::Kind::AccountMismatch) {
    return unexpected(std::move(switched).error());
  }
  KESTROM_TRY_ASSIGN(const bool earlier_device, stored_for_another_device(context, *identity));
  if (!earlier_device) return unexpected(std::move(switched).error());
  // The switch left the context signed out, which is what the device recovery review needs.
  context.device_recovery_required = true;
  context.device_recovery_pending = *identity;
  return AccountAttachment::DeviceRecoveryRequired;
}

Result<void, SyncError> sync_resume_check(SyncContext& context) {
  if (!context.identity) return unexpected(SyncError::account_required());
  // Read in place: a check before every person's run leaves the document the one its last
  // commit stored, which the run's begin then keeps without comparing every entry.
  const LoadedPartition& loaded = std::as_const(context.partition);
  if (!loaded || loaded->authorization_stopped) return unexpected(SyncError::sign_in_required());
  const auto fenced = [] {
    return SyncError::hub_history_restored(std::string(texts::kHubHistoryStillNeedsReview));
  };
  if (loaded->hub_history_fenced) return unexpected(fenced());
  if (context.issuer.starts_with(texts::kSshIssuerPrefix)) {
    KESTROM_TRY_ASSIGN(const bool any_fenced,
                       partition_document_by_issuer(context.engine.store(), context.issuer));
    if (any_fenced) return unexpected(fenced());
  }
  context.paused = false;
  return {};
}

namespace {

// The most snapshots written ahead and taken by no apply yet: a review never applied keeps its
// folder until the context ends, and one `sync add` offers 100 skills at most.
constexpr std::size_t kEnrollmentSnapshotsAheadMost = 256;

// (4a) The reviewed bundle's snapshot, written ahead for its apply. Without it the apply stores
// the bundle itself, so a failure here only costs that.
void enrollment_snapshot_write_ahead(SyncContext& context, const contracts::Bundle& bundle) {
  SyncContext::EnrollmentSnapshots& held = context.enrollment_snapshots;
  if (held.unflushed.ahead.entries().size() + held.durable.ahead.entries().size() >=
      kEnrollmentSnapshotsAheadMost) {
    return;
  }
  if (held.unflushed.ahead.empty()) {
    // Opened before the batch's first file is written (4b).
    auto root = platform::root_open(context.engine.path().string());
    if (!root) return;
    held.flush_root = std::move(*root);
  }
  // A skill's few files: the calling thread writes them.
  platform::WorkerPool workers(0);
  const contracts::Bundle* const bundles[] = {&bundle};
  auto written = snapshots_write_ahead(context.engine, bundles, workers);
  if (written) held.unflushed.ahead.absorb(std::move(*written));
}

// (4b) Every snapshot written ahead since the last flush, made durable together when the one of
// `bundle_hash` is among them.
void enrollment_snapshots_flush_for(SyncContext& context, std::string_view bundle_hash) {
  SyncContext::EnrollmentSnapshots& held = context.enrollment_snapshots;
  const auto& entries = held.unflushed.ahead.entries();
  if (std::none_of(entries.begin(), entries.end(),
                   [&](const SnapshotsAhead::Entry& entry) { return entry.hash == bundle_hash; })) {
    return;
  }
  bool flushed = false;
  if (held.flush_root) {
    platform::FlushSet set = held.unflushed.ahead.flush_set(context.engine);
    set.root = &*held.flush_root;  // the same folder, opened before the files were written
    platform::WorkerPool own(platform::worker_helpers_waiting(), 0);
    flushed = platform::flush_file_sets({set}, own).has_value();
  }
  held.flush_root.reset();
  if (!flushed) {
    // A failed flush may have met their write-back errors, which no later one reports again.
    held.unflushed.discard();
    return;
  }
  held.unflushed.ahead.durable_mark();
  held.durable.ahead.absorb(std::exchange(held.unflushed.ahead, {}));
}

}  // namespace

Result<SyncUploadReview, SyncError> sync_enrollment_review_create(
    SyncContext& context, std::string_view local_id, const contracts::Metadata& metadata) {
  KESTROM_TRY_ASSIGN(SyncUploadReview review,
                     sync_upload_review_create(context, local_id, metadata));
  enrollment_snapshot_write_ahead(context, review.bundle);
  return review;
}

Result<std::string, SyncError> sync_enrollment_apply(SyncContext& context,
                                                     const SyncUploadReview& review) {
  KESTROM_TRY(sync_begin(context));
  // The apply changes only the mappings it notes below and the queue, so its commit compares only
  // those, not every skill's entry.
  partition_entries_noting_begin(context);
  const PartitionEntriesNotingScope noting(context);
  if (!context.identity || context.identity->account_id != review.account_id ||
      context.identity->device_id != review.device_id) {
    return unexpected(SyncError::account_mismatch());
  }
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const std::string& local_id = review.binding.local_id;

  std::vector<std::string> stale;
  bool live = false;
  for (const auto& [skill_id, state] : partition->mappings) {
    if (!state.local || state.local->local_id != local_id) continue;
    const bool never_uploaded = !state.enabled && state.status == contracts::SkillStatus::Stopped &&
                                !state.base.revision_id && state.base.version == 0 &&
                                !state.pending_apply && !partition->cloud.contains(skill_id) &&
                                !enrollment_skill_named(*partition, skill_id);
    if (never_uploaded) {
      stale.push_back(skill_id);
    } else {
      live = true;
    }
  }
  KESTROM_TRY_ASSIGN(const bool foreign, foreign_mapped_local_ids(context.engine.store(), local_id,
                                                                  context.identity->account_id));
  if (foreign) {
    return unexpected(
        SyncError::local_conflict(std::string(texts::kFolderSyncsWithAnotherAccount)));
  }
  const auto changed = [] {
    return SyncError::local_conflict(std::string(texts::kSkillChangedOrSynced));
  };
  if (live) return unexpected(changed());
  KESTROM_TRY_ASSIGN(const contracts::Bundle now,
                     mapped_skill_manifest(context.engine, review.binding));
  if (now.manifest() != review.bundle.manifest()) return unexpected(changed());
  std::string bundle_hash = contracts::manifest_digest(review.bundle.manifest());

  // (4b) and (4c) of the order above.
  enrollment_snapshots_flush_for(context, bundle_hash);
  StateStore& store = context.engine.store();
  auto begun = store.begin(TransactionMode::Immediate);
  if (!begun) return as_sync_failure(std::move(begun));
  Transaction rows = std::move(*begun);
  platform::WorkerPool workers(platform::worker_helpers_waiting(),
                               platform::worker_helpers_default());
  SnapshotsFlushing flushing;
  const contracts::Bundle* const bundles[] = {&review.bundle};
  if (auto stored = snapshots_store_flushing(context.engine, bundles, workers, flushing,
                                             &context.enrollment_snapshots.durable.ahead);
      !stored) {
    return as_sync_failure(std::move(stored));
  }

  for (const std::string& skill_id : stale) {
    partition_entry_noted(context, PartitionEntryMap::Mappings, skill_id);
    partition->mappings.erase(skill_id);
  }
  const std::string skill_id = contracts::new_random_id(context.random);
  SkillState state;
  state.cloud_id = skill_id;
  state.local = review.binding;
  state.local_hash = std::move(bundle_hash);
  state.enabled = true;
  state.status = contracts::SkillStatus::Pending;
  partition_entry_noted(context, PartitionEntryMap::Mappings, skill_id);
  partition->mappings.insert_or_assign(skill_id, std::move(state));
  // Nothing of the apply stays when any step below fails: the transaction is rolled back, and the
  // loaded document is the stored one again.
  const auto undone = [&](SyncError error) -> Result<std::string, SyncError> {
    rows.rollback();
    (void)sync_reload(context);
    return unexpected(std::move(error));
  };
  if (auto queued = stored_bundle_upload_queue(context, skill_id, review.bundle, std::nullopt,
                                               review.metadata);
      !queued) {
    return undone(std::move(queued).error());
  }
  if (auto committed = sync_commit_of_noted_entries(context); !committed) {
    return undone(std::move(committed).error());
  }
  if (auto flushed = flushing.wait(); !flushed) {
    return undone(SyncError::local(std::move(flushed).error()));
  }
  if (auto committed = rows.commit(); !committed) {
    return undone(SyncError::local(std::move(committed).error()));
  }
  return skill_id;
}

}  // namespace kestrom::core

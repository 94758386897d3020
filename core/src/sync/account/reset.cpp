// Resetting the sync connection. A review reports the stored document's fingerprint; the reset
// succeeds only while the document still has it, so nothing that changed after the review is
// archived unseen.
// Durability: the archive row and the removal of the partition row are one transaction, and the
// removal holds only while the row still holds the reviewed bytes.
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/stored/management_rules.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/whole_setup.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::PendingOperation;
using contracts::SkillStatus;

namespace {

// Any status outside these five counts as unfinished, so a status added to the enum blocks a reset
// until it is listed here.
bool settled_status(SkillStatus status) {
  return status == SkillStatus::Installed || status == SkillStatus::Available ||
         status == SkillStatus::Stopped || status == SkillStatus::RemovedLocally ||
         status == SkillStatus::CloudDeleted;
}

// Decides whether a reset must be refused. EmptyOnly is the stricter scope: a single mapping or
// retained operation blocks it, whatever its state. WithSynced lets settled mappings and some
// retained operations pass. reset_blockers_summary repeats the WithSynced tests to list what
// blocks, so the two have to change together.
bool reset_unfinished_work(const contracts::Partition& partition, ResetScope scope) {
  for (const auto& [id, state] : partition.mappings) {
    // For WithSynced, an Installed skill passes, but the same skill with a pending_apply blocks.
    if (scope == ResetScope::EmptyOnly || state.pending_apply || !settled_status(state.status)) {
      return true;
    }
  }
  if (!partition.queue.empty()) return true;
  for (const PendingOperation& operation : partition.retained) {
    // Under WithSynced a retained operation blocks only when retained_reason_kind gives nothing
    // for it.
    if (scope == ResetScope::EmptyOnly || !contracts::retained_reason_kind(operation)) return true;
  }
  const auto& groups = partition.groups;
  const auto& follows = partition.follows;
  // Group, follow and hosted work blocks in both scopes; one entry in one of these collections is
  // enough.
  return !groups.collections.empty() || !groups.queue.empty() || !groups.retained.empty() ||
         !groups.pending_shares.empty() || !follows.groups.empty() || !follows.queue.empty() ||
         !follows.transfers.empty() || !follows.retained.empty() ||
         !partition.hosted.operations.empty();
}

// Builds the entry that describes one operation, for the set-aside list and for the blockers. It
// does not fail: what cannot be found keeps its default value in the entry.
SetAsideEntry reset_snapshot_dates(SyncContext& context, const contracts::Partition& partition,
                                   const PendingOperation& operation, bool retained) {
  SetAsideEntry entry;
  entry.operation_id = operation.id;
  entry.skill_id = operation.skill_id;
  entry.kind = std::string(contracts::operation_kind_text(operation.kind));
  entry.display_name =
      contracts::skill_display_name_lookup(partition, operation.skill_id, &operation);
  if (operation.skill_id) {
    if (const auto found = partition.mappings.find(*operation.skill_id);
        found != partition.mappings.end()) {
      // Set for a mapping with or without a local copy, so mapped can be true while root and name
      // are unset.
      entry.mapped = true;
      if (found->second.local) {
        entry.root = found->second.local->root;
        entry.name = found->second.local->name;
      }
    }
  }
  if (operation.bundle_hash) {
    entry.saved_at = snapshot_saved_at(context.engine, *operation.bundle_hash);
    // Whether the bytes exist is learned by loading the snapshot; a failed load is reported as
    // false and not as an error. An operation without a bundle hash skips both lookups.
    entry.has_bytes = snapshot_load(context.engine, *operation.bundle_hash).has_value();
  }
  entry.uncertain = operation.uncertain;
  entry.blocked = operation.blocked;
  entry.retained = retained;
  return entry;
}

// Shared body of the two reviews. It runs the same reset_connection_check that partition_archive
// runs later, so a review succeeds only where the reset would be allowed at that moment.
Result<ResetReview, SyncError> review_of(SyncContext& context, std::string_view issuer,
                                         ResetScope scope) {
  KESTROM_TRY_ASSIGN(const std::optional<std::string> document,
                     reset_connection_check(context, issuer, scope));
  ResetReview review;
  // With no document, a default string is hashed, exactly as partition_archive does. A review of
  // nothing therefore still matches while there is nothing, and stops matching once a partition is
  // stored.
  review.fingerprint = contracts::sha256_hex(document.value_or(std::string()));
  if (!document) return review;
  KESTROM_TRY_ASSIGN(const contracts::Partition partition,
                     partition_bounds_check(*document, issuer, std::nullopt));
  review.account = partition.account;
  // EmptyOnly has no set-aside list to report, because the check above refuses that scope when
  // there is even one retained operation.
  if (scope == ResetScope::EmptyOnly) return review;
  KESTROM_TRY_ASSIGN(std::tie(review.set_aside, review.kept_at),
                     reset_retained_list(context, document, issuer,
                                         context.engine.path() / texts::kStateDatabaseFile));
  return review;
}

}  // namespace

// The gate in front of each review and reset. It returns the stored document, or an empty optional
// when no partition is stored, which is a success. The order of the checks decides which refusal
// is reported when several apply.
Result<std::optional<std::string>, SyncError> reset_connection_check(SyncContext& context,
                                                                     std::string_view issuer,
                                                                     ResetScope scope) {
  if (auto settled = operations_require_settled(context.engine.store()); !settled) {
    return as_sync_failure(std::move(settled));
  }
  // An issuer with this prefix is refused only for WithSynced; EmptyOnly continues to the checks
  // on the stored rows.
  if (scope == ResetScope::WithSynced && issuer.starts_with(texts::kSshIssuerPrefix)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kResetOwnSyncComputer)));
  }
  auto rows = partition_rows_by_account(context.engine.store());
  if (!rows) return as_sync_failure(std::move(rows));
  // With two or more rows there is no single document to fingerprint, so the reset is refused
  // before one is picked.
  if (rows->size() >= 2) {
    return unexpected(SyncError::recovery_required(std::string(texts::kResetMultipleAccounts)));
  }
  if (rows->empty()) return std::optional<std::string>();
  std::string document = std::move(rows->front().document);
  KESTROM_TRY_ASSIGN(const contracts::Partition partition,
                     partition_bounds_check(document, issuer, std::nullopt));
  // Comes before the test for unfinished work, so a fenced partition reports the fence even when
  // it also has queued operations.
  if (partition.hub_history_fenced) {
    return unexpected(SyncError::hub_history_restored(std::string(texts::kResetHubFenced)));
  }
  if (reset_unfinished_work(partition, scope)) {
    return unexpected(SyncError::recovery_required(
        std::string(scope == ResetScope::EmptyOnly ? texts::kResetUnfinishedEmptyOnly
                                                   : texts::kResetUnfinishedWithSynced)));
  }
  // The text goes back as it was stored, not written out again from the parsed partition, because
  // the fingerprint and the removal both depend on the exact bytes.
  return std::optional<std::string>(std::move(document));
}

// Lists the retained operations set aside for a fresh start, with the place they are kept. The
// caller supplies that place: the state database for a connection reset, the backups folder for a
// fresh start.
Result<std::pair<std::vector<SetAsideEntry>, std::optional<std::string>>, SyncError>
reset_retained_list(SyncContext& context, const std::optional<std::string>& document,
                    std::string_view issuer, const std::filesystem::path& kept_at) {
  std::pair<std::vector<SetAsideEntry>, std::optional<std::string>> listed;
  if (!document) return listed;
  KESTROM_TRY_ASSIGN(const contracts::Partition partition,
                     partition_bounds_check(*document, issuer, std::nullopt));
  for (const PendingOperation& operation : partition.retained) {
    // Other retained operations are left out without an error.
    if (operation.blocked == texts::kBlockedSetAsideForFreshStart) {
      listed.first.push_back(reset_snapshot_dates(context, partition, operation, true));
    }
  }
  // The place is given only when something is listed, so an empty list comes with an empty
  // optional.
  if (!listed.first.empty()) listed.second = kept_at.string();
  return listed;
}

Result<ResetReview, SyncError> reset_review(SyncContext& context, std::string_view issuer) {
  return review_of(context, issuer, ResetScope::EmptyOnly);
}

Result<ResetReview, SyncError> reset_review_with_synced(SyncContext& context,
                                                        std::string_view issuer) {
  return review_of(context, issuer, ResetScope::WithSynced);
}

// Takes the fingerprint from an earlier review and runs the checks again, so work queued since
// then refuses the reset before the fingerprints are even compared.
Result<void, SyncError> partition_archive(SyncContext& context, std::string_view issuer,
                                          std::string_view fingerprint, ResetScope scope) {
  KESTROM_TRY_ASSIGN(const std::optional<std::string> document,
                     reset_connection_check(context, issuer, scope));
  if (contracts::sha256_hex(document.value_or(std::string())) != fingerprint) {
    return unexpected(SyncError::local_conflict(std::string(texts::kResetConnectionChanged)));
  }
  // Reached only after the fingerprint matched, so the review saw no connection either and there
  // is nothing to archive.
  if (!document) return {};
  KESTROM_TRY_ASSIGN(const contracts::Partition partition,
                     partition_bounds_check(*document, issuer, std::nullopt));
  auto removed =
      partition_archive_and_remove(context.engine.store(), partition.account.account_id, *document);
  if (!removed) return as_sync_failure(std::move(removed));
  // A false result is not a store failure: the row changed between the read above and the
  // transaction. It is reported as Busy, and nothing was removed.
  if (!*removed) return unexpected(SyncError::busy());
  return {};
}

// Describes what stands in the way where reset_connection_check would stop at the first refusal.
// Most blocking conditions become fields of the result; a failed read of the store is still
// returned as an error.
Result<ResetBlockers, SyncError> reset_blockers_summary(SyncContext& context,
                                                        std::string_view issuer, BlockersFor kind) {
  ResetBlockers blockers;
  const bool fresh = kind == BlockersFor::FreshStart;
  const std::filesystem::path kept_at =
      context.engine.path() /
      (fresh ? std::string(kResetBackupsFolder) : std::string(texts::kStateDatabaseFile));
  // Filled in even when nothing turns out to be set aside, unlike the optional place from
  // reset_retained_list.
  blockers.kept_at = kept_at.string();
  StateStore& store = context.engine.store();
  const auto count = [&](std::string_view table,
                         std::string_view condition = {}) -> Result<std::uint64_t, SyncError> {
    auto counted = state_table_row_count(store, table, condition);
    if (!counted) return as_sync_failure(std::move(counted));
    return static_cast<std::uint64_t>(*counted);
  };
  const bool pinned = issuer.starts_with(texts::kSshIssuerPrefix);
  if (fresh) {
    KESTROM_TRY_ASSIGN(blockers.interrupted_changes, count("file_journals"));
    KESTROM_TRY_ASSIGN(const std::uint64_t removed, count("removed_skills"));
    KESTROM_TRY_ASSIGN(const std::uint64_t retained, count("retained"));
    // Two tables share one figure: 2 removed skills and 3 retained rows give 5. The agent links
    // below are summed the same way, counting only placements with active=1.
    blockers.removed_skills = removed + retained;
    KESTROM_TRY_ASSIGN(const std::uint64_t links, count("group_agent_connections"));
    KESTROM_TRY_ASSIGN(const std::uint64_t placements, count("managed_placements", "active=1"));
    blockers.agent_links = links + placements;
    if (pinned) blockers.other = std::string(texts::kFreshPinnedHub);
  } else {
    // For a connection reset this is a flag, not a count: 1 when the check fails for whatever
    // reason, otherwise 0.
    blockers.interrupted_changes = operations_require_settled(store).has_value() ? 0 : 1;
    if (pinned) blockers.other = std::string(texts::kResetOwnSyncComputer);
  }
  auto rows = partition_rows_by_account(store);
  if (!rows) return as_sync_failure(std::move(rows));
  if (rows->size() >= 2) {
    // There is one slot for such a message, so this replaces the text set above for a pinned
    // issuer.
    blockers.other = std::string(texts::kBlockersMoreThanOneAccount);
    return blockers;
  }
  if (rows->empty()) return blockers;
  const std::string& document = rows->front().document;
  auto parsed = partition_bounds_check(document, issuer, std::nullopt);
  if (!parsed) {
    // A document that fails the check is itself the blocker: its error becomes text, and the
    // summary returns with the counts gathered so far.
    blockers.other = sync_error_text(parsed.error());
    return blockers;
  }
  const contracts::Partition& partition = *parsed;
  KESTROM_TRY_ASSIGN(std::tie(blockers.set_aside, std::ignore),
                     reset_retained_list(context, document, issuer, kept_at));
  // Skills already shown through an operation, so that the mapping loop does not list them a
  // second time.
  std::set<std::string> named;
  for (const PendingOperation& operation : partition.queue) {
    blockers.operations.push_back(reset_snapshot_dates(context, partition, operation, false));
    if (operation.skill_id) named.insert(*operation.skill_id);
  }
  for (const PendingOperation& operation : partition.retained) {
    // The same test as in reset_unfinished_work: retained operations that do not block a
    // WithSynced reset are not listed as blockers.
    if (contracts::retained_reason_kind(operation)) continue;
    blockers.operations.push_back(reset_snapshot_dates(context, partition, operation, true));
    if (operation.skill_id) named.insert(*operation.skill_id);
  }
  for (const auto& [skill_id, state] : partition.mappings) {
    // An Installed skill without a pending apply is skipped. With one it is listed, unless a
    // blocking operation already named it.
    if ((!state.pending_apply && settled_status(state.status)) || named.contains(skill_id)) {
      continue;
    }
    blockers.skills.push_back({skill_id,
                               contracts::skill_display_name_lookup(partition, skill_id, nullptr),
                               std::string(contracts::json::to_value(state.status).as_string())});
  }
  blockers.followed_groups = partition.follows.groups.size();
  // Adds four lists into one number: 1 retained and 2 queued for groups, plus 0 and 1 for follows,
  // give 4.
  blockers.group_operations = partition.groups.retained.size() + partition.groups.queue.size() +
                              partition.follows.queue.size() + partition.follows.retained.size();
  blockers.group_placements = partition.groups.collections.size();
  blockers.pending_shares = partition.groups.pending_shares.size();
  blockers.group_transfers = partition.follows.transfers.size();
  blockers.hosted_operations = partition.hosted.operations.size();
  return blockers;
}

Result<void, SyncError> host_reset(SyncContext& context, std::string_view fingerprint,
                                   ResetScope scope) {
  // Refused before the store is read, so nothing is archived while an identity is set.
  if (context.identity) return unexpected(SyncError::busy());
  KESTROM_TRY(partition_archive(context, context.issuer, fingerprint, scope));
  // Raised only once the archive has succeeded; a refused reset leaves running requests valid.
  // Requests that took their guard earlier then end as paused, so their answers are not applied to
  // the connection that follows.
  context.generation->fetch_add(1);
  return {};
}

}  // namespace kestrom::core

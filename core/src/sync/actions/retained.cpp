// Retained changes: set aside by the person, marked for a fresh start, or settled after an
// upload whose outcome was unknown turned out accepted.
// Durability:
//   1. Each operation changes only the loaded partition and writes it with one sync_commit: the
//      queue, the retained list and the mapping move together or not at all.
//   2. Reconcile downloads the revision into the snapshot store before the commit, so a settled
//      change always has its bytes on this computer.
#include <algorithm>
#include <string>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/management_rules.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/retained.hpp"
#include "sync/queue_answers.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::PendingOperation;

namespace {

SyncError retain_refused() {
  return SyncError::recovery_required(std::string(texts::kOnlyBlockedRetained));
}

// Every value other than KeptCopy gets the set-aside reason, so a new enumerator would silently
// fall under it.
std::string_view fresh_start_reason(FreshStartKeep keep) {
  return keep == FreshStartKeep::KeptCopy ? texts::kReasonCopiedForFreshStart
                                          : texts::kReasonSetAsideForFreshStart;
}

// The accepted revision is exactly the one the operation sent, from this account.
bool revision_matches_operation(const contracts::Revision& revision,
                                const PendingOperation& operation, std::string_view account_id) {
  // The skill and revision ids are dereferenced unchecked, so the caller must have made sure both
  // are set. Metadata and bundle hash are tested here, and an operation lacking either never
  // matches.
  return revision.skill_id == *operation.skill_id &&
         revision.revision_id == *operation.revision_id &&
         revision.base_revision_id == operation.base.revision_id &&
         revision.state == texts::kRevisionAccepted &&
         revision.created_by_account_id == account_id && operation.metadata &&
         *operation.metadata == revision.metadata && operation.bundle_hash &&
         *operation.bundle_hash == revision.bundle_hash;
}

}  // namespace

// Searches the queue first, then the retained list. The result is a copy, so it stays valid when
// the partition is reloaded or the lists change. No loaded partition gives the same empty answer
// as an unknown id.
std::optional<PendingOperation> pending_operation_find(const SyncContext& context,
                                                       std::string_view operation_id) {
  if (!context.partition) return std::nullopt;
  const auto with_id = [&](const PendingOperation& operation) {
    return operation.id == operation_id;
  };
  for (const auto* list : {&context.partition->queue, &context.partition->retained}) {
    const auto found = std::ranges::find_if(*list, with_id);
    if (found != list->end()) return *found;
  }
  return std::nullopt;
}

// Moves one blocked operation from the queue to the end of the retained list. An unknown id and an
// operation that is queued but not blocked get the same refusal, since the latter may still be
// sent.
Result<void, SyncError> blocked_operation_retain(SyncContext& context,
                                                 std::string_view operation_id,
                                                 std::string_view reason) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = std::ranges::find_if(partition->queue, [&](const PendingOperation& entry) {
    return entry.id == operation_id && entry.blocked.has_value();
  });
  if (found == partition->queue.end()) return unexpected(retain_refused());
  // Moved out first, because the erase destroys the entry and invalidates the iterator.
  PendingOperation operation = std::move(*found);
  partition->queue.erase(found);
  // The reason takes the place of whatever text blocked the operation in the queue; the earlier
  // text is not kept.
  operation.blocked = std::string(reason);
  // With its change set aside, the skill must not go on syncing as if nothing were outstanding. An
  // operation without a skill id or mapping is only moved.
  if (operation.skill_id) {
    if (auto mapping = partition->mappings.find(*operation.skill_id);
        mapping != partition->mappings.end()) {
      mapping->second.enabled = false;
      mapping->second.status = contracts::SkillStatus::Stopped;
    }
  }
  partition->retained.push_back(std::move(operation));
  return sync_commit(context);
}

Result<void, SyncError> operation_retain_by_user(SyncContext& context,
                                                 std::string_view operation_id) {
  return blocked_operation_retain(context, operation_id, texts::kReasonRetainedByUser);
}

// Marks an operation as kept for a fresh start, wherever it is now. A queued one is moved by
// blocked_operation_retain; a retained one only has its reason filled in. Repeating the call is
// harmless once a recognised reason is present.
Result<void, SyncError> fresh_start_operation_keep(SyncContext& context,
                                                   std::string_view operation_id,
                                                   FreshStartKeep keep) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const std::string_view reason = fresh_start_reason(keep);
  const auto with_id = [&](const PendingOperation& entry) { return entry.id == operation_id; };
  // Tested without regard to blocking, so a queued operation that is not blocked is refused by the
  // call below and not looked for among the retained ones.
  if (std::ranges::any_of(partition->queue, with_id)) {
    return blocked_operation_retain(context, operation_id, reason);
  }
  // An uncertain change is refused, because its upload may have been accepted and a fresh-start
  // label would hide that open question.
  const auto found = std::ranges::find_if(partition->retained, [&](const PendingOperation& entry) {
    return with_id(entry) && !entry.uncertain;
  });
  if (found == partition->retained.end()) return unexpected(retain_refused());
  // A recognised reason already says why the change is retained, so it is left as it is and
  // nothing is written.
  if (contracts::retained_reason_kind(*found)) return {};
  found->blocked = std::string(reason);
  return sync_commit(context);
}

// Settles a content upload with an unknown outcome by asking the service for the exact revision it
// would have created. The revision record, its bytes and the current skill are fetched and checked
// in turn, and the partition changes only after all three agree. Until then a failure leaves the
// operation in the queue.
Result<void, SyncError> content_operation_reconcile(SyncContext& context,
                                                    std::string_view operation_id) {
  KESTROM_TRY(sync_begin(context));
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // Called after each remote step, so an answer that arrives after the generation changed is never
  // acted on.
  const auto still_ours = [&]() -> Result<void, SyncError> {
    if (!guard.holds()) return unexpected(SyncError::paused());
    return {};
  };
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = std::ranges::find_if(partition->queue, [&](const PendingOperation& entry) {
    return entry.id == operation_id && entry.kind == contracts::OperationKind::Content;
  });
  if (found == partition->queue.end()) {
    return unexpected(SyncError::recovery_required(std::string(texts::kNoSuchContentOperation)));
  }
  // A copy, since the remote calls below may replace the partition that the iterator points into.
  const PendingOperation operation = *found;
  if (!operation.skill_id || !operation.revision_id) {
    return unexpected(SyncError::recovery_required(std::string(texts::kIncompleteOperation)));
  }
  if (!context.identity) return unexpected(SyncError::account_required());
  const std::string account_id = context.identity->account_id;
  const std::string& skill_id = *operation.skill_id;

  KESTROM_TRY_ASSIGN(const contracts::Revision revision,
                     revision_get(context, texts::revision_path(skill_id, *operation.revision_id)));
  KESTROM_TRY(still_ours());
  if (!revision_matches_operation(revision, operation, account_id)) {
    return unexpected(
        SyncError::recovery_required(std::string(texts::kNoMatchingAcceptedRevision)));
  }
  KESTROM_TRY_ASSIGN(const contracts::Bundle bundle,
                     revision_bundle_fetch(context, skill_id, *operation.revision_id, {}));
  KESTROM_TRY(still_ours());
  // The bundle hash is known to be set, because an operation without one failed the match above.
  // The record naming the right hash is not enough; the downloaded bytes must produce it too.
  if (contracts::manifest_digest(bundle.manifest()) != *operation.bundle_hash) {
    return unexpected(SyncError::protocol(std::string(texts::kRevisionBytes)));
  }
  if (auto stored = snapshot_store(context.engine, bundle); !stored) {
    return as_sync_failure(std::move(stored));
  }
  KESTROM_TRY_ASSIGN(const contracts::CloudSkill skill,
                     cloud_skill_get(context, "/skills/" + skill_id));
  KESTROM_TRY(still_ours());
  if (auto personal = contracts::cloud_skill_check_personal(skill, account_id); !personal) {
    return unexpected(SyncError::protocol(std::move(personal).error()));
  }
  // Accepting the upload must have raised the version. With a base at version 4, an answer still
  // at 4 contradicts the accepted revision and is refused, while 5 or 7 passes.
  if (skill.skill_id != skill_id || skill.version <= operation.base.version) {
    return unexpected(SyncError::protocol(std::string(texts::kReconciledSkill)));
  }

  // The step's remote calls may have reloaded the partition; look the operation up again.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  partition->cloud[skill_id] = skill;
  // The base is the version this upload produced, not the newest one. With a base at 4 and the
  // skill now at 7, version 5 is recorded, so the later revisions still count as news to receive.
  const contracts::Base accepted{operation.base.version + 1, operation.revision_id};
  accepted_content_record(context, skill_id, accepted, *operation.bundle_hash,
                          *operation.revision_id);
  const auto queued = std::ranges::find_if(
      partition->queue, [&](const PendingOperation& entry) { return entry.id == operation_id; });
  // The entry may be gone after a reload; the settled copy is retained either way.
  if (queued != partition->queue.end()) partition->queue.erase(queued);
  PendingOperation settled = operation;
  settled.blocked = std::string(texts::kReasonAcceptedRevisionVerified);
  // The outcome is now known, so the retained entry no longer counts as uncertain.
  settled.uncertain = false;
  partition->retained.push_back(std::move(settled));
  cloud_record_apply(context, skill);
  return sync_commit(context);
}

}  // namespace kestrom::core

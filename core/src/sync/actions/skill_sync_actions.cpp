// The per-skill sync actions the host offers. Every refusal leaves the partition as it was and
// commits nothing; a queued action changes the partition only by appending its operation (a
// restore first drops the skill's retained restores of removed revisions) and commits at once.
// A review applied later is checked again against the identity, folder and queue of that
// moment, so an old review cannot overwrite newer work.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queued_changes.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;

namespace {

// Turns one decision about one skill into a queued operation, a downloaded bundle, or an install
// or upload carried out after review. The sync actions and the revision download start with
// sync_begin and reach the shared partition through the context. Resolve, restore, rename, delete
// and discard share one path: cloud_skill_for_action checks and copies the stored record, then
// actions_enqueue queues the work against that record's base. Install and upload take two calls:
// the first returns a plan or review tied to an account and device, and the second compares those
// with the signed-in identity before it acts.
SyncError actions_conflict(std::string_view text) {
  return SyncError::local_conflict(std::string(text));
}

// A skill without a link passes. For a linked one the refusal names where it is synced from: the
// GitHub kind gets its own wording, and any other kind is described as a repository.
Result<void, SyncError> actions_refuse_linked(const contracts::CloudSkill& skill) {
  if (!skill.link) return {};
  const std::string_view source =
      skill.link->kind == texts::kLinkKindGithub ? texts::kSourceGithub : texts::kSourceRepository;
  return unexpected(SyncError::local(LibraryError::refused(
      refusal::kSyncedSkill, texts::synced_from_source(source, product::kServiceWebAddress))));
}

// The caller supplies the refusal text because the same state check means different things: a
// resolve tells the person to restore first, a rename that the skill is deleted.
Result<void, SyncError> actions_require_active(const contracts::CloudSkill& skill,
                                               std::string_view refusal_text) {
  if (skill.state != texts::kSkillActive) return unexpected(actions_conflict(refusal_text));
  return {};
}

// Matches an automatic content upload held for sensitive findings whose sending has not begun. The
// step and uncertain tests matter: the same operation at step 1, or with an unknown outcome, does
// not match and so stays in the queue when a reviewed upload clears the others.
bool actions_untouched_hold(const PendingOperation& op, std::string_view skill_id) {
  return op.skill_id == skill_id && op.kind == OperationKind::Content && op.automatic &&
         op.blocked == std::optional<std::string>(texts::kHoldSensitiveContent) && op.step == 0 &&
         !op.uncertain;
}

// Takes the base from the caller's copy of the record, so the operation states which version the
// decision was made on. If that base is version 7 and a later snapshot brings version 8,
// snapshot_reconcile holds the operation for review instead of leaving it ready to send.
Result<std::string, SyncError> actions_enqueue(SyncContext& context, OperationKind kind,
                                               std::string_view skill_id,
                                               const contracts::CloudSkill& skill,
                                               const std::optional<contracts::Metadata>& metadata,
                                               const std::optional<std::string>& reference) {
  return pending_operation_enqueue(context, kind, skill_id, contracts::cloud_skill_base(skill),
                                   metadata, reference);
}

}  // namespace

// The common gate for actions on a stored record: a signed-in identity, a loaded partition, a
// known skill with a UUID, and no sendable work of its own. It changes nothing and leaves state
// and link checks to the caller, since a restore must accept a skill that is not active.
Result<contracts::CloudSkill, SyncError> cloud_skill_for_action(SyncContext& context,
                                                                std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(contracts::Account identity, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->cloud.find(std::string(skill_id));
  // Blocked operations do not count as busy. A skill whose one queued operation is held for a
  // decision can still be acted on, while one unblocked operation is enough to refuse.
  const bool busy = std::any_of(
      partition->queue.begin(), partition->queue.end(),
      [&](const PendingOperation& op) { return op.skill_id == skill_id && !op.blocked; });
  // An unknown skill, a malformed id and a busy skill get the same message, so a caller cannot
  // tell them apart from the error.
  if (found == partition->cloud.end() || !contracts::is_uuid(skill_id) || busy) {
    return unexpected(actions_conflict(texts::kUnknownOrBusySkill));
  }
  // Copied out of the map, so the record stays usable when a caller loads the partition again or
  // changes it.
  contracts::CloudSkill skill = found->second;
  // The stored record must also pass the personal check for the signed-in account. A mismatch is
  // reported as a protocol error, not as a local conflict, because no choice of the person caused
  // it.
  if (auto personal = contracts::cloud_skill_check_personal(skill, identity.account_id);
      !personal) {
    return unexpected(SyncError::protocol(std::move(personal).error()));
  }
  return skill;
}

// Queues the chosen metadata with the conflict id as the operation's reference. The active check
// comes before the link check, so a linked skill that is not active is told to restore first.
Result<std::string, SyncError> sync_conflict_resolve(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view conflict_id,
                                                     const contracts::Metadata& metadata) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill, cloud_skill_for_action(context, skill_id));
  KESTROM_TRY(actions_require_active(skill, texts::kRestoreBeforeResolving));
  KESTROM_TRY(actions_refuse_linked(skill));
  return actions_enqueue(context, OperationKind::Resolve, skill_id, skill, metadata,
                         std::string(conflict_id));
}

// Needs no active state, since a deleted skill may be restored, but refuses a linked one. The
// revision id travels as the operation's reference.
Result<std::string, SyncError> sync_revision_restore(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view revision_id,
                                                     const contracts::Metadata& metadata) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill, cloud_skill_for_action(context, skill_id));
  KESTROM_TRY(actions_refuse_linked(skill));
  // A count of zero skips the request altogether, so such a restore is queued without asking the
  // service.
  if (skill.removed_revisions != 0) {
    RemovedRevisions& removed = removed_revisions_seam(context);
    const std::uint64_t noted = context.generation->load();
    auto listing = removed.removed_list_fetch(
        context, std::string(texts::kSkillsPathPrefix) + std::string(skill_id) +
                     std::string(texts::kRemovedRevisionsSuffix));
    if (!listing) {
      // The listing only spares a request the service would refuse; its failure is not the
      // restore's, unless the account or the pause changed under it.
      if (context.generation->load() != noted) return unexpected(SyncError::paused());
    } else if (std::any_of(listing->begin(), listing->end(), [&](const auto& entry) {
                 // Both ids must match. A listing that names other revisions of the skill does not
                 // stop the restore.
                 return entry.skill_id == skill_id && entry.revision_id == revision_id;
               })) {
      return unexpected(SyncError::local(
          LibraryError::refused(refusal::kRevisionRemoved, std::string(texts::kRevisionRemoved))));
    }
  }
  // Loaded again because the listing request ran in between. Dropping the skill's entries comes
  // after the last refusal above, so a restore of a removed revision is turned away with the
  // retained entries still in place.
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::partition_drop_skill_entries(partition->retained, partition->receipts,
                                          std::string(skill_id));
  return actions_enqueue(context, OperationKind::Restore, skill_id, skill, metadata,
                         std::string(revision_id));
}

// Queues a metadata operation alone: no content is read and there is no reference to a revision or
// conflict.
Result<std::string, SyncError> sync_skill_rename(SyncContext& context, std::string_view skill_id,
                                                 const contracts::Metadata& metadata) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill, cloud_skill_for_action(context, skill_id));
  KESTROM_TRY(actions_require_active(skill, texts::kSkillIsDeleted));
  KESTROM_TRY(actions_refuse_linked(skill));
  return actions_enqueue(context, OperationKind::Metadata, skill_id, skill, metadata, std::nullopt);
}

// Makes neither the active check nor the link check, so a linked skill passes here, unlike in a
// rename. The operation carries no metadata or reference, just the base of the record.
Result<std::string, SyncError> sync_skill_delete(SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill, cloud_skill_for_action(context, skill_id));
  return actions_enqueue(context, OperationKind::Delete, skill_id, skill, std::nullopt,
                         std::nullopt);
}

// Like a delete, this asks for neither an active nor an unlinked skill. The conflict id is the
// reference, and no metadata goes along because nothing of the skill itself is being chosen.
Result<std::string, SyncError> sync_conflict_discard(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view conflict_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill, cloud_skill_for_action(context, skill_id));
  return actions_enqueue(context, OperationKind::Discard, skill_id, skill, std::nullopt,
                         std::string(conflict_id));
}

// Hands the bundle to the caller without queueing or committing anything of its own. The empty
// last argument offers no local content for reuse, in contrast to an install.
Result<contracts::Bundle, SyncError> skill_revision_download(SyncContext& context,
                                                             std::string_view skill_id,
                                                             std::string_view revision_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  SkillDownloads& downloads = downloads_seam(context);
  return downloads.revision_bundle_fetch(context, skill_id, revision_id, {});
}

// Builds the plan a person reviews before sync_install_review_apply carries it out. The record is
// read from the service instead of the partition, so the plan rests on the current revision and
// not on the one last synced.
Result<ApplyPlan, SyncError> sync_install_prepare(SyncContext& context, std::string_view skill_id,
                                                  const std::filesystem::path& root,
                                                  std::string_view folder_name) {
  KESTROM_TRY(sync_begin(context));
  // Noted before the first request and compared after each of the two. Without the comparison, an
  // answer fetched for one account could end up in a plan made after a switch to another.
  const std::uint64_t noted = context.generation->load();
  KESTROM_TRY(require_known_skill(context, skill_id));
  SkillDownloads& downloads = downloads_seam(context);
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill,
                     downloads.cloud_skill_get(
                         context, std::string(texts::kSkillsPathPrefix) + std::string(skill_id)));
  // The account or the pause may have changed while the record was on its way.
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(const contracts::Account identity, signed_in_identity(context));
  if (auto personal = contracts::cloud_skill_check_personal(skill, identity.account_id);
      !personal) {
    return unexpected(SyncError::protocol(std::move(personal).error()));
  }
  // The answer must be about the skill that was asked for as well as active, because the record's
  // own id and current revision decide what is downloaded and planned next.
  if (skill.skill_id != skill_id || skill.state != texts::kSkillActive) {
    return unexpected(actions_conflict(texts::kSkillNotActive));
  }
  // Files the skill's last known local content already holds are not downloaded again.
  std::vector<contracts::Bundle> reuse;
  // Without a known local bundle the list stays empty and the download has nothing to reuse; that
  // is not an error.
  if (auto held = mapped_local_bundle(context, skill_id)) reuse.push_back(std::move(*held));
  KESTROM_TRY_ASSIGN(
      contracts::Bundle bundle,
      downloads.revision_bundle_fetch(context, skill_id, skill.current_revision_id, reuse));
  // The download is a second wait, so the generation is compared again before the bundle goes into
  // a plan.
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  return received_revision_plan(context, skill, std::move(bundle), root, folder_name);
}

Result<void, SyncError> sync_install_review_apply(SyncContext& context, const ApplyPlan& plan) {
  KESTROM_TRY(sync_begin(context));
  // A missing identity counts as a mismatch, and so does the same account on another device: the
  // plan belongs to the pair.
  if (!context.identity || context.identity->account_id != plan.account ||
      context.identity->device_id != plan.device) {
    return unexpected(SyncError::account_mismatch());
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const std::string& skill_id = plan.skill.skill_id;
  // Work queued since the review and ready to send refuses the install, which would otherwise
  // replace content not yet uploaded. Blocked operations do not refuse it.
  if (std::any_of(
          partition->queue.begin(), partition->queue.end(),
          [&](const PendingOperation& op) { return op.skill_id == skill_id && !op.blocked; })) {
    return unexpected(actions_conflict(texts::kUnsentChanges));
  }
  KESTROM_TRY(received_revision_apply(context, plan, std::nullopt));
  // The install's outcome is committed; the skill's issue and its exclusion go together in one
  // more transaction, so a stop between the two leaves an installed skill that is still left
  // out, which including it again settles.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  // Erasing a skill without an issue does nothing. The copy below is taken after the erase, so the
  // partition handed to the exclusion change no longer holds the issue.
  partition->receive_issues.erase(skill_id);
  const contracts::Partition now = *partition;
  return personal_exclusion_set(context, now, skill_id, PersonalExclusionChange::Clear);
}

// Captures what the person is about to approve: the folder's bundle, its binding, the scan and the
// metadata. Nothing is queued; sync_upload_review_apply later compares these with the state of
// that moment. Bad metadata is refused before the folder is looked up or read.
Result<SyncUploadReview, SyncError> sync_upload_review_create(SyncContext& context,
                                                              std::string_view local_id,
                                                              const contracts::Metadata& metadata) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  if (auto valid = contracts::metadata_validate(metadata); !valid) {
    return unexpected(SyncError::protocol(std::move(valid).error()));
  }
  KESTROM_TRY_ASSIGN(contracts::LocalBinding binding,
                     skill_location_by_local_id(context.engine, local_id));
  KESTROM_TRY_ASSIGN(MappedSkillRead read, mapped_skill_read(context.engine, binding));
  // The scan stops at the shown limit; files it could not read stay listed as not scanned.
  SensitiveScan scan = sensitive_scan_text(read.bundle, kShownFindingLimit);
  KESTROM_TRY_ASSIGN(contracts::Account identity, signed_in_identity(context));
  return SyncUploadReview{identity.account_id,       identity.device_id, std::move(binding),
                          std::move(read.bundle),    std::move(scan),    metadata,
                          context.clock.now_millis()};
}

// Gives one note for each file the scan left out, in the scan's order, and an empty list when
// there was none. Findings themselves are not turned into notes.
std::vector<std::string> upload_review_notes(const SyncUploadReview& review) {
  std::vector<std::string> notes;
  for (const UnscannedFile& file : review.scan.not_scanned) {
    notes.push_back(unscanned_file_note(file));
  }
  return notes;
}

// Carries out an approved upload in one of two ways. When the queue holds exactly this content and
// metadata for sensitive findings, that operation is released and its id returned; otherwise the
// reviewed bundle is saved and queued as new work.
Result<std::string, SyncError> sync_upload_review_apply(SyncContext& context,
                                                        std::string_view skill_id,
                                                        const SyncUploadReview& review) {
  KESTROM_TRY(sync_begin(context));
  if (!context.identity || context.identity->account_id != review.account_id ||
      context.identity->device_id != review.device_id) {
    return unexpected(SyncError::account_mismatch());
  }
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill, cloud_skill_for_action(context, skill_id));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto mapping = partition->mappings.find(std::string(skill_id));
  // A binding that differs from the reviewed one means the skill now sits elsewhere or was bound
  // anew, so the approval no longer describes it.
  if (skill.state != texts::kSkillActive || mapping == partition->mappings.end() ||
      mapping->second.local != review.binding) {
    return unexpected(actions_conflict(texts::kSkillChangedReviewAgain));
  }
  // The folder is read again and compared by manifest. A file edited between review and approval
  // changes the manifest, and the person is asked to review again.
  KESTROM_TRY_ASSIGN(contracts::Bundle now, mapped_skill_manifest(context.engine, review.binding));
  if (!(now.manifest() == review.bundle.manifest())) {
    return unexpected(actions_conflict(texts::kSkillChangedReviewAgain));
  }
  const std::string digest = contracts::manifest_digest(review.bundle.manifest());
  const contracts::SkillStatus status = mapping->second.status;
  // Approving the findings does not settle a conflict, a recovery or another operation of the
  // skill, so any of these keeps the released upload from going out.
  const bool held = status == contracts::SkillStatus::Conflict ||
                    status == contracts::SkillStatus::RecoveryRequired ||
                    queue_has_other_op_for(partition->queue, skill_id);
  if (const PendingOperation* hold = sensitive_hold_find(partition->queue, skill_id, digest,
                                                         review.metadata, skill.metadata)) {
    // The person approved exactly what the engine held back: release that upload.
    const std::string id = hold->id;
    // The search needs no end check because the hold was just found in this same queue, which has
    // not changed since.
    PendingOperation& entry =
        *std::find_if(partition->queue.begin(), partition->queue.end(),
                      [&](const PendingOperation& op) { return op.id == id; });
    // With the mapping in conflict, for example, the block changes from sensitive content to an
    // unresolved decision and the same id is returned; with no such reason the block is cleared
    // and the upload may be sent.
    if (held) {
      entry.blocked = std::string(texts::kBlockedUnresolvedDecision);
    } else {
      entry.blocked.reset();
    }
    KESTROM_TRY(sync_commit(context));
    return id;
  }
  // No hold matches, for instance because the folder changed after the engine held it. Older
  // untouched holds are superseded by the reviewed content and go before queue_retain_blocked
  // deals with the skill's other blocked work.
  std::erase_if(partition->queue,
                [&](const PendingOperation& op) { return actions_untouched_hold(op, skill_id); });
  KESTROM_TRY(queue_retain_blocked(context, skill_id));
  // Saves the bundle from the review, whose manifest was just found equal to the folder's, against
  // the base of the current record.
  KESTROM_TRY(bundle_snapshot_save(context, skill_id, review.bundle,
                                   contracts::cloud_skill_base(skill), review.metadata));
  partition->mappings.at(std::string(skill_id)).enabled = true;
  KESTROM_TRY(sync_commit(context));
  // The new operation is taken to be the queue's last entry, so nothing may be appended between
  // the snapshot save and this line.
  return partition->queue.back().id;
}

// Accepts the folder now found under the skill's local id as the synced one and lets uploads held
// over its ownership go on. A skill without a mapping, or with a mapping that has no local
// binding, is refused as not synced here.
Result<void, SyncError> sync_binding_approve(SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto mapping = partition->mappings.find(std::string(skill_id));
  if (mapping == partition->mappings.end() || !mapping->second.local) {
    return unexpected(actions_conflict(texts::kNotSyncedHere));
  }
  // Looked up by local id instead of by the stored location, so a folder that has moved is found
  // where it is now.
  KESTROM_TRY_ASSIGN(contracts::LocalBinding present,
                     skill_location_by_local_id(context.engine, mapping->second.local->local_id));
  auto read = mapped_skill_read(context.engine, present);
  // Both the kind and the message must match, so another recovery error is not mistaken for a
  // replaced folder. Such errors skip the rebind and are returned by the check below.
  if (!read && read.error().kind() == SyncError::Kind::RecoveryRequired &&
      read.error().message() == texts::kMappedFolderReplaced) {
    // A folder removed and written again at the skill's place: the person takes the folder there
    // now as the skill, so the library records its identity and files afresh.
    KESTROM_TRY(skill_rebind(context.engine, present.local_id));
    // The second read proves that the rebound folder can be read as the skill; if it still fails,
    // the mapping keeps its old binding.
    read = mapped_skill_read(context.engine, present);
  }
  KESTROM_TRY(read);
  contracts::SkillState& state = mapping->second;
  state.local = std::move(present);
  // What the folder's replacement or move held back goes on: the next run sends the folder.
  if (!state.pending_apply && state.failure_code == texts::kCodeRecoveryRequired) {
    mapping_failure_clear(context, skill_id, texts::kCodeRecoveryRequired);
    for (contracts::PendingOperation& operation : partition->queue) {
      // Lifts the ownership hold alone. An upload of the same skill held for sensitive content
      // remains blocked until its own review.
      if (operation.skill_id == skill_id && operation.blocked == texts::kHoldOwnershipChanged) {
        operation.blocked.reset();
      }
    }
  }
  // One commit stores the binding, the cleared failure and the released operations together.
  return sync_commit(context);
}

}  // namespace kestrom::core

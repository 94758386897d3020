// The queue's answer handlers. Each checks the generation after every request it makes, before
// it records anything, so an answer that arrives after the host paused sync changes nothing.
#include "sync/queue_answers.hpp"

#include <optional>
#include <utility>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/platform/tree.hpp"
#include "sync/library_lookups.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queue_selection.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;

// Only a base mismatch is stored with status 409; another refusal, such as a forbidden one, gets
// 0, so the status does not tell what the service sent. The code is in the body, which is left
// empty when the error cannot be written as JSON.
contracts::StoredResponse refusal_stored(const contracts::RemoteError& error) {
  contracts::StoredResponse stored;
  stored.status = error.code == texts::kRemoteBaseMismatch ? 409 : 0;
  stored.body.bytes = remote_error_to_json(error).value_or(std::string());
  return stored;
}

namespace {

// Details that are not an object, a missing key and a value that is not a string all give nullopt,
// so a caller makes one check for the three.
std::optional<std::string> answers_details_text(const contracts::RemoteError& error,
                                                std::string_view key) {
  if (!error.details.is_object()) return std::nullopt;
  const auto* value = error.details.find(key);
  return value && value->is_string() ? std::optional<std::string>(value->as_string())
                                     : std::nullopt;
}

// The caller must note the generation before its first request. The test is for equality, so any
// change since then ends the step as paused.
Result<void, SyncError> answers_generation_holds(const SyncContext& context, std::uint64_t noted) {
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  return {};
}

}  // namespace

// Keeps the refused upload as one side of a conflict. Both downloads and their checks come before
// the partition is touched, so a failure among them leaves the queue entry and the mapping as they
// were; the changes then go into one commit.
Result<void, SyncError> conflict_candidate_keep(SyncContext& context,
                                                const contracts::RemoteError& error,
                                                const PendingOperation& operation,
                                                std::size_t index) {
  const std::uint64_t noted = context.generation->load();
  const auto conflict_id = answers_details_text(error, texts::kConflictIdKey);
  const auto candidate = answers_details_text(error, texts::kCandidateRevisionIdKey);
  // The conflict id must be a UUID, while the candidate is only required here, because the next
  // check compares it with the operation's own revision.
  if (!conflict_id || !contracts::is_uuid(*conflict_id) || !candidate || !operation.skill_id) {
    return unexpected(SyncError::protocol(std::string(texts::kConflictWithoutCandidate)));
  }
  if (*candidate != operation.revision_id) {
    return unexpected(SyncError::protocol(std::string(texts::kCandidateNotThisRevision)));
  }
  SkillDownloads& downloads = downloads_seam(context);
  KESTROM_TRY_ASSIGN(contracts::Bundle bundle,
                     downloads.revision_bundle_fetch(context, *operation.skill_id, *candidate, {}));
  KESTROM_TRY(answers_generation_holds(context, noted));
  // The service's copy must hash to what was queued. An operation without a bundle hash fails here
  // as well, since an empty optional equals no digest.
  if (contracts::manifest_digest(bundle.manifest()) != operation.bundle_hash) {
    return unexpected(SyncError::protocol(std::string(texts::kCandidateBytesDiffer)));
  }
  // Stored before the partition changes, so the commit does not record a conflict whose candidate
  // bytes are still to be saved.
  KESTROM_TRY(snapshot_store(context.engine, bundle));
  // The refusal carries ids only; the skill is read again to learn whether it is still active and
  // what its cloud record now holds.
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill,
                     downloads.cloud_skill_get(
                         context, std::string(texts::kSkillsPathPrefix) + *operation.skill_id));
  KESTROM_TRY(answers_generation_holds(context, noted));
  KESTROM_TRY_ASSIGN(contracts::Account identity, signed_in_identity(context));
  if (auto personal = contracts::cloud_skill_check_personal(skill, identity.account_id);
      !personal) {
    return unexpected(SyncError::protocol(std::move(personal).error()));
  }
  if (skill.skill_id != *operation.skill_id) {
    return unexpected(SyncError::protocol(std::string(texts::kWhatSkill)));
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // The requests took time, so the position is not trusted alone: the entry there must still have
  // the operation's id.
  if (index >= partition->queue.size() || partition->queue[index].id != operation.id) {
    return unexpected(SyncError::recovery_required(std::string(texts::kAcceptedDisappeared)));
  }
  // Read before the next line moves the skill into the partition.
  const bool active = skill.state == texts::kSkillActive;
  partition->cloud.insert_or_assign(skill.skill_id, std::move(skill));
  PendingOperation& entry = partition->queue[index];
  // The entry stays in the queue, blocked and at the same step, which is how
  // resolved_conflict_settle finds it later.
  entry.blocked = error.code;
  entry.uncertain = false;
  contracts::StoredResponse stored;
  stored.status = 409;
  stored.body.bytes = remote_error_to_json(error).value_or(std::string());
  // The step has not moved, so this is the key of the refused request. The conflict id in the
  // stored body is later compared with the one a resolve refers to.
  partition->receipts.insert_or_assign(entry.keys.at(entry.step), std::move(stored));
  if (auto mapping = partition->mappings.find(*operation.skill_id);
      mapping != partition->mappings.end()) {
    // A skill that is no longer active in the cloud has no current revision to choose against, so
    // it is shown as deleted there and not as a conflict.
    mapping->second.status = active ? SkillStatus::Conflict : SkillStatus::CloudDeleted;
    mapping->second.failure_code = error.code;
    // A detail left from an earlier failure would otherwise stand beside the new code.
    mapping->second.failure_detail.reset();
  }
  return sync_commit(context);
}

// Starts an expired upload over under renewed keys. True asks the drain for another turn with the
// operation; false tells it to go on to the next one.
Result<bool, SyncError> upload_renew(SyncContext& context, std::size_t index,
                                     RenewedInDrain& renewed) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const std::int64_t now = context.clock.now_millis();
  PendingOperation& entry = partition->queue.at(index);
  // Counts of 0, 1 and 2 let a renewal through and are stored as 1, 2 and 3; a count of 3 blocks
  // the entry.
  const std::uint32_t recent = upload_renewals_recent(*partition, entry.id, now);
  if (recent > 2) {
    // Renewed three times within a day: the service keeps refusing it, so a person decides.
    entry.blocked = std::string(texts::kBlockedUploadExpired);
    entry.uncertain = false;
    if (entry.skill_id) {
      if (auto mapping = partition->mappings.find(*entry.skill_id);
          mapping != partition->mappings.end()) {
        mapping->second.status = SkillStatus::Failed;
        mapping->second.failure_code = std::string(texts::kBlockedUploadExpired);
      }
    }
    KESTROM_TRY(sync_commit(context));
    return false;
  }
  // The flag lives as long as the drain's work on this operation. A second expiry in that time
  // changes nothing here and leaves the entry unblocked for a later drain, so one drain cannot
  // keep renewing the same upload.
  if (renewed == RenewedInDrain::Yes) return false;
  renewed = RenewedInDrain::Yes;
  partition->upload_renewals.insert_or_assign(
      entry.id, contracts::StoredUploadRenewals{contracts::UploadRenewal{recent + 1, now}});
  // The renewed keys and the raised count share the commit below, so a stop cannot leave a renewal
  // uncounted.
  operation_keys_renew(*partition, index, entry.keys.size(), context.random);
  KESTROM_TRY(sync_commit(context));
  return true;
}

// Takes a refused automatic discard out of the queue, so that it no longer holds up the skill's
// other changes, and keeps it with its reason in the retained list.
Result<void, SyncError> automatic_discard_retain(SyncContext& context, std::size_t index,
                                                 std::string_view key,
                                                 const contracts::RemoteError& error) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // Moved out before the erase, which shifts the later entries and makes the index stand for
  // another operation.
  PendingOperation entry = std::move(partition->queue.at(index));
  partition->queue.erase(partition->queue.begin() + static_cast<std::ptrdiff_t>(index));
  entry.blocked = std::string(texts::kBlockedAutomaticDiscardRefused);
  entry.uncertain = false;
  partition->retained.push_back(std::move(entry));
  partition->receipts.insert_or_assign(std::string(key), refusal_stored(error));
  return sync_commit(context);
}

void receipts_prune(SyncContext& context) {
  // Without a loaded partition there is nothing to prune, and that is no failure.
  if (!context.partition) return;
  // Counted in place: a run that prunes nothing leaves the document as its last commit stored it.
  const contracts::Partition& seen = *std::as_const(context.partition);
  // A few stray answers cost nothing; pruning waits until they are worth a rewrite.
  constexpr std::size_t kUnreferencedReceiptsKept = 256;
  // So few answers cannot hold more stray ones than are kept.
  if (seen.receipts.size() <= kUnreferencedReceiptsKept) return;
  // With 300 answers of which 256 are unreferenced nothing happens; with 257 the pruning runs. It
  // makes no commit of its own, so the result is stored by a later one.
  if (unreferenced_receipts_count(seen.receipts, seen.queue, seen.retained) >
      kUnreferencedReceiptsKept) {
    contracts::Partition& partition = *context.partition;
    receipts_prune(partition.receipts, partition.queue, partition.retained);
  }
}

// Once a resolve has restored the candidate of a conflict, the blocked upload of that candidate is
// done: it leaves the queue and is booked as accepted. Finding no such upload counts as success.
Result<void, SyncError> resolved_conflict_settle(SyncContext& context,
                                                 const PendingOperation& resolve,
                                                 const contracts::CloudSkill& skill,
                                                 const contracts::Revision& revision) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const PendingOperation* settled = nullptr;
  for (const PendingOperation& operation : partition->queue) {
    // The upload must have stopped at its last step (step 3 of 4 keys) with a revision conflict,
    // and its revision and bytes must be the ones the new revision was restored from. Anything
    // less could drop a change that was not resolved.
    if (operation.kind != OperationKind::Content || operation.skill_id != resolve.skill_id ||
        operation.blocked != std::optional<std::string>(texts::kCodeRevisionConflict) ||
        operation.uncertain || operation.step + 1 != operation.keys.size() ||
        operation.revision_id != revision.restored_from_revision_id || !operation.bundle_hash ||
        *operation.bundle_hash != revision.bundle_hash) {
      continue;
    }
    // A skill can meet more than one conflict, so the conflict id in the stored refusal must also
    // be the one the resolve refers to.
    const auto details = revision_conflict_details(partition->receipts, operation);
    if (details && resolve.reference_id && details->conflict_id == *resolve.reference_id) {
      settled = &operation;
      break;
    }
  }
  if (!settled) return {};
  // Copied because the erase below ends the life of the entry that the pointer refers to, and its
  // keys and hash are needed after it.
  const PendingOperation upload = *settled;
  std::erase_if(partition->queue,
                [&](const PendingOperation& operation) { return operation.id == upload.id; });
  // With 4 keys the answers of the first three go, and the one under the last key stays.
  for (std::size_t i = 0; i + 1 < upload.keys.size(); ++i)
    partition->receipts.erase(upload.keys[i]);
  const std::string& skill_id = *resolve.skill_id;
  if (auto mapping = partition->mappings.find(skill_id);
      mapping != partition->mappings.end() &&
      mapping->second.failure_code == std::optional<std::string>(texts::kCodeRevisionConflict)) {
    // Only the conflict's own code is cleared; a failure recorded for another reason stays.
    mapping->second.failure_code.reset();
  }
  accepted_content_record(context, skill_id, contracts::cloud_skill_base(skill),
                          revision.bundle_hash, revision.revision_id);
  if (!upload.supersedes.empty()) {
    auto bundle = snapshot_manifest_load(context, *upload.bundle_hash);
    // Without the snapshot there is nothing to merge. The upload is settled by then, so this still
    // ends as success.
    if (!bundle) return {};
    KESTROM_TRY_ASSIGN(SyncCycleSteps * cycle, cycle_steps_seam(context));
    KESTROM_TRY(cycle->revision_merge(context, skill_id, upload.supersedes, *bundle,
                                      contracts::cloud_skill_base(skill)));
  }
  return {};
}

namespace {

// Whether the mapped folder shows the stats the reconcile took just before it last read it, and
// that read hashed to `digest`: a read now would give the same bundle.
bool mapped_folder_stats_show_digest(SyncContext& context, const contracts::LocalBinding& local,
                                     std::string_view digest) {
  // Each doubt here, be it no record, another digest, an unresolved root or failed stats, gives
  // false, which costs the caller a full read but no correctness.
  const auto recorded = context.folders_hashed.find(local.local_id);
  if (recorded == context.folders_hashed.end() || recorded->second.digest != digest) return false;
  auto root = mapped_skill_resolve(context.engine, local);
  if (!root) return false;
  auto stats = platform::stat_skill_tree(*root, local.name);
  return stats && recorded->second.stats.same_entries(*stats);
}

}  // namespace

// Books accepted content on the skill's mapping. It returns no error: a folder that cannot be read
// shows in the mapping's status or failure, and storing the change is left to the caller.
void accepted_content_record(SyncContext& context, std::string_view skill_id,
                             const contracts::Base& base, std::string_view bundle_hash,
                             std::string_view revision_id) {
  if (!context.partition) return;
  const auto found = context.partition->mappings.find(std::string(skill_id));
  if (found == context.partition->mappings.end()) return;
  contracts::SkillState& mapping = found->second;
  // The base and hash follow what the service accepted, whatever the folder now holds, so that a
  // later edit is compared with the accepted content.
  mapping.base = base;
  mapping.local_hash = std::string(bundle_hash);
  // A folder unchanged since it was hashed to the uploaded bundle is not read again: a first
  // upload read and hashed the whole library once more here.
  if (mapping.local && mapped_folder_stats_show_digest(context, *mapping.local, bundle_hash)) {
    mapping.installed_revision_id = std::string(revision_id);
    mapping.status = SkillStatus::Installed;
    return;
  }
  // A mapping without a local folder is turned into an error, so it takes the same path as a read
  // that failed.
  Result<MappedSkillRead, SyncError> read =
      mapping.local ? mapped_skill_read(context.engine, *mapping.local)
                    : Result<MappedSkillRead, SyncError>(unexpected(
                          SyncError::recovery_required(std::string(texts::kNoLocalFolder))));
  if (!read) {
    const SyncError& error = read.error();
    if (error.kind() == SyncError::Kind::UnsupportedEntry) {
      // The revision is recorded although the folder holds an entry that cannot be synced; that
      // failure is noted through the cycle steps when they are set.
      mapping.installed_revision_id = std::string(revision_id);
      if (context.cycle_steps) {
        context.cycle_steps->skill_failure_record(context, skill_id, texts::kCodeUnsupportedEntry,
                                                  error.message());
      }
      return;
    }
    const LibraryError* local = error.library_error();
    // An invalid bundle or a busy or internal library error may pass, so the skill waits as
    // pending. Other errors need recovery. In both cases the installed revision keeps its earlier
    // value.
    const bool retry_later = error.kind() == SyncError::Kind::InvalidBundle ||
                             (local && (local->kind() == LibraryErrorKind::Busy ||
                                        local->kind() == LibraryErrorKind::Internal));
    mapping.status = retry_later ? SkillStatus::Pending : SkillStatus::RecoveryRequired;
    mapping.failure_code = sync_error_code(error);
    return;
  }
  // The folder is marked installed only if what it holds now hashes to the uploaded bundle.
  if (contracts::manifest_digest(read->bundle.manifest()) == bundle_hash) {
    mapping.installed_revision_id = std::string(revision_id);
    mapping.status = SkillStatus::Installed;
  } else {
    // The folder changed while the upload ran; the next local reconcile queues the newer content.
    mapping.status = SkillStatus::Pending;
  }
}

}  // namespace kestrom::core

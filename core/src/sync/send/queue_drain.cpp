// The drain of the outgoing change queue.
//
// Order of one step, each point durable before the next:
//   1. The entry is marked `uncertain` and the partition committed before its request is sent,
//      so a stop at any instant after it leaves the fact that the request may have reached the
//      service.
//   2. An uncertain entry's receipt is read before it is sent again: a matching receipt lets the
//      same request go out under the same key (the service answers with what it stored), a key
//      the service never completed is sent again only when the skill's cloud state is still the
//      one the change was made against.
//   3. The answer is stored under the step's key, the step moved on and `uncertain` cleared in
//      one commit; the entry leaves the queue with the commit of its last step.
//   4. The generation is compared after every answer and before its bookkeeping, so nothing is
//      recorded once the host paused sync or changed the account.
//   5. The answer of a step that leaves its operation a next step is stored by the commit of that
//      next step's mark (point 1), both in one, and so is an accepted upload's with the mark of
//      the drain's next request: a stop before it leaves the step before uncertain, and that
//      step's receipt gives its answer again (point 2), as a stop just before a commit of the
//      answer alone would have. The generation is compared again before such a commit, so no
//      answer is stored once the host paused sync or changed the account.
//   6. An upload's intent and its files go out under the intent's mark: the stored entry stays
//      uncertain at the intent while the files are sent, and their answers are stored with the
//      finalize's mark (point 5). A stop in between leaves the intent uncertain: its receipt is
//      read and the intent sent again under its key (point 2), and the service's stored answer
//      sends each file again under its own key, which the service answers from what it stored:
//      none is skipped and none is stored twice. An entry found uncertain at a file sends the
//      later files under that file's mark the same way, once the upload re-check moved it on to
//      the lowest file the service lacks.
//   7. A drain that leaves an operation it did not complete, stops at its budget or runs out of
//      operations first commits what its last steps left unstored; one that ends with a failure
//      leaves the stored document as the last commit made it, which points 5, 6 and 8 make a
//      state the next drain continues from.
//   8. The commit of an upload's intent mark marks too the intents of the uploads that follow it
//      in the visit list, up to `kUploadsUnderOneMark` and as many as the step budget has room
//      for with all their requests; each of them then goes out, intent, files and finalize, under
//      that one mark, and all their answers are stored by the drain's next commit (point 5). A
//      commit a disk sync waits for, twice a skill, was most of a first upload's time. A stop in
//      between leaves every one of them uncertain at its intent, the stored document as it was
//      before the first: each intent's receipt is read (point 2) and an intent the service
//      completed is sent again under its key, and so are its files and its finalize under
//      theirs, which the service answers from what it stored; one it never saw is sent again
//      only when its skill's cloud state is still the one the change was made against, which no
//      answer of the uploads under the same mark can have moved unstored. None is skipped, and
//      none reaches the account twice. An intent marked by this drain and not sent yet is
//      known to be unsent, and reads no receipt when its turn comes.
//   9. The intents and files of the uploads marked under one commit (point 8) after the one the
//      drain sends go out ahead, on threads of their own, each upload's requests in their own
//      order as the checks of their answers move it on; the drain takes each answer in its turn
//      as if it sent the request then, and books it as in points 5 and 6; an intent a sender
//      sent reads no receipt at its turn either, as its answer is at hand. A sender stores
//      nothing, so a stop leaves the document as point 8 says, whatever the senders sent. It
//      sends no finalize: every skill is accepted by the drain's own request, in the visit order.
//      It sends only an upload whose skill has no other operation queued, so that no answer the
//      drain books before that upload's turn changes what its requests would have been.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sync/partition_notes.hpp"
#include "sync/queue_answers.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queue_selection.hpp"
#include "sync/send/queue_step.hpp"
#include "sync/send/uploads_ahead.hpp"
#include "sync/service_threads.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;

namespace {

const SkillIdSet kNoSkills;

// What happens next to the operation being sent.
enum class Turn : std::uint8_t {
  Again,   // another turn of the step loop for the same operation
  Leave,   // the drain goes on with the next operation
  SendNow  // the request may go out
};

// An upload whose stored entry is uncertain at its intent or one of its files (points 6 and 8).
struct UploadMarked {
  enum class At : std::uint8_t {
    Intent,  // its files and its finalize go out under the mark
    File     // its later files go out under the mark, its finalize under one of its own
  };
  std::optional<std::string> upload_id;
  At at = At::Intent;
  // Marked with an earlier upload's intent and not sent yet (point 8).
  bool intent_waiting = false;
};

// The most uploads whose intents one commit marks (point 8): a stop sends those it completed again
// under their keys, so the cap bounds what a stop repeats. Uploads of a dozen files meet the step
// budget first (about 78 a drain), so a drain marks them all with one commit, where a cap of 32
// took three commits a drain, each waiting for a disk sync.
constexpr std::size_t kUploadsUnderOneMark = 128;

bool drain_is_file_step(const PendingOperation& op) {
  return op.kind == OperationKind::Content && op.step > 0 && op.step + 1 < op.keys.size();
}

struct Drain {
  SyncContext& context;
  const QueueSelection& selection;
  std::uint64_t generation = 0;
  std::uint32_t steps = 0;
  std::deque<std::string> visit;
  ListedIds listed;
  // By operation id: the uploads whose next request the stored mark stands for.
  std::unordered_map<std::string, UploadMarked> uploads_marked;
  // An answer or a mark of this drain waits for a commit (points 5 and 6).
  bool steps_unstored = false;
  // The uploads sent ahead (point 9), and the ones found unfit to be.
  UploadsSentAhead* sent_ahead = nullptr;
  std::set<std::string> not_sent_ahead;

  const SkillIdSet& skills() const { return selection.skills ? *selection.skills : kNoSkills; }

  Result<void, SyncError> generation_holds() const {
    if (context.generation->load() != generation) return unexpected(SyncError::paused());
    return {};
  }
  contracts::Partition& partition() { return *context.partition; }

  void visit_append(std::vector<std::string> ids) {
    for (std::string& id : ids) {
      if (listed.insert(id).second) visit.push_back(std::move(id));
    }
  }

  // The bundle hash of the operation the drain visits next, if it holds one and no sender
  // loads it (point 9).
  const std::string* next_bundle_hash() const {
    const contracts::Partition& seen = *std::as_const(context.partition);
    for (const std::string& id : visit) {
      const auto index = queue_index_unblocked(seen, id);
      if (!index) continue;
      if (sent_ahead && sent_ahead->started(id)) return nullptr;
      const auto& hash = seen.queue[*index].bundle_hash;
      return hash ? &*hash : nullptr;
    }
    return nullptr;
  }

  // Whether a stored mark this drain made stands for this request of the upload (points 6, 8).
  bool upload_marked_covers(const PendingOperation& op) const {
    if (op.kind != OperationKind::Content) return false;
    const auto found = uploads_marked.find(op.id);
    if (found == uploads_marked.end() || found->second.upload_id != op.upload_id) return false;
    const UploadMarked& mark = found->second;
    if (op.step == 0) return mark.intent_waiting;
    if (mark.intent_waiting) return false;
    return drain_is_file_step(op) || mark.at == UploadMarked::At::Intent;
  }

  // Point 8: the uploads next in the visit list whose intents go under the mark of `first`'s,
  // marked (and noted) in memory before the commit of that mark.
  void later_intents_mark(const PendingOperation& first) {
    // The step counter already counts the request of `first`'s intent.
    std::uint64_t room = kQueueStepBudget - (steps - 1);
    if (first.keys.size() > room) return;
    room -= first.keys.size();
    std::size_t marked = 1;
    for (const std::string& id : visit) {
      if (marked == kUploadsUnderOneMark) return;
      const auto index = queue_index_unblocked(partition(), id);
      if (!index) continue;
      PendingOperation& entry = partition().queue[*index];
      if (entry.kind != OperationKind::Content || entry.step != 0 || entry.uncertain ||
          entry.keys.size() > room) {
        return;
      }
      room -= entry.keys.size();
      entry.uncertain = true;
      partition_entry_noted(context, PartitionEntryMap::Queue, id);
      uploads_marked.insert_or_assign(id, UploadMarked{entry.upload_id, UploadMarked::At::Intent,
                                                       /*intent_waiting=*/true});
      ++marked;
    }
  }

  // Point 9: the uploads marked with an earlier one's intent and not sent yet, next in the visit
  // list, go out ahead while there is room for them.
  void uploads_ahead_start() {
    if (!sent_ahead || !sent_ahead->has_room()) return;
    const contracts::Partition& seen = *std::as_const(context.partition);
    for (const std::string& id : visit) {
      if (!sent_ahead->has_room()) return;
      // The uploads marked with one intent stand together at the front of the visit list.
      const auto mark = uploads_marked.find(id);
      if (mark == uploads_marked.end() || !mark->second.intent_waiting) return;
      if (sent_ahead->started(id) || not_sent_ahead.count(id)) continue;
      const auto index = queue_index_unblocked(seen, id);
      const PendingOperation* op = index ? &seen.queue[*index] : nullptr;
      const bool fits =
          op && op->kind == OperationKind::Content && op->step == 0 && op->supersedes.empty() &&
          op->skill_id && op->upload_id == mark->second.upload_id &&
          std::count_if(seen.queue.begin(), seen.queue.end(),
                        [&](const auto& other) { return other.skill_id == op->skill_id; }) == 1;
      if (!fits) {
        not_sent_ahead.insert(id);
        continue;
      }
      sent_ahead->start(context, generation, *op);
    }
  }

  // The answer to the operation's request: the one its sender had (point 9), taken as
  // service_send would give it, or the service's to the request sent now.
  Result<HostedResponse, SyncError> request_send(const PendingOperation& op,
                                                 const HostedRequest& request) {
    if (sent_ahead) {
      if (auto taken = sent_ahead->answer_take(op.id, request)) {
        return service_answer_taken(context, generation, std::move(*taken));
      }
    }
    uploads_ahead_start();
    return service_send(context, request, ErrorEnvelopes::Refuse);
  }

  // Point 7: what the last steps left in memory is stored before the drain leaves them. The
  // intents marked and not sent yet stay marked: the commit stores them as the mark did.
  Result<void, SyncError> unstored_steps_commit() {
    // A commit made since (a handler's) stored them already.
    if (!std::exchange(steps_unstored, false) || partition_unchanged_since_commit(context)) {
      return {};
    }
    return sync_commit_of_noted_entries(context);
  }

  // The drain leaves operation `id` (done, blocked or skipped): its mark stands for nothing more.
  Result<void, SyncError> operation_left_commit(const std::string& id) {
    uploads_marked.erase(id);
    return unstored_steps_commit();
  }
};

bool drain_is_remote(const SyncError& error, std::string_view code) {
  return error.kind() == SyncError::Kind::Remote && error.remote_error()->code == code;
}

Result<bool, SyncError> drain_retryable(Drain& d, const SyncError& error) {
  KESTROM_TRY_ASSIGN(SyncCycleSteps * cycle, cycle_steps_seam(d.context));
  return cycle->sync_error_is_retryable(d.partition().needs_snapshot, error);
}

void drain_mapping_mark(contracts::Partition& partition, const std::optional<std::string>& skill_id,
                        SkillStatus status, std::string_view code) {
  if (!skill_id) return;
  if (auto mapping = partition.mappings.find(*skill_id); mapping != partition.mappings.end()) {
    mapping->second.status = status;
    mapping->second.failure_code = std::string(code);
  }
}

// Whether a change the service never completed may go out again: the skill's cloud state must
// still be the one the change was made against.
bool drain_resend_is_safe(const contracts::Partition& partition, const PendingOperation& op) {
  const contracts::CloudSkill* cloud = nullptr;
  if (op.skill_id) {
    if (auto found = partition.cloud.find(*op.skill_id); found != partition.cloud.end()) {
      cloud = &found->second;
    }
  }
  const bool automatic_discard = op.kind == OperationKind::Discard && op.automatic;
  const bool has_base = op.base.revision_id || op.base.version != 0;
  const auto same_base = [&] {
    return cloud && cloud->version == op.base.version &&
           (op.base.revision_id ? *op.base.revision_id == cloud->current_revision_id
                                : cloud->current_revision_id.empty());
  };
  if (has_base) return automatic_discard || same_base();
  if (op.kind == OperationKind::Discard && (!cloud || op.automatic)) return true;
  return !cloud || (cloud->version == 0 && cloud->current_revision_id.empty());
}

Result<Turn, SyncError> drain_upload_recheck(Drain& d, std::size_t index,
                                             const PendingOperation& op,
                                             const std::optional<contracts::Bundle>& bundle,
                                             RenewedInDrain& renewed) {
  const std::uint64_t finalize = op.keys.size() - 1;
  if (op.kind != OperationKind::Content || op.step == 0 || op.step == finalize) {
    return Turn::SendNow;
  }
  SkillDownloads& downloads = downloads_seam(d.context);
  auto upload = downloads.upload_get(
      d.context, std::string(texts::kUploadsPathPrefix) + op.upload_id.value_or(std::string()));
  if (!upload) {
    if (!drain_is_remote(upload.error(), texts::kRemoteUploadExpired)) {
      return unexpected(std::move(upload).error());
    }
    KESTROM_TRY(d.generation_holds());
    KESTROM_TRY_ASSIGN(bool again, upload_renew(d.context, index, renewed));
    return again ? Turn::Again : Turn::Leave;
  }
  KESTROM_TRY(d.generation_holds());
  KESTROM_TRY(upload_status_check(*upload, op, bundle ? bundle->manifest().files().size() : 0));
  KESTROM_TRY_ASSIGN(std::uint64_t next, upload_files_check(*upload, op.step, finalize));
  if (next == op.step) return Turn::SendNow;
  PendingOperation& entry = d.partition().queue[index];
  entry.step = next;
  entry.uncertain = false;
  KESTROM_TRY(sync_commit(d.context));
  return Turn::Again;
}

// The receipt check of an entry whose request may or may not have reached the service.
Result<Turn, SyncError> drain_receipt_check(Drain& d, std::size_t index, const PendingOperation& op,
                                            const HostedRequest& request,
                                            const std::optional<contracts::Bundle>& bundle,
                                            RenewedInDrain& renewed) {
  KESTROM_TRY_ASSIGN(contracts::Account identity, signed_in_identity(d.context));
  SkillDownloads& downloads = downloads_seam(d.context);
  const std::string& key = *request.idempotency_key;
  auto receipt =
      downloads.operation_receipt_fetch(d.context, std::string(texts::kOperationsPathPrefix) + key);
  if (receipt) {
    KESTROM_TRY(d.generation_holds());
    const auto paths = upload_intent_path(request, identity.device_id);
    const bool matches = receipt->operation_id == key && receipt->method == request.method &&
                         std::find(paths.begin(), paths.end(), receipt->path) != paths.end() &&
                         receipt->response_available;
    if (!matches) {
      receipt = unexpected(SyncError::recovery_required(std::string(texts::kReceiptMismatch)));
    }
  }
  if (!receipt) {
    SyncError error = std::move(receipt).error();
    KESTROM_TRY(d.generation_holds());
    if (drain_is_remote(error, texts::kRemoteNotFound)) {
      if (!drain_resend_is_safe(d.partition(), op)) {
        d.partition().queue[index].blocked = std::string(texts::kBlockedAmbiguous);
        drain_mapping_mark(d.partition(), op.skill_id, SkillStatus::Conflict,
                           texts::kBlockedAmbiguous);
        KESTROM_TRY(sync_commit(d.context));
        return Turn::Leave;
      }
    } else {
      KESTROM_TRY_ASSIGN(bool retryable, drain_retryable(d, error));
      if (retryable) return unexpected(std::move(error));
      d.partition().queue[index].blocked = std::string(texts::kBlockedReceiptReview);
      KESTROM_TRY(sync_commit(d.context));
      return unexpected(std::move(error));
    }
  }
  return drain_upload_recheck(d, index, op, bundle, renewed);
}

// The base_mismatch refusal carries no candidate: an absent member counts as null.
bool drain_mismatch_without_candidate(const contracts::RemoteError& error) {
  if (error.details.is_null()) return true;
  if (!error.details.is_object()) return false;
  for (std::string_view name : {texts::kCandidateRevisionIdKey, texts::kConflictIdKey}) {
    const auto* value = error.details.find(name);
    if (value && !value->is_null()) return false;
  }
  return true;
}

// A refusal of the service for good: the entry is blocked with its code.
Result<Turn, SyncError> drain_block(Drain& d, std::size_t index, const PendingOperation& op,
                                    std::string_view key, const SyncError& error) {
  const contracts::RemoteError& remote = *error.remote_error();
  contracts::Partition& partition = d.partition();
  PendingOperation& entry = partition.queue[index];
  entry.blocked = remote.code;
  entry.uncertain = false;
  const bool mismatch = remote.code == texts::kRemoteBaseMismatch;
  drain_mapping_mark(partition, op.skill_id, mismatch ? SkillStatus::Conflict : SkillStatus::Failed,
                     remote.code);
  if (remote.code == texts::kRemoteForbidden) {
    partition.refused_grants.insert_or_assign(op.id,
                                              d.context.granted_scopes.value_or(std::string()));
  }
  if (remote.code == texts::kRemoteQuotaExceeded && op.kind == OperationKind::Content) {
    partition.quota_refusals.insert_or_assign(op.id, d.context.clock.now_millis());
  }
  partition.receipts.insert_or_assign(std::string(key), refusal_stored(remote));
  KESTROM_TRY(sync_commit(d.context));
  if (remote.code == texts::kRemoteForbidden || mismatch) return Turn::Leave;
  if (!op.skill_id || remote_code_stops_queue(remote.code)) return unexpected(error);
  return Turn::Leave;
}

Result<Turn, SyncError> drain_refused(Drain& d, std::size_t index, const PendingOperation& op,
                                      std::string_view key, SyncError error,
                                      RenewedInDrain& renewed) {
  // Not an answer of the service: the entry stays uncertain and its receipt is read next time.
  if (error.kind() != SyncError::Kind::Remote) return unexpected(std::move(error));
  KESTROM_TRY(d.generation_holds());
  const contracts::RemoteError& remote = *error.remote_error();
  const std::string& code = remote.code;
  const bool last = op.step + 1 == op.keys.size();
  if ((code == texts::kCodeRevisionConflict || code == texts::kRemoteSkillDeleted) &&
      op.kind == OperationKind::Content && last) {
    KESTROM_TRY(conflict_candidate_keep(d.context, remote, op, index));
    KESTROM_TRY(d.generation_holds());
    return Turn::Leave;
  }
  if (code == texts::kRemoteUploadExpired && op.kind == OperationKind::Content && op.step > 0) {
    KESTROM_TRY_ASSIGN(bool again, upload_renew(d.context, index, renewed));
    return again ? Turn::Again : Turn::Leave;
  }
  if (code == texts::kRemoteBaseMismatch && !drain_mismatch_without_candidate(remote)) {
    return unexpected(SyncError::protocol(std::string(texts::kBaseMismatchWithCandidate)));
  }
  if (code == texts::kRemoteRevisionExpired && op.kind == OperationKind::Restore && last) {
    RemovedRevisions& removed = removed_revisions_seam(d.context);
    KESTROM_TRY(removed.revision_removed_apply(d.context, index, key, remote));
    return Turn::Leave;
  }
  if (code == texts::kRemoteSyncedSkill && last) {
    KESTROM_TRY_ASSIGN(bool settled, queue_entry_settle(d.context, index, op));
    if (settled) return Turn::Leave;
  }
  KESTROM_TRY_ASSIGN(bool retryable, drain_retryable(d, error));
  if (op.kind == OperationKind::Discard && op.automatic && !retryable) {
    KESTROM_TRY(automatic_discard_retain(d.context, index, key, remote));
    if (code == texts::kRemoteMembershipRevoked || code == texts::kRemoteClientUpgradeRequired) {
      return unexpected(std::move(error));
    }
    return Turn::Leave;
  }
  if (retryable) return unexpected(std::move(error));
  return drain_block(d, index, op, key, error);
}

// An answer that fails its check. The first time it ends the drain and is remembered under the
// step's key; when the same stored answer fails again (the service replays it for the same key,
// so every later drain would end the same way) the entry is retained, blocked with the failure's
// code, and the drain goes on.
Result<Turn, SyncError> drain_answer_unverifiable(Drain& d, const PendingOperation& op,
                                                  std::string_view key,
                                                  const HostedResponse& response, SyncError error) {
  // The failed check may have left part of its bookkeeping in memory; the stored document is
  // the one from before the answer.
  KESTROM_TRY(sync_reload(d.context));
  contracts::Partition& partition = d.partition();
  const auto index = queue_index_unblocked(partition, op.id);
  if (!index) return unexpected(std::move(error));
  contracts::StoredResponse answer;
  answer.status = response.status;
  answer.body.bytes = response.body;
  const auto stored = partition.receipts.find(std::string(key));
  if (stored == partition.receipts.end() || stored->second != answer) {
    partition.receipts.insert_or_assign(std::string(key), std::move(answer));
    KESTROM_TRY(sync_commit(d.context));
    return unexpected(std::move(error));
  }
  PendingOperation entry = std::move(partition.queue[*index]);
  partition.queue.erase(partition.queue.begin() + static_cast<std::ptrdiff_t>(*index));
  const std::string code = sync_error_code(error);
  entry.blocked = code;
  entry.uncertain = false;
  partition.retained.push_back(std::move(entry));
  drain_mapping_mark(partition, op.skill_id, SkillStatus::Failed, code);
  KESTROM_TRY(sync_commit(d.context));
  return Turn::Leave;
}

// The entries an accepted upload of `op`'s skill may change (the answer's bookkeeping and the
// operation's leaving), noted before any of them changes.
void accepted_upload_entries_note(SyncContext& context, const PendingOperation& op) {
  const std::string& skill_id = *op.skill_id;
  partition_entry_noted(context, PartitionEntryMap::Cloud, skill_id);
  partition_entry_noted(context, PartitionEntryMap::Mappings, skill_id);
  partition_entry_noted(context, PartitionEntryMap::Queue, op.id);
  for (const std::string& key : op.keys) {
    partition_entry_noted(context, PartitionEntryMap::Receipts, key);
  }
  for (const PendingOperation& retained : std::as_const(context.partition)->retained) {
    if (retained.skill_id != skill_id) continue;
    for (const std::string& key : retained.keys) {
      partition_entry_noted(context, PartitionEntryMap::Receipts, key);
    }
  }
}

Result<Turn, SyncError> drain_answered(Drain& d, const PendingOperation& op, std::string_view key,
                                       const HostedResponse& response,
                                       const std::optional<contracts::Bundle>& bundle) {
  KESTROM_TRY(d.generation_holds());
  // A file step of an upload changes only its operation's step and stores its answer, so its
  // commit compares only those (sync/partition_notes.hpp, rule 5); every other answer's
  // bookkeeping reaches further, and its commit compares every entry. The record a step left
  // open with its answers and marks unstored (points 5 and 6) goes on noting until their commit.
  const bool file_step = op.kind == OperationKind::Content && op.step + 1 < op.keys.size();
  // An accepted upload that settles no conflict changes its skill's cloud record and mapping,
  // its own operation and answers, and the skill's retained operations with their answers: its
  // commit compares those, and the queue whole, which lost the operation.
  const bool accepted_upload = op.kind == OperationKind::Content && op.step + 1 == op.keys.size() &&
                               op.supersedes.empty() && op.skill_id.has_value();
  // An acknowledgement's answer changes the queue, which loses the operation, and the highest
  // sequence acknowledged: its commit compares its operation and no entry of the maps.
  const bool acknowledgement = op.kind == OperationKind::Ack;
  if ((file_step || accepted_upload || acknowledgement) &&
      partition_unchanged_since_commit(d.context)) {
    partition_entries_noting_begin_of_queue_step(d.context);
  }
  if (accepted_upload) accepted_upload_entries_note(d.context, op);
  if (acknowledgement) partition_entry_noted(d.context, PartitionEntryMap::Queue, op.id);
  auto outcome = queue_step_response(d.context, response, op, bundle);
  if (!outcome) {
    // No commit of this record follows; a later step must not take it up.
    partition_entries_noting_end(d.context);
    if (outcome.error().kind() == SyncError::Kind::Protocol) {
      return drain_answer_unverifiable(d, op, key, response, std::move(outcome).error());
    }
    return unexpected(std::move(outcome).error());
  }
  contracts::Partition& partition = d.partition();
  const auto index = queue_index_unblocked(partition, op.id);
  if (!index) {
    partition_entries_noting_end(d.context);
    return unexpected(SyncError::recovery_required(std::string(texts::kAcceptedDisappeared)));
  }
  if (op.kind != OperationKind::Ack) {
    contracts::StoredResponse answer;
    answer.status = response.status;
    answer.body.bytes = response.body;
    partition.receipts.insert_or_assign(std::string(key), std::move(answer));
    partition_entry_noted(d.context, PartitionEntryMap::Receipts, key);
  } else {
    if (op.ack_sequence) {
      if (!contracts::is_canonical_positive_integer(*op.ack_sequence)) {
        partition_entries_noting_end(d.context);
        return unexpected(SyncError::recovery_required(std::string(texts::kAckSequenceInvalid)));
      }
      if (!partition.highest_acknowledged_sequence ||
          sequence_text_greater(*op.ack_sequence, *partition.highest_acknowledged_sequence)) {
        partition.highest_acknowledged_sequence = op.ack_sequence;
      }
    }
    if (op.reference_id) {
      d.context.confirmed_acknowledgement = ConfirmedAcknowledgement{
          partition.account.account_id, partition.account.device_id, *op.reference_id};
    }
  }
  if (op.step + 1 == op.keys.size()) {
    partition.queue.erase(partition.queue.begin() + static_cast<std::ptrdiff_t>(*index));
    // The last answer stays: it is what a replay of this key gives.
    for (std::size_t i = 0; i + 1 < op.keys.size(); ++i) partition.receipts.erase(op.keys[i]);
    if (op.kind != OperationKind::Ack && op.skill_id) {
      contracts::partition_drop_skill_entries(partition.retained, partition.receipts, op.skill_id);
    }
    // An accepted upload's answer is stored with the next request's mark (point 5).
    if (accepted_upload) {
      d.steps_unstored = true;
    } else if (acknowledgement) {
      KESTROM_TRY(sync_commit_of_noted_entries(d.context));
    } else {
      KESTROM_TRY(sync_commit(d.context));
    }
    return Turn::Again;
  }
  PendingOperation& entry = partition.queue[*index];
  entry.step = outcome->value_or(op.step + 1);
  entry.uncertain = false;
  partition_entry_noted(d.context, PartitionEntryMap::Queue, op.id);
  // Stored with the next step's mark (point 5), or by the drain as it leaves (point 7).
  d.steps_unstored = true;
  return Turn::Again;
}

Result<void, SyncError> drain_operation(Drain& d, const std::string& id,
                                        const std::optional<contracts::Bundle>& bundle) {
  RenewedInDrain renewed = RenewedInDrain::No;
  for (;;) {
    // Looked at through the const door, which leaves the document's count of changes as the last
    // commit left it: the step's first commit can then prove that nothing but its operation's
    // mark changed since.
    const contracts::Partition& seen = *std::as_const(d.context.partition);
    const auto index = queue_index_unblocked(seen, id);
    // Gone when its last answer was accepted: the drain stores that answer with its next mark.
    if (!index) {
      d.uploads_marked.erase(id);
      return {};
    }
    if (d.steps >= kQueueStepBudget) {
      KESTROM_TRY(d.unstored_steps_commit());
      return unexpected(SyncError::unavailable(std::string(texts::kQueueStepBudget)));
    }
    const PendingOperation op = seen.queue[*index];
    auto built = queue_step_request(op, bundle);
    if (!built) {
      KESTROM_TRY(d.unstored_steps_commit());
      return unexpected(std::move(built).error());
    }
    HostedRequest request = std::move(built).value();
    ++d.steps;
    // An intent this drain marked with an earlier one's is uncertain and known to be unsent.
    const bool covered = d.upload_marked_covers(op);
    if (op.uncertain && !covered) {
      // The receipt check commits what it finds; no earlier mark stands for this request.
      d.uploads_marked.erase(id);
      KESTROM_TRY_ASSIGN(Turn turn, drain_receipt_check(d, *index, op, request, bundle, renewed));
      if (turn == Turn::Leave) return d.operation_left_commit(id);
      if (turn == Turn::Again) continue;
    }
    // Where the document is the one last stored, only the operation's mark changes before this
    // commit, so it compares no cloud record, mapping or stored answer and of the queue only this
    // operation (sync/partition_notes.hpp, rules 1, 3 and 5); otherwise the record stays closed
    // and the commit compares every entry. The record the step before left open with its answer
    // unstored (point 5) holds that answer's notes, and this commit stores both.
    if (partition_unchanged_since_commit(d.context)) {
      partition_entries_noting_begin_of_queue_step(d.context);
    } else {
      KESTROM_TRY(d.generation_holds());
    }
    d.partition().queue[*index].uncertain = true;
    partition_entry_noted(d.context, PartitionEntryMap::Queue, id);
    const bool intent = op.kind == OperationKind::Content && op.step == 0;
    if (covered) {
      d.steps_unstored = true;
      if (intent) d.uploads_marked[id].intent_waiting = false;
    } else {
      if (intent) d.later_intents_mark(op);
      KESTROM_TRY(sync_commit_of_noted_entries(d.context));
      d.steps_unstored = false;
      if (intent || drain_is_file_step(op)) {
        d.uploads_marked.insert_or_assign(
            id,
            UploadMarked{op.upload_id, intent ? UploadMarked::At::Intent : UploadMarked::At::File,
                         /*intent_waiting=*/false});
      } else {
        d.uploads_marked.erase(id);
      }
    }
    auto sent = d.request_send(op, request);
    const std::string& key = *request.idempotency_key;
    // Only an accepted intent or file of the upload leaves its mark standing for its next request
    // (points 6 and 8): every other outcome stores what it changed, or ends the drain.
    const bool next_of_upload = sent.has_value() && op.step + 1 < op.keys.size();
    KESTROM_TRY_ASSIGN(Turn turn,
                       sent ? drain_answered(d, op, key, *sent, bundle)
                            : drain_refused(d, *index, op, key, std::move(sent).error(), renewed));
    if (!next_of_upload) d.uploads_marked.erase(id);
    if (turn == Turn::Leave) return d.operation_left_commit(id);
  }
}

}  // namespace

Result<void, SyncError> queue_drain(SyncContext& context, const QueueSelection& selection) {
  // Looked at in place until a step changes it: a drain's first step may then open its record of
  // notes from the document the last commit stored.
  KESTROM_TRY_ASSIGN(const contracts::Partition* seen, loaded_partition_read(context));
  Drain d{context, selection, context.generation->load(), 0, {}, {}, {}, false, nullptr, {}};
  // One pool proves the files of every bundle the drain loads.
  platform::WorkerPool workers(platform::worker_helpers_default());
  QueuedBundleAhead ahead;
  // Stopped and waited for first as the drain leaves: its senders use the context.
  UploadsSentAhead sent_ahead(context.upload_send_threads);
  d.sent_ahead = &sent_ahead;
  const bool only = selection.form == QueueSelection::Form::OnlySkills;
  d.visit_append(only ? drain_ids_for_skills(seen->queue, d.skills())
                      : drain_ids_except_skills(seen->queue, selection.kinds, d.skills()));
  for (;;) {
    // A step may have replaced the document (a reload after a failure).
    KESTROM_TRY_ASSIGN(seen, loaded_partition_read(context));
    // Automatic discards that a sent step queued go out in the same drain.
    d.visit_append(only ? drain_automatic_discards_for_skills(seen->queue, d.skills(), d.listed)
                        : drain_automatic_discards_except_skills(seen->queue, selection.kinds,
                                                                 d.skills(), d.listed));
    if (d.visit.empty()) return d.unstored_steps_commit();
    const std::string id = std::move(d.visit.front());
    d.visit.pop_front();
    const auto index = queue_index_unblocked(*seen, id);
    if (!index) continue;
    std::optional<contracts::Bundle> bundle;
    if (const auto& hash = seen->queue[*index].bundle_hash) {
      bundle = sent_ahead.finish(id);
      if (!bundle) bundle = ahead.take(*hash);
      if (!bundle) {
        KESTROM_TRY_ASSIGN(bundle, snapshot_manifest_load(context, *hash, workers));
      }
    }
    if (const std::string* next = d.next_bundle_hash()) ahead.start(context, *next);
    if (auto drained = drain_operation(d, id, bundle); !drained) {
      // A record of notes left open by unstored steps names none of the changes a caller makes
      // after the drain.
      partition_entries_noting_end(context);
      return drained;
    }
  }
}

bool queue_drain_stopped_at_budget(const SyncError& error) {
  return error.kind() == SyncError::Kind::Unavailable && error.message() == texts::kQueueStepBudget;
}

}  // namespace kestrom::core

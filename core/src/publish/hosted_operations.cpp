// The life of a stored hosted operation after the gate recorded it: the run (checks, the one
// send, recording and verifying the answer), the replay that settles an interrupted one from the
// service's receipt, and the retry and settle requests over them.
//
// Order of a run, for durability:
//   1. The record is marked `uncertain` and committed before the request leaves: a crash after
//      the send then finds a record that may have reached the service and is never sent as new.
//   2. The send instant is taken after that commit, immediately before the request is handed on.
//   3. The answer (status, body, and `completed` or the blocking code) is committed before the
//      run reports anything, so a crash after the answer only repeats the confirmation read.
// A record's id is its Idempotency-Key on every send: a run that sends an uncertain record again
// (after its receipt proved the first send applied), and a replay that fetches the first answer,
// both get the service's first answer back, never a second change.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/core/publish.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "publish/publish_internal.hpp"
#include "publish/texts.hpp"

namespace kestrom::core {

namespace texts = publish_texts;
using contracts::HostedOperation;
using contracts::json::Value;

namespace {

// Takes a recorded operation from stored to settled. A run checks the record against the service's
// draft and the local source, marks it uncertain, sends it once, and stores the verified answer or
// a blocking code. A replay starts from the receipt instead and stores either a completion or a
// reconciliation. Retry chooses between the two by whether the record is blocked, and settle finds
// the one new record of a publication and replays it. The shared state is the partition's
// operation list, looked up by id each time, and a generation guard stops work once the context
// has moved on. The clock is an interface, so the send instant can be supplied by the caller.
class SystemPublishClock final : public PublishClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Turns the guard into a Result, so that one KESTROM_TRY after each service call ends the work
// before it writes under a changed generation.
Result<void, SyncError> paused_unless(const GenerationGuard& guard) {
  if (!guard.holds()) return unexpected(SyncError::paused());
  return {};
}

// Builds the same request from the same record every time, which a repeat under one key depends
// on. A stored method other than PUT is sent as POST.
HostedRequest hosted_request_from_operation(const HostedOperation& op) {
  HostedRequest request;
  request.method =
      std::string(op.method == texts::kMethodPut ? texts::kMethodPut : texts::kMethodPost);
  request.path = op.path;
  request.body = op.body;
  request.idempotency_key = op.id;
  return request;
}

// Tells a decision about the request from a failure to get one. For example 404, 409 and 422 are
// final, while 401 and 403 concern access and 500 says nothing certain, so those three do not
// block the record.
bool status_is_final_refusal(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 401 && status != 403;
}

// A receipt names the path with the API base in front, while the record stores it without.
std::string full_path(const HostedOperation& op) { return std::string(texts::kApiBase) + op.path; }

// Changes the first stored record with this id and commits.
Result<void, SyncError> stored_record_update(SyncContext& context, std::string_view id,
                                             const std::function<void(HostedOperation&)>& change) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  auto& operations = partition->hosted.operations;
  const auto found = std::find_if(operations.begin(), operations.end(),
                                  [&](const HostedOperation& op) { return op.id == id; });
  // The list is loaded again for each update, so the record may be gone by now; that is an error
  // and nothing is committed.
  if (found == operations.end()) {
    return unexpected(protocol_error(std::string(texts::kHostedOperation)));
  }
  change(*found);
  return sync_commit(context);
}

// The service's error of a refusal's body, as the run reports it.
SyncError refusal_error_from_body(std::string_view body) {
  auto envelope = contracts::json::decode_response<contracts::ErrorEnvelope>(body);
  if (!envelope) return SyncError::protocol(std::move(envelope).error());
  return SyncError::remote(std::move(envelope->error));
}

// F: a failure that proves the record must not be sent again as it stands blocks it.
SyncError run_failure(SyncContext& context, const GenerationGuard& guard, std::string_view id,
                      SyncError failure) {
  // Comes first so that nothing is written once the generation has changed; the caller sees paused
  // instead of the original failure.
  if (!guard.holds()) return SyncError::paused();
  std::optional<std::string> code;
  if (failure.kind() == SyncError::Kind::RecoveryRequired ||
      failure.kind() == SyncError::Kind::LocalConflict) {
    code = std::string(texts::kBlockAuthorityReview);
  } else if (const contracts::RemoteError* remote = failure.remote_error();
             remote != nullptr && !remote->retryable) {
    code = remote->code;
  }
  if (!code) return failure;
  auto partition = loaded_partition(context);
  if (!partition) return std::move(partition).error();
  auto& operations = (*partition)->hosted.operations;
  // A completed record is never blocked: its change is on the service.
  const auto open = std::find_if(operations.begin(), operations.end(),
                                 [&](const auto& op) { return op.id == id && !op.completed; });
  // The first code wins. When run_checked has already stored a refusal's code or an invalid
  // success, the more general code chosen here does not replace it.
  if (open != operations.end() && !open->blocked) open->blocked = code;
  // If the block cannot be stored, that error is reported in place of the failure, because the
  // stored record still looks runnable.
  if (auto committed = sync_commit(context); !committed) return std::move(committed).error();
  return failure;
}

// Steps 5 to 18 of a run; every failure goes through run_failure.
Result<HostedAnswer, SyncError> run_checked(SyncContext& context, const GenerationGuard& guard,
                                            const HostedOperation& op, const PublishClock& clock) {
  const std::uint16_t expected = hosted_operation_expected_status(op.kind);
  // The record may have reached the service before. It is sent again only if the receipt names the
  // same operation, method and path, has the success status, and still holds the answer; the same
  // key then returns that answer.
  if (op.uncertain) {
    KESTROM_TRY_ASSIGN(const contracts::OperationReceipt receipt,
                       operation_receipt_fetch(context, texts::operation_receipt_path(op.id)));
    KESTROM_TRY(paused_unless(guard));
    if (receipt.operation_id != op.id || receipt.method != op.method ||
        receipt.path != full_path(op) || !receipt.response_available ||
        receipt.status != expected) {
      return unexpected(SyncError::recovery_required(std::string(texts::kReceiptDoesNotEstablish)));
    }
  }
  const Value body = stored_body_value(op);
  const Value* expected_version = body.find("expectedVersion");
  // With expectedVersion 0 and no earlier send there is no draft on the service yet, so the read
  // and comparison below are skipped.
  const bool first_draft = op.kind == texts::kKindDraft && !op.uncertain &&
                           expected_version != nullptr && expected_version->as_i64() == 0;
  if (!first_draft) {
    KESTROM_TRY_ASSIGN(const Value current, publication_draft_get(context, op.publication_id));
    // The version the change was built on: that of the recorded draft, or the body's
    // expectedVersion if no draft was recorded.
    const Value& basis =
        op.draft ? member_or_null(*op.draft, "version") : member_or_null(body, "expectedVersion");
    const auto basis_number = basis.as_i64();
    const auto current_version = member_or_null(current, "version").as_i64();
    // An earlier send may already have moved the version. With a basis of 3 and an uncertain
    // record, a current version of 4 is accepted if the draft also shows this change; 5 is not.
    const bool took_effect = op.uncertain && basis_number && current_version &&
                             *current_version == *basis_number + 1 &&
                             hosted_operation_took_effect(op, current);
    if (!(member_or_null(current, "version") == basis) && !took_effect) {
      return unexpected(SyncError::local_conflict(std::string(texts::kPublicationChanged)));
    }
    // A withdraw or publish that took effect has altered the draft it was based on, so a
    // difference from the recorded draft is expected for these two.
    const bool shows_itself =
        took_effect && (op.kind == texts::kKindWithdraw || op.kind == texts::kKindPublish);
    if (op.draft && !(current == *op.draft) && !shows_itself) {
      return unexpected(SyncError::local_conflict(std::string(texts::kPublicationChanged)));
    }
  }
  std::optional<contracts::ValidatedManifest> reviewed;
  // A withdraw rests on no source, so a skill that has changed locally does not stop it.
  if (op.kind != texts::kKindWithdraw) {
    // A draft change without a recorded draft has its skill and revision ids in the body.
    const Value& ids = op.draft ? *op.draft : body;
    const Value& skill = member_or_null(ids, "skillId");
    const Value& revision = member_or_null(ids, "revisionId");
    KESTROM_TRY_ASSIGN(SourceReview review,
                       source_review_create(context, skill.is_string() ? skill.as_string() : "",
                                            revision.is_string() ? revision.as_string() : ""));
    // The source is read afresh, so an edit made after the action was recorded is caught here. A
    // record without a source hash also fails, since an empty optional never equals a digest.
    if (contracts::manifest_digest(review.manifest) != op.source_hash) {
      return unexpected(SyncError::local_conflict(std::string(texts::kSourceChanged)));
    }
    reviewed = std::move(review.manifest);
  }
  KESTROM_TRY(paused_unless(guard));
  // A review the person did not confirm never leaves the computer, whatever recorded it.
  if (op.kind == texts::kKindReview && !review_body_confirms_rights(body)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kRightsNotConfirmed)));
  }
  // A publish whose review cannot be found stops here, before anything is sent;
  // hosted_success_check would need that review for the answer anyway.
  if (op.kind == texts::kKindPublish) KESTROM_TRY(publish_review_find(context, op));

  // (1) of the order above.
  KESTROM_TRY(stored_record_update(context, op.id, [](HostedOperation& r) { r.uncertain = true; }));
  // (2): a failed send leaves the record uncertain; its receipt tells later whether it arrived.
  const auto sent_at = clock.now();
  KESTROM_TRY_ASSIGN(
      const HostedResponse response,
      service_send(context, hosted_request_from_operation(op), ErrorEnvelopes::Accept));
  // If the generation changed during the send, the answer is not stored. The record is still
  // marked uncertain, so its receipt can settle it later.
  KESTROM_TRY(paused_unless(guard));

  const std::uint16_t status = response.status;
  if (status != expected && status_is_final_refusal(status)) {
    // If no code can be read from the refusal, the record is not blocked at this point and stays
    // uncertain.
    KESTROM_TRY_ASSIGN(const std::string code, rejection_code_from_body(response.body));
    // (3). The body is kept only within the bound of a recorded answer; the status and code say
    // what the service decided, and a longer body would grow the partition without limit.
    KESTROM_TRY(stored_record_update(context, op.id, [&](HostedOperation& r) {
      r.response_status = status;
      if (response.body.size() <= kHostedAnswerLimit) {
        r.response = response.body;
      } else {
        r.response.reset();
      }
      // A blocked record is refused by hosted_operation_run, so from here on it can be settled
      // only through a replay.
      r.blocked = code;
    }));
    return unexpected(refusal_error_from_body(response.body));
  }
  // Covers, for example, a 500, a 401, or a 200 where 201 was due, and an answer over the size
  // limit. None of them is stored, and the uncertain mark stays because the change may have been
  // applied.
  if (status != expected || response.body.size() > kHostedAnswerLimit) {
    return unexpected(protocol_error(std::string(texts::kHostedResponse)));
  }
  KESTROM_TRY_ASSIGN(Value answer, answer_decode(response.body));
  // The copy `op` was taken before the mark was committed, so it is brought in line with the
  // stored record for the check.
  HostedOperation stored = op;
  stored.uncertain = true;
  if (auto checked = hosted_success_check(context, stored, answer); !checked) {
    // The service reported success but the answer does not fit the record. The answer is kept for
    // the replay, and the block stops another run from treating it as open.
    KESTROM_TRY(stored_record_update(context, op.id, [&](HostedOperation& r) {
      r.response_status = status;
      r.response = response.body;
      r.blocked = std::string(texts::kBlockInvalidSuccess);
      r.uncertain = false;
    }));
    return unexpected(std::move(checked).error());
  }
  // Checks the review answer again, this time against the manifest just built from the source and
  // not the recorded one. A failure leaves the record uncertain and not completed.
  if (op.kind == texts::kKindReview && op.draft) {
    KESTROM_TRY(review_descriptor_from_value(answer, *op.draft, reviewed));
  }
  // (3).
  KESTROM_TRY(stored_record_update(context, op.id, [&](HostedOperation& r) {
    r.response_status = status;
    r.response = response.body;
    r.completed = true;
    r.uncertain = false;
  }));

  // The change is recorded; what follows only confirms that the service shows it.
  KESTROM_TRY_ASSIGN(const Value current, publication_draft_get(context, op.publication_id));
  bool confirmed = false;
  if (op.kind == texts::kKindDraft || op.kind == texts::kKindWithdraw) {
    // For these two kinds the answer is itself a draft, so it must equal what the service now
    // shows.
    auto answered = draft_from_value(answer);
    confirmed = answered && *answered == current;
  } else if (op.kind == texts::kKindPublish) {
    const Value& current_status = member_or_null(current, "status");
    confirmed = current_status.is_string() &&
                current_status.as_string() == texts::kStatusPublished &&
                member_or_null(current, "currentReleaseId") == member_or_null(answer, "releaseId");
  } else {
    // A review leaves the draft alone, so the recorded draft must still be the current one.
    confirmed = op.draft && *op.draft == current;
  }
  if (!confirmed) {
    return unexpected(SyncError::local_conflict(std::string(texts::kChangedMeanwhile)));
  }
  // The answer goes back with the instant before the send, not the instant of its arrival.
  return HostedAnswer{std::move(answer), sent_at};
}

// Wider than the receipt check in run_checked: a replay also settles refusals and can work without
// a stored answer. For a publish, 201 and 409 are both accepted, while 403 and 500 are not.
bool receipt_matches(const contracts::OperationReceipt& receipt, const HostedOperation& op) {
  const auto expected = hosted_operation_expected_status(op.kind);
  const bool status_known =
      receipt.status == expected || (receipt.status >= 400 && receipt.status <= 499 &&
                                     receipt.status != 401 && receipt.status != 403);
  return receipt.operation_id == op.id && receipt.method == op.method &&
         receipt.path == full_path(op) && is_utc_timestamp(receipt.completed_at) && status_known;
}

bool remote_code_is(const SyncError& error, std::string_view code) {
  const contracts::RemoteError* remote = error.remote_error();
  return error.kind() == SyncError::Kind::Remote && remote != nullptr && remote->code == code;
}

}  // namespace

// The clock is a function-local static, so the reference stays good after the call returns.
const PublishClock& publish_system_clock() {
  static const SystemPublishClock clock;
  return clock;
}

// Creating a review or a release answers 201; draft changes and withdrawals answer 200. Runs,
// replays and receipt checks all take the expected status from here, so they cannot disagree.
std::uint16_t hosted_operation_expected_status(std::string_view kind) {
  return kind == texts::kKindReview || kind == texts::kKindPublish ? 201 : 200;
}

// Returns a copy, so later changes to the operation list do not touch what the caller holds.
Result<HostedOperation, SyncError> hosted_operation_find(SyncContext& context,
                                                         std::string_view id) {
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  const auto& operations = partition->hosted.operations;
  const auto found = std::find_if(operations.begin(), operations.end(),
                                  [&](const HostedOperation& op) { return op.id == id; });
  if (found == operations.end()) {
    return unexpected(SyncError::recovery_required(std::string(texts::kUnknownOperation)));
  }
  return *found;
}

// Replaces the whole record, unlike stored_record_update, which changes single members of the
// stored one. The caller's copy must therefore hold everything worth keeping.
Result<void, SyncError> hosted_operation_replace(SyncContext& context,
                                                 const HostedOperation& operation) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  auto& operations = partition->hosted.operations;
  const auto found = std::find_if(operations.begin(), operations.end(),
                                  [&](const HostedOperation& op) { return op.id == operation.id; });
  if (found == operations.end()) {
    return unexpected(protocol_error(std::string(texts::kHostedOperation)));
  }
  HostedOperation previous = std::exchange(*found, operation);
  if (auto committed = sync_commit(context); !committed) {
    // The loaded document keeps what is stored, so the next commit does not carry this change.
    const auto again =
        std::find_if(operations.begin(), operations.end(),
                     [&](const HostedOperation& op) { return op.id == operation.id; });
    if (again != operations.end()) *again = std::move(previous);
    return committed;
  }
  return {};
}

// Errors found before run_checked are returned as they are and write nothing; those from
// run_checked pass through run_failure, which may block the record. The guard is made before the
// record is read, so it covers the whole run.
Result<HostedAnswer, SyncError> hosted_operation_run(SyncContext& context, std::string_view id,
                                                     const PublishClock& clock) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const HostedOperation op, hosted_operation_find(context, id));
  if (op.completed) {
    return unexpected(SyncError::local_conflict(std::string(texts::kAlreadyCompleted)));
  }
  // These records need a replay or are already settled; another run could not add to what is
  // known.
  if (op.blocked || op.reconciled) {
    return unexpected(SyncError::recovery_required(std::string(texts::kResolveInstead)));
  }
  auto ran = run_checked(context, guard, op, clock);
  if (!ran) return unexpected(run_failure(context, guard, id, std::move(ran).error()));
  return ran;
}

// Settles an open record from its receipt and returns the outcome. It ends in completed, if the
// replayed answer passes the success check, or in reconciled, with the outcome and what was seen.
// An error before the final replace leaves the stored record untouched, so the replay can be asked
// for again.
Result<std::string, SyncError> hosted_operation_replay(SyncContext& context,
                                                       const HostedOperation& operation) {
  if (operation.completed || operation.reconciled) {
    return unexpected(SyncError::recovery_required(std::string(texts::kAlreadySettled)));
  }
  // Changes gather in this copy and reach the store only through hosted_operation_replace.
  HostedOperation op = operation;
  const std::uint16_t expected = hosted_operation_expected_status(op.kind);
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::string outcome(texts::kOutcomeUnknown);
  std::optional<contracts::OperationReceipt> receipt;
  auto fetched = operation_receipt_fetch(context, texts::operation_receipt_path(op.id));
  if (fetched) {
    KESTROM_TRY(paused_unless(guard));
    // A receipt for another request or with an undecided status proves nothing about this record,
    // so nothing is settled from it.
    if (!receipt_matches(*fetched, op)) {
      return unexpected(SyncError::recovery_required(std::string(texts::kReceiptMismatch)));
    }
    receipt = *fetched;
  } else if (remote_code_is(fetched.error(), texts::kCodeNotFound)) {
    // The service never saw the key: nothing was applied, unless nothing is known of any send.
    outcome = std::string(op.uncertain && !op.response ? texts::kOutcomeUnknown
                                                       : texts::kOutcomeNotApplied);
  } else if (!remote_code_is(fetched.error(), texts::kCodeOperationExpired)) {
    // Not found and expired receipts do not reach this line. An expired one goes on with the
    // outcome unknown and no receipt; any other failure may pass, so the record is left for a
    // later attempt.
    return unexpected(std::move(fetched).error());
  }

  // The service kept the status but not the answer, so the status alone decides: for a review, 201
  // means applied and 409 rejected. A response stored earlier must have had the same status.
  if (receipt && !receipt->response_available) {
    if (op.response && op.response_status != receipt->status) {
      return unexpected(SyncError::recovery_required(std::string(texts::kReceiptStatusDiffers)));
    }
    outcome =
        std::string(receipt->status == expected ? texts::kOutcomeApplied : texts::kOutcomeRejected);
  } else if (receipt) {
    // The service still holds the first answer: the same key fetches it again.
    KESTROM_TRY_ASSIGN(
        const HostedResponse response,
        service_send(context, hosted_request_from_operation(op), ErrorEnvelopes::Accept));
    KESTROM_TRY(paused_unless(guard));
    if (response.body.size() > kHostedAnswerLimit) {
      return unexpected(SyncError::recovery_required(std::string(texts::kReplayTooLarge)));
    }
    // The same key must give the same answer. A different status means the two sources contradict
    // each other, so neither is stored.
    if (response.status != receipt->status) {
      return unexpected(
          SyncError::recovery_required(std::string(texts::kReplayDiffersFromReceipt)));
    }
    if (!contracts::json::is_valid_utf8(response.body)) {
      return unexpected(protocol_error(std::string(texts::kResponse)));
    }
    if (response.status == expected) {
      KESTROM_TRY_ASSIGN(const Value answer, answer_decode(response.body));
      op.response_status = response.status;
      op.response = response.body;
      op.uncertain = false;
      // Only success matters here: the reason of a failed check is dropped, and the record is
      // stored as an invalid success below.
      if (hosted_success_check(context, op, answer)) {
        // An earlier block is lifted, since the answer now proves the change was applied. This
        // path returns without reading the draft.
        op.blocked.reset();
        op.completed = true;
        KESTROM_TRY(hosted_operation_replace(context, op));
        return std::string(texts::kOutcomeApplied);
      }
      // The status says success but the content does not fit, so it is neither applied nor
      // rejected. It is stored as reconciled with an unknown outcome, which ends the attempts to
      // settle it.
      op.blocked = std::string(texts::kBlockInvalidSuccess);
      op.reconciled =
          contracts::Reconciliation{receipt, std::nullopt, std::string(texts::kOutcomeUnknown)};
      KESTROM_TRY(hosted_operation_replace(context, op));
      return std::string(texts::kOutcomeUnknown);
    }
    KESTROM_TRY_ASSIGN(const std::string code, rejection_code_from_body(response.body));
    // A refusal stored by an earlier run must match the replayed one byte for byte.
    if (op.response && *op.response != response.body) {
      return unexpected(
          SyncError::recovery_required(std::string(texts::kReplayedRejectionDiffers)));
    }
    op.response_status = response.status;
    op.response = response.body;
    op.blocked = code;
    outcome = std::string(texts::kOutcomeRejected);
  }

  std::optional<Value> current;
  // A publication the service does not know leaves `current` empty, which is a valid finding;
  // other read errors stop before anything is stored.
  if (auto read = publication_draft_get(context, op.publication_id); read) {
    current = std::move(*read);
  } else if (!remote_code_is(read.error(), texts::kCodeNotFound)) {
    return unexpected(std::move(read).error());
  }
  // The missing receipt says nothing happened, but the draft shows the change. The two contradict
  // each other, so the outcome becomes unknown.
  if (outcome == texts::kOutcomeNotApplied && current &&
      hosted_operation_took_effect(op, *current)) {
    outcome = std::string(texts::kOutcomeUnknown);
  }
  // Stores the evidence beside the outcome. This also releases the publication, because
  // publication_action_record does not count a reconciled record as open.
  op.reconciled = contracts::Reconciliation{receipt, current, outcome};
  op.uncertain = false;
  KESTROM_TRY(hosted_operation_replace(context, op));
  return hosted_outcome_text(op).value_or(std::string(texts::kOutcomeUnknown));
}

// A blocked record is replayed and an open one is run, so the caller need not know which applies.
// An already reconciled or completed record gets an error from whichever is called.
Result<std::string, SyncError> hosted_operation_retry(SyncContext& context, std::string_view id,
                                                      const PublishClock& clock) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const HostedOperation op, hosted_operation_find(context, id));
  if (op.blocked) return hosted_operation_replay(context, op);
  // Whatever the answer's body holds, a run that succeeds has applied the change.
  KESTROM_TRY(hosted_operation_run(context, id, clock));
  return std::string(texts::kOutcomeApplied);
}

// Settles the record that a caller's own action created without knowing its id. `existing` lists
// the ids known before the action; with a and b in it and a, b and c stored, c is chosen.
Result<HostedSettlement, SyncError> hosted_operation_settle(SyncContext& context,
                                                            std::string_view publication_id,
                                                            std::string_view kind,
                                                            std::span<const std::string> existing) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  std::vector<const HostedOperation*> candidates;
  for (const HostedOperation& op : partition->hosted.operations) {
    if (op.publication_id == publication_id && op.kind == kind &&
        std::find(existing.begin(), existing.end(), op.id) == existing.end()) {
      candidates.push_back(&op);
    }
  }
  // With none there is nothing to settle, and with two or more the right one cannot be told, so no
  // guess is made.
  if (candidates.size() != 1) {
    return unexpected(SyncError::recovery_required(std::string(texts::kNoSingleRefused)));
  }
  // Copied out because `candidates` points into the stored list, and the replay overwrites the
  // record there.
  const HostedOperation candidate = *candidates.front();
  if (candidate.completed || candidate.reconciled) {
    return unexpected(SyncError::recovery_required(std::string(texts::kAlreadySettled)));
  }
  KESTROM_TRY_ASSIGN(std::string resolution, hosted_operation_replay(context, candidate));
  // Read again because the replay saved its findings to the stored record, and `candidate` still
  // holds the state before it.
  KESTROM_TRY_ASSIGN(const HostedOperation settled, hosted_operation_find(context, candidate.id));
  return HostedSettlement{std::move(resolution), hosted_error_fields(settled)};
}

}  // namespace kestrom::core

// The publication action gate and the checks around it: a publication change becomes a stored
// hosted operation before anything is sent; the current draft is read and verified before and
// after every change; a success answer must establish exactly the recorded change.
//
// The gate's one durable step: the pruned list and the new record reach the stored partition in
// one commit, so a crash leaves either the old list or the new one, never a half-pruned list.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/publish.hpp"
#include "publish/publish_internal.hpp"
#include "publish/texts.hpp"

namespace kestrom::core {

namespace texts = publish_texts;
using contracts::HostedOperation;
using contracts::json::Value;

namespace {

// The gate prunes settled records once the list holds this many, and refuses a new one while
// more than kOperationsRefusedAbove remain after pruning.
constexpr std::size_t kOperationsPruneAt = 128;
// The comparison is strict: 255 records left after pruning still admit a new one, which makes 256
// stored, while 256 left are refused.
constexpr std::size_t kOperationsRefusedAbove = 255;

// The members that a draft, withdraw or stored draft must agree on. Version and status are left
// out because the change itself moves them.
constexpr std::array kSixDraftKeys{"skillId", "revisionId", "title",
                                   "summary", "license",    "sourceCredit"};

// A member missing on one side equals an explicit null on the other, since both go through
// member_or_null.
bool six_draft_keys_equal(const Value& a, const Value& b) {
  return std::all_of(kSixDraftKeys.begin(), kSixDraftKeys.end(), [&](const char* key) {
    return member_or_null(a, key) == member_or_null(b, key);
  });
}

// The review kind has its own path segment; the other kinds use their action text as the segment.
std::string_view path_segment_of(std::string_view action) {
  return action == texts::kKindReview ? texts::kSegmentReviews : action;
}

// The reviewIds that stored publishes name: the reviews they stand on are kept by the pruning.
std::set<std::string> reviews_named_by_publishes(const std::vector<HostedOperation>& operations) {
  std::set<std::string> named;
  for (const HostedOperation& op : operations) {
    if (op.kind != texts::kKindPublish) continue;
    // A body that cannot be parsed becomes a default Value, so such a publish adds no name here
    // and protects no review.
    const Value body = stored_body_value(op);
    const Value* review = body.find("reviewId");
    if (review && review->is_string()) named.emplace(review->as_string());
  }
  return named;
}

// Decides whether a record may be dropped. An unfinished record stays, because it is still needed
// to learn what the service did. A completed review stays while a stored publish names its
// reviewId, since publish_review_find looks it up there. A completed review whose answer gives no
// readable reviewId cannot be matched by that name and may go.
bool operation_removable(const HostedOperation& op, const std::set<std::string>& named) {
  // Tested before anything else, so a reconciled record may go even though it was never marked
  // completed.
  if (op.reconciled) return true;
  if (!op.completed) return false;
  if (op.kind != texts::kKindReview) return true;
  if (!op.response) return true;
  auto answer = contracts::json::value_from_json(*op.response);
  if (!answer) return true;
  const Value* review = answer->find("reviewId");
  if (review == nullptr || !review->is_string()) return true;
  return !named.contains(std::string(review->as_string()));
}

void operations_prune(std::vector<HostedOperation>& operations) {
  while (operations.size() >= kOperationsPruneAt) {
    // Collected anew on each pass: erasing a publish can free the review it named, which the next
    // pass may then remove.
    const std::set<std::string> named = reviews_named_by_publishes(operations);
    // New records are appended, so the first match is the oldest removable one. A list of 130 with
    // enough removable records loses three and ends at 127.
    const auto removable = std::find_if(operations.begin(), operations.end(), [&](const auto& op) {
      return operation_removable(op, named);
    });
    // With nothing left to remove the list stays long, and the caller's upper bound decides
    // whether a new record fits.
    if (removable == operations.end()) return;
    operations.erase(removable);
  }
}

}  // namespace

// Gives a missing member and an explicit null the same value, so comparisons need no presence
// test. The reference points into `value` or to the shared static null; `value` must therefore
// outlive it.
const Value& member_or_null(const Value& value, std::string_view name) {
  static const Value kNull;
  const Value* member = value.find(name);
  return member ? *member : kNull;
}

// Never fails: text that does not parse gives a default Value, and the callers' member checks then
// find nothing to accept.
Value stored_body_value(const HostedOperation& operation) {
  return contracts::json::value_from_json(operation.body).value_or(Value());
}

Result<Value, SyncError> answer_decode(std::string_view body) {
  // The stricter check of the whole text runs before the parse, so a body that breaks its rules is
  // a protocol error even if value_from_json would read it.
  if (auto checked = contracts::json::response_json_check(body); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  return contracts::json::value_from_json(body).transform_error(
      [](const contracts::json::ReadError& e) { return SyncError::protocol(e.display()); });
}

// Only a literal true counts. A missing member, a null, or a text such as "true" is a refusal.
bool review_body_confirms_rights(const Value& body) {
  const Value* confirmed = body.find("confirmRedistributionRights");
  return confirmed != nullptr && confirmed->is_bool() && confirmed->as_bool();
}

// Checks and records one action, and returns the new record's id for hosted_operation_run. Nothing
// is sent here. The work is done on a copy of the list, so each refusal before the swap leaves the
// loaded partition as it was, including the pruning.
Result<std::string, SyncError> publication_action_record(
    SyncContext& context, std::string_view action, std::string_view publication_id,
    const Value& body, const std::optional<contracts::ValidatedManifest>& reviewed_manifest,
    const std::optional<Value>& draft) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // The service takes a review as the person's statement that they may redistribute the skill:
  // a review that does not say so is never recorded, so it can never be sent.
  if (action == texts::kKindReview && !review_body_confirms_rights(body)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kRightsNotConfirmed)));
  }
  std::vector<HostedOperation> operations = partition->hosted.operations;
  // One open change per publication: a second would rest on a draft version the first may still
  // move. A blocked record counts as open too, until a replay completes or reconciles it.
  if (std::any_of(operations.begin(), operations.end(), [&](const HostedOperation& op) {
        return op.publication_id == publication_id && !op.completed && !op.reconciled;
      })) {
    return unexpected(SyncError::recovery_required(std::string(texts::kEarlierUnresolved)));
  }
  operations_prune(operations);
  if (operations.size() > kOperationsRefusedAbove) {
    return unexpected(SyncError::recovery_required(std::string(texts::kResolveEarlierFirst)));
  }

  HostedOperation op;
  // This id later serves as the idempotency key and names the receipt, so it is fixed before the
  // first send and never changed.
  op.id = contracts::new_random_id(context.random);
  op.publication_id = std::string(publication_id);
  op.kind = std::string(action);
  op.method = std::string(action == texts::kKindDraft ? texts::kMethodPut : texts::kMethodPost);
  op.path = texts::publication_action_path(publication_id, path_segment_of(action));
  // The body is stored as text, and every send uses this same text, so a repeat under the same key
  // carries an identical request.
  op.body = contracts::json::to_json(body);
  // The digest is what a run compares the current source with, and the manifest lets a review
  // answer be checked later without reading the source again.
  if (reviewed_manifest) {
    op.source_hash = contracts::manifest_digest(*reviewed_manifest);
    op.source_manifest = contracts::manifest_write_canonical(*reviewed_manifest);
  }
  op.draft = draft;
  operations.push_back(op);

  // The old list is kept until the commit succeeds. If it fails, the old list is put back, so
  // memory does not show a record that was never stored.
  std::vector<HostedOperation> previous = std::move(partition->hosted.operations);
  partition->hosted.operations = std::move(operations);
  if (auto committed = sync_commit(context); !committed) {
    partition->hosted.operations = std::move(previous);
    return unexpected(std::move(committed).error());
  }
  return op.id;
}

// Reads the current draft and accepts it only if it names the publication asked for. A run and a
// replay both use it to see what the service shows.
Result<Value, SyncError> publication_draft_get(SyncContext& context,
                                               std::string_view publication_id) {
  // The id becomes part of the request path, so it is checked before the path is built.
  if (!contracts::is_uuid(publication_id)) {
    return unexpected(protocol_error(std::string(texts::kPublication)));
  }
  // The generation is taken before the request and compared after it. If it moved while the call
  // was waiting, the answer is dropped and the caller gets paused.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const std::string body,
                     service_get(context, texts::publication_draft_path(publication_id)));
  KESTROM_TRY_ASSIGN(const Value value, answer_decode(body));
  if (!guard.holds()) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(Value draft, draft_from_value(value));
  // The result of find is used without a null test, which relies on draft_from_value returning a
  // value that has this member.
  const Value* id = draft.find("publicationId");
  if (!id->is_string() || id->as_string() != publication_id) {
    return unexpected(protocol_error(std::string(texts::kDraft)));
  }
  return draft;
}

bool publication_address_check(const SyncContext& context, const Value& value) {
  return publication_address_fits(value, context.issuer);
}

// Finds the completed review a publish rests on. It must share the publication, source hash and
// whole draft with the publish, and its answer must carry the reviewId that the publish body
// names.
Result<ReviewDescriptor, SyncError> publish_review_find(SyncContext& context,
                                                        const HostedOperation& publish) {
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  const Value body = stored_body_value(publish);
  if (!publish.draft) {
    return unexpected(SyncError::recovery_required(std::string(texts::kPublishWithoutDraft)));
  }
  const auto& operations = partition->hosted.operations;
  // The latest review that matches wins: a review asked for again replaces the earlier one.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const HostedOperation& review = *it;
    if (review.kind != texts::kKindReview || !review.completed ||
        review.publication_id != publish.publication_id ||
        review.source_hash != publish.source_hash || !review.draft ||
        !(*review.draft == *publish.draft) || !review.response) {
      continue;
    }
    auto answer = contracts::json::value_from_json(*review.response);
    // An unreadable answer or another reviewId only skips this review; an older one may still
    // match.
    if (!answer) continue;
    if (!(member_or_null(*answer, "reviewId") == member_or_null(body, "reviewId"))) continue;
    std::optional<contracts::ValidatedManifest> manifest = hosted_source_manifest(review);
    // The publish's own manifest can stand in because both records were just found to have the
    // same source hash.
    if (!manifest) manifest = hosted_source_manifest(publish);
    return review_descriptor_from_value(*answer, *publish.draft, manifest);
  }
  return unexpected(SyncError::recovery_required(std::string(texts::kNoCompletedReview)));
}

// Checks that a success answer describes the recorded change and no other. Review and publish have
// their own branches; any other kind falls through to the draft rules at the end. It writes
// nothing, so the callers decide how to store a failed check.
Result<void, SyncError> hosted_success_check(SyncContext& context, const HostedOperation& operation,
                                             const Value& answer) {
  const auto mismatch = [] {
    return unexpected(SyncError::recovery_required(std::string(texts::kHostedResponse)));
  };
  const Value body = stored_body_value(operation);
  if (operation.kind == texts::kKindReview) {
    if (!operation.draft) return mismatch();
    KESTROM_TRY(
        review_descriptor_from_value(answer, *operation.draft, hosted_source_manifest(operation)));
    return {};
  }
  if (operation.kind == texts::kKindPublish) {
    KESTROM_TRY_ASSIGN(const Value release, release_from_value(answer));
    if (!operation.draft) return mismatch();
    const Value* id = release.find("publicationId");
    if (!id->is_string() || id->as_string() != operation.publication_id ||
        !(*release.find("releaseId") == member_or_null(body, "releaseId"))) {
      return mismatch();
    }
    const Value* hash = release.find("bundleHash");
    // If the release has a hash, it must equal the recorded one. If it has none, the record must
    // have none either; a hash on one side alone is a mismatch.
    if (hash->is_string() ? operation.source_hash != hash->as_string()
                          : operation.source_hash.has_value()) {
      return mismatch();
    }
    for (const char* key : {"title", "summary", "license", "sourceCredit"}) {
      if (!(*release.find(key) == member_or_null(*operation.draft, key))) return mismatch();
    }
    // The publisher is compared with the owner named by the review, so a publish cannot pass this
    // check without its completed review still in the list.
    KESTROM_TRY_ASSIGN(const ReviewDescriptor descriptor, publish_review_find(context, operation));
    if (!(*release.find("publisher") == descriptor.owner_attribution)) {
      return unexpected(protocol_error(std::string(texts::kPublisherDiffers)));
    }
    return {};
  }
  KESTROM_TRY_ASSIGN(const Value draft, draft_from_value(answer));
  const Value* expected_value = body.find("expectedVersion");
  const auto expected = expected_value ? expected_value->as_i64() : std::nullopt;
  const Value* id = draft.find("publicationId");
  const auto version = draft.find("version")->as_i64();
  // The change must have raised the version by exactly one. With expectedVersion 4 the answer has
  // to say 5; 4 would mean nothing changed and 6 that another change came between. A first draft
  // goes from 0 to 1.
  if (!expected || !id->is_string() || id->as_string() != operation.publication_id || !version ||
      *version != *expected + 1) {
    return mismatch();
  }
  if (operation.kind == texts::kKindWithdraw) {
    const Value* status = draft.find("status");
    // A withdraw changes the status and leaves the content alone, so the content is compared with
    // the draft it was based on.
    if (!operation.draft || !six_draft_keys_equal(draft, *operation.draft) ||
        status->as_string() != texts::kStatusWithdrawn) {
      return mismatch();
    }
    return {};
  }
  // A draft change carries its new content in the body, so the answer is compared with the body
  // and not with the earlier draft.
  if (!six_draft_keys_equal(draft, body)) return mismatch();
  return {};
}

}  // namespace kestrom::core

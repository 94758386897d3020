// The publication requests: reads go to the service directly and are verified; every change is
// built here as a body, recorded by the action gate and sent by the runner, after the current
// draft was found to be exactly the one the change was computed from. Bodies are generic JSON
// objects, so their keys are written in ascending byte order.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/publish.hpp"
#include "publish/publish_internal.hpp"
#include "publish/texts.hpp"

namespace kestrom::core {

namespace texts = publish_texts;
using contracts::json::Value;

namespace {

// Reads publication records from the service and sends the changes a person asks for. A read goes
// through one strict gate and is verified before it is returned. A change is checked locally,
// recorded with its complete body, and then run by the id of that record, so the request is stored
// before it is sent. Review, publish and withdraw first read the draft again and stop if it
// differs from the one they were given; saving relies on the expected version in its body. The
// generation in the shared context ties reads and source reviews to one period of use.
constexpr std::size_t kPublicationsListLimit = 200;
// One below the highest version draft_from_value accepts, so the version after the change,
// 2'147'483'647 at most, can still be read back.
constexpr std::int64_t kLargestExpectedVersion = 2'147'483'646;
constexpr std::array kAddressKeys{"publicationId", "slug", "draftSlug", "setupPublic",
                                  "canonicalUrl"};

// A request body: the map orders the keys by their bytes.
Value body_of(std::map<std::string, Value> members) {
  Value body = Value::object();
  // Callers may list members in any order: acknowledgedWarnings is set before
  // confirmRedistributionRights, and that before expectedVersion. A new member needs no thought
  // about its place.
  for (auto& [name, value] : members) body.set(name, std::move(value));
  return body;
}

// A text that was not given becomes an explicit null in the body, not a missing key.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

std::string publication_id_of(const Value& draft) {
  const Value* id = draft.find("publicationId");
  return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

// The version is copied as it stands, so the body expects exactly what the compared draft says.
Value version_of(const Value& draft) {
  const Value* version = draft.find("version");
  return version ? *version : Value();
}

bool string_member_equals(const Value& record, std::string_view name, std::string_view text) {
  const Value* member = record.find(name);
  return member && member->is_string() && member->as_string() == text;
}

// A hosted read: the body through the strict gate, dropped when the generation moved meanwhile.
Result<Value, SyncError> hosted_read(SyncContext& context, std::string_view path) {
  // The generation is noted before the request goes out. Taken any later, a change during the
  // download would go unnoticed, and an answer from the earlier generation would be returned.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const std::string body, service_get(context, path));
  KESTROM_TRY_ASSIGN(Value value, answer_decode(body));
  if (!guard.holds()) return unexpected(SyncError::paused());
  return value;
}

}  // namespace

Result<Value, SyncError> publications_list(SyncContext& context) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const Value answer, hosted_read(context, texts::kAccountPublicationsPath));
  const Value* items = answer.find("items");
  // The list is refused, not cut short: 200 items pass and 201 fail.
  if (items == nullptr || !items->is_array() || items->as_array().size() > kPublicationsListLimit) {
    return unexpected(protocol_error(std::string(texts::kPublications)));
  }
  Value out = Value::array();
  std::set<std::string, std::less<>> seen;
  for (const Value& item : items->as_array()) {
    // One unfit item fails the whole list, so callers never get a partial list that looks
    // complete.
    KESTROM_TRY_ASSIGN(Value summary, publication_summary_from_value(item, context.issuer));
    // The insertion reports false for an id already in the set, so a publication listed twice is
    // refused too. The dereference holds because the summary reader has proved the id to be a
    // string.
    if (!seen.emplace(summary.find("publicationId")->as_string()).second) {
      return unexpected(protocol_error(std::string(texts::kPublicationSummary)));
    }
    out.as_array().push_back(std::move(summary));
  }
  return out;
}

Result<Value, SyncError> publication_address_get(SyncContext& context,
                                                 std::string_view publication_id) {
  // Checked before the path is built, so only a UUID can become part of it.
  if (!contracts::is_uuid(publication_id)) {
    return unexpected(protocol_error(std::string(texts::kPublication)));
  }
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const Value answer,
                     hosted_read(context, texts::publication_address_path(publication_id)));
  const auto refused = [] { return unexpected(protocol_error(std::string(texts::kAddress))); };
  if (!answer.is_object()) return refused();
  Value out = Value::object();
  for (const char* key : kAddressKeys) {
    const Value* member = answer.find(key);
    // The key has to be present, but null is accepted at this point; the rules for the values
    // follow after the loop.
    if (member == nullptr) return refused();
    out.set(key, *member);
  }
  // The answer has to name the publication that was asked for, or the address of another one could
  // be shown under this id.
  if (!string_member_equals(answer, "publicationId", publication_id) ||
      !publication_address_check(context, answer)) {
    return refused();
  }
  return out;
}

Result<Value, SyncError> publication_draft_read(SyncContext& context,
                                                std::string_view publication_id) {
  return publication_draft_get(context, publication_id);
}

Result<Value, SyncError> publication_draft_save(SyncContext& context, const SourceReview& source,
                                                const DraftFields& fields,
                                                std::string_view publication_id,
                                                std::int64_t expected_version,
                                                const PublishClock& clock) {
  KESTROM_TRY(sync_begin(context));
  std::optional<std::string_view> credit;
  // These views point into fields, which outlives the check; the body further down takes its own
  // copies.
  if (fields.source_credit) credit = *fields.source_credit;
  std::optional<std::string_view> slug;
  if (fields.slug) slug = *fields.slug;
  KESTROM_TRY(publication_metadata_check(
      contracts::PublicationFields{fields.title, fields.summary, fields.license, credit, slug}));
  // A source reviewed in another generation has to be reviewed again. An expected version of 0 is
  // allowed, although drafts start at 1: by the plus-one rule of hosted_operation_took_effect it
  // leads to version 1.
  if (source.generation != context.generation->load() || !contracts::is_uuid(publication_id) ||
      expected_version < 0 || expected_version > kLargestExpectedVersion) {
    return unexpected(SyncError::local_conflict(std::string(texts::kReviewSourceAgain)));
  }
  std::map<std::string, Value> members{
      {"publicationId", Value::string(std::string(publication_id))},
      {"expectedVersion", Value::integer(expected_version)},
      {"skillId", Value::string(source.skill.skill_id)},
      {"revisionId", Value::string(source.revision.revision_id)},
      {"title", Value::string(fields.title)},
      {"summary", Value::string(fields.summary)},
      {"license", Value::string(fields.license)},
      {"sourceCredit", optional_text(fields.source_credit)},
  };
  // Unlike the credit, a slug that was not given is left out of the body altogether, so "no slug
  // stated" stays distinct from a null.
  if (fields.slug) members.emplace("slug", Value::string(*fields.slug));
  KESTROM_TRY_ASSIGN(
      const std::string id,
      publication_action_record(context, texts::kKindDraft, publication_id,
                                body_of(std::move(members)), source.manifest, std::nullopt));
  KESTROM_TRY(hosted_operation_run(context, id, clock));
  // The result is the draft as the service now holds it, not an echo of the fields. If this read
  // fails, the error comes back although the save has already run.
  return publication_draft_read(context, publication_id);
}

Result<PublicationReview, SyncError> publication_review_create(SyncContext& context,
                                                               const Value& draft,
                                                               const SourceReview& source,
                                                               FrontmatterWarnings warnings,
                                                               const PublishClock& clock) {
  KESTROM_TRY(sync_begin(context));
  const std::string publication_id = publication_id_of(draft);
  const auto changed = [] {
    return unexpected(SyncError::local_conflict(std::string(texts::kDraftOrSourceChanged)));
  };
  // The draft must name the same skill and revision as the source, since the manifest of that
  // source is recorded with the request and later compared with the disclosure.
  if (source.generation != context.generation->load() ||
      !string_member_equals(draft, "skillId", source.skill.skill_id) ||
      !string_member_equals(draft, "revisionId", source.revision.revision_id)) {
    return changed();
  }
  KESTROM_TRY_ASSIGN(const Value current, publication_draft_read(context, publication_id));
  // The whole draft is compared, not just its version, so a review cannot begin from texts the
  // person has not seen.
  if (!(current == draft)) return changed();
  // Without an acknowledgement the body still carries the key, with an empty array.
  Value acknowledged = Value::array();
  if (warnings == FrontmatterWarnings::Acknowledged) {
    acknowledged.as_array().push_back(
        Value::string(std::string(texts::kWarningUnknownFrontmatter)));
  }
  const Value body = body_of({
      {"expectedVersion", version_of(draft)},
      // Asking for a review is the person's statement that they may redistribute the skill.
      {"confirmRedistributionRights", Value::boolean(true)},
      {"acknowledgedWarnings", std::move(acknowledged)},
  });
  KESTROM_TRY_ASSIGN(const std::string id,
                     publication_action_record(context, texts::kKindReview, publication_id, body,
                                               source.manifest, draft));
  KESTROM_TRY_ASSIGN(const HostedAnswer sent, hosted_operation_run(context, id, clock));
  // The descriptor is held against the draft and manifest that were sent. A mismatch is an error
  // even though the service has answered.
  KESTROM_TRY_ASSIGN(ReviewDescriptor descriptor,
                     review_descriptor_from_value(sent.answer, draft, source.manifest));
  // The local lifetime counts from the sent_at the run reports, not from now. The descriptor's own
  // expiresAt plays no part in this sum.
  return PublicationReview{source, std::move(descriptor), draft,
                           sent.sent_at + kReviewLocalLifetime};
}

Result<Value, SyncError> publication_publish(SyncContext& context, const PublicationReview& review,
                                             const PublishClock& clock) {
  KESTROM_TRY(sync_begin(context));
  const std::string publication_id = publication_id_of(review.draft);
  const auto expired = [] {
    return unexpected(SyncError::local_conflict(std::string(texts::kReviewExpired)));
  };
  // Strictly before: at the expiry instant itself the review no longer holds.
  if (review.source.generation != context.generation->load() ||
      !(clock.now() < review.local_expiry)) {
    return expired();
  }
  // The draft is read again even within the lifetime, because it can change while the review is
  // still valid. A difference gives the same text as an expired review.
  KESTROM_TRY_ASSIGN(const Value current, publication_draft_read(context, publication_id));
  if (!(current == review.draft)) return expired();
  const Value body = body_of({
      {"expectedVersion", version_of(review.draft)},
      {"reviewId", Value::string(review.descriptor.review_id)},
      {"releaseId", Value::string(contracts::new_random_id(context.random))},
  });
  KESTROM_TRY_ASSIGN(const std::string id,
                     publication_action_record(context, texts::kKindPublish, publication_id, body,
                                               review.source.manifest, review.draft));
  KESTROM_TRY_ASSIGN(const HostedAnswer sent, hosted_operation_run(context, id, clock));
  // An error from this check is about the form of the answer. The request has been run by then, so
  // it does not mean that nothing was published.
  return release_from_value(sent.answer);
}

Result<Value, SyncError> publication_withdraw(SyncContext& context, const Value& draft,
                                              const PublishClock& clock) {
  KESTROM_TRY(sync_begin(context));
  const std::string publication_id = publication_id_of(draft);
  KESTROM_TRY_ASSIGN(const Value current, publication_draft_read(context, publication_id));
  if (!(current == draft)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kPublicationChanged)));
  }
  // A withdrawal carries no files, so no manifest is recorded; the draft it was computed from is.
  KESTROM_TRY_ASSIGN(const std::string id,
                     publication_action_record(context, texts::kKindWithdraw, publication_id,
                                               body_of({{"expectedVersion", version_of(draft)}}),
                                               std::nullopt, draft));
  KESTROM_TRY(hosted_operation_run(context, id, clock));
  return publication_draft_read(context, publication_id);
}

Result<std::vector<contracts::HostedOperation>, SyncError> hosted_operations_list(
    SyncContext& context) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  // The caller gets a copy of the list, so it stays as it was when the partition changes later.
  return partition->hosted.operations;
}

Result<std::string, SyncError> hosted_operation_resolve(SyncContext& context, std::string_view id) {
  KESTROM_TRY(sync_begin(context));
  // The operation is held by value, so the replay does not depend on the stored entry staying in
  // place while it runs.
  KESTROM_TRY_ASSIGN(const contracts::HostedOperation op, hosted_operation_find(context, id));
  return hosted_operation_replay(context, op);
}

}  // namespace kestrom::core

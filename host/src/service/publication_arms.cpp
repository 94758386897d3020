// The publication methods: a synced revision read as a source (hosted.source), its draft read
// and saved (hosted.draft.get, hosted.draft.save), reviewed by the service (hosted.review) and
// published (hosted.publish); the hosted operations the publishing core recorded, listed and
// settled; the account's publications, their addresses and a skill's visibility, and the
// withdrawals. The service work and the stored operations are the core's; these arms keep the
// source table, check the parameters and the draft versions, and shape the answers.
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/publish.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/publication_sources.hpp"
#include "service/reviews.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

// Inserting is the only step that removes old readings. source_lookup is const and just refuses
// them, so an expired one stays in memory until the next insert. A token that is already present
// gets the new source and a new start time.
void PublicationSourceTable::source_insert(std::string token, PublicationSource source,
                                           std::chrono::steady_clock::time_point now) {
  std::erase_if(sources_,
                [&](const auto& entry) { return now - entry.second.issued >= kSourceLifetime; });
  sources_.insert_or_assign(std::move(token), Entry{std::move(source), now});
}

std::optional<PublicationSource> PublicationSourceTable::source_lookup(
    std::string_view token, std::chrono::steady_clock::time_point now) const {
  const auto found = sources_.find(std::string(token));
  // Whole seconds: a reading 599.9 seconds old still serves.
  if (found == sources_.end() || std::chrono::duration_cast<std::chrono::seconds>(
                                     now - found->second.issued) >= kSourceLifetime) {
    return std::nullopt;
  }
  // The caller gets a copy, so a later insert that clears the entry cannot pull the source away
  // from an arm still working with it.
  return found->second.source;
}

namespace {

// Turns the core's error into the host's and moves the value through unchanged, so that
// KESTROM_TRY_ASSIGN can return it from an arm. arm_hosted_draft_save converts its save error by
// hand, because it adds details to it.
template <typename T>
Result<T, HostError> from_sync(Result<T, core::SyncError> result) {
  if (!result) return unexpected(host_error_from_sync(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// One code serves an unknown or expired source token as well as a draft or publication that has
// changed; only the message tells them apart.
HostError stale(std::string_view message) { return host_error(texts::kReviewStaleCode, message); }

// A number that fits a signed 64-bit integer; fractions and other types give none.
std::optional<std::int64_t> param_version(const Value& params) {
  // None has a different effect in each caller: saving a draft passes 0 on, while review and
  // withdrawal skip their version check. A value of the wrong type counts as if it had not been
  // given.
  const Value* value = params.find("expectedVersion");
  return value != nullptr ? value->as_i64() : std::nullopt;
}

// A missing or non-numeric "version" counts as different.
bool draft_version_differs(const Value& draft, std::int64_t version) {
  const Value* current = draft.find("version");
  const auto number = current != nullptr ? current->as_i64() : std::nullopt;
  return !number || *number != version;
}

// The lookup does not use the token up, so one reading can serve several saves and then the review
// until its time is over. Unknown and expired tokens get the same answer.
Result<PublicationSource, HostError> source_token_lookup(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view token, param_required_str(params, "sourceToken"));
  auto found =
      context.handlers.publication_sources().source_lookup(token, context.host.clock.now());
  if (!found) return unexpected(stale(texts::kSourceStale));
  return std::move(*found);
}

// The scan the sending path makes of a change, over the files that would go public.
core::SensitiveScan source_scan(const core::SourceReview& source) {
  const auto& entries = source.manifest.files();
  std::vector<core::ScanFile> files;
  // Path and bytes belong together by their index in the two lists. The second bound keeps the
  // loop inside file_bytes.
  for (std::size_t i = 0; i < entries.size() && i < source.file_bytes.size(); ++i) {
    files.push_back(core::ScanFile{entries[i].path, source.file_bytes[i]});
  }
  return core::sensitive_scan_files(files, core::kShownFindingLimit);
}

// The scan's finding records as the sending path writes them, redacted; [] when clean.
Value sensitive_findings_json(const core::SensitiveScan& scan) {
  // The findings go through the scan's own JSON text and back, which gives the client the same
  // record shape. The list is for display only: whether a review needs confirmation is decided
  // from scan.findings in arm_hosted_source, so an empty list here does not lift that demand.
  auto record = contracts::json::value_from_json(core::sensitive_scan_to_json(scan));
  if (!record) return Value::array();
  const Value* findings = record->find("findings");
  return findings != nullptr && findings->is_array() ? *findings : Value::array();
}

// A snapshot of the ids, taken so that a later listing can be searched for operations that were
// not there before.
std::unordered_set<std::string> operation_ids(
    const std::vector<contracts::HostedOperation>& operations) {
  std::unordered_set<std::string> ids;
  for (const auto& operation : operations) ids.insert(operation.id);
  return ids;
}

// The fields an "invalid_request" refusal names, from the stored answer body.
std::vector<std::string> rejected_fields_of(const contracts::HostedOperation& operation) {
  // A body such as {"error":{"code":"invalid_request","details":{"fields":["slug","title"]}}}
  // gives slug and title. A missing answer, unreadable JSON, another code or a member of the wrong
  // type gives an empty list, and entries that are not strings are skipped.
  std::vector<std::string> fields;
  if (!operation.response) return fields;
  auto body = contracts::json::value_from_json(*operation.response);
  if (!body) return fields;
  const Value* error = body->find("error");
  const Value* code = error != nullptr ? error->find("code") : nullptr;
  if (code == nullptr || !code->is_string() || code->as_string() != "invalid_request") {
    return fields;
  }
  const Value* details = error->find("details");
  const Value* named = details != nullptr ? details->find("fields") : nullptr;
  if (named == nullptr || !named->is_array()) return fields;
  for (const auto& field : named->as_array()) {
    if (field.is_string()) fields.emplace_back(field.as_string());
  }
  return fields;
}

Value strings_json(const std::vector<std::string>& texts) {
  Value::Array out;
  for (const auto& text : texts) out.push_back(Value::string(text));
  return Value::array(std::move(out));
}

// An absent value becomes an empty Value, so the caller can set its key in every case. Apart from
// std::string, each type goes to Value::integer; the branch is chosen at compile time because
// neither call would fit the other's type.
template <typename T>
Value optional_json(const std::optional<T>& value) {
  if (!value) return Value();
  if constexpr (std::is_same_v<T, std::string>) {
    return Value::string(*value);
  } else {
    return Value::integer(*value);
  }
}

Value hosted_operation_json(const contracts::HostedOperation& operation) {
  std::optional<std::string> response_code;
  // The code is read only from a stored answer outside 200 to 299. A 409 with
  // {"error":{"code":"conflict"}} gives "conflict"; a 200 gives none, and so does a 409 without a
  // readable body, though its responseStatus is still reported.
  if (operation.response_status &&
      (*operation.response_status < 200 || *operation.response_status > 299) &&
      operation.response) {
    if (auto body = contracts::json::value_from_json(*operation.response)) {
      const Value* error = body->find("error");
      const Value* code = error != nullptr ? error->find("code") : nullptr;
      if (code != nullptr && code->is_string()) response_code = std::string(code->as_string());
    }
  }
  Value out = Value::object();
  out.set("blocked", optional_json(operation.blocked));
  out.set("completed", Value::boolean(operation.completed));
  out.set("kind", Value::string(operation.kind));
  out.set("operationId", Value::string(operation.id));
  out.set("publicationId", Value::string(operation.publication_id));
  out.set("rejectedFields", strings_json(rejected_fields_of(operation)));
  out.set("resolution", optional_json(core::hosted_outcome_text(operation)));
  out.set("responseCode", optional_json(response_code));
  out.set("responseStatus",
          operation.response_status ? Value::integer(*operation.response_status) : Value());
  out.set("uncertain", Value::boolean(operation.uncertain));
  return out;
}

Value resolution_json(std::string resolution) {
  Value out = Value::object();
  out.set("resolution", Value::string(std::move(resolution)));
  return out;
}

Value draft_answer(Value draft) {
  Value out = Value::object();
  out.set("draft", std::move(draft));
  return out;
}

// A missing member and one that is not a string both read as empty text. The result is a view into
// `value`, which must outlive it.
std::string_view text_member(const Value& value, std::string_view name) {
  const Value* member = value.find(name);
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

// The account's publication summaries of one skill, in list order.
Result<std::vector<Value>, HostError> skill_publications(core::SyncContext& sync,
                                                         std::string_view skill_id) {
  // The core lists the whole account and the filter is applied here. The matching summaries are
  // copied, since `listed` ends with this function. An answer that is not an array counts as no
  // publications.
  KESTROM_TRY_ASSIGN(const Value listed, from_sync(core::publications_list(sync)));
  std::vector<Value> kept;
  if (!listed.is_array()) return kept;
  for (const auto& summary : listed.as_array()) {
    const Value* id = summary.find("skillId");
    if (id != nullptr && id->is_string() && id->as_string() == skill_id) kept.push_back(summary);
  }
  return kept;
}

// The pointer leads into `summaries`, so it holds only while that vector lives and is not changed.
// Null means that no summary has the status.
const Value* first_with_status(const std::vector<Value>& summaries, std::string_view status) {
  const auto found = std::ranges::find_if(
      summaries, [&](const Value& summary) { return text_member(summary, "status") == status; });
  return found == summaries.end() ? nullptr : &*found;
}

}  // namespace

// ---- drafts, reviews and publishing --------------------------------------------------------

ArmResult arm_hosted_source(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const std::string_view revision_id, param_required_str(params, "revisionId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(core::SourceReview source,
                     from_sync(core::source_review_request(*sync, skill_id, revision_id)));
  // Whatever would go public is scanned as a change sent to the account is.
  const core::SensitiveScan scan = source_scan(source);
  // The token is the client's only handle on this reading: saving a draft and asking for a review
  // send it back in place of the files.
  std::string token = contracts::new_random_id();
  Value out = Value::object();
  out.set("bundleHash", Value::string(contracts::manifest_digest(source.manifest)));
  out.set("displayName", Value::string(source.skill.metadata.display_name));
  out.set("files", manifest_files_json(source.manifest));
  out.set("revisionId", Value::string(source.revision.revision_id));
  out.set("sensitiveFindings", sensitive_findings_json(scan));
  out.set("skillId", Value::string(source.skill.skill_id));
  out.set("sourceToken", Value::string(token));
  out.set("validation", source.validation);
  // The source and the token are moved away here, so the answer has to be filled before. The flag
  // is stored with the source, which lets arm_hosted_review demand a confirmation without scanning
  // again.
  context.handlers.publication_sources().source_insert(
      std::move(token), PublicationSource{std::move(source), !scan.findings.empty()},
      context.host.clock.now());
  return out;
}

ArmResult arm_hosted_draft_get(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view publication_id,
                     param_required_str(params, "publicationId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The draft goes out as the core returns it, without the "draft" wrapper that saving and
  // withdrawing put around theirs.
  return from_sync(core::publication_draft_get(*sync, publication_id));
}

ArmResult arm_hosted_draft_save(ArmContext& context, const Value& params) {
  // The reading is checked first, so a stale token is reported before any fault in the form's
  // fields.
  KESTROM_TRY_ASSIGN(const PublicationSource source, source_token_lookup(context, params));
  core::DraftFields fields;
  KESTROM_TRY_ASSIGN(const std::string_view title, param_required_str(params, "title"));
  fields.title = std::string(title);
  // The optional fields are taken only when they are strings. Any other type leaves the field
  // unset, just as if it were missing, whereas a missing title or license ends the call.
  if (const Value* summary = params.find("summary"); summary != nullptr && summary->is_string()) {
    fields.summary = std::string(summary->as_string());
  }
  KESTROM_TRY_ASSIGN(const std::string_view license, param_required_str(params, "license"));
  fields.license = std::string(license);
  if (const Value* credit = params.find("sourceCredit"); credit != nullptr && credit->is_string()) {
    fields.source_credit = std::string(credit->as_string());
  }
  if (const Value* slug = params.find("slug"); slug != nullptr && slug->is_string()) {
    fields.slug = std::string(slug->as_string());
  }
  // The id is settled here, before the service is asked, so that even a failed first save can
  // report which publication it was for. A given string must be a UUID; anything else counts as
  // not given and a new id is made.
  std::string publication_id;
  if (const Value* given = params.find("publicationId"); given != nullptr && given->is_string()) {
    if (!contracts::is_uuid(given->as_string()))
      return unexpected(refused(texts::kPublicationIdNotUuid));
    publication_id = std::string(given->as_string());
  } else {
    publication_id = contracts::new_random_id();
  }
  const std::int64_t expected_version = param_version(params).value_or(0);

  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // Taken before the save because a failed save does not return the id of its operation; it can be
  // found only by comparing the lists. If this listing fails, nothing is saved.
  KESTROM_TRY_ASSIGN(const auto before, from_sync(core::hosted_operations_list(*sync)));
  const auto earlier = operation_ids(before);
  auto saved =
      core::publication_draft_save(*sync, source.source, fields, publication_id, expected_version);
  if (!saved) {
    HostError error = host_error_from_sync(std::move(saved.error()));
    // The operation this attempt left behind, so the client can settle it.
    Value operation_id;
    // A failure of this second listing is left aside: operationId then stays empty and the client
    // still gets the error of the save itself.
    if (auto after = core::hosted_operations_list(*sync)) {
      for (const auto& operation : *after) {
        // If the list held a and b before and holds a, b and c now, c is reported, provided it
        // belongs to this publication. Older operations of the same publication are passed over.
        if (operation.publication_id == publication_id && !earlier.contains(operation.id)) {
          operation_id = Value::string(operation.id);
          break;
        }
      }
    }
    // The publication id goes along because it may have been made in this call. By sending it
    // back, the client can try again for the same publication instead of starting another.
    Value details = Value::object();
    details.set("operationId", std::move(operation_id));
    details.set("publicationId", Value::string(publication_id));
    error.details = std::move(details);
    return unexpected(std::move(error));
  }
  Value out = Value::object();
  out.set("draft", std::move(*saved));
  out.set("publicationId", Value::string(publication_id));
  return out;
}

ArmResult arm_hosted_review(ArmContext& context, const Value& params) {
  const Value* rights = params.find("confirmRedistributionRights");
  // Only the JSON value true counts: the string "true", the number 1 or a missing member is
  // refused. The same holds for confirmSensitive further down.
  if (rights == nullptr || *rights != Value::boolean(true)) {
    return unexpected(refused(texts::kConfirmRedistribution));
  }
  KESTROM_TRY_ASSIGN(PublicationSource source, source_token_lookup(context, params));
  KESTROM_TRY_ASSIGN(const std::string_view publication_id,
                     param_required_str(params, "publicationId"));
  // Checked before the service sees anything of the review.
  const Value* confirmed = params.find("confirmSensitive");
  // The flag comes from the scan made when the source was read, so the demand rests on the very
  // files this review is about.
  if (source.has_sensitive_findings &&
      (confirmed == nullptr || *confirmed != Value::boolean(true))) {
    return unexpected(host_error(texts::kConfirmationRequiredCode, texts::kConfirmSensitive));
  }
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The draft is read again instead of being taken from the client. If the client expects version
  // 3 and the service now has 4, the review is refused; without an expected version the current
  // draft is used as it is.
  KESTROM_TRY_ASSIGN(const Value draft,
                     from_sync(core::publication_draft_get(*sync, publication_id)));
  if (const auto version = param_version(params);
      version && draft_version_differs(draft, *version)) {
    return unexpected(stale(texts::kDraftChanged));
  }
  // Anything but true leaves the warnings unacknowledged, so a missing or mistyped parameter never
  // counts as consent.
  const Value* acknowledge = params.find("acknowledgeUnknownFields");
  const auto warnings = acknowledge != nullptr && *acknowledge == Value::boolean(true)
                            ? core::FrontmatterWarnings::Acknowledged
                            : core::FrontmatterWarnings::NotAcknowledged;
  KESTROM_TRY_ASSIGN(core::PublicationReview review, from_sync(core::publication_review_create(
                                                         *sync, draft, source.source, warnings)));

  const Value* draft_id = draft.find("publicationId");
  Value out = Value::object();
  out.set("attribution", review.descriptor.owner_attribution);
  out.set("bundleHash", Value::string(contracts::manifest_digest(review.source.manifest)));
  out.set("contentHash", Value::string(review.descriptor.content_hash));
  out.set("disclosure", review.descriptor.disclosure);
  out.set("draft", review.draft);
  out.set("files", manifest_files_json(review.source.manifest));
  out.set("kind", Value::string("hostedPublish"));
  out.set("publicationId", draft_id != nullptr ? *draft_id : Value());
  out.set("reviewId", Value::string(review.descriptor.review_id));
  // The review is moved into the table here, so every field of the answer has to be read from it
  // first. What is stored is the complete review, which arm_hosted_publish later takes out by its
  // token.
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      HostedPublishReview{std::move(review)});
  return review_result_with_token(std::move(out), issued);
}

ArmResult arm_hosted_publish(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view token, param_required_str(params, "reviewToken"));
  // Taking the review removes it from the table, so a failure in any later step costs the token
  // too and the client has to ask for a new review.
  KESTROM_TRY_ASSIGN(ReviewKind taken, context.handlers.reviews().review_take(
                                           context.host, context.handlers.bound_identity(), token));
  // The token of another review is used up all the same.
  auto* publish = std::get_if<HostedPublishReview>(&taken);
  // Reviews of all kinds share one table, so a valid token may belong to something other than a
  // publication. The second test covers an entry that holds no review, which must not be
  // dereferenced below.
  if (publish == nullptr || !publish->review)
    return unexpected(refused(texts::kPublishWithHostedReview));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The stored review is published as it was shown. Neither the source table nor the draft is
  // consulted again, and no parameter besides the token has an influence.
  KESTROM_TRY_ASSIGN(Value release, from_sync(core::publication_publish(*sync, *publish->review)));
  Value out = Value::object();
  out.set("release", std::move(release));
  return out;
}

// ---- hosted operations and visibility ------------------------------------------------------

ArmResult arm_hosted_operations(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(const auto operations, from_sync(core::hosted_operations_list(*sync)));
  Value::Array listed;
  // Completed operations are listed along with the open ones; the client tells them apart by the
  // "completed", "uncertain" and "blocked" members.
  for (const auto& operation : operations) listed.push_back(hosted_operation_json(operation));
  Value out = Value::object();
  out.set("operations", Value::array(std::move(listed)));
  return out;
}

ArmResult arm_hosted_resolve(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view id, param_required_str(params, "operationId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(std::string resolution, from_sync(core::hosted_operation_resolve(*sync, id)));
  return resolution_json(std::move(resolution));
}

ArmResult arm_hosted_retry(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view id, param_required_str(params, "operationId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The answer has the same form as that of arm_hosted_resolve, so a client can handle both alike.
  // They differ only in the core function that is called.
  KESTROM_TRY_ASSIGN(std::string resolution, from_sync(core::hosted_operation_retry(*sync, id)));
  return resolution_json(std::move(resolution));
}

ArmResult arm_hosted_settle(ArmContext& context, const Value& params) {
  // Keeps the ids in the order given, without repeats: ["a", "b", "a", 7] becomes a and b. A
  // missing list, or a value that is not an array, gives an empty one and is no error.
  std::vector<std::string> existing;
  if (const Value* known = params.find("existing"); known != nullptr && known->is_array()) {
    for (const auto& id : known->as_array()) {
      if (!id.is_string()) continue;
      if (std::ranges::find(existing, id.as_string()) == existing.end()) {
        existing.emplace_back(id.as_string());
      }
    }
  }
  KESTROM_TRY_ASSIGN(const std::string_view publication_id,
                     param_required_str(params, "publicationId"));
  KESTROM_TRY_ASSIGN(const std::string_view kind, param_required_str(params, "kind"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(core::HostedSettlement settled, from_sync(core::hosted_operation_settle(
                                                         *sync, publication_id, kind, existing)));
  Value out = Value::object();
  // These names come from the core's settlement, whereas arm_hosted_operations reads them from the
  // stored answer through rejected_fields_of.
  out.set("rejectedFields", strings_json(settled.rejected_fields));
  out.set("resolution", Value::string(std::move(settled.resolution)));
  return out;
}

ArmResult arm_hosted_withdraw(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view publication_id,
                     param_required_str(params, "publicationId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(const Value draft,
                     from_sync(core::publication_draft_get(*sync, publication_id)));
  // The version guards against withdrawing a publication that has changed since the client saw it.
  // It is optional: without it the draft just read is withdrawn whatever its version.
  if (const auto version = param_version(params);
      version && draft_version_differs(draft, *version)) {
    return unexpected(stale(texts::kPublicationChanged));
  }
  KESTROM_TRY_ASSIGN(Value withdrawn, from_sync(core::publication_withdraw(*sync, draft)));
  return draft_answer(std::move(withdrawn));
}

ArmResult arm_hosted_make_private(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The client names a skill, not a publication, so the publication has to be found through the
  // account's list. With several published ones, only the first in the list is withdrawn.
  KESTROM_TRY_ASSIGN(const auto summaries, skill_publications(*sync, skill_id));
  // A hidden publication is withdrawn as well: only "published" counts, not "setupPublic".
  const Value* published = first_with_status(summaries, "published");
  if (published == nullptr) return unexpected(refused(texts::kSkillNotPublic));
  // The summary serves only to find the id. The withdrawal takes the draft itself, which is read
  // here just before it; there is no expected version to compare in this call.
  KESTROM_TRY_ASSIGN(const Value draft, from_sync(core::publication_draft_get(
                                            *sync, text_member(*published, "publicationId"))));
  KESTROM_TRY_ASSIGN(Value withdrawn, from_sync(core::publication_withdraw(*sync, draft)));
  return draft_answer(std::move(withdrawn));
}

ArmResult arm_hosted_mine(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(Value listed, from_sync(core::publications_list(*sync)));
  Value out = Value::object();
  // An answer that is not an array is replaced by an empty one, so the client can go through
  // "publications" in every case.
  out.set("publications", listed.is_array() ? std::move(listed) : Value::array());
  return out;
}

ArmResult arm_hosted_address(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view publication_id,
                     param_required_str(params, "publicationId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return from_sync(core::publication_address_get(*sync, publication_id));
}

// The summaries are tried in a fixed order, published, then draft, then the rest, and the first
// match decides the answer. Which members come with "visibility" depends on the case:
// "publication" for the first two, "reusable" for a private skill.
ArmResult arm_hosted_visibility(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(const auto summaries, skill_publications(*sync, skill_id));
  Value out = Value::object();
  // A published publication outranks any draft of the same skill.
  if (const Value* published = first_with_status(summaries, "published")) {
    const Value* setup_public = published->find("setupPublic");
    const Value* url = published->find("canonicalUrl");
    // Public takes both a setupPublic of true and an address to show. A published summary with
    // setupPublic true but no canonicalUrl is reported as "hidden", and "page" is then left out.
    const bool is_public = setup_public != nullptr && *setup_public == Value::boolean(true) &&
                           url != nullptr && url->is_string();
    if (is_public) out.set("page", *url);
    out.set("publication", *published);
    out.set("visibility", Value::string(is_public ? "public" : "hidden"));
    return out;
  }
  if (const Value* draft = first_with_status(summaries, "draft")) {
    out.set("publication", *draft);
    out.set("visibility", Value::string("draft"));
    return out;
  }
  // Published and draft summaries have been dealt with above, so this looks for one in another
  // state. The first that is not withdrawn is offered, and a summary without a status counts as
  // such. If all are withdrawn the first of them is given, and with no summaries at all an empty
  // Value.
  const auto reusable = std::ranges::find_if(summaries, [](const Value& summary) {
    return text_member(summary, "status") != "withdrawn";
  });
  out.set("reusable", reusable != summaries.end() ? *reusable
                      : summaries.empty()         ? Value()
                                                  : summaries.front());
  out.set("visibility", Value::string("private"));
  return out;
}

}  // namespace kestrom::host

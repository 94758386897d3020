// The readers of the service's publication records, and the views of stored hosted operations.
// Each reader stops at the first rule that fails, with its one text: the person learns which
// record failed verification, not which field.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/core/publish.hpp"
#include "publish/publish_internal.hpp"
#include "publish/texts.hpp"

namespace kestrom::core {

namespace texts = publish_texts;
using contracts::json::Value;

namespace {

// Checks the JSON answers of the publication service and turns them into values the program may
// hold; it also judges stored hosted operations. A record reader tests the needed keys first, then
// types and ranges, then rules that tie members together. That order matters, because later steps
// dereference the result of find without another null test. The draft, release and summary readers
// return a new object with the listed keys alone, while releases and review descriptors share one
// publisher reader. Nothing here sends a request or keeps state: the draft, issuer or manifest to
// compare with comes from the caller.
constexpr std::array kDraftKeys{
    "publicationId", "version", "skillId",      "revisionId",       "title",
    "summary",       "license", "sourceCredit", "currentReleaseId", "status"};
constexpr std::array kSummaryKeys{"publicationId", "skillId",   "status",      "currentReleaseId",
                                  "slug",          "draftSlug", "setupPublic", "canonicalUrl"};
constexpr std::array kReleaseKeys{"publicationId", "releaseId",  "title",
                                  "summary",       "license",    "sourceCredit",
                                  "publisher",     "bundleHash", "publishedAt"};
constexpr std::array kDescriptorKeys{"reviewId",    "subjectId", "subjectVersion",
                                     "contentHash", "expiresAt", "disclosure"};
// This list is exact, unlike the other key lists: review_descriptor_from_value also compares the
// member count, so a name added here refuses each disclosure that lacks it.
constexpr std::array kDisclosureKeys{
    "audience",   "fileCount",        "totalBytes", "skillIds",
    "releaseIds", "ownerAttribution", "warnings",   "publicCopiesIrrevocable"};
constexpr std::array kDraftStatuses{"draft", "published", "withdrawn"};
constexpr std::array kIssueCodes{"parser_limit",           "name_mismatch",
                                 "unknown_frontmatter",    "invalid_frontmatter",
                                 "missing_required_field", "compatibility_unverified"};
// Drafts and summaries carry skillId themselves, so the walk over these names suits releases and
// publishers but would refuse every valid draft.
constexpr std::array kPrivateKeys{"email",     "login",      "skillId",       "deviceId",
                                  "accountId", "revisionId", "sourceSkillId", "sourceRevisionId"};
// The release object is at depth 0; a value this deep is refused.
constexpr std::size_t kPrivateWalkDepth = 32;

// Extra keys pass, and a key whose value is null counts as present. Readers rely on a true result
// to dereference the listed members.
template <std::size_t N>
bool holds_keys(const Value& value, const std::array<const char*, N>& keys) {
  return value.is_object() && std::all_of(keys.begin(), keys.end(), [&](const char* key) {
           return value.find(key) != nullptr;
         });
}

// A copy of exactly these keys, null where absent.
template <std::size_t N>
Value reduced_copy(const Value& value, const std::array<const char*, N>& keys) {
  Value out = Value::object();
  // Members outside the list are dropped here, so a value the service adds later does not reach
  // callers or their comparisons.
  for (const char* key : keys) {
    const Value* member = value.find(key);
    out.set(key, member ? *member : Value());
  }
  return out;
}

// These small tests take the pointer that find returns, so an absent member simply fails and
// callers need no null test of their own.
bool is_uuid_string(const Value* value) {
  return value != nullptr && value->is_string() && contracts::is_uuid(value->as_string());
}
// Null passes but an absent key does not: the service has to say that there is no id.
bool is_null_or_uuid_string(const Value* value) {
  return value != nullptr && (value->is_null() || is_uuid_string(value));
}
// Upper-case hex digits fail, so one hash has one accepted spelling.
bool is_hex64(const Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  const std::string_view text = value->as_string();
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool is_timestamp_string(const Value* value) {
  return value != nullptr && value->is_string() && is_utc_timestamp(value->as_string());
}
bool string_characters_between(const Value* value, std::size_t low, std::size_t high) {
  if (value == nullptr || !value->is_string()) return false;
  // The limits count Unicode scalar values, not bytes: "é" takes two bytes in UTF-8 but counts as
  // one. A text that yields no count fails.
  const auto count = contracts::utf8_scalar_count(value->as_string());
  return count && *count >= low && *count <= high;
}
std::optional<std::int64_t> integer_of(const Value* value) {
  return value == nullptr ? std::nullopt : value->as_i64();
}
bool integer_between(const Value* value, std::int64_t low, std::int64_t high) {
  const auto n = integer_of(value);
  return n && *n >= low && *n <= high;
}
template <std::size_t N>
bool string_one_of(const Value* value, const std::array<const char*, N>& allowed) {
  return value != nullptr && value->is_string() &&
         std::any_of(allowed.begin(), allowed.end(),
                     [&](const char* a) { return value->as_string() == a; });
}

// The credit of a record: null counts as absent, a string as given; another type fails.
bool credit_of(const Value& record, std::optional<std::string_view>& credit) {
  const Value* member = record.find("sourceCredit");
  // The output stays untouched here, so the caller has to pass in an empty optional to read "no
  // credit" from it.
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  // This is a view of the record's text, not a copy, so the record has to outlive it.
  credit = member->as_string();
  return true;
}

bool texts_of_record_fit(const Value& record) {
  const Value* title = record.find("title");
  const Value* summary = record.find("summary");
  const Value* license = record.find("license");
  if (!title || !title->is_string() || !summary || !summary->is_string() || !license ||
      !license->is_string()) {
    return false;
  }
  std::optional<std::string_view> credit;
  if (!credit_of(record, credit)) return false;
  return publication_texts_fit(title->as_string(), summary->as_string(), license->as_string(),
                               credit);
}

bool private_keys_absent_below(const Value& value, std::size_t depth) {
  // The test comes before the type is looked at, so even a plain number at depth 32 is refused;
  // depth 31 is the last accepted. It also bounds the recursion on deeply nested input.
  if (depth >= kPrivateWalkDepth) return false;
  if (value.is_array()) {
    // An array uses up one level of depth, just as an object does.
    return std::all_of(value.as_array().begin(), value.as_array().end(),
                       [&](const Value& v) { return private_keys_absent_below(v, depth + 1); });
  }
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      // The name alone decides, whatever the value: {"publisher":{"email":null}} is refused at the
      // inner object.
      if (std::any_of(kPrivateKeys.begin(), kPrivateKeys.end(),
                      [&](const char* key) { return member.name == key; })) {
        return false;
      }
      if (!private_keys_absent_below(member.value, depth + 1)) return false;
    }
  }
  return true;
}

// Reads width characters from at without a length test, so the caller must have checked the size.
// The width may also be four, as for the year.
bool two_digits_between(std::string_view text, std::size_t at, std::size_t width, int low,
                        int high) {
  int n = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  return n >= low && n <= high;
}

// A slug member: absent or null, or a string of the slug rule.
bool slug_member_fits(const Value& record, std::string_view name) {
  const Value* member = record.find(name);
  if (member == nullptr || member->is_null()) return true;
  return member->is_string() && contracts::slug_valid(member->as_string());
}

// The canonical address: null, or the issuer, "/u/", a handle without "/", "/skills/", the slug.
bool canonical_address_fits(const Value& record, std::string_view issuer) {
  const Value* address = record.find("canonicalUrl");
  if (address == nullptr || address->is_null()) return true;
  // This limit counts bytes, while the one for a publisher's profileUrl counts characters.
  if (!address->is_string() || address->as_string().size() > 2048) return false;
  const Value* slug = record.find("slug");
  // An address without a slug cannot be verified, so a non-null address makes the slug compulsory.
  if (slug == nullptr || !slug->is_string()) return false;
  std::string_view rest = address->as_string();
  const std::string head = std::string(issuer) + std::string(texts::kProfilePages);
  if (!rest.starts_with(head)) return false;
  // The head is cut off before the tail is looked for, so the two can never match overlapping
  // characters.
  rest.remove_prefix(head.size());
  const std::string tail = std::string(texts::kSkillPages) + std::string(slug->as_string());
  // Equal sizes would mean an empty handle. For the slug "tidy", a rest of "ann/skills/tidy"
  // leaves the handle "ann", while "ann/x/skills/tidy" leaves "ann/x" and fails on the slash.
  if (!rest.ends_with(tail) || rest.size() == tail.size()) return false;
  const std::string_view handle = rest.substr(0, rest.size() - tail.size());
  return handle.find('/') == std::string_view::npos;
}

}  // namespace

SyncError protocol_error(std::string text) { return SyncError::protocol(std::move(text)); }

bool publication_texts_fit(std::string_view title, std::string_view summary,
                           std::string_view license, std::optional<std::string_view> credit) {
  // The slug is passed as not given, because records have theirs checked by slug_member_fits.
  return contracts::publication_fields_valid(
      contracts::PublicationFields{title, summary, license, credit, std::nullopt});
}

bool is_utc_timestamp(std::string_view text) {
  // The length is tested first because the index reads here and in two_digits_between depend on
  // it. Fractions of a second and numeric offsets fail.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  // The day is not held against the month: the service's own form, not a calendar.
  return two_digits_between(text, 0, 4, 0, 9999) && two_digits_between(text, 5, 2, 1, 12) &&
         two_digits_between(text, 8, 2, 1, 31) && two_digits_between(text, 11, 2, 0, 23) &&
         two_digits_between(text, 14, 2, 0, 59) && two_digits_between(text, 17, 2, 0, 60);
}

bool value_without_private_keys(const Value& value) { return private_keys_absent_below(value, 0); }

Result<Value, SyncError> draft_from_value(const Value& value) {
  const auto refused = [] { return unexpected(protocol_error(std::string(texts::kDraft))); };
  // This has to stay the first test: the credit pointer is dereferenced right below, and only this
  // line proves that it is not null.
  if (!holds_keys(value, kDraftKeys)) return refused();
  const Value* credit = value.find("sourceCredit");
  if (!credit->is_null() && !credit->is_string()) return refused();
  if (!is_uuid_string(value.find("publicationId")) || !is_uuid_string(value.find("skillId")) ||
      !is_uuid_string(value.find("revisionId"))) {
    return refused();
  }
  // The upper bound is the largest signed 32-bit number. The request side caps the expected
  // version one lower, so the version that follows still passes here.
  if (!integer_between(value.find("version"), 1, 2'147'483'647)) return refused();
  if (!is_null_or_uuid_string(value.find("currentReleaseId")) ||
      !string_one_of(value.find("status"), kDraftStatuses)) {
    return refused();
  }
  if (!texts_of_record_fit(value)) return refused();
  // Two drafts read this way differ only if a listed key differs, so an unrelated new member does
  // not make an unchanged draft look edited.
  return reduced_copy(value, kDraftKeys);
}

Result<Value, SyncError> publisher_from_value(const Value& value) {
  const auto refused = [] { return unexpected(protocol_error(std::string(texts::kAttribution))); };
  // The walk covers the whole attribution, including members that are not copied below.
  if (!value.is_object() || value.find("displayName") == nullptr ||
      value.find("profileUrl") == nullptr || !value_without_private_keys(value)) {
    return refused();
  }
  if (!string_characters_between(value.find("displayName"), 1, 100)) return refused();
  const Value* profile = value.find("profileUrl");
  // A null profile is fine, but the key must be there. A given one needs "://" somewhere, so a
  // bare host name or a relative path fails.
  if (!profile->is_null() && !(string_characters_between(profile, 1, 2048) &&
                               profile->as_string().find("://") != std::string_view::npos)) {
    return refused();
  }
  Value out = Value::object();
  out.set("displayName", *value.find("displayName"));
  out.set("profileUrl", *profile);
  return out;
}

Result<Value, SyncError> release_from_value(const Value& value) {
  const auto refused = [] { return unexpected(protocol_error(std::string(texts::kRelease))); };
  // Private names are looked for in the full value before it is reduced. A release with an extra
  // accountId is therefore refused, not quietly trimmed.
  if (!holds_keys(value, kReleaseKeys) || !value_without_private_keys(value)) return refused();
  const Value* credit = value.find("sourceCredit");
  if (!credit->is_null() && !credit->is_string()) return refused();
  if (!is_uuid_string(value.find("publicationId")) || !is_uuid_string(value.find("releaseId")) ||
      !is_hex64(value.find("bundleHash")) || !is_timestamp_string(value.find("publishedAt")) ||
      !texts_of_record_fit(value)) {
    return refused();
  }
  // A bad publisher leaves with the attribution text of its own reader, not with the release text.
  KESTROM_TRY_ASSIGN(Value publisher, publisher_from_value(*value.find("publisher")));
  Value out = reduced_copy(value, kReleaseKeys);
  // The reduced copy still holds the publisher as received; replacing it drops the members its
  // reader does not list.
  out.set("publisher", std::move(publisher));
  return out;
}

Result<void, SyncError> validation_report_check(const Value& value) {
  const auto refused = [] { return unexpected(protocol_error(std::string(texts::kValidation))); };
  const Value* issues = value.find("issues");
  const Value* baseline = value.find("baseline");
  // An empty list passes and 100 issues are the most; the list is bounded before the loop below
  // looks at its entries.
  if (issues == nullptr || !issues->is_array() || issues->as_array().size() > 100) return refused();
  if (baseline == nullptr || !baseline->is_string() ||
      baseline->as_string() != texts::kValidationBaseline) {
    return refused();
  }
  if (!string_one_of(value.find("status"), std::array{"warnings", "conforming"})) return refused();
  // One unfit issue refuses the whole report, and so does a code that is missing from kIssueCodes.
  for (const Value& issue : issues->as_array()) {
    if (!string_one_of(issue.find("code"), kIssueCodes) ||
        !string_characters_between(issue.find("path"), 1, 240) ||
        !string_characters_between(issue.find("message"), 1, 500)) {
      return refused();
    }
  }
  return {};
}

Result<ReviewDescriptor, SyncError> review_descriptor_from_value(
    const Value& value, const Value& reviewed_draft,
    const std::optional<contracts::ValidatedManifest>& source_manifest) {
  const auto refused = [] { return unexpected(review_descriptor_error()); };
  if (!holds_keys(value, kDescriptorKeys) || !is_uuid_string(value.find("reviewId")) ||
      !is_hex64(value.find("contentHash")) || !is_timestamp_string(value.find("expiresAt"))) {
    return refused();
  }
  // The review must be about the very draft that was sent: with that draft at version 4, a
  // subjectVersion of 3 or 5 is refused. Both members exist, as holds_keys has shown.
  if (!(*value.find("subjectId") == member_or_null(reviewed_draft, "publicationId")) ||
      !(*value.find("subjectVersion") == member_or_null(reviewed_draft, "version"))) {
    return refused();
  }
  const Value& disclosure = *value.find("disclosure");
  // All listed names present and an equal count together mean nothing extra is there. That matters
  // because the disclosure is handed on whole, not as a reduced copy.
  if (!holds_keys(disclosure, kDisclosureKeys) ||
      disclosure.as_object().size() != kDisclosureKeys.size()) {
    return refused();
  }
  const Value* audience = disclosure.find("audience");
  if (!audience->is_string() || audience->as_string() != texts::kAudiencePublic) return refused();
  // A missing number becomes 0, which the lower bound of 1 then refuses, so no separate test is
  // needed.
  const auto file_count = integer_of(disclosure.find("fileCount")).value_or(0);
  const auto total_bytes = integer_of(disclosure.find("totalBytes")).value_or(0);
  if (file_count < 1 || file_count > 256 || total_bytes < 1 || total_bytes > 16'777'216) {
    return refused();
  }
  const Value* skills = disclosure.find("skillIds");
  // Exactly one skill may be disclosed, and it has to be the one of the reviewed draft.
  if (!skills->is_array() || skills->as_array().size() != 1 ||
      !(skills->as_array()[0] == member_or_null(reviewed_draft, "skillId"))) {
    return refused();
  }
  const Value* releases = disclosure.find("releaseIds");
  // An empty list is accepted; a single entry that is not a UUID string refuses the descriptor.
  if (!releases->is_array() || releases->as_array().size() > 1000 ||
      !std::all_of(releases->as_array().begin(), releases->as_array().end(),
                   [](const Value& id) { return is_uuid_string(&id); })) {
    return refused();
  }
  const Value* warnings = disclosure.find("warnings");
  if (!warnings->is_array() || warnings->as_array().size() > 100) return refused();
  const Value* irrevocable = disclosure.find("publicCopiesIrrevocable");
  if (!irrevocable->is_bool() || !irrevocable->as_bool()) return refused();
  // With a manifest the counts must match it exactly; without one only the ranges above apply. The
  // casts cannot wrap, because both numbers were found to be at least 1.
  if (source_manifest) {
    if (static_cast<std::uint64_t>(file_count) != source_manifest->files().size() ||
        static_cast<std::uint64_t>(total_bytes) !=
            contracts::manifest_total_bytes(source_manifest->manifest())) {
      return refused();
    }
  }
  // The publisher's own error is replaced, so every refusal of a descriptor has the same kind and
  // text.
  auto publisher = publisher_from_value(*disclosure.find("ownerAttribution"));
  if (!publisher) return refused();
  // The expiry is kept as text; only its form was checked, and it is not compared with a clock
  // here.
  return ReviewDescriptor{std::string(value.find("reviewId")->as_string()),
                          std::string(value.find("contentHash")->as_string()),
                          std::string(value.find("expiresAt")->as_string()), disclosure,
                          std::move(*publisher)};
}

Result<Value, SyncError> publication_summary_from_value(const Value& value,
                                                        std::string_view issuer) {
  const auto refused = [] {
    return unexpected(protocol_error(std::string(texts::kPublicationSummary)));
  };
  // The chain stops at the first failure, so setupPublic is dereferenced only after holds_keys has
  // found it.
  if (!holds_keys(value, kSummaryKeys) || !is_uuid_string(value.find("publicationId")) ||
      !is_uuid_string(value.find("skillId")) ||
      !string_one_of(value.find("status"), kDraftStatuses) ||
      !is_null_or_uuid_string(value.find("currentReleaseId")) ||
      !value.find("setupPublic")->is_bool() || !publication_address_fits(value, issuer)) {
    return refused();
  }
  return reduced_copy(value, kSummaryKeys);
}

// Absent slugs and addresses pass as null would; a reader that needs the keys themselves has to
// test for them, as the summary reader does with holds_keys.
bool publication_address_fits(const Value& value, std::string_view issuer) {
  return slug_member_fits(value, "slug") && slug_member_fits(value, "draftSlug") &&
         canonical_address_fits(value, issuer);
}

bool hosted_operation_took_effect(const contracts::HostedOperation& operation,
                                  const Value& current_draft) {
  const Value body = contracts::json::value_from_json(operation.body).value_or(Value());
  const auto expected = integer_of(body.find("expectedVersion"));
  if (!expected) return true;
  const auto version = integer_of(current_draft.find("version"));
  // An accepted change raises the version by exactly one: with 4 expected, only a draft at 5
  // counts. At 6 another change has followed, and the draft no longer proves this one.
  const bool next_version = version && *version == *expected + 1;
  if (operation.kind == texts::kKindWithdraw) {
    const Value* status = current_draft.find("status");
    return next_version && status && status->is_string() &&
           status->as_string() == texts::kStatusWithdrawn;
  }
  // The version plays no part here: publication_publish makes a new release id for each request,
  // so finding it on the draft identifies this publish even after later edits.
  if (operation.kind == texts::kKindPublish) {
    return member_or_null(current_draft, "currentReleaseId") == member_or_null(body, "releaseId");
  }
  if (operation.kind == texts::kKindDraft) {
    constexpr std::array kSix{"skillId", "revisionId", "title",
                              "summary", "license",    "sourceCredit"};
    // The stored body and the draft are compared key by key, with null and absent alike, so a
    // credit that was not given matches a draft that has none. A slug in the body is not compared.
    return next_version && std::all_of(kSix.begin(), kSix.end(), [&](const char* key) {
             return member_or_null(current_draft, key) == member_or_null(body, key);
           });
  }
  // A kind not named above, a review for one, ends here: the draft holds nothing this function
  // reads as its trace.
  return false;
}

Result<std::string, SyncError> rejection_code_from_body(std::string_view body) {
  // A body that cannot be decoded and an envelope with unfit content get different texts, but both
  // ask for recovery, since neither proves a final rejection.
  auto envelope = contracts::json::decode_response<contracts::ErrorEnvelope>(body);
  if (!envelope) {
    return unexpected(SyncError::recovery_required(std::string(texts::kRejectionBody)));
  }
  const contracts::RemoteError& error = envelope->error;
  // A retryable error is not a final answer, so its code is not handed out as a rejection. The
  // code may have 1 to 100 bytes.
  if (error.retryable || error.code.empty() || error.code.size() > 100) {
    return unexpected(SyncError::recovery_required(std::string(texts::kRejection)));
  }
  return error.code;
}

// ---- views of stored hosted operations

std::optional<std::string> hosted_outcome_text(const contracts::HostedOperation& operation) {
  if (!operation.reconciled) return std::nullopt;
  const std::string& outcome = operation.reconciled->outcome;
  // These two outcomes are shown in their stored spelling; the others are put into words below.
  if (outcome == texts::kOutcomeApplied || outcome == texts::kOutcomeUnknown) return outcome;
  // The presence of a response makes the difference: without one the change was simply not
  // applied, with one the text reports a rejection and its blocked code.
  if (outcome == texts::kOutcomeNotApplied && !operation.response) {
    return std::string(texts::kOutcomeTextNotApplied);
  }
  return texts::outcome_rejected_text(operation.blocked.value_or(""));
}

// No stored manifest and one that does not parse give the same empty result. Handed to
// review_descriptor_from_value, it means that only the ranges are checked, not the exact counts.
std::optional<contracts::ValidatedManifest> hosted_source_manifest(
    const contracts::HostedOperation& operation) {
  if (!operation.source_manifest) return std::nullopt;
  auto manifest = contracts::manifest_parse(*operation.source_manifest);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

namespace {
// The record argument is the error text, so one helper serves drafts and releases. The result is
// an owned copy that may outlive the value.
Result<std::string, SyncError> text_member(const Value& value, std::string_view name,
                                           std::string_view record) {
  const Value* member = value.find(name);
  if (member == nullptr || !member->is_string()) {
    return unexpected(protocol_error(std::string(record)));
  }
  return std::string(member->as_string());
}
}  // namespace

Result<std::string, SyncError> draft_text_member(const Value& value, std::string_view name) {
  return text_member(value, name, texts::kDraft);
}

Result<std::string, SyncError> release_text_member(const Value& value, std::string_view name) {
  return text_member(value, name, texts::kRelease);
}

// Of the recovery kind, unlike the protocol errors of the other readers: a descriptor is the
// answer to a request that has already been recorded and sent.
SyncError review_descriptor_error() {
  return SyncError::recovery_required(std::string(texts::kReviewDescriptor));
}

}  // namespace kestrom::core

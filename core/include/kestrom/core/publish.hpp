// Publishing: a person's synced skill reaches the hosted service's public catalogue through a
// verified source review, a draft, a service review and a release. Every change is first recorded
// as a stored hosted operation in the signed-in account's partition and only then sent, with the
// record's id as its Idempotency-Key, so that an interrupted change is replayed or settled from
// the service's receipt instead of being sent twice.
//
// Everything the service answers about publications is untrusted until one of the readers below
// has verified it; a reader returns a reduced copy holding exactly the keys the engine relies on,
// or one short error text naming the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// ---- time ----------------------------------------------------------------------------------

// The monotonic clock of the publishing flow: a review's local expiry is counted on it, so a
// change of the wall clock neither shortens nor lengthens it.
class PublishClock {
 public:
  virtual ~PublishClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
const PublishClock& publish_system_clock();

// How long a publication review may be published after its request was sent.
inline constexpr std::chrono::seconds kReviewLocalLifetime{600};
// The largest answer body a hosted operation records (exactly 128 KiB is accepted).
inline constexpr std::size_t kHostedAnswerLimit = 131'072;

// ---- records of the flow -------------------------------------------------------------------

// A source revision verified against the service, at the engine generation it was built in.
struct SourceReview {
  contracts::CloudSkill skill;
  contracts::Revision revision;
  contracts::ValidatedManifest manifest;  // as downloaded
  contracts::json::Value validation;
  std::uint64_t generation = 0;
  // The downloaded files in manifest order, kept so the host can scan what would go public.
  std::vector<std::string> file_bytes;
};

// A verified answer to a publication review.
struct ReviewDescriptor {
  std::string review_id;
  std::string content_hash;
  std::string expires_at;
  contracts::json::Value disclosure;
  contracts::json::Value owner_attribution;  // the reduced publisher
};

// A reviewed draft that may be published until `local_expiry`, in the source's generation.
struct PublicationReview {
  SourceReview source;
  ReviewDescriptor descriptor;
  contracts::json::Value draft;
  std::chrono::steady_clock::time_point local_expiry;
};

// The person's texts for a draft save.
struct DraftFields {
  std::string title;
  std::string summary;
  std::string license;
  std::optional<std::string> source_credit;
  std::optional<std::string> slug;
};

// ---- readers of the service's publication records -------------------------------------------

// Protocol carrying the record's short name.
SyncError protocol_error(std::string text);

// The ten keys of a publication draft; Protocol "draft".
Result<contracts::json::Value, SyncError> draft_from_value(const contracts::json::Value& value);
// The nine keys of a release with its publisher reduced; Protocol "release", or "attribution"
// for a publisher that fails.
Result<contracts::json::Value, SyncError> release_from_value(const contracts::json::Value& value);
// {displayName, profileUrl}; Protocol "attribution".
Result<contracts::json::Value, SyncError> publisher_from_value(const contracts::json::Value& value);
// Protocol "validation".
Result<void, SyncError> validation_report_check(const contracts::json::Value& value);
// RecoveryRequired "review descriptor" for every refusal. The manifest, when given, must agree
// with the disclosure's file count and size.
Result<ReviewDescriptor, SyncError> review_descriptor_from_value(
    const contracts::json::Value& value, const contracts::json::Value& reviewed_draft,
    const std::optional<contracts::ValidatedManifest>& source_manifest);
// The eight keys of one entry of the account's publication list; Protocol "publication summary".
Result<contracts::json::Value, SyncError> publication_summary_from_value(
    const contracts::json::Value& value, std::string_view issuer);
// Whether the slug, draft slug and canonical address of a summary or address record follow their
// rules (the address must lie under the issuer's profile pages).
bool publication_address_fits(const contracts::json::Value& value, std::string_view issuer);

// Title 1-100, summary at most 1,024, license 1-500, credit 1-2,048 characters when present.
bool publication_texts_fit(std::string_view title, std::string_view summary,
                           std::string_view license, std::optional<std::string_view> credit);
// YYYY-MM-DDTHH:MM:SSZ with month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-60.
bool is_utc_timestamp(std::string_view text);
// No value at depth 32 or more, and no member that names a private identifier.
bool value_without_private_keys(const contracts::json::Value& value);
// Whether the service's current draft already shows the stored operation.
bool hosted_operation_took_effect(const contracts::HostedOperation& operation,
                                  const contracts::json::Value& current_draft);
// The code of a final refusal's error body; RecoveryRequired "rejection body" or "rejection".
Result<std::string, SyncError> rejection_code_from_body(std::string_view body);

// ---- views of stored hosted operations -----------------------------------------------------

// "applied", "unknown", "notApplied", or "rejected(<blocked>)"; none while not reconciled.
std::optional<std::string> hosted_outcome_text(const contracts::HostedOperation& operation);
// The reviewed source's manifest, when it is stored and reads back.
std::optional<contracts::ValidatedManifest> hosted_source_manifest(
    const contracts::HostedOperation& operation);
// The member's text, or Protocol "draft" / "release".
Result<std::string, SyncError> draft_text_member(const contracts::json::Value& value,
                                                 std::string_view name);
Result<std::string, SyncError> release_text_member(const contracts::json::Value& value,
                                                   std::string_view name);
SyncError review_descriptor_error();

// ---- source review -------------------------------------------------------------------------

// Verifies a revision of one of the account's active personal skills: the bundle downloaded from
// the service matches the revision's hash, and the service's manifest and validation agree.
Result<SourceReview, SyncError> source_review_create(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view revision_id);
// sync_begin, then the review.
Result<SourceReview, SyncError> source_review_request(SyncContext& context,
                                                      std::string_view skill_id,
                                                      std::string_view revision_id);

// ---- the action gate -----------------------------------------------------------------------

// Records one publication change as a new stored operation (pruning settled ones past 128) and
// commits; its id. Refused while an earlier change of the publication is unsettled.
Result<std::string, SyncError> publication_action_record(
    SyncContext& context, std::string_view action, std::string_view publication_id,
    const contracts::json::Value& body,
    const std::optional<contracts::ValidatedManifest>& reviewed_manifest,
    const std::optional<contracts::json::Value>& draft);
// The publication's current draft, verified.
Result<contracts::json::Value, SyncError> publication_draft_get(SyncContext& context,
                                                                std::string_view publication_id);
bool publication_address_check(const SyncContext& context, const contracts::json::Value& value);
// The completed review that authorises a stored publish.
Result<ReviewDescriptor, SyncError> publish_review_find(SyncContext& context,
                                                        const contracts::HostedOperation& publish);
// Whether a success answer establishes exactly the recorded change.
Result<void, SyncError> hosted_success_check(SyncContext& context,
                                             const contracts::HostedOperation& operation,
                                             const contracts::json::Value& answer);

// ---- hosted operations ---------------------------------------------------------------------

// 201 for "review" and "publish", 200 otherwise.
std::uint16_t hosted_operation_expected_status(std::string_view kind);
// A copy of the stored record; RecoveryRequired "unknown hosted operation".
Result<contracts::HostedOperation, SyncError> hosted_operation_find(SyncContext& context,
                                                                    std::string_view id);
// Puts the record in place of the stored one with its id and commits; the previous record is
// put back when the commit fails.
Result<void, SyncError> hosted_operation_replace(SyncContext& context,
                                                 const contracts::HostedOperation& operation);

struct HostedAnswer {
  contracts::json::Value answer;
  std::chrono::steady_clock::time_point sent_at;
};

// Checks, sends once under the record's key, records and verifies the answer.
Result<HostedAnswer, SyncError> hosted_operation_run(
    SyncContext& context, std::string_view id, const PublishClock& clock = publish_system_clock());
// Settles an unsettled operation from its receipt (sending again only when the service still
// holds the first answer); the outcome text.
Result<std::string, SyncError> hosted_operation_replay(SyncContext& context,
                                                       const contracts::HostedOperation& operation);
// sync_begin; an unblocked operation is run ("applied"), a blocked one replayed.
Result<std::string, SyncError> hosted_operation_retry(
    SyncContext& context, std::string_view id, const PublishClock& clock = publish_system_clock());

struct HostedSettlement {
  std::string resolution;
  std::vector<std::string> rejected_fields;
};

// Replays the one operation of the publication and kind that `existing` does not name.
Result<HostedSettlement, SyncError> hosted_operation_settle(SyncContext& context,
                                                            std::string_view publication_id,
                                                            std::string_view kind,
                                                            std::span<const std::string> existing);

// ---- publication requests ------------------------------------------------------------------

Result<contracts::json::Value, SyncError> publications_list(SyncContext& context);
Result<contracts::json::Value, SyncError> publication_address_get(SyncContext& context,
                                                                  std::string_view publication_id);
Result<contracts::json::Value, SyncError> publication_draft_read(SyncContext& context,
                                                                 std::string_view publication_id);
// Saves the draft (a first draft has expected version 0) and reads it back.
Result<contracts::json::Value, SyncError> publication_draft_save(
    SyncContext& context, const SourceReview& source, const DraftFields& fields,
    std::string_view publication_id, std::int64_t expected_version,
    const PublishClock& clock = publish_system_clock());

// Whether the person acknowledged the warnings of frontmatter the service does not know.
enum class FrontmatterWarnings : std::uint8_t { NotAcknowledged, Acknowledged };

Result<PublicationReview, SyncError> publication_review_create(
    SyncContext& context, const contracts::json::Value& draft, const SourceReview& source,
    FrontmatterWarnings warnings, const PublishClock& clock = publish_system_clock());
// The release; refused once the review's local expiry is reached or the draft changed.
Result<contracts::json::Value, SyncError> publication_publish(
    SyncContext& context, const PublicationReview& review,
    const PublishClock& clock = publish_system_clock());
Result<contracts::json::Value, SyncError> publication_withdraw(
    SyncContext& context, const contracts::json::Value& draft,
    const PublishClock& clock = publish_system_clock());
Result<std::vector<contracts::HostedOperation>, SyncError> hosted_operations_list(
    SyncContext& context);
// Finds and replays the operation; the outcome text.
Result<std::string, SyncError> hosted_operation_resolve(SyncContext& context, std::string_view id);

}  // namespace kestrom::core

// Every fixed text of the publishing area: the short record names of the readers, the refusals
// of the gate, the runner and the replay, and the keys and paths of the service's records.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrom::core::publish_texts {

// ---- record names of the readers (Protocol unless noted)
inline constexpr std::string_view kDraft = "draft";
// These names are bare nouns and not sentences. The source review passes them to protocol_error as
// the whole argument, so the name alone has to tell which record was refused.
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kAttribution = "attribution";
inline constexpr std::string_view kValidation = "validation";
inline constexpr std::string_view kReviewDescriptor = "review descriptor";  // RecoveryRequired
inline constexpr std::string_view kRejectionBody = "rejection body";        // RecoveryRequired
inline constexpr std::string_view kRejection = "rejection";                 // RecoveryRequired
inline constexpr std::string_view kPublications = "publications";
inline constexpr std::string_view kPublicationSummary = "publication summary";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kPublication = "publication";
// Used when a skill or revision id is not a UUID, before any request of the source review goes
// out.
inline constexpr std::string_view kIdentifiers = "identifiers";
// One name covers four mismatches in the source review: the skill id, the revision id, the state
// and the creating account. The error does not tell which one it was.
inline constexpr std::string_view kRevision = "revision";
// Used when the hash computed from the downloaded manifest differs from the hash in the revision
// record.
inline constexpr std::string_view kBundle = "bundle";
// Used when the manifest answer's hash or file list differs from the download. A manifest that
// cannot be parsed is reported as an invalid bundle instead.
inline constexpr std::string_view kManifest = "manifest";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kHostedResponse = "hosted response";
inline constexpr std::string_view kHostedOperation = "hosted operation";

// ---- source review
inline constexpr std::string_view kSkillNotActive = "the skill is not active";

// ---- the action gate
inline constexpr std::string_view kEarlierUnresolved =
    "an earlier operation on this publication is unresolved; resolve it first";
// This text speaks of publication operations in general, while the one above speaks of a single
// publication.
inline constexpr std::string_view kResolveEarlierFirst =
    "resolve earlier publication operations first";
inline constexpr std::string_view kPublishWithoutDraft = "publish without a draft";
inline constexpr std::string_view kNoCompletedReview = "no completed review for this publish";
inline constexpr std::string_view kPublisherDiffers =
    "publisher differs from the reviewed attribution";
inline constexpr std::string_view kRightsNotConfirmed =
    "a publication review must confirm the redistribution rights";

// ---- hosted operations
inline constexpr std::string_view kUnknownOperation = "unknown hosted operation";
inline constexpr std::string_view kAlreadyCompleted = "this operation already completed";
inline constexpr std::string_view kResolveInstead =
    "resolve this operation instead of resending it";
inline constexpr std::string_view kReceiptDoesNotEstablish =
    "the receipt does not establish this operation";
// The texts for a change differ in what they blame: this one the publication, kSourceChanged the
// source, kDraftOrSourceChanged either the draft or the source. Choose by what was actually
// compared.
inline constexpr std::string_view kPublicationChanged = "the publication changed; review again";
inline constexpr std::string_view kSourceChanged = "the source changed; review again";
// This one asks for another check and not for another review.
inline constexpr std::string_view kChangedMeanwhile =
    "the publication changed meanwhile; check it again";
inline constexpr std::string_view kAlreadySettled = "that operation is already settled";
inline constexpr std::string_view kReceiptMismatch = "receipt does not match the operation";
// The limit is written out in the text, so a change to the enforced limit has to change this line
// too.
inline constexpr std::string_view kReplayTooLarge = "replayed result exceeds 128 KiB";
inline constexpr std::string_view kReplayDiffersFromReceipt =
    "replayed result differs from the receipt";
inline constexpr std::string_view kReplayedRejectionDiffers = "replayed rejection differs";
inline constexpr std::string_view kReceiptStatusDiffers = "receipt status differs";
inline constexpr std::string_view kNoSingleRefused = "no single refused operation";

// ---- publication requests
inline constexpr std::string_view kReviewSourceAgain = "review the source again";
inline constexpr std::string_view kDraftOrSourceChanged =
    "the draft or source changed; review again";
inline constexpr std::string_view kReviewExpired =
    "the review expired or the draft changed; review again";

// ---- blocking codes
inline constexpr std::string_view kBlockAuthorityReview = "current_authority_requires_review";
inline constexpr std::string_view kBlockInvalidSuccess = "invalid_success_response";

// ---- outcomes
inline constexpr std::string_view kOutcomeApplied = "applied";
inline constexpr std::string_view kOutcomeUnknown = "unknown";
inline constexpr std::string_view kOutcomeRejected = "rejected";
inline constexpr std::string_view kOutcomeNotApplied = "not_applied";
// Differs from kOutcomeNotApplied only in spelling, camel case against underscore. The two do not
// compare equal, so one cannot stand in for the other.
inline constexpr std::string_view kOutcomeTextNotApplied = "notApplied";
// The code is inserted as it is: "not_found" gives "rejected(not_found)", and an empty code gives
// "rejected()".
inline std::string outcome_rejected_text(std::string_view code) {
  return fmt::format("rejected({})", code);
}

// ---- actions, kinds and methods
inline constexpr std::string_view kKindDraft = "draft";
inline constexpr std::string_view kKindReview = "review";
inline constexpr std::string_view kKindPublish = "publish";
inline constexpr std::string_view kKindWithdraw = "withdraw";
inline constexpr std::string_view kMethodPut = "PUT";
inline constexpr std::string_view kMethodPost = "POST";
// Has no slash of its own because publication_action_path puts one before the segment.
inline constexpr std::string_view kSegmentReviews = "reviews";

// ---- service codes
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeOperationExpired = "operation_expired";

// ---- paths
inline constexpr std::string_view kApiBase = "/api/native/v1";
inline constexpr std::string_view kAccountPublicationsPath = "/account/publications";
// For the id "p1" and the segment "reviews" this gives "/publications/p1/reviews". Neither
// argument is percent-encoded, so both must already be fit for a path.
inline std::string publication_action_path(std::string_view publication_id,
                                           std::string_view segment) {
  return fmt::format("/publications/{}/{}", publication_id, segment);
}
inline std::string publication_draft_path(std::string_view publication_id) {
  return fmt::format("/publications/{}/draft", publication_id);
}
inline std::string publication_address_path(std::string_view publication_id) {
  return fmt::format("/publications/{}/address", publication_id);
}
// Needs only the operation's id, so a receipt can be addressed without knowing the publication.
inline std::string operation_receipt_path(std::string_view id) {
  return fmt::format("/operations/{}", id);
}
inline std::string skill_path(std::string_view skill_id) {
  return fmt::format("/skills/{}", skill_id);
}
// Both arguments have the same type, so swapping them compiles without complaint; the skill comes
// first.
inline std::string revision_path(std::string_view skill_id, std::string_view revision_id) {
  return fmt::format("/skills/{}/revisions/{}", skill_id, revision_id);
}
// The route is spelled out again and not built on revision_path, so a change to the common part
// must be made in both.
inline std::string revision_manifest_path(std::string_view skill_id, std::string_view revision_id) {
  return fmt::format("/skills/{}/revisions/{}/manifest", skill_id, revision_id);
}

// ---- values of the records
inline constexpr std::string_view kValidationBaseline = "agent-skills-2026-10-24-69ef37e9";
inline constexpr std::string_view kAudiencePublic = "public";
inline constexpr std::string_view kStatusPublished = "published";
inline constexpr std::string_view kStatusWithdrawn = "withdrawn";
inline constexpr std::string_view kWarningUnknownFrontmatter = "unknown_frontmatter";
// The source review compares the skill's state with this byte for byte; any other state, or other
// letter case, ends it with a local conflict.
inline constexpr std::string_view kSkillActive = "active";
// Also an exact comparison, but here a different state is a protocol error.
inline constexpr std::string_view kRevisionAccepted = "accepted";
// This and kSkillPages end with a slash, unlike the request paths above, so text appended to them
// needs none.
inline constexpr std::string_view kProfilePages = "/u/";
inline constexpr std::string_view kSkillPages = "/skills/";

}  // namespace kestrom::core::publish_texts

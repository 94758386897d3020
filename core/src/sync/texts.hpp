// Every fixed text of the sync area, kept once. Each message is a whole sentence or the fixed
// part of one; the callers pass only the values that go into it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::core::sync_texts {

// Failure codes of the sync error forms (a Remote error's code is the service's own).
inline constexpr std::string_view kCodeInvalidBundle = "invalid_bundle";
// The views in this header point at string literals, which live as long as the program, so a view
// can be kept without copying its text. This value is also written out in kLocalSideFailureCodes;
// a change to one has to be made in both.
inline constexpr std::string_view kCodeUnsupportedEntry = "unsupported_entry";
inline constexpr std::string_view kCodeUnsafeFilesystem = "unsafe_filesystem";
inline constexpr std::string_view kCodeRecoveryRequired = "recovery_required";
// Codes such as this are for programs to compare, while the display text with the matching name,
// here kHubHistoryRestored, is for people. Wording may change freely there; a new spelling here
// changes what a comparison matches.
inline constexpr std::string_view kCodeHubHistoryRestored = "hub_history_restored";
inline constexpr std::string_view kCodeAccountRequired = "account_required";
inline constexpr std::string_view kCodeAccountMismatch = "account_mismatch";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodePaused = "paused";
inline constexpr std::string_view kCodeSignInRequired = "sign_in_required";
// The value says more than the name: the text to look for in output is "protocol_violation".
// kProtocol is its display text.
inline constexpr std::string_view kCodeProtocol = "protocol_violation";
inline constexpr std::string_view kCodeLocalConflict = "local_conflict";
// kCodeTransport, "transport_unavailable", ends with this whole value, so the two can only be told
// apart by comparing the full code and not its ending.
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeTransport = "transport_unavailable";
// Neither this code nor kCodeUnsupportedEntry has a display text named after it in the list of
// display texts below.
inline constexpr std::string_view kCodeLocalFailure = "local_failure";

// Codes the service sends that the sync engine decides on.
inline constexpr std::string_view kRemoteNotFound = "not_found";
// kRemoteForbiddenCode and kHoldForbidden further down have the same value, "forbidden". The first
// is again a code of the service, the second a reason for holding a skill back.
inline constexpr std::string_view kRemoteForbidden = "forbidden";
inline constexpr std::string_view kRemoteInvalidGrant = "invalid_grant";
// The spelling belongs to the service. If it is changed only here, a comparison with the service's
// reply stops matching and the reply is handled like some other code.
inline constexpr std::string_view kRemoteRefreshReused = "refresh_reused";
inline constexpr std::string_view kRemoteUnauthenticated = "unauthenticated";
inline constexpr std::string_view kRemoteMembershipRevoked = "membership_revoked";
inline constexpr std::string_view kRemoteClientUpgradeRequired = "client_upgrade_required";

// Display texts; {message} is the form's message.
inline constexpr std::string_view kInvalidBundle = "invalid bundle: {message}";
// The braces are a named field for fmt. Shown without formatting, the text would contain the
// literal word {message}; with the message "link found" it becomes "unsafe filesystem: link
// found".
inline constexpr std::string_view kUnsafeFilesystem = "unsafe filesystem: {message}";
inline constexpr std::string_view kRecoveryRequired = "recovery required: {message}";
inline constexpr std::string_view kHubHistoryRestored = "hub history restored: {message}";
// This text and the three like it, kAccountMismatch, kBusy and kPaused, have no field, so a
// message held by the error doesn't appear in them.
inline constexpr std::string_view kAccountRequired = "sign in to use sync";
inline constexpr std::string_view kAccountMismatch =
    "this belongs to a different account or device";
inline constexpr std::string_view kBusy = "sync is busy; try again";
inline constexpr std::string_view kPaused = "sync is paused";
// Promises that local files and pending changes are kept, so it fits only a state in which losing
// the sign-in has deleted neither.
inline constexpr std::string_view kSignInRequired =
    "sign in again to reconnect; local files and pending changes are kept";
inline constexpr std::string_view kProtocol =
    "the service response could not be verified: {message}";
// The message follows a colon, so a lower-case fragment such as kLocalFolderChanged reads well:
// "local conflict: the local folder changed after review".
inline constexpr std::string_view kLocalConflict = "local conflict: {message}";
inline constexpr std::string_view kUnavailable = "temporarily unavailable: {message}";
// {message} and {code}: the service's own.
inline constexpr std::string_view kRemote = "{message} ({code})";
// A failure to reach the service, as against kRemote, which shows an answer the service did give
// together with its code.
inline constexpr std::string_view kTransport = "network: {message}";
// {kind}: the core error's kind text.
inline constexpr std::string_view kCoreError = "{kind}: {message}";

// The partition store.
inline constexpr std::string_view kSyncStateExceedsBounds = "sync state exceeds its bounds";
// Missing state and unreadable state have separate texts. Reporting damaged state as missing would
// suggest that there is nothing to recover.
inline constexpr std::string_view kSyncStateMissing = "sync state is missing";
inline constexpr std::string_view kSyncStatePartsUnjoined =
    "sync state is unreadable: its stored parts do not join";
// The text before this one is about parts that can't be put together; this one is about a single
// entry inside them. Keeping them apart shows which layer of the stored form failed.
inline constexpr std::string_view kSyncStateEntryUnreadable =
    "sync state is unreadable: a stored entry does not unpack";
// The only one of these texts about storing, and it says so: here the new state wasn't written,
// while the others report on state that was already there.
inline constexpr std::string_view kSyncStateEntryNotPacked =
    "sync state could not be stored: an entry could not be packed";
inline constexpr std::string_view kSyncStateNotText = "sync state is not text";
// "sync state cannot be read: ..." is the state area's (state_texts::sync_state_unreadable).
// What the undo of a journaled partition write reports when the row moved on after the write.
inline constexpr std::string_view kSyncStateChangedSince =
    "the sync state changed after this change was made; the newer state is kept";

// The bounds check of a stored partition document.
// {breach}: what failed ("exceeds its bounds", "group", ...).
std::string followed_group_state(std::string_view breach);
// The kBreach values are fragments to be passed to followed_group_state. This one is a verb
// phrase, while those after it name the part that failed, as in "followed group state: skill
// merge".
inline constexpr std::string_view kBreachBounds = "exceeds its bounds";
inline constexpr std::string_view kBreachGroup = "group";
inline constexpr std::string_view kBreachSkillPlacement = "skill placement";
inline constexpr std::string_view kBreachSkillMerge = "skill merge";
inline constexpr std::string_view kBreachRetainedWrite = "retained write";
// A separate breach from kBreachRetainedWrite, so a write that occurs twice can be told from one
// that is wrong in itself.
inline constexpr std::string_view kBreachDuplicateWrite = "duplicate write";
inline constexpr std::string_view kBreachTransfers = "transfers";
inline constexpr std::string_view kBreachTransfer = "transfer";
// Already complete, unlike the kBreach fragments above; putting it through followed_group_state
// would name the wrong thing as its subject.
inline constexpr std::string_view kHubRestoreApprovalInvalid = "hub restore approval is invalid";

// ---- library lookups
inline constexpr std::string_view kRootsOverlapState =
    "library roots and engine state must not overlap";
// This and the reasons below it begin in lower case and have no full stop, so they can follow a
// colon or be the reason of approve_location_hint, which adds the stop itself.
inline constexpr std::string_view kMappedSkillNoIdentity = "the mapped skill has no local identity";
inline constexpr std::string_view kMappedSkillMoved =
    "the mapped skill moved; approve its new location";
// Names the root as a whole. kMappedFolderReplaced is for one skill's folder, and also covers a
// folder that is gone and not only one that was exchanged.
inline constexpr std::string_view kLibraryRootReplaced = "the library root was replaced";
inline constexpr std::string_view kMappedFolderReplaced =
    "the mapped folder was replaced or removed";
// "{reason}. If its folder is the skill as it should sync, approve it with: kestrom sync
// approve-location {id}"
std::string approve_location_hint(std::string_view reason, std::string_view skill_id);
// "{id} needs a recovery review before it syncs again."
std::string skill_needs_review(std::string_view skill_id);
// "A skill needs attention, so not everything was synced: {details}" (details joined by "; ")
std::string skills_need_attention(std::span<const std::string> details);
// "unknown local skill {id}"
std::string unknown_local_skill(std::string_view local_id);
// "{path}: {error}"
std::string root_open_failed(std::string_view path, std::string_view error);
// "{path} is not an approved library root"
std::string not_an_approved_root(std::string_view path);
// "{path} was replaced; rebind the root first"
std::string root_replaced(std::string_view path);

// ---- the context and its guards
inline constexpr std::string_view kPartitionLoadedByBegin = "partition loaded by begin";
// A commit of noted entries under the tests' check found an entry changed that no step noted.
// The variable that makes every commit of noted entries check its notes against every entry.
inline constexpr std::string_view kCheckPartitionNotesVariable = "KESTROM_CHECK_PARTITION_NOTES";
// States the rule for changing sync state: a step that changes an entry has to note it, because a
// commit of noted entries relies on those notes to know what changed.
inline constexpr std::string_view kPartitionEntryChangedUnnoted =
    "A sync state entry changed without being noted for its commit.";
// A test seam's finding: a skill the reconcile would have passed over changed when visited.
inline constexpr std::string_view kSettledSkillChangedWhenVisited =
    "A skill the reconcile took as settled changed when it was visited.";
// A test seam's finding: an interrupted apply was recorded in a mapping no write listed.
inline constexpr std::string_view kPendingApplyUnlisted =
    "An interrupted apply was recorded in a sync state entry that no write listed.";
// For places that have no id to show. unknown_local_skill puts the id in, and kUnknownOrBusySkill
// also covers a skill that exists but has work in progress.
inline constexpr std::string_view kUnknownSkill = "unknown skill";
// Says that this engine lacks the ability, not that the merge went wrong. kCycleStepsMissing is
// the same kind of text for the sync cycle.
inline constexpr std::string_view kMergeSettlementMissing =
    "a merged apply cannot be settled by this engine";

// ---- the request executor and the service calls
inline constexpr std::string_view kMethodGet = "GET";
// HTTP method names are case-sensitive, so these have to stay in upper case.
inline constexpr std::string_view kMethodPut = "PUT";
inline constexpr std::string_view kMethodPost = "POST";
// There is no constant for DELETE. Deleting a device has a path of its own instead, the one from
// device_delete_path.
inline constexpr std::string_view kMethodPatch = "PATCH";
// Changes to these paths carry no Idempotency-Key (sign-in and token rotation).
inline constexpr std::string_view kAuthPathPrefix = "/auth/";
// HTTP header names don't depend on case, but a plain string comparison does. This spelling
// matches only names that are already in lower case, unless the lookup ignores case.
inline constexpr std::string_view kRetryAfterHeader = "retry-after";
inline constexpr std::string_view kRetryableWithoutRetryAfter =
    "retryable error without Retry-After";
// Covers a header that is present but doesn't agree, while kRetryableWithoutRetryAfter covers one
// that is absent.
inline constexpr std::string_view kRetryAfterDisagrees = "Retry-After header disagrees";
// The service's own code. The engine's kCodeUnavailable is spelled "unavailable", so one can't
// stand in for the other in a comparison.
inline constexpr std::string_view kRemoteTemporarilyUnavailable = "temporarily_unavailable";
inline constexpr std::string_view kRemoteRateLimited = "rate_limited";
// "refusing to send {method} {path}"
std::string refusing_to_send(std::string_view method, std::string_view path);
// "unexpected retryable code {code}"
std::string unexpected_retryable_code(std::string_view code);
// "the service answered {status}"
std::string service_answered(std::uint16_t status);
// "GET {path} returned {status}"
std::string get_returned(std::string_view path, std::uint16_t status);

// ---- decoding and pages
inline constexpr std::string_view kPageNotObject = "page is not an object";
// An absent nextCursor is a failure with its own text, so it must not be read as the sign of a
// last page.
inline constexpr std::string_view kPageOmitsNextCursor = "page omits nextCursor";
// JSON key names are case-sensitive and use camel case here, while the codes in this header use
// underscores. A key in the wrong style simply isn't found.
inline constexpr std::string_view kNextCursorKey = "nextCursor";
inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kCodeKey = "code";
inline constexpr std::string_view kDetailsKey = "details";
inline constexpr std::string_view kFieldsKey = "fields";
inline constexpr std::string_view kRemoteInvalidRequest = "invalid_request";
// "page: {reason}"
std::string page_unreadable(std::string_view reason);
// Short names like this one and "snapshot page" say what was being read. They aren't sentences and
// need a text around them before a person sees them.
inline constexpr std::string_view kConflictPage = "conflict page";
// Has an unnamed field, unlike the display texts above, so the id is passed to fmt by position.
// "s1" gives "/skills/s1/conflicts", the same path as kSkillsPathPrefix, the id and
// kConflictsSuffix joined.
inline constexpr std::string_view kConflictsPathPattern = "/skills/{}/conflicts";
// Only the parameter's name, without "?" or "=". kUploadCreatorQuery has both built in, so the two
// can't be added to a path in the same way.
inline constexpr std::string_view kCursorQuery = "cursor";

// ---- sync preferences
inline constexpr std::string_view kPreferencesPath = "/sync/preferences";
// "preferences response {status}: {text}"
std::string preferences_response(std::uint16_t status, std::string_view text);

// ---- queued change records
inline constexpr std::string_view kInvalidReference = "invalid reference";

// ---- finishing and recovering applies
inline constexpr std::string_view kInstalledFolderNoIdentity =
    "the installed folder has no local identity";
// An apply has to belong to a skill; without one there is no record its result could be settled
// against.
inline constexpr std::string_view kApplyWithoutSkill = "apply without a skill";
inline constexpr std::string_view kCopyNoIdentity = "the copy has no local identity";
inline constexpr std::string_view kCopyWithoutMetadata = "copy without metadata";

// ---- failure constructors and item predicates
inline constexpr std::string_view kInvalidDevicePage = "invalid device page";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kHostedResponse = "hosted response";
// The value is the same as kCategoryUnknown's, but this one is an outcome and that one an error
// category. A change to one shouldn't carry over to the other.
inline constexpr std::string_view kOutcomeUnknown = "unknown";
inline constexpr std::string_view kUncertainKey = "uncertain";
inline constexpr std::string_view kEntryWithoutSkillMd = "the entry has no SKILL.md text";
inline constexpr std::string_view kGroupSignIn = "sign in to edit this group";
inline constexpr std::string_view kGroupSkillInactive = "this skill is not active in the group";
inline constexpr std::string_view kGroupLibraryHomeMissing =
    "no library home is set for group skills";
// The order in the text matters to the user: the skill has to be synced here again before the
// group action can be repeated.
inline constexpr std::string_view kGroupSkillStopped =
    "this skill is stopped on this computer; sync it here again first";
inline constexpr std::string_view kGroupAddSignIn = "sign in to add skills to groups";
inline constexpr std::string_view kNotActiveSyncedSkill =
    "this is not one of your active synced skills";
// Four similar texts differ in what is absent: here the syncing, in kSyncSkillFirst a first sync
// the user can run, in kSkillNotOnComputer the skill itself, and in kFolderMissing just its
// folder.
inline constexpr std::string_view kSkillNotSyncedHere = "this skill is not synced on this computer";
inline constexpr std::string_view kSyncSkillFirst = "sync this skill first, then try again";
inline constexpr std::string_view kSkillNotOnComputer = "this skill is not on this computer";
inline constexpr std::string_view kFolderMissing = "the folder is missing";
// Written as a full sentence with its own capital and full stop, so it stands alone and would read
// badly after a prefix with a colon.
inline constexpr std::string_view kNoPlacementReviewed = "No local placement was reviewed.";
// Also written out in kLocalSideFailureCodes, so a new spelling has to be made in both places.
inline constexpr std::string_view kHoldSensitiveContent = "sensitive_content";
inline constexpr std::string_view kIssueNameInUse = "name_in_use";
// Don't mix this up with kUploadComplete: an outcome is "completed", an upload's state is
// "complete".
inline constexpr std::string_view kOutcomeCompleted = "completed";
// The full code "revision_conflict". kRevisionConflict has nearly the same name but is a
// revision's state, with the value "conflict".
inline constexpr std::string_view kCodeRevisionConflict = "revision_conflict";
// "unexpected {what} for {kind} step {step}"
std::string unexpected_for_step(std::string_view what, std::string_view kind, std::uint64_t step);
// "unexpected {what} for group {kind} step {step}"
std::string unexpected_for_group_step(std::string_view what, std::string_view kind,
                                      std::uint64_t step);
// "{path}: {error}"
std::string entry_unreadable(std::string_view path, std::string_view error);
// Fills the first value of the two functions above: with the kind "upload" and step 2 it gives
// "unexpected skill for upload step 2".
inline constexpr std::string_view kWhatSkill = "skill";
// The failure codes a cleanly placed group skill sheds: each names a problem of this computer.
inline constexpr std::array<std::string_view, 6> kLocalSideFailureCodes = {
    "local_changes",     "invalid_bundle",    "removed_locally",
    "unsupported_entry", "sensitive_content", "changed_before_editing"};

// ---- account device, preference and page readers
inline constexpr std::string_view kServiceBusy = "The service is busy.";
// Ends in its own hyphen, so the rest of the name follows directly: "skill-" and "ab12" make
// "skill-ab12".
inline constexpr std::string_view kReceivedNamePrefix = "skill-";
// The sentence for the user. The code for a removed revision is kRevisionRemovedCode, and the
// reason for a blocked operation is kBlockedRevisionRemoved; those two are spelled alike.
inline constexpr std::string_view kRevisionRemoved =
    "That version was removed and can't be restored.";
inline constexpr std::string_view kCategoryPermission = "permission";
inline constexpr std::string_view kCategoryStorage = "storage";
// Spelled like kCodeLocalConflict, but it belongs to the categories around it, a coarser set than
// the failure codes.
inline constexpr std::string_view kCategoryLocalConflict = "local_conflict";
inline constexpr std::string_view kCategoryAuthentication = "authentication";
inline constexpr std::string_view kCategoryUnknown = "unknown";
inline constexpr std::string_view kCodeGitCheckout = "git_checkout";

// ---- the outgoing queue
inline constexpr std::string_view kApiBase = "/api/native/v1";
// The base above has no slash at its end and the paths start with one, so they join directly:
// "/api/native/v1/uploads". kUploadsPathPrefix adds a slash at the end because an upload's id
// follows it.
inline constexpr std::string_view kUploadsPath = "/uploads";
inline constexpr std::string_view kAckPath = "/sync/ack";
inline constexpr std::string_view kOperationsPathPrefix = "/operations/";
inline constexpr std::string_view kUploadsPathPrefix = "/uploads/";
// Joined as prefix, id and suffix. "/skills/", "s1" and kRemovedRevisionsSuffix give the path that
// removed_revisions_path("s1") builds, so both spellings have to stay the same.
inline constexpr std::string_view kSkillsPathPrefix = "/skills/";
// Starts with "?", so it must be the first parameter after the path; a further one would need "&".
inline constexpr std::string_view kUploadCreatorQuery = "?creatorDeviceId=";
// The device's id goes between this and kAckSuffix: "d1" gives "/sync/devices/d1/ack". kAckPath is
// the form that names no device.
inline constexpr std::string_view kDevicesAckPrefix = "/sync/devices/";
inline constexpr std::string_view kAckSuffix = "/ack";
inline constexpr std::string_view kRemovedRevisionsSuffix = "/removed-revisions";
// Names the limit that ran out without giving its number, so the limit can change without a change
// to the text. The page budgets further down are worded in the same way.
inline constexpr std::string_view kQueueStepBudget = "queue step budget";
// One text for two causes, a receipt for something else and one that is too old. Neither proves
// what happened to the operation at hand.
inline constexpr std::string_view kReceiptMismatch =
    "the operation receipt does not match this intent or has expired";
inline constexpr std::string_view kAcceptedDisappeared =
    "accepted operation disappeared from its queue";
inline constexpr std::string_view kAckSequenceInvalid =
    "queued acknowledgement sequence is invalid";
// Forms a pair with kConflictWithoutCandidate: a conflict has to come with a retained candidate,
// and a base mismatch must come without one. Either text means that the reply contradicts itself.
inline constexpr std::string_view kBaseMismatchWithCandidate = "base_mismatch with a candidate";
inline constexpr std::string_view kUploadStatusMismatch = "upload status does not match the intent";
// With the next text this bounds the list of files the service may still ask for: each has to be
// in the manifest and not yet accepted.
inline constexpr std::string_view kUploadFileOutsideManifest =
    "upload lists a file outside its manifest";
inline constexpr std::string_view kUploadFileAlreadyAccepted =
    "upload lists a file it already accepted";
inline constexpr std::string_view kConflictWithoutCandidate =
    "conflict without a retained candidate";
// Finding a candidate isn't enough. It has to be this revision, and kCandidateBytesDiffer covers
// one whose content doesn't match.
inline constexpr std::string_view kCandidateNotThisRevision =
    "conflict candidate is not this revision";
inline constexpr std::string_view kCandidateBytesDiffer = "retained candidate bytes differ";
inline constexpr std::string_view kNoLocalFolder = "no local folder";
inline constexpr std::string_view kCycleStepsMissing =
    "the sync cycle's bookkeeping is not built into this engine";
// These four fill the first value of unexpected_for_step or its group form: "unexpected
// acknowledgement for ...". They are words in a message and not codes to compare.
inline constexpr std::string_view kWhatStatus = "status";
inline constexpr std::string_view kWhatAcknowledgement = "acknowledgement";
inline constexpr std::string_view kWhatDiscard = "discard";
inline constexpr std::string_view kWhatAcceptedRevision = "accepted revision";
// Blocked reasons of queued operations.
inline constexpr std::string_view kBlockedAmbiguous = "ambiguous_operation_requires_review";
// Like kBlockedAmbiguous this asks for a review, since in both cases the result at the service
// isn't certain and a plain repeat could do the change twice.
inline constexpr std::string_view kBlockedReceiptReview = "operation_receipt_requires_review";
// Has the same spelling as kRemoteUploadExpired, though that is the code in the service's reply
// and this is the reason an operation is blocked.
inline constexpr std::string_view kBlockedUploadExpired = "upload_expired";
inline constexpr std::string_view kBlockedAutomaticDiscardRefused = "automatic_discard_refused";
inline constexpr std::string_view kBlockedConflictDiscarded = "conflict_discarded_by_user";
inline constexpr std::string_view kBlockedRevisionRemoved = "revision_removed";
inline constexpr std::string_view kBlockedUnresolvedDecision = "unresolved_local_decision";
// Longer than the exclusion reason kReasonStopped, which is only "stopped". Comparing one with the
// other finds no match.
inline constexpr std::string_view kBlockedStoppedByUser = "stopped_by_user";
// Service codes the drain decides on.
inline constexpr std::string_view kRemoteSkillDeleted = "skill_deleted";
inline constexpr std::string_view kRemoteUploadExpired = "upload_expired";
// The spelling also begins kBaseMismatchWithCandidate, which is a message and not a code.
inline constexpr std::string_view kRemoteBaseMismatch = "base_mismatch";
inline constexpr std::string_view kRemoteRevisionExpired = "revision_expired";
inline constexpr std::string_view kRemoteSyncedSkill = "synced_skill";
inline constexpr std::string_view kRemoteQuotaExceeded = "quota_exceeded";
// Key names in the service's JSON, in the service's spelling. A misspelled key looks just like one
// the reply left out.
inline constexpr std::string_view kCandidateRevisionIdKey = "candidateRevisionId";
inline constexpr std::string_view kConflictIdKey = "conflictId";
inline constexpr std::string_view kAcknowledgedCursorKey = "acknowledgedCursor";
inline constexpr std::string_view kUploadPending = "pending";
// Complete and finalized are two states: an upload that is complete hasn't yet reached
// "finalized", so one must not be taken for the other.
inline constexpr std::string_view kUploadComplete = "complete";
inline constexpr std::string_view kUploadFinalized = "finalized";
// The states the service gives revisions and skills.
inline constexpr std::string_view kRevisionAccepted = "accepted";
inline constexpr std::string_view kRevisionConflict = "conflict";
inline constexpr std::string_view kSkillActive = "active";
// Four names are close here: this state is "deleted", kRemoteSkillDeleted is the code
// "skill_deleted", kEventSkillDeleted is the event "skill.deleted", and kSkillIsDeleted is a
// sentence.
inline constexpr std::string_view kSkillDeleted = "deleted";
inline constexpr std::string_view kConflictDiscarded = "discarded";
// The opposite of kConflictDiscarded for a conflict that is still open.
inline constexpr std::string_view kConflictUnresolved = "unresolved";
// "queued operation {id} is incomplete"
std::string queued_operation_incomplete(std::string_view id);
// "queued snapshot {hash}: {error}"
std::string queued_snapshot_unreadable(std::string_view hash, std::string_view error);
// "queued snapshot {hash} is damaged"
std::string queued_snapshot_damaged(std::string_view hash);

// ---- per-skill actions
inline constexpr std::string_view kUnknownOrBusySkill = "unknown skill, or it has work in progress";
// The short form, fit to follow a prefix. kRestoreBeforeResolvingConflicts says nearly the same as
// a full sentence, so a change of meaning belongs in both.
inline constexpr std::string_view kRestoreBeforeResolving =
    "restore the skill before resolving its conflicts";
inline constexpr std::string_view kSkillIsDeleted = "the skill is deleted";
inline constexpr std::string_view kSkillNotActive = "the skill is not active";
inline constexpr std::string_view kSkillChangedReviewAgain = "the skill changed; review again";
// Counts an uncertain change along with an unsent one: as long as the service's answer isn't
// known, the change can't be treated as done.
inline constexpr std::string_view kUnsentChanges = "this skill has unsent or uncertain changes";
inline constexpr std::string_view kNotSyncedHere = "not synced here";
inline constexpr std::string_view kLinkKindGithub = "github";
// The name shown to people, while kLinkKindGithub is the lower-case value for comparing. Texts
// with {source} need this one: "GitHub's version".
inline constexpr std::string_view kSourceGithub = "GitHub";
// Starts in lower case so that it fits inside a sentence, both after "synced from" and before "'s
// version".
inline constexpr std::string_view kSourceRepository = "its repository";
// "This skill is synced from {source}. Change it there, or move it to Kestrom on {domain}."
std::string synced_from_source(std::string_view source, std::string_view domain);
// ---- downloads
inline constexpr std::string_view kInvalidIdentifiers = "invalid identifiers";
inline constexpr std::string_view kRevisionRecord = "revision";
// The manifest as a whole doesn't match its digest. kInvalidTransferBytes and kInvalidBase64 are
// about the data being transferred.
inline constexpr std::string_view kManifestDigestMismatch = "manifest digest mismatch";
inline constexpr std::string_view kInvalidTransferBytes = "invalid transfer bytes";
inline constexpr std::string_view kInvalidBase64 = "invalid base64";
inline constexpr std::string_view kDataBase64Key = "dataBase64";
// Goes after a revision's path: "/skills/s1/revisions/r2" becomes
// "/skills/s1/revisions/r2/manifest". kFilesSuffix ends in a slash and is unfinished until
// something follows it.
inline constexpr std::string_view kManifestSuffix = "/manifest";
inline constexpr std::string_view kFilesSuffix = "/files/";
// "/skills/{skill}/revisions/{revision}"
std::string revision_path(std::string_view skill_id, std::string_view revision_id);

// ---- applying received revisions
inline constexpr std::string_view kNewerRevisionArrived = "a newer revision arrived; review again";
// A destination found empty at review can be filled before the write, so it has to be looked at
// again then. This is the text for one that is now taken.
inline constexpr std::string_view kDestinationNoLongerVacant =
    "the destination is no longer vacant";
inline constexpr std::string_view kLocalFolderChanged = "the local folder changed after review";
// Concerns the place to write to, while kLocalFolderChanged concerns the local folder. In both
// cases the user's review no longer describes what would be overwritten.
inline constexpr std::string_view kDestinationChanged = "the destination changed after review";
// "{name} is reserved by another skill record"
std::string reserved_by_another_record(std::string_view name);
// "{name} already exists and is not this skill's synced folder; choose an empty name"
std::string exists_not_synced_folder(std::string_view name);

// ---- placing account skills
inline constexpr std::string_view kCodeDestinationUnavailable = "destination_unavailable";
inline constexpr std::string_view kCodeLinkFailed = "link_failed";
// A single path component without slashes, like the next one; joined they make ".agents/skills".
// syncing_again_links_failed writes that path out by itself.
inline constexpr std::string_view kAgentsFolder = ".agents";
inline constexpr std::string_view kSkillsFolder = "skills";
// States that nothing was written, so the check of the files has to come before the first write
// for this text to be true.
inline constexpr std::string_view kFilesNotChecked =
    "This skill's files could not be checked, so nothing was written. It is tried again when the "
    "skill changes or when you sync.";
// "This skill could not be added here: {text}"
std::string skill_not_added(std::string_view text);
// "{path} leads outside your library home, so skills from your account aren't added there. Fix
// that folder, then sync again."
std::string leads_outside_home(std::string_view path);
// A placement the disk holding the library folder refused: the folder and what lets the next sync
// place the skills.
std::string library_disk_full(std::string_view folder);
// The whole disk refuses writes here, so changing a folder's permissions wouldn't help. That is
// why the text names the disk.
std::string library_disk_read_only(std::string_view folder);
// For missing write access to the folder itself. Choosing between these three by the actual error
// matters, because each gives the user a different remedy.
std::string library_folder_not_writable(std::string_view folder);
// "A folder named {name} is already in {root} and isn't this skill, ..."
std::string folder_name_taken(std::string_view name, std::string_view root);
// "A skill named {name} is already in your library (currently inactive), ..."
std::string skill_name_taken_inactive(std::string_view name);
// "{path}: {error}" for a folder that could not be examined.
std::string folder_unusable(std::string_view path, std::string_view error);

// ---- local actions on one skill
inline constexpr std::string_view kSkillNotInAccount = "this skill isn't in your account";
// An interrupted change has to be finished before another action starts, or the second would begin
// from a half-written state.
inline constexpr std::string_view kFinishInterruptedChange = "finish the interrupted change first";
inline constexpr std::string_view kNeedsRecoveryDecision =
    "this skill needs a recovery decision first";
inline constexpr std::string_view kNotPlacedOnDevice = "this skill is not placed on this device";
inline constexpr std::string_view kRevisionPage = "revision page";
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRolePublisher = "publisher";
// "This skill is syncing again, but its agent links could not be created ({error}). ..."
std::string syncing_again_links_failed(std::string_view error);
// "/skills/{skill}/revisions"
std::string revisions_path(std::string_view skill_id);
// "Upload all {count} files ({bytes} bytes) privately to this account. ..." and the left-out
// names when there are any.
std::string upload_review_sentence(std::size_t files, std::uint64_t bytes,
                                   const std::vector<std::string>& left_out);

// ---- exclusions
inline constexpr std::string_view kReasonStopped = "stopped";
// Kept apart from "stopped": one is a skill that was removed, the other one whose syncing was
// ended. kRemovedKey has the same spelling but is a JSON key.
inline constexpr std::string_view kReasonRemoved = "removed";

// ---- devices
inline constexpr std::string_view kDevicesPath = "/devices";
inline constexpr std::string_view kInvalidDeviceCursor = "invalid device cursor";
inline constexpr std::string_view kInvalidDeviceId = "invalid device ID";
inline constexpr std::string_view kSignOutToDisconnect = "sign out to disconnect this device";
// One text for two checks on a reply, the device's id and its new state. Success has to mean that
// both match the request.
inline constexpr std::string_view kDeviceReplyMismatch =
    "the device reply names another device or state";
// Kept as text because it is the value of a query parameter; with kLimitQuery it reads
// "limit=100".
inline constexpr std::string_view kDevicePageLimit = "100";
inline constexpr std::string_view kLimitQuery = "limit";
// The state after the change, while the path from device_revoke_path ends in the verb "revoke".
inline constexpr std::string_view kStatusRevoked = "revoked";
inline constexpr std::string_view kItemsKey = "items";
inline constexpr std::string_view kDeviceIdKey = "deviceId";
inline constexpr std::string_view kStatusKey = "status";
inline constexpr std::string_view kDeletedKey = "deleted";
inline constexpr std::string_view kConfirmKey = "confirm";
// An empty JSON object, for a request that needs a body but has no fields. It isn't a format
// string: fmt would read the braces as a field to fill.
inline constexpr std::string_view kEmptyObjectBody = "{}";
// "/devices/{device}/revoke" and "/devices/{device}/delete"
std::string device_revoke_path(std::string_view device_id);
// Takes the id as it is, like the revoke path: "d1" gives "/devices/d1/delete".
std::string device_delete_path(std::string_view device_id);

// ---- removals
inline constexpr std::string_view kRemovedVersionsFolder = "removed-versions";
// The folder's name only. The list of local setup tables further down has a table with the same
// name, which doesn't follow a change made here.
inline constexpr std::string_view kSnapshotsFolder = "snapshots";
inline constexpr std::string_view kRecoveryFolder = "recovery";
inline constexpr std::string_view kInvalidBundleHash = "invalid bundle hash";
inline constexpr std::string_view kRemovedListPageBudget = "removed list page budget";
// Names a page whose entries don't come in the expected order. When a list is continued from the
// last entry seen, a wrong order could skip entries.
inline constexpr std::string_view kRemovedPageOrder = "removed page order";
inline constexpr std::string_view kRemovalReply = "removal reply";
// The reply to a removal is checked for the skill it names, and the next text does the same for
// the removed list, so an answer for one skill isn't applied to another.
inline constexpr std::string_view kRemovalReplyOtherSkill = "removal reply names another skill";
inline constexpr std::string_view kRemovedListOtherSkill = "removed list names another skill";
inline constexpr std::string_view kInvalidRevision = "invalid revision";
// The parameter is called "after" here and not "cursor" as in kCursorQuery, so the two aren't
// interchangeable.
inline constexpr std::string_view kAfterQuery = "after";
inline constexpr std::string_view kRevisionRemovedCode = "revision_removed";
// A code for the cursor and not the data: a cursor that has expired can't be continued from,
// however often the request is repeated.
inline constexpr std::string_view kRemoteCursorExpired = "cursor_expired";
inline constexpr std::string_view kRemovalsKey = "removals";
// Three keys are easily confused: "removals", "removed" and "removedRevisions". They are different
// names in JSON, and kRemovedMissing is about the absence of this one.
inline constexpr std::string_view kRemovedKey = "removed";
inline constexpr std::string_view kSkillIdKey = "skillId";
inline constexpr std::string_view kRemovedRevisionsKey = "removedRevisions";
inline constexpr std::string_view kPermanentKey = "permanent";
// Also the beginning of kRemovedRevisionsSuffix, so a path has to be tested for its ending and not
// for whether it contains this text.
inline constexpr std::string_view kRemoveSuffix = "/remove";
inline constexpr std::string_view kRemovedMissing = "the reply has no removed list";
// "removal reply: {reason}"
std::string removal_reply_unreadable(std::string_view reason);
// "reading removed-versions: {error}"
std::string reading_folder(std::string_view folder, std::string_view error);
// "/skills/{skill}/removed-revisions", "/groups/{group}/sync/removed-revisions"
std::string removed_revisions_path(std::string_view skill_id);
// The group path has an extra "/sync" that the skill path lacks: "g1" gives
// "/groups/g1/sync/removed-revisions".
std::string group_removed_revisions_path(std::string_view group_id);

// ---- the sync run
inline constexpr std::string_view kTriggerStartup = "startup";
// The trigger for which waiting_until exists: a user who starts a run during the retry wait is
// told when the wait ends.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerScheduled = "scheduled";
inline constexpr std::string_view kTriggerHint = "hint";
// A full sentence for the user. kHubHistoryStillNeedsReview is the wording for a review that is
// still open after an earlier one was asked for.
inline constexpr std::string_view kHubHistoryNeedsReview =
    "The hub history needs an exact restore review.";
inline constexpr std::string_view kSnapshotIncomplete = "snapshot incomplete";
inline constexpr std::string_view kRemoteForbiddenCode = "forbidden";
inline constexpr std::string_view kChangesPath = "/sync/changes";
inline constexpr std::string_view kLibraryPath = "/library";
inline constexpr std::string_view kSnapshotPath = "/sync/snapshot";
inline constexpr std::string_view kChangePageBudget = "change page budget";
inline constexpr std::string_view kNoChangeCursor = "no change cursor";
inline constexpr std::string_view kChangePage = "change page";
// This and the event version below name the part of a change that failed its check. They need a
// text around them, such as kProtocol's message.
inline constexpr std::string_view kChangeSequence = "change sequence";
inline constexpr std::string_view kEventVersion = "event version";
inline constexpr std::string_view kChangedSkill = "changed skill";
// Says that sync is stopped, so it fits only where no further changes are applied. Going on from
// an older change could undo what this device has already acknowledged.
inline constexpr std::string_view kHubChangeTooOld =
    "The hub sent a change older than this device's acknowledged or approved history. Sync is "
    "stopped; local files and queued changes are kept for review.";
// Has the same value as kSshIssuerPrefix near the end of this header. Both have to agree, or an
// issuer would count as a hub in one place and not in the other.
inline constexpr std::string_view kHubIssuerPrefix = "ssh://";
// Event kinds have a dot where codes have an underscore. Kinds outside this list have a text of
// their own in unknown_event_kind.
inline constexpr std::string_view kEventSkillChanged = "skill.changed";
inline constexpr std::string_view kEventSkillDeleted = "skill.deleted";
inline constexpr std::string_view kEventGroupChanged = "group.changed";
inline constexpr std::string_view kEventMembershipRevoked = "membership.revoked";
inline constexpr std::string_view kEventPublicationChanged = "publication.changed";
inline constexpr std::string_view kEventCollectionPublished = "collection.published";
inline constexpr std::string_view kEventSubscriptionChanged = "subscription.changed";
inline constexpr std::string_view kEventConflictChanged = "conflict.changed";
inline constexpr std::string_view kEventKindKey = "kind";
inline constexpr std::string_view kEventGroupIdKey = "groupId";
// A number of events, not bytes. It bounds how many can be put off, so a long run of them can't
// use memory without end.
inline constexpr std::size_t kDeferredEventLimit = 10'000;
inline constexpr std::string_view kLibraryPageBudget = "library page budget";
inline constexpr std::string_view kLibraryPage = "library page";
inline constexpr std::string_view kLibraryPageCursor = "library page cursor";
inline constexpr std::string_view kSnapshotPageBudget = "snapshot page budget";
inline constexpr std::string_view kSnapshotPage = "snapshot page";
// The pages of a snapshot have to describe one moment. Joining pages from two moments could make a
// skill look absent that only moved between them.
inline constexpr std::string_view kSnapshotChanged = "snapshot changed between pages";
// A cursor that comes back a second time would lead to the same pages again without end, so it
// counts as a failure and not as progress.
inline constexpr std::string_view kSnapshotCursorRepeated = "snapshot cursor repeated";
inline constexpr std::string_view kSnapshotSkills = "snapshot skills";
// Equal to kDeferredEventLimit but independent of it: this one counts skills in a snapshot.
inline constexpr std::size_t kSnapshotSkillLimit = 10'000;
inline constexpr std::string_view kHoldSnapshotReview = "snapshot_requires_review";
// Absence from a snapshot isn't the same as deletion, which has its own value in
// kHoldCloudDeleted. Treating the two alike could remove files the account still holds.
inline constexpr std::string_view kCodeAbsentFromSnapshot = "absent_from_snapshot";
inline constexpr std::string_view kHoldCloudDeleted = "cloud_deleted";
// The value covers a changed bundle as well as changed ownership, which the name doesn't show.
inline constexpr std::string_view kHoldOwnershipChanged = "local_ownership_or_bundle_changed";
inline constexpr std::string_view kHoldHashMismatch = "hash_mismatch";
inline constexpr std::string_view kHoldPayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kHoldContentRemoved = "content_removed";
inline constexpr std::string_view kHoldForbidden = "forbidden";
// Before the first upload is sent the service has no copy, so replacing the local content could
// lose the only one.
inline constexpr std::string_view kUnsentFirstUpload = "an unsent first upload cannot be replaced";
// Git manages these files, so writing to them would show up as changes in the checkout.
// kCodeGitCheckout is the short code for the same state.
inline constexpr std::string_view kGitCheckoutDetail =
    "This skill is in a git checkout; update it with git. Changes from your other devices "
    "aren't applied here.";
inline constexpr std::string_view kEditedLocally = "edited locally since the last sync";
// "waiting until {time}": a manual run inside the retry wait
std::string waiting_until(std::int64_t unix_millis);
// "unknown event kind {kind}"
std::string unknown_event_kind(std::string_view kind);
// UTC "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch
std::string utc_seconds_text(std::int64_t seconds);

// ---- deletion cleanup and the device status report
inline constexpr std::string_view kCutoffEstablishedAt = "establishedAt";
// One of the two kinds of cutoff next to kCutoffEstablishedAt. Entries for groups use keys from
// cutoff_group_entry, such as "g1:s1".
inline constexpr std::string_view kCutoffPersonal = "personal";
inline constexpr std::string_view kCutoffGroup = "group";
// Contains the setting's full name, so renaming the setting has to include this text or the user
// is sent to one that doesn't exist.
inline constexpr std::string_view kRemoveDeletedUnreadable =
    "the setting sync.preferences.removeDeletedFromComputers cannot be read";
inline constexpr std::string_view kDeviceStatusPath = "/devices/self/status";
// These five values describe a whole device in its status report. "paused", "conflict" and
// "pending" are also values of other constants here, where they mean something narrower.
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateConflict = "conflict";
inline constexpr std::string_view kStatePending = "pending";
// Claims that no work is left, so it fits only when none of the four states before it applies.
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStatusOtherDevice = "the status reply names another device";
// "{issuer}|{account}"
std::string cutoff_key(std::string_view issuer, std::string_view account_id);
// "{group}:{skill}"
std::string cutoff_group_entry(std::string_view group_id, std::string_view skill_id);

// ---- merges, conflicts and the superseded-by-merge step
inline constexpr std::string_view kBlockedSupersededByMerge = "superseded_by_merge";
// The reading stopped early, so what was collected may lack revisions and can't be taken as the
// full history.
inline constexpr std::string_view kHistoryDidNotFinish = "revision history did not finish";
inline constexpr std::string_view kConflictPaginationDidNotFinish =
    "conflict pagination did not finish";
// The conflict still exists in another form, so reviewing it again helps.
// kConflictNoLongerAvailable is for one that is gone, where it wouldn't.
inline constexpr std::string_view kConflictAlreadyChanged =
    "This conflict has already changed. Review it again.";
inline constexpr std::string_view kConflictNoLongerAvailable =
    "This conflict is no longer available.";
inline constexpr std::string_view kReviewVersionsChanged =
    "The versions or unfinished work changed. Compare them again before choosing.";
// Only the local files differ from what was reviewed. kReviewVersionsChanged covers the versions
// and unfinished work instead, so the user knows what to look at again.
inline constexpr std::string_view kReviewLocalFilesChanged =
    "Local files changed. Review the updated files before choosing.";
// Asks for the earlier change to be settled first: its result decides which versions there are to
// choose from.
inline constexpr std::string_view kReviewUncertainOutcome =
    "An earlier change has an uncertain outcome. Reconcile it before choosing a version.";
// States that nothing was replaced, so this check has to come before the first write of the chosen
// version.
inline constexpr std::string_view kReviewNewerLocalEdits =
    "Newer local edits need a separate recovery review. Nothing was replaced.";
inline constexpr std::string_view kReviewLocalDiffersFromCandidate =
    "Local files differ from the retained conflict. Keep them and review recovery separately.";
inline constexpr std::string_view kRestoreBeforeResolvingConflicts =
    "Restore the account skill before resolving its conflicts.";
inline constexpr std::string_view kSourceKey = "source";
// With kSkillsPathPrefix and an id this gives the same path as revisions_path, so the two
// spellings have to match.
inline constexpr std::string_view kRevisionsSuffix = "/revisions";
inline constexpr std::string_view kConflictsSuffix = "/conflicts";

// ---- repository-synced skill notices
inline constexpr std::string_view kOutcomeUsed = "used";
// The outcomes are in camel case like the JSON keys below, not with underscores like the codes.
// changed_again is the sentence for this case.
inline constexpr std::string_view kOutcomeChangedAgain = "changedAgain";
inline constexpr std::string_view kOutcomeAlreadySetAside = "alreadySetAside";
// Two sentences speak of the next sync, set_aside_used_next_sync and set_aside_at_next_sync. The
// outcome alone doesn't tell whether the change has been set aside yet.
inline constexpr std::string_view kOutcomeNextSync = "nextSync";
inline constexpr std::string_view kOutcomeRefused = "refused";
inline constexpr std::string_view kOutcomeKey = "outcome";
inline constexpr std::string_view kMessageKey = "message";
inline constexpr std::string_view kOperationIdKey = "operationId";
inline constexpr std::string_view kUrlKey = "url";
inline constexpr std::string_view kKindKey = "kind";
// In lower case to fit inside a sentence: as the label of already_set_aside it gives "already set
// aside in your account".
inline constexpr std::string_view kYourAccount = "your account";
inline constexpr std::string_view kInvalidKeptChange = "invalid kept change";
inline constexpr std::string_view kNotRepositorySynced =
    "This skill is not synced from a repository. Compare its versions instead.";
// "{name} now uses {source}'s version on this computer."
std::string upstream_used(std::string_view name, std::string_view source);
// "{name} changed again on this computer, so {source}'s version wasn't used and your files are as
// you left them."
std::string changed_again(std::string_view name, std::string_view source);
// "The change to {name} was already set aside in {label}, so nothing was changed on this
// computer."
std::string already_set_aside(std::string_view name, std::string_view label);
// "Your change to {name} was set aside, and this computer will use {source}'s version the next
// time it syncs."
std::string set_aside_used_next_sync(std::string_view name, std::string_view source);
// "Your change to {name} will be set aside, and this computer will use {source}'s version, the
// next time it syncs."
std::string set_aside_at_next_sync(std::string_view name, std::string_view source);
// Says that nothing was changed on this computer, so it belongs to a refusal that comes before
// local files are touched.
inline constexpr std::string_view kGroupSkillsLocked =
    "You can't change this group's skills right now, so nothing was changed on this computer.";
// "Your change to {name} couldn't be set aside, so nothing was changed on this computer."
std::string not_set_aside(std::string_view name);

// ---- account change, start-up and folder enrollment
inline constexpr std::string_view kRetiringCollectionsFailed =
    "retiring the previous account's collections failed: ";
inline constexpr std::string_view kHubHistoryStillNeedsReview =
    "The hub's history still needs an exact restore review.";
// A folder can sync with one account at a time; with two, each would take the other's changes for
// local edits.
inline constexpr std::string_view kFolderSyncsWithAnotherAccount =
    "this folder already syncs with another account; stop syncing it there first";
inline constexpr std::string_view kSkillChangedOrSynced =
    "the skill changed or is already synced; review again";
inline constexpr std::string_view kCollectionStopped = "stopped";
// Has to keep the same value as kHubIssuerPrefix above, which tests for the same kind of issuer.
inline constexpr std::string_view kSshIssuerPrefix = "ssh://";

// ---- connection reset
inline constexpr std::string_view kResetOwnSyncComputer =
    "This connection uses your own sync computer. Keep its identity and history protection; sign "
    "out to disconnect, or review its recovery separately.";
// With more than one connection there is no rule for which is meant, so the reset stops and
// doesn't guess.
inline constexpr std::string_view kResetMultipleAccounts =
    "This profile contains multiple account connections. Reset cannot choose one safely.";
inline constexpr std::string_view kResetHubFenced =
    "This hub connection cannot be reset while its restored history needs review.";
// Also names synced skills as an obstacle, while the next text names only unfinished work and
// group connections. Each fits a reset with a different reach, so they can't be exchanged.
inline constexpr std::string_view kResetUnfinishedEmptyOnly =
    "This connection has synced skills or unfinished work that this reset cannot clear. Your "
    "files and connection have been kept. Review sync status and recovery before trying again.";
inline constexpr std::string_view kResetUnfinishedWithSynced =
    "This connection has unfinished work or group connections that need review. Your files and "
    "connection have been kept. Review sync status and recovery before trying again.";
inline constexpr std::string_view kResetConnectionChanged =
    "Connection changed; run kestrom reset again.";
// Spelled like kReasonSetAsideForFreshStart below: this one is the reason an operation is blocked,
// that one the reason a change is retained.
inline constexpr std::string_view kBlockedSetAsideForFreshStart = "set_aside_for_fresh_start";
inline constexpr std::string_view kStateDatabaseFile = "state.sqlite3";
inline constexpr std::string_view kBlockersMoreThanOneAccount =
    "This profile contains more than one account connection.";

// ---- device recovery
inline constexpr std::string_view kRecoveryHubFenced =
    "The hub's restored history needs its own exact review before device recovery.";
// The review was made against an older content of the partition, so its result can't be applied to
// the present one.
inline constexpr std::string_view kOldPartitionChanged = "the old partition changed; review again";
inline constexpr std::string_view kCodeNewDeviceRequiresReview = "new_device_requires_review";

// ---- fresh start of the local setup
// Every table before the tables its foreign keys point to.
inline constexpr std::array<std::string_view, 23> kLocalSetupTables = {"group_agent_connections",
                                                                       "personal_agent_connections",
                                                                       "managed_placements",
                                                                       "file_journals",
                                                                       "skill_meta",
                                                                       "removed_skills",
                                                                       "skill_file_records",
                                                                       "skills",
                                                                       "identity_events",
                                                                       "operation_events",
                                                                       "retained",
                                                                       "operations",
                                                                       "reviews",
                                                                       "roots",
                                                                       "settings",
                                                                       "sync_partition_entries",
                                                                       "sync_partitions",
                                                                       "sync_archives",
                                                                       "sync_exclusions",
                                                                       "group_agent_choices",
                                                                       "group_saved_agents",
                                                                       "group_inactive",
                                                                       "snapshots"};
// The tables whose rows mean local work still waiting for review, with their conditions.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLocalWorkTables = {{
    {"file_journals", ""},
    {"retained", ""},
    {"managed_placements", "active=1"},
    {"group_agent_connections", ""},
    {"removed_skills", ""},
}};
// Erasing the pinned identity would also erase what a restored or exchanged hub is recognized by,
// which is why a fresh start is refused here.
inline constexpr std::string_view kFreshPinnedHub =
    "This profile has a pinned hub identity and history. Keep its setup when uninstalling; "
    "starting fresh must not erase its restore protection.";
// Says that nothing was discarded, so the search for waiting work has to come before the first
// table is cleared. Of the placements, only rows with active=1 count as such work.
inline constexpr std::string_view kFreshLocalWorkWaits =
    "Local work or recovery copies still need review. Keep this setup when uninstalling; nothing "
    "was discarded.";
// Asks for a new review because the one the user agreed to no longer describes what would be
// cleared.
inline constexpr std::string_view kFreshSetupChanged =
    "Local setup changed. Review it again before starting fresh.";

// ---- archiving skills removed elsewhere
inline constexpr std::string_view kGroupDeletedFromGroup = "deleted_from_group";
// Kept apart from "deleted_from_group", so the archive can show whether a skill was deleted or
// only taken out of the group.
inline constexpr std::string_view kGroupRemovedFromGroup = "removed_from_group";

// ---- retained changes and uncertain uploads
inline constexpr std::string_view kReasonRetainedByUser = "retained_by_user";
inline constexpr std::string_view kReasonSetAsideForFreshStart = "set_aside_for_fresh_start";
inline constexpr std::string_view kReasonCopiedForFreshStart = "copied_for_fresh_start";
// The one reason here that rests on a check: the service's accepted revision was verified against
// the change, so its outcome is no longer uncertain.
inline constexpr std::string_view kReasonAcceptedRevisionVerified = "accepted_revision_verified";
// An operation that isn't blocked may still be sent. Retaining it as well could leave the same
// change in two places.
inline constexpr std::string_view kOnlyBlockedRetained = "only a blocked operation can be retained";
inline constexpr std::string_view kNoSuchContentOperation = "no such content operation";
inline constexpr std::string_view kIncompleteOperation = "incomplete operation";
// Without a match an uncertain upload stays uncertain; not finding the revision doesn't prove that
// it was refused.
inline constexpr std::string_view kNoMatchingAcceptedRevision =
    "the service holds no matching accepted revision";
inline constexpr std::string_view kRevisionBytes = "revision bytes";
inline constexpr std::string_view kReconciledSkill = "skill";
inline constexpr std::string_view kNoBytesForOperation = "no bytes for that operation";
// The skills are already placed when this appears; only the record of their outcomes is lacking,
// so the text doesn't say that the placement failed.
inline constexpr std::string_view kOutcomesNotRecorded =
    "The outcomes of the placed skills could not be recorded.";
// "{name} is not vacant"
std::string not_vacant(std::string_view name);

}  // namespace kestrom::core::sync_texts

// The fixed texts of the engine's handlers: the dispatcher, review tokens, the library claim and
// account check, and the library, root and recovery arms.
#pragma once

#include <string_view>

namespace kestrom::host::service_texts {

// Codes.
inline constexpr std::string_view kInvalidInput = "invalid_input";
// handle_review_update pairs this code with kEngineNotOpen when the engine state pointer is null,
// in both of its holds of the engine lock.
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kReviewStaleCode = "review_stale";
inline constexpr std::string_view kLocalConflictCode = "local_conflict";
inline constexpr std::string_view kLocalFailureCode = "local_failure";
inline constexpr std::string_view kLibraryInUseCode = "library_in_use";
inline constexpr std::string_view kUnavailableCode = "unavailable";
// sync_texts defines the same name with the same value, and does so for kUnsupportedCode and
// kSignInRequiredCode below as well. A client sees just the string, so a change to one of a pair
// has to be made in the other. Code that pulls in both namespaces with using-directives must
// qualify these names, or the lookup is ambiguous.
inline constexpr std::string_view kRecoveryRequiredCode = "recovery_required";

// A different string from kInvalidInput, which untracked_to_no_source puts on a skill that has no
// source to compare with. A client that branches on one does not catch the other.
inline constexpr std::string_view kInvalidParamsCode = "invalid_params";

// The account's devices.
inline constexpr std::string_view kConfirmDeviceDeletion = "Confirm the exact device deletion.";

// The frame and the shared parameter checks.
inline constexpr std::string_view kEngineNotOpen = "the engine state is not open in this host";
// Adjacent literals in this file are joined with nothing between them, so where a text is split
// over lines the space between two words must sit inside one of the literals.
inline constexpr std::string_view kReviewSendsNothing =
    "a review of the local setup sends nothing to the service";
// The braces hold an fmt argument name, so the formatting call has to pass an argument called
// exactly name. With name set to "permanent" the text reads "permanent must be a boolean".
inline constexpr std::string_view kMustBeBoolean = "{name} must be a boolean";
// Here "name" is the parameter itself and not a placeholder: there are no braces, and the text is
// complete as it stands.
inline constexpr std::string_view kNameMustBeText = "name must be a string";
inline constexpr std::string_view kProjectUnsupported = "project folders are no longer supported";
// Just {scope} is replaced. The "(user)" is literal and lists the accepted value, so a scope of
// "team" gives "unknown scope team (user)". Accepting a further scope means editing this text too.
inline constexpr std::string_view kUnknownScope = "unknown scope {scope} (user)";
// Takes two arguments, path and home. The <dir> and the backticks are literal, and the command is
// split over two literals, joined by the space after "profile".
inline constexpr std::string_view kOutsideLibraryHome =
    "{path} is outside this profile's library home {home}; change it with `kestrom profile "
    "library-home <dir>`";
inline constexpr std::string_view kPathInvalidUtf8 = "path contains invalid UTF-8 characters";

// Review tokens.
inline constexpr std::string_view kReviewUnknown = "unknown or already used review; review again";
// Covers two causes, expiry and a change of account, so a client cannot tell from the text which
// one happened. The remedy is the same for both.
inline constexpr std::string_view kReviewExpired =
    "the review expired or the account changed; review again";
// Names the method the person should call instead. Method and parameter names inside these texts
// are plain characters, so renaming hosted.publish, hosted.source or confirmSensitive does not
// update them and the compiler gives no warning.
inline constexpr std::string_view kReviewPublishOnly =
    "a publication review is applied with hosted.publish";

// Publication drafts, reviews and hosted operations.
inline constexpr std::string_view kSourceStale = "review the source again (hosted.source)";
inline constexpr std::string_view kConfirmRedistribution =
    "confirm you have the right to publish these files";
inline constexpr std::string_view kConfirmSensitive =
    "this skill looks like it contains a key or personal data; review the findings and confirm "
    "with confirmSensitive";
// States the stricter form: a UUID written with upper-case hex digits does not meet it, although
// it denotes the same number.
inline constexpr std::string_view kPublicationIdNotUuid = "publicationId must be a lower-case UUID";
inline constexpr std::string_view kDraftChanged = "the draft changed; read it again";
inline constexpr std::string_view kPublicationChanged = "the publication changed; read it again";
inline constexpr std::string_view kPublishWithHostedReview =
    "publish with the token of a hosted.review";
inline constexpr std::string_view kSkillNotPublic = "this skill is not public";

// The library claim and the account check (log lines go after "host {pid}: ").
inline constexpr std::string_view kLogLine = "host {pid}: {message}";
// Goes into kLogLine as {message}, so it carries no process id of its own. With code "internal"
// and pid 412 the finished line is "host 412: attach failed: internal". Braces inside an inserted
// message are not parsed again, because fmt reads placeholders from the outer text alone.
inline constexpr std::string_view kAttachFailed = "attach failed: {code}";
inline constexpr std::string_view kWitnessRefreshDeferred =
    "folder identity upgrade deferred: {error}";

// Library methods.
inline constexpr std::string_view kSkillChangedOnDisk =
    "this skill changed on disk; refresh and try again";
inline constexpr std::string_view kAvailabilityChanged =
    "agent availability changed; refresh and try again";
// A raw string, so the quotes need no escapes. It ends at the first closing parenthesis that is
// directly followed by a quote, which is why the one before it stays in the text. The two agent
// names are fixed here, unlike the list in kGroupAgentsRequired.
inline constexpr std::string_view kAgentsRequired = R"(agents is required (["claude", "codex"]))";
inline constexpr std::string_view kUnknownAgent = "unknown agent {agent}";
inline constexpr std::string_view kSkillManaged =
    "{name} is managed ({managed}); make a personal copy to change it";
// update_target_resolve also refuses a skill without an identity, but its texts alias stands for
// import_texts, so it names the kNoIdentity there and not this one.
inline constexpr std::string_view kNoIdentity = "this skill has no identity";
inline constexpr std::string_view kPathNotInsideSkill =
    "path must be a relative path inside the skill";
inline constexpr std::string_view kFileOutsideSkill = "the file is outside this skill";
inline constexpr std::string_view kPathFailure = "{path}: {error}";
// The same shape as kPathFailure with the path fixed, so it takes just error. Passing "SKILL.md"
// as path to kPathFailure would print the same line.
inline constexpr std::string_view kSkillMdFailure = "SKILL.md: {error}";
inline constexpr std::string_view kNoFileInBundle = "no file {path} in this bundle";
inline constexpr std::string_view kOffsetBeyondEnd = "offset is beyond the end of the file";
// One text for both mistakes: passing neither member and passing both.
inline constexpr std::string_view kTextOrBase64 = "pass exactly one of text or base64";
inline constexpr std::string_view kBase64Invalid = "base64 is not valid";
// Null is a meaningful value here and not an omission: it says that the caller expects to create
// the file.
inline constexpr std::string_view kExpectedRevisionForm =
    "expectedRevision is a sha256 or null (a new file)";
inline constexpr std::string_view kSyncsNoMove =
    "this skill syncs with your account; stop syncing it here before moving it (sync.stop)";
// Differs from kSyncsNoMove in the method it sends the caller to: sync.removeLocal before a
// removal, sync.stop before a move.
inline constexpr std::string_view kSyncsNoRemove =
    "this skill syncs with your account; stop syncing it here first (sync.removeLocal)";
inline constexpr std::string_view kNewSkillBody =
    "Write the instructions your agents should follow here.";

// Roots and setup repair.
inline constexpr std::string_view kFindingsRequired = "findings is required (finding ids)";
inline constexpr std::string_view kFindingsStrings = "findings are finding ids (strings)";

// The library watcher (whole lines, with the process id).
inline constexpr std::string_view kWatchListingFailed =
    "host {pid}: library listing failed: {error}";
// Already starts with "host {pid}: ". Putting it through kLogLine as well would print the prefix
// twice, as in "host 412: host 412: library watch: ...".
inline constexpr std::string_view kWatchError = "host {pid}: library watch: {error}";
inline constexpr std::string_view kWatchUnavailable =
    "host {pid}: library watch unavailable, listing periodically: {reason}";
// Has no process id, unlike the three lines before it, so it is not a whole log line by itself. It
// has the form of a detail to place inside one, for example as {error} in kWatchError.
inline constexpr std::string_view kWatchPathFailed = "{path}: {error}";
inline constexpr std::string_view kWatchStateOff = "off";
inline constexpr std::string_view kWatchStateWatching = "watching";
inline constexpr std::string_view kWatchStatePeriodic = "periodic";

// The personal-sync arms.
inline constexpr std::string_view kConfirmationRequiredCode = "confirmation_required";
inline constexpr std::string_view kUnsupportedCode = "unsupported";
inline constexpr std::string_view kNoAccountSide =
    "this host keeps no account: sign-in and the credential store are not available here";
inline constexpr std::string_view kSshIssuerPrefix = "ssh://";
inline constexpr std::string_view kGroupsNotAvailable =
    "following groups is not available on this service yet";
// The group arms.
inline constexpr std::string_view kGroupAgentsRequired = "agents is required ([{agents}])";
// Word for word what kMustBeBoolean gives for the name "active", so rewording one without the
// other makes the answers differ.
inline constexpr std::string_view kActiveBoolean = "active must be a boolean";
// affectsGroup is the parameter the caller has to send to confirm. kRemoveRevisionConfirm works in
// the same way with permanent.
inline constexpr std::string_view kShareConfirm =
    "this sends your change to everyone in the group; confirm with affectsGroup";
inline constexpr std::string_view kForFreshStartChoices = "forFreshStart is dontSend or keptCopy";
inline constexpr std::string_view kUnknownCloudSkill = "unknown cloud skill; sync first";
inline constexpr std::string_view kNotSyncedHere = "not synced here";
// Spelled like a code, in lower case with underscores, while the texts around it are sentences.
// Rewording it as prose would change a value and not just a message.
inline constexpr std::string_view kBlockedRemovedLocally = "removed_locally";
inline constexpr std::string_view kNoLocalFolderSyncs = "no local folder syncs this skill";
inline constexpr std::string_view kNoSyncedRevision =
    "no synced revision found for this skill; pass `from` explicitly";
inline constexpr std::string_view kRemoveRevisionConfirm =
    "this removes the version for good and it cannot be restored; confirm with permanent";

// The reviews of personal sync.
inline constexpr std::string_view kSignInRequiredCode = "sign_in_required";
inline constexpr std::string_view kSignInFirst = "sign in first";
inline constexpr std::string_view kNoSyncedFolderHere = "this skill has no synced folder here";
inline constexpr std::string_view kEditReviewDescription =
    "Upload exactly these files as the next version of this skill.";
inline constexpr std::string_view kNotASkillFolder = "not a skill folder";
inline constexpr std::string_view kNoFileInReview = "no file {path} in this review";
inline constexpr std::string_view kReviewUnknownOrExpired = "unknown or expired review";
inline constexpr std::string_view kChooseCandidateOrAccount = "Choose candidate or account.";

// The change-notification client: status details and outcome texts (shown to the person), and
// its log lines (after "host {pid}: notifications: ").
inline constexpr std::string_view kNotifyLogLine = "host {pid}: notifications: {message}";
inline constexpr std::string_view kNotifyStarting = "starting";
inline constexpr std::string_view kNotifySignedOut = "signed out";
inline constexpr std::string_view kNotifyNotScheduling = "not scheduling";
inline constexpr std::string_view kNotifyHandover = "handover";
inline constexpr std::string_view kNotifyNotOffered = "not offered";
inline constexpr std::string_view kNotifyUnreachable = "service unreachable";
inline constexpr std::string_view kNotifyOffline = "offline";
inline constexpr std::string_view kNotifyUpgradeFailed = "upgrade failed";
inline constexpr std::string_view kNotifySignInAgain = "sign in again";
inline constexpr std::string_view kNotifyNotAllowed = "not allowed for this device";
inline constexpr std::string_view kNotifyServiceBusy = "service busy";
inline constexpr std::string_view kNotifyRedirectRefused = "redirect refused";
inline constexpr std::string_view kNotifyUpgradeRefused = "upgrade refused";
inline constexpr std::string_view kNotifyAccessRevoked = "access revoked";
inline constexpr std::string_view kNotifyRateLimited = "rate limited";
inline constexpr std::string_view kNotifyReplaced = "connection replaced";
inline constexpr std::string_view kNotifyOtherHost = "another host owns this device";
inline constexpr std::string_view kNotifyTurnedOff = "turned off by the service";
inline constexpr std::string_view kNotifyLeaseEnded = "lease ended";
inline constexpr std::string_view kNotifyProtocolError = "protocol error";
inline constexpr std::string_view kNotifyRestarted = "service restarted";
inline constexpr std::string_view kNotifyClosed = "connection closed";
inline constexpr std::string_view kNotifyLost = "connection lost";
inline constexpr std::string_view kNotifyNoPong = "no answer to ping";
inline constexpr std::string_view kNotifyLogCouldNotConnect = "could not connect: {detail}";
// The log counterpart of kNotifyUpgradeFailed: the status text stays short and takes no argument,
// while this one carries the detail. The refused pair is split likewise, with the HTTP status in
// the log text alone.
inline constexpr std::string_view kNotifyLogUpgradeFailed = "upgrade failed: {detail}";
inline constexpr std::string_view kNotifyLogUpgradeRefused = "upgrade refused with HTTP {status}";
inline constexpr std::string_view kNotifyLogClosedBy =
    "closed by the service ({name}, {length} bytes)";
inline constexpr std::string_view kNotifyLogPeerProtocolError =
    "the service reported a protocol error from this client; please report it";
inline constexpr std::string_view kNotifyLogProtocolError = "protocol error ({detail}); closing";
inline constexpr std::string_view kNotifyLogConnected =
    "connected (connection {id}, generation {generation})";
inline constexpr std::string_view kNotifyLogConnectionLost = "connection lost: {detail}";
inline constexpr std::string_view kNotifyLogReconnecting = "{text}; reconnecting in {ms} ms";
inline constexpr std::string_view kNotifyLogPolling = "{text}; polling";
inline constexpr std::string_view kNotifyLogNotReconnecting = "{text}; not reconnecting";
inline constexpr std::string_view kNotifyNoConnectedMessage = "no connected message";
inline constexpr std::string_view kNotifyNotConnectedFirst = "first message is not connected";
inline constexpr std::string_view kNotifyBinaryFrame = "binary frame";
inline constexpr std::string_view kNotifyOversized = "oversized message";
inline constexpr std::string_view kNotifyMalformedFrame = "malformed frame";
inline constexpr std::string_view kNotifyMalformedJson = "malformed JSON";
inline constexpr std::string_view kNotifyNotObject = "message is not an object";
// Plain means ws without TLS, where the traffic crosses the network unencrypted. On a loopback
// origin it does not leave the machine.
inline constexpr std::string_view kNotifyPlainRefused =
    "plain WebSockets only to a loopback origin";
inline constexpr std::string_view kNotifySpawnFailed = "spawn the notification thread";
inline constexpr std::string_view kNotifyNotStarted =
    "The change-notification client was not started ({error}); sync runs on its schedule alone.";
inline constexpr std::string_view kNotifyApiPath = "/api/native/v1/notifications/socket";
// The subprotocol a WebSocket handshake names, which both ends must spell identically. Its v1 and
// the v1 in kNotifyApiPath are separate strings, so changing one leaves the other as it was.
inline constexpr std::string_view kNotifySubprotocol = "kestrom.notifications.v1";

}  // namespace kestrom::host::service_texts

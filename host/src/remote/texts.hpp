// The fixed texts of the host's remote services: the GitHub client and its links.
#pragma once

#include <string_view>

namespace kestrom::host::remote_texts {

// Holds the wording that remote work reports and sends as compile-time views of string literals,
// so nothing is allocated and a view stays valid for the whole run. Short snake_case codes stand
// apart from sentences meant for people, so a sentence can be reworded without changing the code
// beside it. Braces mark named fields in the style of fmt; the name inside is part of the contract
// with the code that fills it, so renaming a field means changing its callers too.
inline constexpr std::string_view kInvalidInputCode = "invalid_input";
inline constexpr std::string_view kInternalCode = "internal";
inline constexpr std::string_view kTransportCode = "transport_unavailable";
inline constexpr std::string_view kUnauthorizedCode = "unauthorized";
inline constexpr std::string_view kRateLimitedCode = "rate_limited";
inline constexpr std::string_view kForbiddenCode = "forbidden";
inline constexpr std::string_view kNotFoundCode = "not_found";
inline constexpr std::string_view kUnavailableCode = "unavailable";
inline constexpr std::string_view kProtocolCode = "protocol_violation";
inline constexpr std::string_view kBusyCode = "busy";

// Links and repository addresses.
inline constexpr std::string_view kLinkPrefix = "kestrom://skill?";
// The host is a field while the file name SKILL.md is fixed in the text.
inline constexpr std::string_view kLinkUnsupported =
    "This skill link isn't supported. Open its publisher's SKILL.md on {host} and try again.";
// The slash after the field is already here, so an origin that ended in one would show two before
// "owner".
inline constexpr std::string_view kRepositoryExample =
    "Enter a repository URL such as {origin}/owner/repository.";
inline constexpr std::string_view kRepositoryOnly =
    "Use the repository URL only, and enter its skill folder separately.";
inline constexpr std::string_view kOwnerAndRepository =
    "Enter a valid GitHub owner and repository.";

// The client's requests.
inline constexpr std::string_view kAcceptJson = "Accept: application/vnd.github+json";
// Asks GitHub for a file's own bytes; the plain JSON type above would wrap them in an object as
// base64 text.
inline constexpr std::string_view kAcceptRaw = "Accept: application/vnd.github.raw+json";
// Once filled in, this line holds the credential itself, so it needs the same care as the token
// and does not belong in a log or an error detail.
inline constexpr std::string_view kAuthorization = "Authorization: Bearer {token}";
// Only the value, without a header name, unlike the Accept and Authorization lines: name "tool"
// and version "1.2" give "tool/1.2". GitHub's API refuses requests that carry no user agent.
inline constexpr std::string_view kUserAgent = "{name}/{version}";
inline constexpr std::string_view kRequestNotBuilt = "the GitHub request could not be built";
inline constexpr std::string_view kUnreachable = "GitHub could not be reached: {detail}";
inline constexpr std::string_view kReadingFailed = "reading from GitHub: {detail}";
// The limit is spelled out in words here and again in kFileTooLarge, kTooManyFiles and
// kSkillTooLarge; changing it means editing all four by hand, as none is built from a number.
inline constexpr std::string_view kResponseTooLarge = "GitHub response exceeds the 20 MB limit.";
// For a token already stored, hence the pointer to Settings; kTokenRejected is the shorter wording
// without that advice.
inline constexpr std::string_view kTokenRejectedSaved =
    "GitHub rejected the saved token. Reconnect GitHub in Settings.";
// Names both causes because GitHub can answer 403 for either a refusal or a spent rate limit. The
// literals are joined as they stand, so the space after "try" must stay.
inline constexpr std::string_view kRateLimited =
    "GitHub denied this request or its rate limit was reached. Check repository access and try "
    "later.";
inline constexpr std::string_view kForbidden =
    "GitHub denied access to this repository. Private repositories need a token with Contents: "
    "read access.";
// Mentions private repositories because GitHub answers 404, not 403, for one the token cannot see;
// a missing permission looks just like a wrong path.
inline constexpr std::string_view kNotFound =
    "Repository or path not found. Private repositories need a token with Contents: read access.";
// A redirect reads as a failure too: status 302 gives "GitHub request failed (HTTP 302)" and the
// reason it was not followed.
inline constexpr std::string_view kRequestFailed =
    "GitHub request failed (HTTP {status}); redirects are refused to protect credentials";
inline constexpr std::string_view kUnreadable = "GitHub returned an unreadable response";
inline constexpr std::string_view kNoAccount = "GitHub returned no account";
inline constexpr std::string_view kNoCommit = "GitHub returned no commit";

// The folder's content.
inline constexpr std::string_view kTruncated =
    "GitHub truncated this repository's file list; import a local folder instead.";
inline constexpr std::string_view kNotPortable = "{path} is not a portable path.";
// A symlink holds only a target path and a submodule only a commit of another repository, so
// neither brings its content along with the folder.
inline constexpr std::string_view kLinkRefused =
    "Symlinks and submodules aren't supported. Choose a self-contained skill folder.";
inline constexpr std::string_view kFileTooLarge =
    "Files over 20 MB aren't supported. Choose a smaller skill folder.";
inline constexpr std::string_view kPathRule = "{path} cannot be imported ({reason})";
// README.md and readme.md are two files in Git but one on a file system that ignores case, where
// the second would overwrite the first.
inline constexpr std::string_view kCaseTwin =
    "{path} differs from another file only by case; it cannot be imported";
inline constexpr std::string_view kNoFiles = "That folder has no files at this commit.";
inline constexpr std::string_view kTooManyFiles =
    "Choose a smaller skill folder (up to 1,000 files / 20 MB).";
inline constexpr std::string_view kHostStopping = "the host is stopping; try again";
inline constexpr std::string_view kSkillTooLarge = "This skill exceeds the 20 MB import limit.";

// These reasons are codes in the same snake_case form as those at the top, not sentences to show
// as they are.
inline constexpr std::string_view kReasonNonPortable = "non_portable_name";
inline constexpr std::string_view kReasonLink = "link";
inline constexpr std::string_view kReasonTooLarge = "too_large";

// The GitHub token methods.
inline constexpr std::string_view kSecureStorageCode = "secure_storage";
inline constexpr std::string_view kUnsupportedCode = "unsupported";
inline constexpr std::string_view kGithubSuffix = "github";
// Same spelling as kUnavailableCode but a store's name, not an error code; kept separate so that
// either can change alone.
inline constexpr std::string_view kUnavailableStoreName = "unavailable";
inline constexpr std::string_view kTokenRequired = "token is required";
inline constexpr std::string_view kTokenInvalid = "Enter a valid GitHub token.";
inline constexpr std::string_view kTokenRejected = "GitHub rejected this token.";
inline constexpr std::string_view kTokenUnreadable = "the GitHub token could not be read: {detail}";
inline constexpr std::string_view kTokenNotStored =
    "the GitHub token could not be stored: {detail}";

// The GitHub import review.
inline constexpr std::string_view kReviewStaleCode = "review_stale";
inline constexpr std::string_view kNameTakenCode = "name_taken";
inline constexpr std::string_view kKindImportGitHub = "importGitHub";
inline constexpr std::string_view kKindSharedSkillLink = "sharedSkillLink";
// Equal to kGithubSuffix in value only; the two serve different uses and need not change together.
inline constexpr std::string_view kSourceKindGithub = "github";
inline constexpr std::string_view kPlainFolderAndRef =
    "Use a plain folder path and a branch, tag or commit.";
inline constexpr std::string_view kRepositoryRequired = "repository is required";
inline constexpr std::string_view kNameWithoutLetters =
    "enter a name containing letters or numbers";
// A branch can move between two reads, while a commit is fixed. With ref "main" and commit
// "abc123" it reads "main now points at abc123; review the new commit".
inline constexpr std::string_view kRefMoved = "{ref} now points at {commit}; review the new commit";
inline constexpr std::string_view kCannotImport = "this folder cannot be imported: {detail}";
inline constexpr std::string_view kNameTaken = "{name} already exists; choose another name";
inline constexpr std::string_view kSkillMd = "SKILL.md";

// The public catalogue and the inspection of its releases.
inline constexpr std::string_view kInvalidBundleCode = "invalid_bundle";
inline constexpr std::string_view kNotPublicRoute = "not a public route";
inline constexpr std::string_view kPublicTooLarge = "public response too large";
inline constexpr std::string_view kUnverified =
    "the service response could not be verified: {detail}";
// Adds a prefix to a detail: "cursor" gives "response shape: cursor".
inline constexpr std::string_view kResponseShape = "response shape: {detail}";
inline constexpr std::string_view kPublicAnswered = "public read answered {status}";
inline constexpr std::string_view kRateLimit = "rate limit";
inline constexpr std::string_view kPublicResponse = "public response";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kIdsRequired = "publicationId and releaseId are required";
inline constexpr std::string_view kInspectionExpired = "this inspection expired; start a new one";
// Advises waiting, where kInspectionExpired invites a new start straight away.
inline constexpr std::string_view kTooManyPauses =
    "this inspection paused too many times; start again later";
inline constexpr std::string_view kFileUnverified =
    "the exact public file bytes could not be verified";
inline constexpr std::string_view kBundleMismatch = "bundle";
inline constexpr std::string_view kNoLongerAvailable = "this public skill is no longer available";

}  // namespace kestrom::host::remote_texts

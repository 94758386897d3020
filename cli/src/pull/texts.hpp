// The fixed texts of `kestrom pull`: its refusals, its report lines and the names of its files.
#pragma once

#include <string_view>

namespace kestrom::cli::pull_texts {

// ---- places under the library home
inline constexpr std::string_view kAgentsFolder = ".agents";
inline constexpr std::string_view kSkillsFolder = "skills";
inline constexpr std::string_view kTemporaryFolder = ".kestrom-pull-tmp";
inline constexpr std::string_view kLockFile = ".kestrom-pull.lock";
inline constexpr std::string_view kStateFile = ".kestrom-pull-state.json";
// The temporaries of the state file's replacement, and the form older versions left.
inline constexpr std::string_view kStateReplaceTag = "pull-state";
inline constexpr std::string_view kStateTemporaryPrefix = ".kestrom-pull-state.tmp.";
// The state file is no secret: it names folders and revisions.
inline constexpr unsigned kStateFileMode = 0644;
inline constexpr std::string_view kStagingName = "stage-{pid}-{folder}";
inline constexpr std::string_view kRemovingName = "remove-{pid}-{folder}";

// ---- environment
inline constexpr std::string_view kTokenVariable = "KESTROM_PULL_TOKEN";
inline constexpr std::string_view kLoopbackVariable = "KESTROM_ALLOW_LOOPBACK_ISSUER";
// Test-only: with this set to a file path, the pull's waits (retry pauses and the lock wait)
// are not slept but added to a virtual clock, and each one is appended to that file in
// milliseconds, one per line. Tests use it to check waits without spending them.
inline constexpr std::string_view kTestWaitLogVariable = "KESTROM_TEST_PULL_WAIT_LOG";

// ---- the command frame
inline constexpr std::string_view kPersonalWithGroup =
    "Pass either --personal or --group <group-id>, not both.";
inline constexpr std::string_view kGroupNotUuid = "--group expects a group UUID.";
inline constexpr std::string_view kTokenFileWithStdin =
    "Pass either --token-file or --token-stdin, not both.";
inline constexpr std::string_view kTokenFileUnreadable =
    "Could not read token file {path}: {cause}";
inline constexpr std::string_view kTokenFileNotRegularCause =
    "it is not a regular file (a fifo, device or folder is never read)";
inline constexpr std::string_view kTokenFileTooLargeCause =
    "it is larger than the limit of {limit} bytes";
inline constexpr std::string_view kTokenStdinUnreadable =
    "Could not read pull token from stdin: {cause}";
inline constexpr std::string_view kInvalidUtf8Cause = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNoToken =
    "No pull token provided. Set KESTROM_PULL_TOKEN, pass --token-file or --token-stdin, or pass "
    "--group <group-id> for a public group.";
inline constexpr std::string_view kNoHome =
    "Could not determine home directory; pass --library-home <dir>.";
inline constexpr std::string_view kInsideGit =
    "{folder} is inside a git repository; `kestrom pull` refuses to overwrite git-tracked "
    "folders.";
inline constexpr std::string_view kGitWorkTreeReason = "git_work_tree";
inline constexpr std::string_view kTemporaryFolderIsLink =
    "{path} is a link; `kestrom pull` clears that folder and refuses to follow a link there.";
inline constexpr std::string_view kPullFinishedWithFailures =
    "Pull finished with {failed} failed {noun} ({installed} installed, {updated} updated, "
    "{unchanged} unchanged): {first}";
inline constexpr std::string_view kNothingToPull = "No skills to pull into {folder}.\n";
inline constexpr std::string_view kPulled = "Pulled {count} ({parts}) into {folder}.\n";
inline constexpr std::string_view kLinkedFor = "Linked for: {names}.\n";
inline constexpr std::string_view kPullComplete = "Pull complete ({parts}) in {folder}.\n";
inline constexpr std::string_view kPartInstalled = "{n} installed";
inline constexpr std::string_view kPartUpdated = "{n} updated";
inline constexpr std::string_view kPartUnchanged = "{n} unchanged";
inline constexpr std::string_view kPartSkipped = "{n} skipped";
inline constexpr std::string_view kPartRemoved = "{n} removed";

// ---- lock, token, names
inline constexpr std::string_view kCouldNotCreate = "Could not create {path}: {cause}";
// A write the disk holding the folder refused; the pull stopped there, and what it placed stays.
inline constexpr std::string_view kDiskFull =
    "The disk that holds {folder} is full, so the pull stopped there ({error}). Nothing was lost: "
    "free some space on that disk and pull again.";
inline constexpr std::string_view kDiskReadOnly =
    "{folder} is on a disk mounted read-only, so the pull stopped there ({error}). Nothing was "
    "lost: make that disk writable and pull again.";
inline constexpr std::string_view kCouldNotRemove = "Could not remove {path}: {cause}";
inline constexpr std::string_view kCouldNotOpenLock = "Could not open pull lock {path}: {cause}";
inline constexpr std::string_view kCouldNotLock = "Could not lock {path}: {cause}";
inline constexpr std::string_view kLockBusy =
    "Another `kestrom pull` is already running for this library home.";
inline constexpr std::string_view kInvalidTokenFormat =
    "Invalid pull token format. Create a read-only pull token on {account_page}.";
inline constexpr std::string_view kSkillChanged =
    "A skill changed while pulling; run `kestrom pull` again.";

// ---- the service client
inline constexpr std::string_view kTokenRejected =
    "Pull token was rejected or expired. Create a new pull token on {account_page}.";
// A 401 to a request that carried no token cannot be the token's fault.
inline constexpr std::string_view kTokenNeeded =
    "{service} asks for a pull token for this. Set KESTROM_PULL_TOKEN, or pass --token-file or "
    "--token-stdin; create one on {account_page}.";
inline constexpr std::string_view kTokenForbidden =
    "This pull token does not have access to that resource.";
inline constexpr std::string_view kNotFound =
    "Requested skill or group was not found or is private.";
inline constexpr std::string_view kManifestTooLarge =
    "The pull manifest is too large. Narrow the pull with --personal or --group <group-id>.";
inline constexpr std::string_view kNetworkError = "Network error: {cause}";
inline constexpr std::string_view kRateLimited =
    "Rate limited by {service}. Wait a moment and try again.";
inline constexpr std::string_view kServiceStatus = "{service} returned HTTP {status}.";
inline constexpr std::string_view kInvalidJson = "Invalid JSON from service: {message}";

// ---- the manifest
inline constexpr std::string_view kManifestPath = "/pull/manifest";
inline constexpr std::string_view kMalformedPersonal = "Malformed personal skill in pull manifest.";
inline constexpr std::string_view kMalformedPersonalIds =
    "Malformed skill or revision id in pull manifest.";
inline constexpr std::string_view kMalformedGroup = "Malformed group in pull manifest.";
inline constexpr std::string_view kMalformedGroupId = "Malformed group id in pull manifest.";
inline constexpr std::string_view kMalformedGroupSkill = "Malformed group skill in pull manifest.";
inline constexpr std::string_view kMalformedGroupSkillIds =
    "Malformed group skill or revision id in pull manifest.";
inline constexpr std::string_view kInvalidInstallName = "Invalid group skill install name: {name}";

// ---- bundles
inline constexpr std::string_view kBundleViewMissingManifest = "Bundle view missing manifest.";
inline constexpr std::string_view kInvalidBundleManifest =
    "Invalid bundle manifest from service: {error}";
inline constexpr std::string_view kManifestHashMismatch =
    "Bundle manifest hash mismatch for {name}: expected {expected}, got {digest}";
inline constexpr std::string_view kMissingData = "Missing dataBase64 for file {path} in {name}";
inline constexpr std::string_view kInvalidBase64 = "Invalid base64 for {path}: {error}";
inline constexpr std::string_view kBase64Error = "not canonical standard base64";
inline constexpr std::string_view kVerificationFailed =
    "Bundle verification failed for {name}: {error}";
inline constexpr std::string_view kBundleHashMismatch =
    "Bundle hash mismatch for {name}: expected {expected}, got {digest}";
inline constexpr std::string_view kRemovedWhilePulling = "{folder} was removed while pulling.";

// ---- the state file
inline constexpr std::string_view kStateUnreadable =
    "  warning: could not read pull state ({error}); existing matching folders will be adopted";
inline constexpr std::string_view kStateNotJson =
    "  warning: pull state file was unreadable; existing matching folders will be adopted";
inline constexpr std::string_view kStateSchema =
    "  warning: unrecognized pull state schema; existing matching folders will be adopted";

// ---- agents
inline constexpr std::string_view kUnknownAgent = "Unknown agent '{id}'. Supported agents: {ids}.";

// ---- kinds, statuses and nouns
inline constexpr std::string_view kKindPersonal = "personal";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusUpdated = "updated";
inline constexpr std::string_view kStatusUnchanged = "unchanged";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusKept = "kept";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::string_view kSkillNoun = "skill";
inline constexpr std::string_view kSkillsNoun = "skills";

// ---- per-skill lines and reasons
inline constexpr std::string_view kReasonGit = "git_directory";
inline constexpr std::string_view kReasonLocalFiles = "local_files_present";
inline constexpr std::string_view kReasonChanged = "local_files_changed";
inline constexpr std::string_view kReasonLocalChanges = "local_changes";
inline constexpr std::string_view kSkippedGit = "  skipped {folder} (contains a .git directory)";
inline constexpr std::string_view kSkippedLocal =
    "  skipped {folder} (existing local files; pass --force to replace)";
inline constexpr std::string_view kSkippedChanged =
    "  skipped {folder} (changed locally during download)";
inline constexpr std::string_view kFailedLine = "  failed {folder} ({message})";
inline constexpr std::string_view kVerboseLine = "  {status} {folder} ({origin})";
inline constexpr std::string_view kPersonalOrigin = "personal";
inline constexpr std::string_view kRemovedLine = "  removed {folder}";
inline constexpr std::string_view kKeptLine =
    "  kept {folder} (removed upstream, but has local changes)";

}  // namespace kestrom::cli::pull_texts

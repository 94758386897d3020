// Every fixed text of the sync area, kept once. Each message is a whole sentence or the fixed
// part of one; the callers pass only the values that go into it.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::sync_texts {

// Failure codes of the sync error forms (a Remote error's code is the service's own).
inline constexpr std::string_view kCodeInvalidBundle = "invalid_bundle";
inline constexpr std::string_view kCodeUnsupportedEntry = "unsupported_entry";
inline constexpr std::string_view kCodeUnsafeFilesystem = "unsafe_filesystem";
inline constexpr std::string_view kCodeRecoveryRequired = "recovery_required";
inline constexpr std::string_view kCodeHubHistoryRestored = "hub_history_restored";
inline constexpr std::string_view kCodeAccountRequired = "account_required";
inline constexpr std::string_view kCodeAccountMismatch = "account_mismatch";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodePaused = "paused";
inline constexpr std::string_view kCodeSignInRequired = "sign_in_required";
inline constexpr std::string_view kCodeProtocol = "protocol_violation";
inline constexpr std::string_view kCodeLocalConflict = "local_conflict";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeTransport = "transport_unavailable";
inline constexpr std::string_view kCodeLocalFailure = "local_failure";

// Codes the service sends that the sync engine decides on.
inline constexpr std::string_view kRemoteNotFound = "not_found";
inline constexpr std::string_view kRemoteForbidden = "forbidden";
inline constexpr std::string_view kRemoteInvalidGrant = "invalid_grant";
inline constexpr std::string_view kRemoteRefreshReused = "refresh_reused";
inline constexpr std::string_view kRemoteUnauthenticated = "unauthenticated";
inline constexpr std::string_view kRemoteMembershipRevoked = "membership_revoked";
inline constexpr std::string_view kRemoteClientUpgradeRequired = "client_upgrade_required";

// Display texts; {message} is the form's message.
inline constexpr std::string_view kInvalidBundle = "invalid bundle: {message}";
inline constexpr std::string_view kUnsafeFilesystem = "unsafe filesystem: {message}";
inline constexpr std::string_view kRecoveryRequired = "recovery required: {message}";
inline constexpr std::string_view kHubHistoryRestored = "hub history restored: {message}";
inline constexpr std::string_view kAccountRequired = "sign in to use sync";
inline constexpr std::string_view kAccountMismatch =
    "this belongs to a different account or device";
inline constexpr std::string_view kBusy = "sync is busy; try again";
inline constexpr std::string_view kPaused = "sync is paused";
inline constexpr std::string_view kSignInRequired =
    "sign in again to reconnect; local files and pending changes are kept";
inline constexpr std::string_view kProtocol =
    "the service response could not be verified: {message}";
inline constexpr std::string_view kLocalConflict = "local conflict: {message}";
inline constexpr std::string_view kUnavailable = "temporarily unavailable: {message}";
// {message} and {code}: the service's own.
inline constexpr std::string_view kRemote = "{message} ({code})";
inline constexpr std::string_view kTransport = "network: {message}";
// {kind}: the core error's kind text.
inline constexpr std::string_view kCoreError = "{kind}: {message}";

// The partition store.
inline constexpr std::string_view kSyncStateExceedsBounds = "sync state exceeds its bounds";
inline constexpr std::string_view kSyncStateMissing = "sync state is missing";
inline constexpr std::string_view kSyncStateNotText = "sync state is not text";
// "sync state cannot be read: ..." is the state area's (state_texts::sync_state_unreadable).
// What the undo of a journaled partition write reports when the row moved on after the write.
inline constexpr std::string_view kSyncStateChangedSince =
    "the sync state changed after this change was made; the newer state is kept";

// The bounds check of a stored partition document.
// {breach}: what failed ("exceeds its bounds", "group", ...).
std::string followed_group_state(std::string_view breach);
inline constexpr std::string_view kBreachBounds = "exceeds its bounds";
inline constexpr std::string_view kBreachGroup = "group";
inline constexpr std::string_view kBreachSkillPlacement = "skill placement";
inline constexpr std::string_view kBreachSkillMerge = "skill merge";
inline constexpr std::string_view kBreachRetainedWrite = "retained write";
inline constexpr std::string_view kBreachDuplicateWrite = "duplicate write";
inline constexpr std::string_view kBreachTransfers = "transfers";
inline constexpr std::string_view kBreachTransfer = "transfer";
inline constexpr std::string_view kHubRestoreApprovalInvalid = "hub restore approval is invalid";

// ---- library lookups
inline constexpr std::string_view kSelectSkillLocation =
    "SELECT r.path, s.name FROM skills s JOIN roots r USING (root_id) WHERE s.local_id = ?1";
inline constexpr std::string_view kSelectLocalIdByPath =
    "SELECT s.local_id FROM skills s JOIN roots r USING (root_id) WHERE r.path = ?1 AND s.name = "
    "?2";
inline constexpr std::string_view kSelectLibraryRootIdentity =
    "SELECT identity FROM roots WHERE path = ?1 AND kind = 'library'";
inline constexpr std::string_view kSelectMappedSkill =
    "SELECT r.path, r.identity, s.name, s.identity FROM skills s JOIN roots r USING (root_id)\n"
    "WHERE s.local_id = ?1";
inline constexpr std::string_view kSelectReviewState =
    "SELECT state FROM reviews WHERE review_id = ?1";
inline constexpr std::string_view kSelectOperationPhases =
    "SELECT phase FROM operations WHERE review_id = ?1";
inline constexpr std::string_view kRootsOverlapState =
    "library roots and engine state must not overlap";
inline constexpr std::string_view kMappedSkillNoIdentity = "the mapped skill has no local identity";
inline constexpr std::string_view kMappedSkillMoved =
    "the mapped skill moved; approve its new location";
inline constexpr std::string_view kLibraryRootReplaced = "the library root was replaced";
inline constexpr std::string_view kMappedFolderReplaced =
    "the mapped folder was replaced or removed";
// "unknown local skill {id}"
std::string unknown_local_skill(std::string_view local_id);
// "{path}: {error}"
std::string root_open_failed(std::string_view path, std::string_view error);
// "{path} is not an approved library root"
std::string not_an_approved_root(std::string_view path);
// "{path} was replaced; rebind the root first"
std::string root_replaced(std::string_view path);

// Folder connection rows of the library setup report.
inline constexpr std::string_view kSharedLibraryFolder = ".agents/skills";
inline constexpr std::string_view kPersonalStoreFolder = ".kestrom/skills";
inline constexpr std::string_view kSharedLibraryLabel = "Shared library";
inline constexpr std::string_view kCodexId = "codex";
inline constexpr std::string_view kCodexLabel = "Codex";
inline constexpr std::string_view kReadsSharedDirectly =
    "Reads .agents/skills directly. No additional shared-library link is needed.";
inline constexpr std::string_view kFolderWithSkillLinks =
    "Folder \u00b7 individual skill links are checked below";
inline constexpr std::string_view kNotConnectedYet = "Not connected yet";
// The agent-roots report.
inline constexpr std::string_view kAvailableCopiesKey = "availableCopies";
inline constexpr std::string_view kHasConfigurationKey = "hasConfiguration";
inline constexpr std::string_view kNameKey = "name";
std::string directory_link_to(std::string_view target);
std::string broken_directory_link_to(std::string_view target);

}  // namespace kestrom::core::sync_texts

// The fixed texts of the host's personal sync: the run, pause and resume methods, the cycle's
// events and log lines, the scheduler and the service configuration.
#pragma once

#include <string_view>

namespace kestrom::host::sync_texts {

// Codes (the handlers' shared ones are in service/texts.hpp).
inline constexpr std::string_view kPausedCode = "paused";
inline constexpr std::string_view kSignInRequiredCode = "sign_in_required";
inline constexpr std::string_view kProtocolViolationCode = "protocol_violation";
inline constexpr std::string_view kIncompatibleProtocolCode = "incompatible_protocol";
inline constexpr std::string_view kUnsupportedCode = "unsupported";
inline constexpr std::string_view kSecureStorageCode = "secure_storage";
inline constexpr std::string_view kRecoveryRequiredCode = "recovery_required";

// Refusals.
inline constexpr std::string_view kSyncPaused =
    "sync is paused; resume it first: kestrom sync resume";
inline constexpr std::string_view kSignInToSync = "sign in to sync: kestrom auth login";
inline constexpr std::string_view kReviewEarlierSyncState =
    "review this account's earlier sync state first: kestrom sync recover-device";
inline constexpr std::string_view kCannotReadSignIn = "cannot read your sign-in: {reason}";
inline constexpr std::string_view kNoServiceClient =
    "this host has no client for the hosted service";
inline constexpr std::string_view kServiceAnswered = "the service answered {status}";
inline constexpr std::string_view kConfigurationNotJson = "configuration";
inline constexpr std::string_view kNeedsNewerKestrom = "this service needs a newer kestrom";
inline constexpr std::string_view kInvalidExpectedAccount = "invalid expected account";
inline constexpr std::string_view kFolderImportRefused = "this folder cannot be imported: {error}";
inline constexpr std::string_view kGithubTokenNotRemoved =
    "the local account sign-in was removed, but the stored GitHub token could not be removed: "
    "{state}; retry vault reset after secure storage is available";

// Log lines (after "host {pid}: ").
inline constexpr std::string_view kReportNotSent = "sync status report not sent: {code}";
inline constexpr std::string_view kSyncStartFailed = "sync start failed: {code}";

// Events.
inline constexpr std::string_view kEventSyncCycle = "sync.cycle";
inline constexpr std::string_view kEventAuthChanged = "auth.changed";

}  // namespace kestrom::host::sync_texts

// The fixed texts of the host server: its log lines, the router's refusals and the names of its
// files.
#pragma once

#include <string_view>

namespace kestrom::host::server_texts {

inline constexpr std::string_view kHostLockFile = "host.lock";
inline constexpr std::string_view kHostStartLockFile = "host-start.lock";
inline constexpr std::string_view kHostEndpointFile = "host.endpoint";
inline constexpr std::string_view kHostEndpointTag = "endpoint";
inline constexpr std::string_view kPathError = "{path}: {error}";
// Inside the engine state's "library" folder: downloads not yet placed.
inline constexpr std::string_view kDownloadStagingFolder = "download-staging";

// The endpoint.
inline constexpr std::string_view kPeerDifferentUser = "endpoint peer is a different user";
inline constexpr std::string_view kRejectedClient = "rejected pipe client {pid}: {error}";
inline constexpr std::string_view kRuntimeFolderError = "runtime folder: {error}";
inline constexpr std::string_view kEndpointRecordError = "endpoint record: {error}";
inline constexpr std::string_view kAcceptPaused =
    "no descriptor left to accept a client ({error}); accepting again shortly";
inline constexpr std::string_view kAcceptFailed =
    "accepting a client failed ({error}); accepting again shortly";

// Admission of connections.
inline constexpr std::string_view kBusyCode = "busy";
inline constexpr std::string_view kTooManyConnections =
    "the host is serving too many connections; try again";

// The host's log lines, each "host <pid>: ...".
inline constexpr std::string_view kLogLine = "host {pid}: {message}";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kIdleExiting = "idle, exiting";
inline constexpr std::string_view kEngineWorkDidNotStop =
    "engine work did not stop within {seconds}s, exiting";
inline constexpr std::string_view kListenerStopped = "listener stopped";
inline constexpr std::string_view kFailedToSpawnThread = "failed to spawn thread";

// The intake.
inline constexpr std::string_view kEventsSubscribe = "events.subscribe";
inline constexpr std::string_view kSchedulerSet = "scheduler.set";
inline constexpr std::string_view kServiceStop = "service.stop";
inline constexpr std::string_view kGroupFollows = "groups.follows";
inline constexpr std::string_view kHandoverFinish = "runtime.handover.finish";
inline constexpr std::string_view kEnabledRequired = "enabled is required";
inline constexpr std::string_view kRuntimeManagedCode = "runtime_managed";
inline constexpr std::string_view kRuntimeManaged =
    "This profile runs its selected engine; stop or switch it with a current kestrom (`kestrom "
    "service stop`, `kestrom runtime switch`).";

// The router.
inline constexpr std::string_view kUnknownMethodCode = "unknown_method";
inline constexpr std::string_view kUnknownMethod = "unknown method {method}";
inline constexpr std::string_view kNoHandlers =
    "the host was started without the engine's handlers";
inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kConfirmationRequired = "confirmation is required";
inline constexpr std::string_view kResetEmptyConnection = "reset-empty-connection";
inline constexpr std::string_view kDisconnectReviewedConnection = "disconnect-reviewed-connection";
inline constexpr std::string_view kResetLocalSetup = "reset-local-setup";
inline constexpr std::string_view kDestroyLocalCredentials = "destroy-local-credentials";
inline constexpr std::string_view kRemoveDeletedNotBoolean =
    "removeDeletedFromComputers must be a boolean";
inline constexpr std::string_view kNoSuchHandover =
    "no such handover; it finished, was cancelled or expired";
inline constexpr std::string_view kNoSuchDrainedHandover =
    "no such drained handover; begin it again";
inline constexpr std::string_view kAnotherSwitchUnderWay = "Another engine switch is under way.";
inline constexpr std::string_view kSwitchRefused =
    "Work in progress did not reach a safe point; nothing was switched.";
inline constexpr std::string_view kConflictCode = "conflict";
inline constexpr std::string_view kReviewAccountDiffers =
    "Sign-in and stored connection belong to different accounts.";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceAccount = "account";

}  // namespace kestrom::host::server_texts

// The fixed texts of the command line's host client and of `serve`, `events`, `rpc` and
// `profile library-home`.
#pragma once

#include <string_view>

namespace kestrom::cli::host_texts {

// The name that library-home gives in its handshake with a running host.
inline constexpr std::string_view kClientName = "cli";
inline constexpr std::string_view kHostLog = "host.log";
inline constexpr std::string_view kUnknownVersion = "unknown";

// Connecting.
inline constexpr std::string_view kNoHostBecameAvailable = "no host became available";
// Names in braces such as {pid} and {socket} are filled by name, so a sentence can be reordered
// without touching its callers.
inline constexpr std::string_view kHostHoldsLockUnreachable =
    "the kestrom host {pid} holds this profile's host.lock but does not answer at {socket}";
inline constexpr std::string_view kCouldNotReach =
    "could not reach the kestrom host for profile {profile} ({error}); see {log}";
inline constexpr std::string_view kNoProfileFolder =
    "there is no kestrom profile at {folder}, and a command that changes nothing creates none";
inline constexpr std::string_view kOtherProfile =
    "the host at this endpoint serves another profile";
inline constexpr std::string_view kOtherLibraryHome =
    "the running kestrom host (version {version}) manages {host_home}, not {expected}; restart it "
    "(`kestrom service restart`, or quit the app) and try again";

// Calls and replies.
inline constexpr std::string_view kHostConnection = "host connection: {error}";
inline constexpr std::string_view kOutOfOrder = "the host replied out of order";
// With the message "not found" and the code "E1" this reads "not found (E1)".
inline constexpr std::string_view kCodeInParentheses = "{message} ({code})";
// {detail} follows the full stop without a space, so a text put there brings its own leading
// space, as kVerboseDetail does. An empty detail leaves just the one space before {hint}.
inline constexpr std::string_view kOtherVersionUnknownMethod =
    "The running kestrom {version} does not support this command. This CLI is {ours}.{detail} "
    "{hint}";
inline constexpr std::string_view kVerboseDetail = " ({message})";
inline constexpr std::string_view kRetainedEngineHint =
    "This profile uses a retained engine; restarting keeps it. Run `kestrom runtime ensure` to "
    "review using the installed release.";
inline constexpr std::string_view kHandOverHint =
    "Run `kestrom runtime ensure --use-installed` to hand over to this installation.";
inline constexpr std::string_view kSameVersionUnknownMethod =
    "Unknown RPC method \"{method}\". Run `kestrom rpc --list` to see available methods.";
inline constexpr std::string_view kMethodNotInThisVersion =
    "The method \"{method}\" is not available in this version of kestrom.";

// serve.
inline constexpr std::string_view kAppBuildOnlyTemporary =
    "--app-build is only for serve --temporary";
inline constexpr std::string_view kAppBuildShortId = "--app-build needs a short id";
// Used by serve and by library-home. Both format it through fmt::runtime, so the compiler does not
// check it: renaming {error} here without renaming the fmt::arg there throws a format error when
// the text is needed.
inline constexpr std::string_view kHostLease = "host lease: {error}";
inline constexpr std::string_view kAnotherHostRunning =
    "another kestrom host is running for {folder}";
// {code} takes kSelectedEngineChangedCode, so the message begins "selected_engine_changed:" and
// can be recognised by that word.
inline constexpr std::string_view kSelectedEngineChanged =
    "{code}: the selected engine {id} for profile {profile} did not accept the profile";
inline constexpr std::string_view kSelectedEngineChangedCode = "selected_engine_changed";
inline constexpr std::string_view kStartSelectedEngine = "start the selected engine: {error}";
inline constexpr std::string_view kEngineNotTied =
    "the selected engine could not be tied to this process";
// Set to 1 for an engine started by serve; its mere presence stops that engine from handing the
// profile on again.
inline constexpr std::string_view kDelegatedVariable = "KESTROM_RUNTIME_DELEGATED";
// Names the descriptor on which a host started by a client says it listens.
inline constexpr std::string_view kStartSignalVariable = "KESTROM_HOST_START_SIGNAL_FD";
// The three modes are data as well as text. serve puts one in the host's options, library-home
// compares kModeService with the running host's `managedBy`, and the background-sync offer
// compares the same member with its own literal "temporary", which has to change together with
// this one.
inline constexpr std::string_view kModeTemporary = "temporary";
inline constexpr std::string_view kModeService = "service";
inline constexpr std::string_view kModeForeground = "foreground";
// This and the next two are not printed but searched for in host errors by serve_error_to_cli. A
// message reworded on the host side no longer matches and falls through to an internal error.
inline constexpr std::string_view kIncompatibleWords = "incompatible state";
inline constexpr std::string_view kNeedsNewerWords = "needs a newer kestrom";
inline constexpr std::string_view kEngineLeaseWords = "another kestrom process owns";

// profile library-home.
inline constexpr std::string_view kHostRunsStopItFirst =
    "a kestrom host is running for this profile; stop it first (`kestrom rpc service.stop`)";
// Differs from the text above in the command alone: a host run by the service comes back after the
// rpc stop, so the service itself has to be stopped.
inline constexpr std::string_view kServiceHostRunsStopItFirst =
    "a kestrom host is running for this profile; stop it first (`kestrom service stop`)";
// Ends with a line break because it is the command's whole output text.
inline constexpr std::string_view kLibraryHomeFor = "Library home for {profile}: {home}\n";

// rpc.
inline constexpr std::string_view kParamsError = "params: {error}";
inline constexpr std::string_view kNoMethodList =
    "The running host does not report its available RPC methods. Update or restart the host, or "
    "see `kestrom help all`.";

}  // namespace kestrom::cli::host_texts

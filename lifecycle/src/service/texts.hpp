// The fixed texts of the service backends and the `service` verbs.
#pragma once

#include <string_view>

namespace kestrom::lifecycle::service_texts {

// Definition files.
inline constexpr std::string_view kDefinitionNoParent = "definition path has no parent";
inline constexpr std::string_view kCreateFolder = "create {path}: {error}";
inline constexpr std::string_view kReplaceFile = "replace {path}: {error}";
// The tag of a definition's temporary sibling while it is replaced.
inline constexpr std::string_view kDefinitionReplaceTag = "definition";
inline constexpr std::string_view kRemoveFile = "remove {path}: {error}";
inline constexpr std::string_view kControlCharacterInPath =
    "the {what} {path} holds a control character, which a service definition cannot carry; "
    "move it to a plain path first";

// Backend names.
inline constexpr std::string_view kSystemdName = "systemd user unit";
inline constexpr std::string_view kLaunchdName = "launchd agent";
inline constexpr std::string_view kRunKeyName = "Windows sign-in entry";

// systemd.
inline constexpr std::string_view kExecutableUnrunnableBySystemd =
    "the executable {path} holds a quote or a backslash, which systemd cannot run; move kestrom "
    "to a plain path first";
inline constexpr std::string_view kSystemdUnavailable =
    "systemd user services are not available in this session ({failure}). Run `kestrom serve` "
    "under your own supervisor instead; on a server, an administrator can enable a user manager "
    "with `loginctl enable-linger <user>`";
inline constexpr std::string_view kSystemctlMissing =
    "systemctl is not installed; use `kestrom serve` under your own supervisor";
inline constexpr std::string_view kSystemdManagerUnavailable =
    "systemd user manager unavailable ({failure})";
inline constexpr std::string_view kSystemdNotEnabled =
    "not enabled at login (unit file state: {state})";
inline constexpr std::string_view kSystemdLastRunFailed =
    "the last run failed; see `journalctl --user -u {unit}`";

// launchd.
inline constexpr std::string_view kCreateLogFolder = "create log folder: {error}";
inline constexpr std::string_view kLaunchdNeedsDesktop =
    "launchd can only start the host in a desktop login session. Over SSH, run `kestrom serve` "
    "in a terminal multiplexer; the agent starts at your next desktop login";

// Run key.
inline constexpr std::string_view kStartTheHost = "start the host: {error}";

// The verbs.
inline constexpr std::string_view kBelongsElsewhere =
    "Background sync belongs to another installation ({executable}); it was left alone.";
inline constexpr std::string_view kNotSetUpNothingToDo =
    "Background sync isn't set up; nothing to do.";
inline constexpr std::string_view kNoLongerAtLogin =
    "Background sync no longer starts when you log in.";
inline constexpr std::string_view kAlreadyOff = "Background sync was already off.";
inline constexpr std::string_view kStillStopping =
    "background sync is still stopping; try again in a moment";
inline constexpr std::string_view kStopped = "Stopped background sync.";
inline constexpr std::string_view kOtherHostLeftAlone =
    "Kestrom is still running in a terminal or the app; it was left alone.";
inline constexpr std::string_view kNotSetUp =
    "background sync isn't set up; turn it on with `kestrom service enable`";
inline constexpr std::string_view kExecutableGone =
    "background sync runs {executable}, which no longer exists; repair it with `kestrom service "
    "install`";
inline constexpr std::string_view kAlreadyRunning = "Background sync is already running.";
inline constexpr std::string_view kTookOver =
    "Background sync took over from a Kestrom command that was running.";
inline constexpr std::string_view kCommandStillFinishing =
    "another Kestrom command is still finishing; try again in a moment";
inline constexpr std::string_view kLeftAloneWindows =
    "Kestrom is already running in a terminal or the app, so it was left alone. Background sync "
    "starts when you next sign in, or run `kestrom service start` once that stops.";
inline constexpr std::string_view kLeftAloneStarts =
    "Kestrom is already running in a terminal or the app, so it was left alone. Background sync "
    "starts as soon as that stops.";
inline constexpr std::string_view kRunning = "Background sync is running.";
inline constexpr std::string_view kDidNotStart =
    "background sync did not start, so it was turned off again; run `{executable} {arguments}` "
    "in a terminal to see why";
inline constexpr std::string_view kMacAppMisplaced =
    "this copy of kestrom runs from {problem}; move kestrom to Applications first, open it from "
    "there, and turn on background sync again";
inline constexpr std::string_view kOtherInstallation =
    "the background service already runs {executable} (installed by {channel}). Manage it from "
    "that installation, or run `kestrom service install --take-over` to move it to this one";
inline constexpr std::string_view kReplacedMissing =
    "Replaced background sync for {executable}, which no longer exists.";
inline constexpr std::string_view kMovedFrom =
    "Moved background sync from {executable} to this installation.";
inline constexpr std::string_view kExecutableNotText =
    "this copy of kestrom runs from {executable}, a path that is not valid UTF-8 text, so "
    "background sync cannot record it; move kestrom to a folder with a plain name first";
inline constexpr std::string_view kDevelopmentBuild =
    "This is a development build, so background sync runs it from its build folder.";
inline constexpr std::string_view kStartsAtLogin = "Background sync will start when you log in.";
inline constexpr std::string_view kRestartForSettings =
    "Run `kestrom service restart` to use the new settings.";
inline constexpr std::string_view kAlreadySetUp = "Background sync was already set up.";

// Mac app locations.
inline constexpr std::string_view kTranslocated =
    "a temporary translocated location (macOS App Translocation)";
inline constexpr std::string_view kMountedVolume = "a mounted disk image or external volume";
inline constexpr std::string_view kTemporaryFolder = "a temporary folder";

// The status block.
inline constexpr std::string_view kStatusLine = "Background sync{profile}: {state}";
inline constexpr std::string_view kStatusProfile = " (profile {name})";
inline constexpr std::string_view kStateOff = "off. Turn it on with `kestrom service enable`";
inline constexpr std::string_view kStateOn = "on";
inline constexpr std::string_view kStateHostElsewhere =
    "set up; Kestrom is currently running in a terminal or the app";
inline constexpr std::string_view kStateStopped =
    "set up but not running. Start it with `kestrom service start`";
inline constexpr std::string_view kRunsMissing =
    "  It runs {executable}, which is missing. Repair it with `kestrom service install`";
inline constexpr std::string_view kOtherVersion =
    "  It is set up for another version. Update it with `kestrom service install`";
inline constexpr std::string_view kVerboseManager = "  {manager}: {label}";
inline constexpr std::string_view kVerboseDefinition = "  definition: {definition}";
inline constexpr std::string_view kVerboseRuns = "  runs: {executable}";
inline constexpr std::string_view kVerbosePid = "  pid: {pid}";
inline constexpr std::string_view kDetailLine = "  {detail}";

}  // namespace kestrom::lifecycle::service_texts

// The fixed texts of `kestrom doctor`: its report lines, problems, notes and network details.
#pragma once

#include <string_view>

namespace kestrom::lifecycle::doctor_texts {

// Holds the wording of the doctor's report as fixed templates and short fragments. Placeholders
// are filled by name: doctor_network_check passes its texts through fmt::runtime with fmt::arg, so
// a renamed placeholder still compiles and fails only when the line is formatted. Some fragments
// are made to be set inside a longer template, and those carry their own leading space or
// punctuation. Nothing here has state, and the inline constants are shared by the sources that
// include them.
inline constexpr std::string_view kFindThisProgram = "find this program: {error}";
inline constexpr std::string_view kLinux = "Linux";
inline constexpr std::string_view kArchitecture = "x86_64";
// With kLinux and kArchitecture filled in, this reads "Linux (x86_64)".
inline constexpr std::string_view kSystemText = "{system} ({architecture})";
// The word preview is part of the text itself, here and in kProgramVerbose, so both need the same
// edit when it changes.
inline constexpr std::string_view kProgramLine = "kestrom {version} (preview) on {system}";
inline constexpr std::string_view kProgramVerbose =
    "kestrom {version} ({target}, commit {commit}, preview)";
inline constexpr std::string_view kThisProgram = "This program: {path} ({label})";
inline constexpr std::string_view kAlsoInstalled = "  also installed: {path} ({label})";
// The wording is plural, so it fits a count of two or more.
inline constexpr std::string_view kCopiesProblem =
    "{count} copies of kestrom are installed. Keep one, so updates and the background service "
    "use the same program";
inline constexpr std::string_view kPathRunsOther =
    "`kestrom` in your PATH runs {path}, not this program";
inline constexpr std::string_view kNotInPath = "This program's folder is not in your PATH";
inline constexpr std::string_view kToUpdate = "To update: {hint}";
// {path} and {missing} touch, so a text for {missing} must bring its own leading space, as
// kNotCreatedYet does: "state /x (not created yet)". An empty {missing} leaves the line clean at
// its end.
inline constexpr std::string_view kProfileVerbose = "Profile: {name}, state {path}{missing}";
inline constexpr std::string_view kNotCreatedYet = " (not created yet)";
inline constexpr std::string_view kHostVerbose = "Host: {state}";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kNotRunning = "not running";
inline constexpr std::string_view kEngineFollows = "Engine: follows this installation";
inline constexpr std::string_view kEngineUnreadable =
    "Engine selection cannot be read. Run `kestrom runtime status` for details.";
inline constexpr std::string_view kEngineLine = "Engine: kestrom {version} ({mode})";
inline constexpr std::string_view kFollowsInstalled = "follows installed releases";
inline constexpr std::string_view kExplicitlySelected = "explicitly selected";
inline constexpr std::string_view kExplicitNote =
    "Restarting preserves the explicitly selected engine. Run `kestrom runtime ensure` to review "
    "following installed updates.";
inline constexpr std::string_view kRunningEngine = "Running engine: kestrom {version}";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kBackgroundOn = "Background sync: on";
inline constexpr std::string_view kBackgroundIdle =
    "Background sync: set up but not running; start it with `kestrom service start`";
// {runs} follows the closing bracket directly. kRuns starts with a comma for that position, giving
// for example "Service: kestrom-host.service (running), runs /usr/bin/kestrom".
inline constexpr std::string_view kServiceVerbose = "Service: {name} ({state}){runs}";
inline constexpr std::string_view kInstalledNotRunning = "installed, not running";
inline constexpr std::string_view kRuns = ", runs {path}";
inline constexpr std::string_view kServiceGone =
    "The background service runs {path}, which no longer exists. Run `kestrom service install`";
inline constexpr std::string_view kServiceOther =
    "The background service belongs to another installation ({label}); manage it from there";
inline constexpr std::string_view kServiceOldVersion =
    "The background service definition is from another version. Run `kestrom service install`";
inline constexpr std::string_view kBackgroundOff =
    "Background sync: off; turn it on with `kestrom service enable`";
inline constexpr std::string_view kServiceOffVerbose = "Service: off ({name})";
inline constexpr std::string_view kIndented = "  {text}";
inline constexpr std::string_view kLingerOn =
    "Lingering is on: the host keeps running after you log out";
// The angle brackets around user are plain text for the reader to replace; only braces mark a
// placeholder for fmt.
inline constexpr std::string_view kLingerOff =
    "The host stops when you log out. On a server, an administrator can keep it running with "
    "`loginctl enable-linger <user>`";
inline constexpr std::string_view kHostInTerminal =
    "Kestrom is running for this profile in a terminal or the app, not as background sync";
inline constexpr std::string_view kStateVolume = "State folder volume: {volume}";
inline constexpr std::string_view kNoSkillFolders =
    "Skill folders: none yet (Claude Code and Codex create them when you add skills)";
inline constexpr std::string_view kSkillFolders = "Skill folders:";
inline constexpr std::string_view kSharedLibrary = "Shared library";
inline constexpr std::string_view kSharedRow = "Agents";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kCannotUse = "kestrom cannot use it: {detail}";
inline constexpr std::string_view kFolderRow = "  {name}: {path} ({status})";
inline constexpr std::string_view kFolderVerbose = "  {volume}, {detail}";
inline constexpr std::string_view kUnsafeVolume =
    "{name} skills are on a volume kestrom cannot manage safely: {detail}";
inline constexpr std::string_view kSignInKept = "Sign-in is kept in: {store}";
inline constexpr std::string_view kSecretService = "Secret Service";
inline constexpr std::string_view kSecretServiceNote =
    "uses your desktop keyring when it is unlocked";
inline constexpr std::string_view kPassphraseVault = "passphrase vault";
inline constexpr std::string_view kPassphraseVaultNote =
    "no desktop session bus here, so headless sign-in uses a passphrase vault that locks after "
    "each reboot";
inline constexpr std::string_view kConnectionOffline =
    "Connection to {host}: not checked (--offline)";
inline constexpr std::string_view kConnection = "Connection to {host}: {state}";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kNotReachable = "not reachable";
inline constexpr std::string_view kNetworkVerbose = "Network: {host} {state}";
// doctor_network_check sets ms only on a reachable record, so a failed check has no number for
// this text. The time there runs from before the name lookup and includes addresses that failed
// before one answered.
inline constexpr std::string_view kReachableMs = "reachable ({ms} ms)";
inline constexpr std::string_view kUnreachable = "unreachable";
// {proxy} sits at the very end with no space before it. kProxyNote opens with a semicolon to
// continue the sentence, and an empty value ends it after "here".
inline constexpr std::string_view kHostUnreachable = "{host} is not reachable from here{proxy}";
inline constexpr std::string_view kProxyNote =
    "; a proxy is configured, which this direct check does not use";
inline constexpr std::string_view kNeedsAttention = "Needs attention:";
inline constexpr std::string_view kProblemLine = "  - {text}";
inline constexpr std::string_view kNoProblems = "No problems found.";
inline constexpr std::string_view kNoteLine = "Note: {text}";
inline constexpr std::string_view kHomeShown =
    "Your home folder is shown as ~. Add --include-paths to show full paths.";
inline constexpr std::string_view kAddVerbose = "Add --verbose for the technical details.";

// Volume checks.
inline constexpr std::string_view kVolumeUnknown = "unknown ({error})";
inline constexpr std::string_view kSupportedRoot = "supported as a library root";
inline constexpr std::string_view kNotSupported = "not supported: {reason}";
inline constexpr std::string_view kCouldNotCheck = "could not check: {error}";

// The network probe.
inline constexpr std::string_view kReachable = "name lookup and HTTPS port reachable";
// Used when the resolver itself reports an error. A lookup that succeeds with an empty list takes
// the kConnectFailed path instead.
inline constexpr std::string_view kLookupFailed = "name lookup failed: {error}";
// The port is written out here and also set as kHttpsPort in the network check, so the two must
// change together. {error} holds the error of the last address tried, not of the first.
inline constexpr std::string_view kConnectFailed = "could not connect to port 443: {error}";
// The starting value of the last error in doctor_network_check. It survives only if the loop tries
// no address, and the detail then reads "could not connect to port 443: no addresses".
inline constexpr std::string_view kNoAddresses = "no addresses";

}  // namespace kestrom::lifecycle::doctor_texts

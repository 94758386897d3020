// Every fixed text of the desktop core: the sentences the page shows, the details the engine
// client carries, the names of files and protocol members it relies on.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/product.hpp"

namespace kestrom::desktop::texts {

// ---- identity ----
inline constexpr std::string_view kClientName = "desktop-tray";
// Fills kCommandLineVersion, so --version prints "kestrom-desktop 0.1.4".
inline constexpr std::string_view kClientVersion = "0.1.4";
// kCommandLineHelp spells this name out as the default of KESTROM_PROFILE; change both together.
inline constexpr std::string_view kDefaultProfile = "default";
// issuer_fallback compares the whole profile name with this, case included: "staging" gets the
// staging origin, while "Staging" or "staging-2" gets production.
inline constexpr std::string_view kStagingProfile = "staging";
inline constexpr std::string_view kProductFolder = "kestrom";
inline constexpr std::string_view kFallbackProfileFolder = "kestrom-default";
// The hyphen belongs to the prefix, so what follows is joined without a separator of its own.
inline constexpr std::string_view kRuntimeFolderPrefix = "kestrom-";
inline constexpr std::string_view kHostLockFile = "host.lock";
// A bare program name; kCommandLineHelp promises that it is looked for beside the tray program and
// on PATH, with KESTROM_ENGINE_BIN as another choice.
inline constexpr std::string_view kEngineProgram = "kestrom";
inline constexpr std::string_view kBinariesFolder = "binaries";
// The leading dot keeps such names out of ordinary folder listings on Linux.
inline constexpr std::string_view kTemporaryPrefix = ".kestrom-desktop-";
// A file name inside the profile folder. While the file exists, service_of_build does not turn on
// the startup entry by itself; under a new name, marks already left in profiles would no longer be
// seen.
inline constexpr std::string_view kBackgroundSyncMarker = "desktop-background-sync-disabled";
inline constexpr std::string_view kBackgroundSyncMarkerBytes = "1\n";
// Taken from the product contract instead of being written out again, so the two cannot drift
// apart.
inline constexpr std::string_view kDesktopEntryName = product::kDesktopEntryName;
inline constexpr std::string_view kApplicationsFolder = "applications";
// XDG_DATA_DIRS when it is unset or empty.
inline constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";
inline constexpr std::string_view kFallbackDeviceName = "My Linux computer";
// app_state_init copies this into the state's opener_program, so a state that was not initialised
// there does not have it.
inline constexpr std::string_view kOpenerProgram = "xdg-open";

// ---- the command line ----
inline constexpr std::string_view kCommandLineUsage =
    "Usage: kestrom-desktop [--help | --version]\n";
// Returned without formatting, so a brace would be printed as it stands. The usage line is written
// out a second time here and must change together with kCommandLineUsage.
inline constexpr std::string_view kCommandLineHelp =
    "kestrom-desktop is the Kestrom tray application: sync status and every skill's switches "
    "in a popover, reached from the tray icon.\n"
    "\n"
    "Usage: kestrom-desktop [--help | --version]\n"
    "\n"
    "It serves the profile KESTROM_PROFILE (default \"default\"), in KESTROM_PROFILE_DIR when "
    "that is set, and starts the kestrom program beside it (or KESTROM_ENGINE_BIN, or the one "
    "on PATH) when no host answers for that profile. Without a display it runs headless and "
    "prints its events.\n";
// Patterns reach fmt through fmt::runtime, so the compiler does not check their placeholders. One
// placeholder more than the arguments given makes fmt throw when the text is needed.
inline constexpr std::string_view kCommandLineVersion = "kestrom-desktop {}\n";
// Chosen when the refused argument starts with a hyphen, as in "--foo". The line break at the end
// matters, because the usage line is appended directly.
inline constexpr std::string_view kCommandLineUnknownOption =
    "kestrom-desktop: unknown option {}\n";
// Chosen for all other refused arguments, among them the "x" of "--help x".
inline constexpr std::string_view kCommandLineUnexpectedArgument =
    "kestrom-desktop: unexpected argument {}\n";

// ---- events ----
inline constexpr std::string_view kEventUpdated = "kestrom://updated";
// Event names look like addresses but are plain labels; the headless program prints them as they
// are, before the payload.
inline constexpr std::string_view kEventSignInFinished = "kestrom://sign-in-finished";
inline constexpr std::string_view kEventUpdateAvailable = "kestrom://update-available";
inline constexpr std::string_view kEventPopoverOpened = "kestrom://popover-opened";
// Reasons are separate from event names: one event can be sent for several reasons.
inline constexpr std::string_view kReasonResync = "resync";
inline constexpr std::string_view kReasonPoll = "poll";
// tray_sync_start puts this in the payload of kEventUpdated, giving {"reason":"tray.sync"},
// whether the sync request succeeded or failed.
inline constexpr std::string_view kReasonTraySync = "tray.sync";
inline constexpr std::string_view kReasonSignIn = "auth.login";
inline constexpr std::string_view kHeartbeat = "heartbeat";

// ---- engine-client details (never shown as such) ----
inline constexpr std::string_view kHostDidNotAnswer = "the host did not answer in time";
// kOtherUser words the same condition for the person.
inline constexpr std::string_view kPeerDifferentUser = "endpoint peer is a different user";
// Linux gives a Unix socket address 108 bytes for its path, so a deeply nested runtime folder can
// be valid as a folder and still too long here.
inline constexpr std::string_view kSocketPathTooLong =
    "runtime directory path is too long for a socket";
// The limit is part of the wording and not a placeholder, so the text has to be edited if the
// limit changes.
inline constexpr std::string_view kFrameTooLargeToRead = "frame exceeds 1 MiB limit";
inline constexpr std::string_view kFrameTooLargeToWrite = "frame too large";
// Counts the whole reply, against 1 MiB for a single frame: a reply of the full 16 MiB needs at
// least 16 frames.
inline constexpr std::string_view kReplyTooLarge = "reply exceeds 16 MiB limit";
inline constexpr std::string_view kConnectionClosed = "the host closed the connection";
inline constexpr std::string_view kUnexpectedRequestId =
    "host replied with an unexpected request id";
inline constexpr std::string_view kWelcomeMissing = "welcome frame is missing";
inline constexpr std::string_view kWelcomeMissingProtocol = "welcome missing protocol";
inline constexpr std::string_view kWelcomeUnsupportedProtocol = "unsupported protocol version {}";
inline constexpr std::string_view kWelcomeMissingHostPid = "welcome missing hostPid";
inline constexpr std::string_view kWelcomeMissingCapabilities = "welcome missing capabilities";
inline constexpr std::string_view kWelcomeCapabilitiesNotText =
    "welcome capabilities must be strings";
inline constexpr std::string_view kWelcomeMissingSession = "welcome missing session";
inline constexpr std::string_view kWelcomeMissingProfile = "welcome missing profile";
// Expected comes first, received second, as in "wrong profile: expected staging, got default".
// Swapped arguments would still format and would state the opposite.
inline constexpr std::string_view kWelcomeWrongProfile = "wrong profile: expected {}, got {}";
// Same order as above: three parts announced and two arrived reads "expected 3, received 2".
inline constexpr std::string_view kPartCountMismatch =
    "reply part count mismatch: expected {}, received {}";
inline constexpr std::string_view kPartMissingList = "malformed reply part: missing list";
inline constexpr std::string_view kPartUnknownList = "reply part targets unknown list {}";
inline constexpr std::string_view kPartItemsNotArray = "malformed reply part: items not an array";
// "staging-2" keeps the rule; "Staging" and "my_profile" break it.
inline constexpr std::string_view kProfileNameRule =
    "profile names must use lowercase letters, digits, and hyphens";
inline constexpr std::string_view kNoStateFolder = "HOME is not set";
inline constexpr std::string_view kCreateStateDir = "create state dir: {}";
inline constexpr std::string_view kCanonicalizeStateDir = "canonicalize state dir: {}";
inline constexpr std::string_view kRuntimeFolderUnusable = "runtime folder: {}";
inline constexpr std::string_view kTimedOutWaitingForEngine =
    "timed out waiting for the local engine";
inline constexpr std::string_view kFailedToStartEngine = "failed to start engine: {}";

// ---- sentences for the person ----
inline constexpr std::string_view kEngineNotFound =
    "Kestrom couldn't find the sync engine on this computer. Reinstall Kestrom to fix it.";
inline constexpr std::string_view kNotResponding =
    "Kestrom isn't responding right now. Try again in a moment.";
inline constexpr std::string_view kOtherUser =
    "Kestrom couldn't connect because another user owns the local connection.";
inline constexpr std::string_view kTimedOut =
    "Kestrom took too long to answer. Try again in a moment.";
inline constexpr std::string_view kUnexpectedAnswer =
    "Kestrom received an unexpected answer. Update Kestrom and try again.";
inline constexpr std::string_view kLostConnection = "Kestrom lost its local connection. Try again.";
inline constexpr std::string_view kSomethingWentWrong = "Something went wrong. Try again.";
inline constexpr std::string_view kCouldNotComplete =
    "Kestrom couldn't complete that action right now. Try again.";
// sync_send returns this when the background job yields no outcome at all. An error reported by
// the engine client goes through transport_error_text instead.
inline constexpr std::string_view kCouldNotReachEngine = "Kestrom couldn't reach the sync engine.";
inline constexpr std::string_view kCouldNotRefresh = "Kestrom couldn't refresh right now.";
inline constexpr std::string_view kCouldNotResize = "Kestrom couldn't resize the window.";
inline constexpr std::string_view kCouldNotCheckForUpdates =
    "Kestrom couldn't check for updates right now.";
inline constexpr std::string_view kCouldNotInstallUpdate =
    "Kestrom couldn't install the update right now.";
inline constexpr std::string_view kGroupSkillNeedsGroup =
    "Kestrom couldn't tell which group this skill belongs to. Refresh and try again.";
inline constexpr std::string_view kCouldNotStartSignIn =
    "Kestrom couldn't start sign-in. Try again.";
inline constexpr std::string_view kSignInTimedOut = "Sign-in timed out. Try again.";
inline constexpr std::string_view kSignInDidNotFinish = "Sign-in didn't finish. Try again.";
inline constexpr std::string_view kAddressInvalid = "That web address isn't valid.";
inline constexpr std::string_view kAddressNotHttps =
    "Only web addresses starting with https:// can be opened.";
inline constexpr std::string_view kCouldNotOpenBrowser = "Kestrom couldn't open your browser.";
inline constexpr std::string_view kCouldNotLocateSkillsFolder =
    "Kestrom couldn't locate your skills folder.";
inline constexpr std::string_view kSkillsFolderMissing =
    "Kestrom couldn't find your skills folder on this computer.";
inline constexpr std::string_view kCouldNotOpenFolder = "Kestrom couldn't open that folder.";
inline constexpr std::string_view kCouldNotOpenSkillsFolder =
    "Kestrom couldn't open the skills folder.";
inline constexpr std::string_view kCouldNotUpdateBackgroundSync =
    "Kestrom couldn't update background sync.";
inline constexpr std::string_view kDesktopEntryMissing =
    "Kestrom's desktop entry wasn't found. Reinstall Kestrom to enable background sync.";
// This text and the two for adding and removing an entry carry a detail in the placeholder and
// start in lower case, unlike the full sentences around them.
inline constexpr std::string_view kAutostartFolderUnusable =
    "could not access the XDG autostart folder: {}";
inline constexpr std::string_view kAutostartAddFailed =
    "could not add Kestrom to the XDG autostart entries: {}";
inline constexpr std::string_view kAutostartRemoveFailed =
    "could not remove Kestrom from the XDG autostart entries: {}";
// Actions are passed as plain words, such as the "status" and "enable" of service_of_build, so a
// misspelt one still compiles.
inline constexpr std::string_view kUnsupportedServiceAction = "unsupported service action: {}";

// ---- the command table's refusals ----
inline constexpr std::string_view kCommandNotFound = "Command {} not found";
// The command comes first, the missing key second.
inline constexpr std::string_view kMissingRequiredKey = "command {} missing required key {}";
// Three placeholders in a fixed order: the argument, the command, the reason.
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
// What was found comes first and what was expected second, the reverse of kWelcomeWrongProfile.
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
inline constexpr std::string_view kMissingField = "missing field `{}`";
// Found before expected here too.
inline constexpr std::string_view kInvalidLength = "invalid length {}, expected {}";
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// ---- host error sentences ----
inline constexpr std::string_view kBusy =
    "Kestrom is finishing another step. Try again in a moment.";
inline constexpr std::string_view kPaused = "Sync is paused. Resume sync to continue.";
inline constexpr std::string_view kForbidden =
    "This computer doesn't have permission for that action.";
// The name lands in the middle of the sentence.
inline constexpr std::string_view kUnavailable =
    "Kestrom can't reach {} right now. Check your connection and try again.";
inline constexpr std::string_view kUnsupported =
    "That option isn't supported on this computer yet.";
// Here the name opens the sentence, so it has to read well with its own capital letter.
inline constexpr std::string_view kRateLimited =
    "{} asked Kestrom to slow down. Try again shortly.";
inline constexpr std::string_view kReviewStale =
    "That skill changed just now. Refresh and try again.";
inline constexpr std::string_view kLibraryInUse =
    "Another Kestrom window is using your skills folder right now. Try again shortly.";
// desktop_snapshot_build avoids asking an older host for followed groups by checking first that
// its welcome lists groups.follow.
inline constexpr std::string_view kUnknownMethod =
    "Your installed sync engine is older than this tray app. Update Kestrom to use this option.";
inline constexpr std::string_view kSecureStorage =
    "Kestrom couldn't read your saved sign-in from this computer's credential store.";
inline constexpr std::string_view kSignInRequired = "Sign in to keep syncing on this computer.";
// The placeholder follows "Open", so it takes a name and not a whole phrase.
inline constexpr std::string_view kRecoveryRequired =
    "An earlier folder change was interrupted. Open {} or run kestrom status to finish it.";
inline constexpr std::string_view kLegacyAppRunning =
    "An older version of Kestrom is still open. Quit it and try again.";
inline constexpr std::string_view kAgentChoicesFull =
    "This computer reached the limit of per-skill agent choices for groups.";
inline constexpr std::string_view kIncompatibleState =
    "Your skills state was written by a newer version of Kestrom. Update this app to continue.";

// ---- tooltip ----
inline constexpr std::string_view kTooltip = "Kestrom · {}";
// The state words from here on fill kTooltip, giving "Kestrom · Unavailable". The dot there is not
// ASCII and takes two bytes in UTF-8, so this file must stay UTF-8.
inline constexpr std::string_view kTooltipUnavailable = "Unavailable";
// Also chosen when the status has no account member, since only a true signedIn counts as signed
// in.
inline constexpr std::string_view kTooltipSignedOut = "Signed out";
// Tested before the pause and the attention count, so it hides both.
inline constexpr std::string_view kTooltipOffline = "Offline";
// Hides the attention count: with sync paused, skills in conflict do not show in the tooltip.
inline constexpr std::string_view kTooltipPaused = "Paused";
// A text of its own because the verb changes along with the noun: "item needs", "items need".
inline constexpr std::string_view kTooltipOneItem = "1 item needs attention";
// Used from 2 upwards; a count of zero falls through to the two texts below.
inline constexpr std::string_view kTooltipItems = "{} items need attention";
// Needs a true running member and an attention count of zero.
inline constexpr std::string_view kTooltipSyncing = "Syncing";
// The last resort when no other test matched, so a status without a running member ends here as
// well.
inline constexpr std::string_view kTooltipUpToDate = "Up to date";

}  // namespace kestrom::desktop::texts

// The fixed texts of the lifecycle front, its environment rules and its program runner.
#pragma once

#include <string_view>

namespace kestrom::lifecycle::lifecycle_texts {

// Environment and profile.
inline constexpr std::string_view kHomeNotSet = "the home folder is not set";
// The name Work, for example, breaks this rule by its capital letter.
inline constexpr std::string_view kProfileNameRule =
    "profile '{name}' must be 1-32 lowercase letters, digits or '-'";
// A relative path would name a different folder for each working directory.
inline constexpr std::string_view kProfileDirNotAbsolute = "--profile-dir must be an absolute path";
// A name in braces is an fmt argument, and the caller must pass fmt::arg with the same name. Where
// the text goes through fmt::runtime, the compiler does not check it, so a renamed placeholder
// shows up only as a format_error at run time.
inline constexpr std::string_view kFindThisProgram = "find this program: {error}";

// Option parsing of the front.
inline constexpr std::string_view kUnknownOption = "unknown option {option}";
inline constexpr std::string_view kNeedsValue = "{option} needs a value";
inline constexpr std::string_view kUnknownServiceCommand =
    "unknown service command. Run `kestrom service --help`.";
inline constexpr std::string_view kUnknownSelfCommand =
    "unknown self command. Run `kestrom self --help`.";

// A lifecycle command whose subsystem is not part of this build yet.
inline constexpr std::string_view kNotBuiltYet = "`kestrom {command}` is not built yet.";

// The external program runner.
inline constexpr std::string_view kProgramNotAvailable =
    "{program} is not available on this computer";
inline constexpr std::string_view kProgramStartFailed = "{program}: {error}";
inline constexpr std::string_view kProgramTimedOut =
    "{program} did not finish in time and was stopped";
inline constexpr std::string_view kProgramOutputError = "exit {code}: {detail}";
inline constexpr std::string_view kProgramNoOutput = "no output";
inline constexpr std::string_view kCommandFailed = "{command} failed ({failure})";

// The owner record and the host client.
inline constexpr std::string_view kCreateStateFolder = "create state folder: {error}";
inline constexpr std::string_view kServiceStopMethod = "service.stop";

// The supervisor.
inline constexpr std::string_view kSuperviseUsage =
    "usage: kestrom service supervise serve [--profile <p>] [--profile-dir <dir>]";
// Names an argument after serve that is neither of the two options nor the value taken by one of
// them.
inline constexpr std::string_view kUnknownArgument = "unknown argument {argument}";
// Covers the first start and every restart alike; either failure ends supervision.
inline constexpr std::string_view kStartTheHost = "start the host: {error}";
// Returned when the count of quick clean exits passes 5. A clean exit after the quick window sets
// the count to 1, not 0, so five more quick exits then reach the limit of six.
inline constexpr std::string_view kHostKeepsExiting = "the host keeps exiting; see this log";
// Belongs to exit status 5. The supervisor does not start the host again for it but ends with a
// busy error.
inline constexpr std::string_view kAnotherHostHolds =
    "another kestrom host holds this profile; retrying";
// Printed to stderr as the argument of a separate format that adds the line feed, so this text
// carries none.
inline constexpr std::string_view kIncompatibleNotice =
    "kestrom: the host refused this profile's state (incompatible state); not restarting. Run "
    "`kestrom doctor`.";
// Used for every exit status other than 0, 5 and 7: a host ending with 3 gives "the host exited
// with status 3".
inline constexpr std::string_view kHostExitedWith = "the host exited with status {code}";
// Chosen when the exit carries no status code. A termination that follows the supervisor's own
// stop request is reported as kHostStopped instead.
inline constexpr std::string_view kHostEndedBySignal = "the host was ended by a signal";
// The single key of the supervisor's JSON result, which reads {"host":"stopped"} after a normal
// stop.
inline constexpr std::string_view kHostKey = "host";
inline constexpr std::string_view kHostStopped = "stopped";
// The JSON value for exit status 7. Programs may compare it, so it stays a fixed word, while
// kIncompatibleNotice holds the sentence for people.
inline constexpr std::string_view kHostIncompatible = "incompatible_state";

// How each channel's program is removed.
inline constexpr std::string_view kRemoveHomebrew =
    "brew uninstall kestrom && brew untap kestromai/tap";
// The && runs the second command only when the first succeeded, so the bucket is kept if the
// uninstall fails.
inline constexpr std::string_view kRemoveScoop =
    "scoop uninstall kestrom && scoop bucket rm kestrom";
inline constexpr std::string_view kRemoveDeb = "sudo apt remove kestrom";
// The one removal text here with a placeholder: it has to be formatted before it is shown, while
// the others are complete commands.
inline constexpr std::string_view kRemoveFile = "delete {path}";

// The version line.
inline constexpr std::string_view kVersionLine =
    "{name} {version} ({target}, commit {commit}{preview})\n";
// Fills {preview} in kVersionLine, directly after the commit. It brings its own comma and space,
// so an empty value leaves "commit abc)" and this mark gives "commit abc, preview)".
inline constexpr std::string_view kVersionPreviewMark = ", preview";

// Help texts; each line ends with a line feed.
inline constexpr std::string_view kDoctorHelp =
    "Check this computer without changing anything.\n"
    "\n"
    "Usage: kestrom doctor [options]\n"
    "\n"
    "  --offline             Skip network checks\n"
    "  --verbose             Show diagnostic details\n"
    "  --include-paths       Show full paths instead of ~\n"
    "  --profile <name>      Choose a profile (default: default)\n"
    "  --profile-dir <dir>   Use a specific profile folder\n"
    "  --json                Print structured output\n";

// The first seven lines of the service help, which its summary shares.
inline constexpr std::string_view kServiceHelpHead =
    "Background sync keeps your chosen skills up to date. It is off until you turn it on.\n"
    "\n"
    "  kestrom service enable      Turn on background sync\n"
    "  kestrom service disable     Turn off background sync\n"
    "  kestrom service status      Check whether it's running\n"
    "  kestrom service restart     Restart it, for example after an update\n"
    "\n";
// Continues kServiceHelpHead, whose last line is blank, so it starts with its heading at once.
// Adjacent literals are joined: a sentence split in the source without a line feed prints as one
// line.
inline constexpr std::string_view kServiceHelpTail =
    "Advanced:\n"
    "  install | uninstall         Set up or remove background sync without starting or stopping "
    "it\n"
    "  start | stop                Start or stop it now\n"
    "  --take-over                 Move background sync from another Kestrom installation\n"
    "  --if-installed, --if-owned  For package scripts: skip when it isn't set up or belongs "
    "elsewhere\n"
    "\n"
    "Options: --profile <name>, --profile-dir <dir>, --verbose, --json\n";
// Takes the place of kServiceHelpTail after the same head when only the summary is shown.
inline constexpr std::string_view kServiceSummaryTail = "More: kestrom service --help\n";

inline constexpr std::string_view kSelfHelp =
    "Manage your Kestrom installation.\n"
    "\n"
    "  kestrom self uninstall   Choose how to uninstall. Your skills are kept.\n"
    "\n"
    "Options: kestrom self uninstall --help\n";

// The option descriptions have to agree with lifecycle_uninstall. There, --remove-binary deletes a
// program only if it was placed by hand or by the install script; for another channel the report
// gives a removal hint instead.
inline constexpr std::string_view kSelfUninstallHelp =
    "Uninstall Kestrom. Your skill files and account content stay.\n"
    "\n"
    "Usage: kestrom self uninstall [options]\n"
    "\n"
    "  --yes                 Uninstall and keep setup (no prompt)\n"
    "  --fresh-start         Clear local setup so reinstalling starts guided setup\n"
    "  --remove-binary       Also remove a standalone executable\n"
    "  --profile <name>      Choose a profile (default: default)\n"
    "  --profile-dir <dir>   Use a specific profile folder\n"
    "  --json                Print structured output\n"
    "\n"
    "Interactive uninstall defaults to Keep setup for reinstalling.\n"
    "Choose Start fresh if I reinstall to clear local setup instead.\n"
    "Non-interactive use previews the steps unless --yes is supplied.\n"
    "Signs out before removing background sync. Skills and cloud content stay.\n"
    "Unfinished work must be reviewed before starting fresh. Safety records stay.\n"
    "Homebrew installs finish with: brew uninstall kestrom\n";

// The JSON keys of the lifecycle's results.
inline constexpr std::string_view kUsageKey = "usage";

}  // namespace kestrom::lifecycle::lifecycle_texts

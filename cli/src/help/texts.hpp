// The fixed texts of help: the banner, the blocks of the full listing and the help lines.
#pragma once

#include <string_view>

namespace kestrom::cli::help_texts {

// "{guide}" is the address of the online guide to the command line.
inline constexpr std::string_view kBanner =
    "kestrom keeps your AI agent skills in sync across your computers.\n"
    "\n"
    "Get started:\n"
    "  kestrom onboard         Set up private sync\n"
    "  kestrom library list    Browse this computer's skills\n"
    "  kestrom auth login      Sign in\n"
    "  kestrom status          Check sync\n"
    "\n"
    "Explore:\n"
    "  kestrom sync            Sync and resolve changes\n"
    "  kestrom pull            Pull skills read-only (containers, CI, devboxes)\n"
    "  kestrom groups list     Browse your groups\n"
    "  kestrom devices         See your connected devices\n"
    "  kestrom service         Manage background sync\n"
    "  kestrom self            Manage this installation\n"
    "\n"
    "Help: kestrom <command> --help | kestrom help all\n"
    "Guide: {guide}\n";

// Ends right after its heading's line break, so the rows of kFullRow can follow directly. The
// heading of the advanced part opens with a line break instead, which leaves one blank line after
// the last everyday row.
inline constexpr std::string_view kFullListingTitle = "Kestrom commands\n\nEveryday:\n";
inline constexpr std::string_view kFullListingAdvanced = "\nAdvanced:\n";
// The descriptions are lined up by hand: each starts after 42 characters, so a longer flag column
// means padding all three rows again.
inline constexpr std::string_view kOptionsBlock =
    "\n"
    "Options:\n"
    "  --profile <name>, --profile-dir <dir>   Use another profile (default: default)\n"
    "  --library-home <dir>, --issuer <url>    Set on first use\n"
    "  --json                                  Structured output; NO_COLOR=1 turns off colour\n";
// Adjacent literals join with nothing between them. The service and self uninstall forms are
// therefore one printed line each, and the space that ends their first half keeps two options from
// running together. On the enable|disable line, enable stands for install then start, and disable
// for stop then uninstall.
inline constexpr std::string_view kInstallationBlock =
    "\n"
    "Installation:\n"
    "  kestrom --version\n"
    "  kestrom doctor [--profile <name>] [--offline] [--include-paths] [--verbose] [--json]\n"
    "  kestrom service status|install|start|stop|restart|uninstall [--profile <name>] "
    "[--profile-dir <dir>] [--json]\n"
    "  kestrom service enable|disable [--profile <name>] [--json]     install+start / "
    "stop+uninstall\n"
    "  kestrom self uninstall [--yes] [--fresh-start] [--remove-binary] [--profile <name>] "
    "[--profile-dir <dir>] [--json]\n"
    "\n"
    "Details: kestrom self --help | kestrom service --help | kestrom doctor --help\n";

inline constexpr std::string_view kCommandForm = "kestrom {name}";
// With name "sync history" and usage "<skill-id>" this gives "kestrom sync history <skill-id>". An
// empty usage would leave a trailing space, which the form without the field avoids.
inline constexpr std::string_view kCommandFormWithUsage = "kestrom {name} {usage}";
inline constexpr std::string_view kFullRow = "  {form}\n    {description}\n";
// Nothing separates the two fields, so {padded} has to bring the spaces that keep the summaries in
// one column.
inline constexpr std::string_view kShortRow = "  {padded}{summary}\n";
// The line break after {options} is the only one before "Help:", so an options line without its
// own break, such as the three below, sits directly above it.
inline constexpr std::string_view kSingleCommand =
    "{description}\n\nUsage: {form}\n\n{options}\nHelp: kestrom help all\n";
inline constexpr std::string_view kInteractiveOptions =
    "Options: --profile <name>, --profile-dir <dir> (interactive; no --json)";
inline constexpr std::string_view kOutputOnlyOptions = "Output: --json";
inline constexpr std::string_view kProfileOptions =
    "Options: --profile <name>, --profile-dir <dir>, --json";
inline constexpr std::string_view kGroupHeaderOfWords = "kestrom {words}\n";
// Points at the group's own help, while kGroupDetails points at one command's. The <command> there
// is printed as it stands; only names in braces are fields.
inline constexpr std::string_view kGroupMore = "\nMore: kestrom {words} --help\n";
inline constexpr std::string_view kGroupDetails = "\nDetails: kestrom {words} <command> --help\n";

// {form} already starts with "kestrom" when it comes from the command forms above, so the word is
// not repeated before it.
inline constexpr std::string_view kUsageFailure = "Usage: {form}. Details: kestrom {name} --help";
// The raw bytes put in as {argument} would make the message itself invalid UTF-8.
inline constexpr std::string_view kArgumentNotUtf8 =
    "the argument {argument} of `kestrom {name}` is not valid UTF-8";
// {where} ends the sentence after a semicolon, which is why the texts below that say where ids are
// shown are clauses without a full stop.
inline constexpr std::string_view kArgumentNotAnId =
    "the argument {argument} of `kestrom {name}` takes a full id (such as "
    "0b6c1a52-4f0e-4c1b-9a57-2d3e8f1a6b7c), not a name or a part of one; {where}";
inline constexpr std::string_view kSkillIdsShown =
    "`kestrom sync status --json` shows each synced skill's \"skillId\"";
inline constexpr std::string_view kGroupSkillIdsShown =
    "`kestrom groups following --json` shows each group skill's \"skillId\"";
inline constexpr std::string_view kGroupIdsShown = "`kestrom groups list` shows each group's id";
inline constexpr std::string_view kRevisionIdsShown =
    "`kestrom sync history <skill-id>` shows each version's id";
// Group commands name the group first and the skill second, so this hint needs both ids where the
// one for synced skills needs one.
inline constexpr std::string_view kGroupRevisionIdsShown =
    "`kestrom groups history <group-id> <skill-id>` shows each version's id";
inline constexpr std::string_view kConflictIdsShown =
    "`kestrom sync conflicts <skill-id>` shows each conflict's id";
inline constexpr std::string_view kGroupConflictIdsShown =
    "`kestrom groups conflicts <group-id> <skill-id>` shows each conflict's id";
inline constexpr std::string_view kOperationIdsShown =
    "`kestrom status` shows a blocked change's command with its id";
// Takes a single word: "groups" gives "kestrom groups --help". The general hint has no field and
// so fits where there is no such word.
inline constexpr std::string_view kHintOfGroup = "kestrom {word} --help";
inline constexpr std::string_view kHintGeneral = "kestrom help";

inline constexpr std::string_view kUsageKey = "usage";
inline constexpr std::string_view kHelpWord = "help";
inline constexpr std::string_view kAllWord = "all";
inline constexpr std::string_view kHelpFlag = "--help";

// Commands with no --json mode, and those whose only option is --json.
inline constexpr std::string_view kInteractiveCommands[] = {
    "reset", "onboard", "sync add", "auth login", "auth upgrade", "auth vault reset"};
inline constexpr std::string_view kOutputOnlyCommands[] = {"validate", "doctor", "version"};

}  // namespace kestrom::cli::help_texts

#include "help/command_tables.hpp"

#include <array>

namespace kestrom::cli {
namespace {

constexpr std::array kCommandTable = {
    CommandRow{"onboard", "[--device-code] [--no-browser] [--plain] [--verbose]",
               "Set up private sync step by step. Nothing is published. --plain uses numbered "
               "prompts; --verbose shows technical details."},
    CommandRow{"pull",
               "[--token-file <path> | --token-stdin] [--personal | --group <group-id>] "
               "[--agents <list>] [--force]",
               "Download skills read-only without registering a device or starting a background "
               "host. Works in Docker containers, DevContainers, Codespaces and CI. Reads "
               "KESTROM_PULL_TOKEN when no token flag is passed, or works without a token for a "
               "public --group. --agents accepts all, none, or a comma list of supported agent "
               "IDs."},
    CommandRow{"reset", "",
               "Disconnect this computer so setup can start fresh. Skill files and account "
               "content stay; unfinished work needs review first."},
    CommandRow{"devices", "[--all]",
               "List active device connections; --all also includes disconnected registrations. "
               "Last contact is a service observation, not online status. Remote skill "
               "installation and sync progress are unavailable. Supports --json; reads all "
               "snapshot pages."},
    CommandRow{"settings", "", "Show your sync settings."},
    CommandRow{"settings get", "", "Show each sync setting and its value."},
    CommandRow{"settings set", "<setting> <value>",
               "Change a sync setting. Supported: remove-deleted-from-computers true|false."},
    CommandRow{"devices revoke", "<device> [--yes]",
               "Disconnect a computer from your account. Its files stay. Name it by device name "
               "or ID; asks first unless --yes."},
    CommandRow{"devices delete", "<device-id> [--yes]",
               "Delete a disconnected device registration from your account."},
    CommandRow{"version", "", "Show the version of this program."},
    CommandRow{"status", "[--state <dir>]",
               "See your account and what's synced. --state is for standalone setups."},
    CommandRow{"auth login", "[--device-code] [--no-browser] [--device-name <name>] [--publishing]",
               "Sign in to your account on this computer."},
    CommandRow{"auth status", "", "Show who is signed in on this computer."},
    CommandRow{"auth logout", "",
               "Sign out on this computer. You'll be told if {service} couldn't be reached."},
    CommandRow{"auth upgrade", "[--group-editing] [--no-browser]",
               "Add a permission to your sign-in, such as editing group skills."},
    CommandRow{"auth unlock", "[--passphrase-fd <fd>]",
               "Unlock your passphrase vault. --passphrase-fd reads the passphrase from an open "
               "file descriptor other than 0–2."},
    CommandRow{"auth vault passphrase", "", "Keep your sign-in in a passphrase vault."},
    CommandRow{"auth vault platform", "", "Keep your sign-in in the system's credential store."},
    CommandRow{"auth vault reset", "",
               "Forget the passphrase vault and its sign-in, for a forgotten passphrase."},
    CommandRow{"sync add", "[--plain] [--verbose]", "Choose more local skills to sync."},
    CommandRow{"sync status", "", "See what's synced and what needs a decision."},
    CommandRow{"sync once", "", "Sync now and show the result."},
    CommandRow{"sync pause", "", "Pause sync on this computer."},
    CommandRow{"sync resume", "", "Resume sync on this computer."},
    CommandRow{"sync enroll", "<root> <folder> [--display-name <name>] [--description <text>]",
               "Prepare a skill for private sync, then approve it with kestrom apply <review>."},
    CommandRow{"sync send", "<skill-id>", "Send a skill's local changes to your account now."},
    CommandRow{"sync install", "<skill-id> --into <root> --name <folder>",
               "Install a skill from your account into a folder on this computer."},
    CommandRow{"sync conflicts", "[<skill-id>] [--plain]",
               "Review conflicting versions and choose what to keep. --json and noninteractive "
               "output list conflicts without applying changes."},
    CommandRow{"sync history", "<skill-id>", "List a skill's versions, newest first."},
    CommandRow{"sync history remove", "<skill-id> <revision-id> [--yes]",
               "Remove one earlier version from your account for good. It can't be restored. "
               "--json needs --yes."},
    CommandRow{"sync compare", "<skill> [<from>] [<to>|local]",
               "Compare two versions of a skill and list the files that differ."},
    CommandRow{"sync export", "<dir> [--git]",
               "Export your synced skills and their history into an empty folder."},
    CommandRow{"sync resolve", "<skill-id> <conflict-id>",
               "Keep the conflicting version of a skill."},
    CommandRow{"sync restore", "<skill-id> <revision-id>",
               "Restore an earlier version of a skill."},
    CommandRow{"sync discard", "<skill-id> <conflict-id>",
               "Discard a conflicting version and keep the current one."},
    CommandRow{"sync rename", "<skill-id> --display-name <name> [--description <text>]",
               "Change a synced skill's display name or description."},
    CommandRow{"sync delete", "<skill-id>",
               "Delete a skill from your account. It can be restored for 30 days. Unchanged "
               "copies move to Recently Removed when removal on computers is enabled, and "
               "locally edited copies stay."},
    CommandRow{"sync stop", "<skill-id>",
               "Stop syncing a skill on this computer, also one that hasn't arrived yet. Local "
               "files and your account copy stay, and it stays off here until `sync start`."},
    CommandRow{"sync start", "<skill-id>", "Start syncing a skill on this computer again."},
    CommandRow{"sync recover-device", "",
               "Reconnect this computer's synced skills after its device was replaced."},
    CommandRow{"sync keep-both",
               "<operation-id> --into <root> --name <folder> [--display-name <name>] "
               "[--description <text>]",
               "Keep changes that couldn't be sent, such as edits to a skill deleted elsewhere, "
               "as a new skill. `kestrom status` shows the exact command."},
    CommandRow{"sync approve-location", "<skill-id>",
               "Approve the new folder of a synced skill that moved."},
    CommandRow{"sync reconcile", "<operation-id>",
               "Check a blocked change against your account again."},
    CommandRow{"sync retain", "<operation-id>", "Stop retrying a blocked change and keep it."},
    CommandRow{"apply", "<review>", "Approve a review and carry it out."},
    CommandRow{"library list", "[--synced] [--agent <id>]",
               "Browse this computer's skills. No account needed. Filter with --synced or --agent "
               "<id>."},
    CommandRow{"library duplicates", "",
               "List skill names that appear in more than one place, showing whether copies match "
               "or differ."},
    CommandRow{"library show", "<name-or-id>",
               "See a skill's folder, managed agent settings, files and sync status."},
    CommandRow{"library enable", "<name-or-id>", "Activate a skill on this computer."},
    CommandRow{"library disable", "<name-or-id>", "Deactivate a skill on this computer."},
    CommandRow{"library agent enable", "<agent> [<name-or-id>] [--all]",
               "Turn an agent on for one skill, or for all active skills with --all."},
    CommandRow{"library agent disable", "<agent> [<name-or-id>] [--all]",
               "Turn an agent off for one skill, or for all active skills with --all."},
    CommandRow{"library materialize", "[<name-or-id>]",
               "Move active canonical-store skills back into ~/.agents/skills as plain folders."},
    CommandRow{"library recovery", "", "Show interrupted library changes that need recovery."},
    CommandRow{"library recovery run", "", "Finish or undo interrupted library changes."},
    CommandRow{"library recovery keep", "<journal-id> <path>",
               "Keep a file that an interrupted library change left behind."},
    CommandRow{"library scan", "<root> --state <dir>",
               "Scan a library root's skill folders and report their state."},
    CommandRow{"library adopt", "<root> <folder> --state <dir>",
               "Adopt an existing folder as a managed skill."},
    CommandRow{"library rebind", "<skill-id> --state <dir>",
               "Bind a skill's record to its folder's current content."},
    CommandRow{"library set-executable", "<root> <folder> <path> on|off --state <dir>",
               "Set or clear the executable flag of a file in a skill."},
    CommandRow{"library export", "<root> <folder> --to <dir> --state <dir>",
               "Export a skill folder as a portable bundle."},
    CommandRow{"groups retain", "<operation-id>", "Stop retrying a blocked group change."},
    CommandRow{"groups following", "",
               "Show the groups you follow and whether each skill is up to date here."},
    CommandRow{"groups follow", "<group-id>", "Follow a group and sync its skills here."},
    CommandRow{"groups unfollow", "<group-id>", "Stop following a group."},
    CommandRow{"groups connect", "<group-id> [<skill-id>] <agents>",
               "Choose which agents see one skill of a followed group on this computer (all, "
               "both, none, or a comma list of supported agents). Without a skill, the choice is "
               "for the whole group."},
    CommandRow{"groups enable", "<group-id> [<skill-id>]",
               "Activate a followed group's skills on this computer."},
    CommandRow{"groups disable", "<group-id> [<skill-id>]",
               "Deactivate a followed group's skills on this computer."},
    CommandRow{"groups stop", "<group-id> [<skill-id>]",
               "Stop syncing a followed group's skills on this computer."},
    CommandRow{"groups start", "<group-id> [<skill-id>]",
               "Start syncing a followed group's skills on this computer again."},
    CommandRow{"groups history", "<group-id> <skill-id>",
               "List a group skill's versions, newest first."},
    CommandRow{"groups history remove", "<group-id> <skill-id> <revision-id> [--yes]",
               "Owners and editors: remove one earlier version of a group skill for good. Copies "
               "already on members' computers aren't affected."},
    CommandRow{"groups compare", "<group-id> <skill-id> <revision-id> [<revision-id>|local]",
               "Compare two versions of a group skill and list the files that differ."},
    CommandRow{"groups restore", "<group-id> <skill-id> <revision-id> --affects-group",
               "Restore an earlier version of a group skill for the whole group."},
    CommandRow{"groups move", "<group-id> <skill-id> [--name <name>] [--public]",
               "Move one of your skills into a group."},
    CommandRow{"groups copy", "<group-id> <skill-id> --name <name> [--public]",
               "Copy one of your skills into a group under a new name."},
    CommandRow{"groups delete", "<group-id> <skill-id> --affects-group",
               "Delete a skill from a group for every member."},
    CommandRow{"groups share", "<group-id> <skill-id> --affects-group",
               "Share a kept change with the group."},
    CommandRow{"groups keep", "<group-id> <skill-id> [--name <name>]",
               "Keep a group skill that no longer syncs as your own."},
    CommandRow{"groups remove", "<group-id> <skill-id>",
               "Remove an unchanged group skill that no longer syncs from this computer."},
    CommandRow{"groups conflicts", "<group-id> <skill-id>",
               "List a group skill's kept conflicting versions."},
    CommandRow{"groups resolve", "<group-id> <skill-id> <conflict-id> --affects-group",
               "Keep a conflicting version of a group skill for the whole group."},
    CommandRow{"groups discard", "<group-id> <skill-id> <conflict-id>",
               "Discard a conflicting version of a group skill."},
    CommandRow{"groups list", "", "List your group memberships and roles."},
    CommandRow{"github token status", "", "Show whether a GitHub token is stored."},
    CommandRow{"github token set", "", "Store a GitHub token for importing private skills."},
    CommandRow{"github token clear", "", "Remove the stored GitHub token."},
    CommandRow{"roots add", "<dir>", "Add a folder as a library root."},
    CommandRow{"roots list", "--state <dir>", "List the recorded library roots and their state."},
    CommandRow{"roots rebind", "<root-id> --path <dir> [--accept-replacement] --state <dir>",
               "Move a recorded library root to another folder."},
    CommandRow{"install review",
               "<bundle-dir> --into <dir> --state <dir> [--name <folder>] [--export]",
               "Review a bundle before installing it into a folder."},
    CommandRow{"install apply", "<review-id> --state <dir>", "Install a reviewed bundle."},
    CommandRow{"recover", "--state <dir>", "Finish or roll back interrupted installs."},
    CommandRow{"validate", "<bundle-dir>", "Check a bundle folder without changing anything."},
    CommandRow{"doctor", "<path>", "Check a folder as a library location without changing it."},
    CommandRow{"runtime ensure",
               "[--use-installed] [--expect-generation <n>] [--expect-runtime <digest>]",
               "Use the installed release through a checked handover. An explicit engine pin "
               "requires --use-installed; forward migrations keep a private database backup. "
               "Does not download software."},
    CommandRow{"runtime identity", "", "Describe this engine."},
    CommandRow{"runtime status", "", "Show the selected and running engines."},
    CommandRow{"runtime inspect", "<executable>", "Check whether an engine can run this profile."},
    CommandRow{"runtime select", "<executable> [--expect-generation <n>]",
               "Select the engine that runs this profile."},
    CommandRow{"runtime switch",
               "<executable> [--expect-generation <n>] [--wait-seconds <n>] [--one-way]",
               "Hand this profile over to another engine."},
    CommandRow{"runtime return", "[--expect-generation <n>] [--wait-seconds <n>] [--one-way]",
               "Switch this profile back to the previous engine."},
    CommandRow{"profile library-home", "<dir>|--reset",
               "Change the library home while the host is stopped. --reset restores the default "
               "home."},
    CommandRow{"serve", "[--library-home <dir>]", "Run Kestrom in this terminal until stopped."},
    CommandRow{"rpc", "<method> [<json-params>] [--list]",
               "Call a host RPC method directly, for developers. Use --list to see available "
               "methods."},
    CommandRow{"events", "[--since <session>:<cursor>] [--schedule]",
               "Stream engine events as JSON, for developers. --schedule also runs sync while "
               "connected."},
};
static_assert(kCommandTable.size() == 106);

constexpr std::array kEverydayTable = {
    EverydayRow{"onboard", "Set up private sync"},
    EverydayRow{"status", "See what's synced"},
    EverydayRow{"auth login", "Sign in"},
    EverydayRow{"auth status", "See who's signed in"},
    EverydayRow{"auth logout", "Sign out on this computer"},
    EverydayRow{"sync add", "Start syncing more local skills"},
    EverydayRow{"sync status", "See what's synced"},
    EverydayRow{"sync once", "Sync now"},
    EverydayRow{"sync pause", "Pause sync on this computer"},
    EverydayRow{"sync resume", "Resume sync"},
    EverydayRow{"sync conflicts", "See versions that need a decision"},
    EverydayRow{"sync stop", "Stop syncing a skill on this computer"},
    EverydayRow{"library list", "Browse this computer's skills"},
    EverydayRow{"library duplicates", "Find skills with the same name"},
    EverydayRow{"library show", "See one skill's details"},
    EverydayRow{"library enable", "Activate a skill on this computer"},
    EverydayRow{"library disable", "Deactivate a skill on this computer"},
    EverydayRow{"library agent enable", "Turn an agent on for one or all skills"},
    EverydayRow{"library agent disable", "Turn an agent off for one or all skills"},
    EverydayRow{"groups list", "Browse your groups"},
    EverydayRow{"groups following", "See the groups you follow"},
    EverydayRow{"groups follow", "Follow and sync a group"},
    EverydayRow{"apply", "Approve a review"},
    EverydayRow{"devices", "See your connected devices"},
    EverydayRow{"settings", "See sync settings"},
    EverydayRow{"version", "Show the version"},
};
static_assert(kEverydayTable.size() == 26);

constexpr bool everyday_rows_are_commands() {
  for (const auto& everyday : kEverydayTable) {
    bool found = false;
    for (const auto& row : kCommandTable) found = found || row.name == everyday.name;
    if (!found) return false;
  }
  return true;
}
static_assert(everyday_rows_are_commands(), "every everyday name is a row of the command table");

constexpr std::array kGroupTable = {
    GroupRow{"sync", "Keep your skills in sync across your computers."},
    GroupRow{"auth", "Sign in and out, and choose where your sign-in is kept."},
    GroupRow{"library", "The skills on this computer."},
    GroupRow{"library agent", "Turn one agent on or off for a skill or all active skills."},
    GroupRow{"groups", "Follow groups and sync their skills across your computers."},
    GroupRow{"github", "A GitHub token for importing private skills."},
    GroupRow{"settings", "Manage sync settings for your account and this computer."},
    GroupRow{"runtime", "Choose which Kestrom engine runs your profile. For advanced use."},
};
static_assert(kGroupTable.size() == 8);

}  // namespace

std::span<const CommandRow> command_table() { return kCommandTable; }
std::span<const EverydayRow> everyday_table() { return kEverydayTable; }
std::span<const GroupRow> group_table() { return kGroupTable; }

}  // namespace kestrom::cli

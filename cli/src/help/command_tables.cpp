/*
 * Holds the command line's vocabulary as three compile-time tables: the full commands with usage,
 * help sentence, place and handler, a short everyday selection, and the headings of command
 * groups. The command table is the reference for the other checks: constexpr functions walk it
 * during compilation and stop the build when a row's place contradicts its usage, or when an
 * everyday name is no command. Other code reaches the tables through three accessors that return
 * views, so nothing is built, copied or locked at run time. A new command therefore touches its
 * row and the row count together, and the everyday table only if it belongs there.
 */
#include "help/command_tables.hpp"

#include <array>

#include "account/account_commands.hpp"
#include "account/devices_commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/host_commands.hpp"
#include "export/sync_export.hpp"
#include "follows/group_commands.hpp"
#include "host/host_client.hpp"
#include "onboard/local_skills.hpp"
#include "onboard/wizard.hpp"
#include "pull/pull.hpp"
#include "reset/reset_command.hpp"
#include "runtime/runtime_commands.hpp"
#include "standalone/checks.hpp"
#include "standalone/install_commands.hpp"
#include "standalone/library_commands.hpp"
#include "sync/sync_commands.hpp"

namespace kestrom::cli {
namespace {

// Each row gives the name, the usage after the name, the help sentence, the place and the handler,
// in that order. The array's length is deduced from the rows. Two names may share a handler, as
// `settings` and `settings get` do. Names overlap too: `sync history` is a command and also the
// start of `sync history remove`, so its words alone don't show that a name has ended. The usage
// is more than text for people, since the check below searches it for `--state <dir>`. The help of
// `auth logout` holds a literal `{service}` that is not filled in here.
constexpr std::array kCommandTable = {
    CommandRow{"onboard", "[--device-code] [--no-browser] [--plain] [--verbose]",
               "Set up private sync step by step. Nothing is published. --plain uses numbered "
               "prompts; --verbose shows technical details.",
               CommandPlace::InProcess, run_onboard},
    CommandRow{"pull",
               "[--token-file <path> | --token-stdin] [--personal | --group <group-id>] "
               "[--agents <list>] [--force]",
               "Download skills read-only without registering a device or starting a background "
               "host. Works in Docker containers, DevContainers, Codespaces and CI. Reads "
               "KESTROM_PULL_TOKEN when no token flag is passed, or works without a token for a "
               "public --group. --agents accepts all, none, or a comma list of supported agent "
               "IDs.",
               CommandPlace::InProcess, pull::run_pull},
    CommandRow{"reset", "",
               "Disconnect this computer so setup can start fresh. Skill files and account "
               "content stay; unfinished work needs review first.",
               CommandPlace::Host, run_reset_command},
    CommandRow{"devices", "[--all]",
               "List active device connections; --all also includes disconnected registrations. "
               "Last contact is a service observation, not online status. Remote skill "
               "installation and sync progress are unavailable. Supports --json; reads all "
               "snapshot pages.",
               CommandPlace::Host, run_devices_list_command},
    CommandRow{"settings", "", "Show your sync settings.", CommandPlace::Host,
               run_settings_get_command},
    CommandRow{"settings get", "", "Show each sync setting and its value.", CommandPlace::Host,
               run_settings_get_command},
    CommandRow{"settings set", "<setting> <value>",
               "Change a sync setting. Supported: remove-deleted-from-computers true|false.",
               CommandPlace::Host, run_settings_set_command},
    CommandRow{"devices revoke", "<device> [--yes]",
               "Disconnect a computer from your account. Its files stay. Name it by device name "
               "or ID; asks first unless --yes.",
               CommandPlace::Host, run_devices_revoke_command},
    CommandRow{"devices delete", "<device-id> [--yes]",
               "Permanently delete a disconnected registration by full ID. Files, saved skills "
               "and skill history stay. Asks first unless --yes.",
               CommandPlace::Host, run_devices_delete_command},
    CommandRow{"version", "", "Show the version of this program.", CommandPlace::InProcess,
               run_version_command},
    CommandRow{"status", "[--state <dir>]",
               "See your account and what's synced. --state is for standalone setups.",
               CommandPlace::StandaloneWithStateElseHost, run_status_command},
    CommandRow{"auth login", "[--device-code] [--no-browser] [--device-name <name>] [--publishing]",
               "Sign in to your account on this computer.", CommandPlace::Host,
               run_auth_login_command},
    CommandRow{"auth status", "", "Show who is signed in on this computer.", CommandPlace::Host,
               run_auth_status_command},
    CommandRow{"auth logout", "",
               "Sign out on this computer. You'll be told if {service} couldn't be reached.",
               CommandPlace::Host, run_auth_logout_command},
    CommandRow{"auth upgrade", "[--group-editing] [--no-browser]",
               "Add a permission to your sign-in, such as editing group skills.",
               CommandPlace::Host, run_auth_upgrade_command},
    CommandRow{"auth unlock", "[--passphrase-fd <fd>]",
               "Unlock your passphrase vault. --passphrase-fd reads the passphrase from an open "
               "file descriptor other than 0–2.",
               CommandPlace::Host, run_auth_unlock_command},
    CommandRow{"auth vault passphrase", "", "Keep your sign-in in a passphrase vault.",
               CommandPlace::Host, run_auth_vault_passphrase_command},
    CommandRow{"auth vault platform", "", "Keep your sign-in in the system's credential store.",
               CommandPlace::Host, run_auth_vault_platform_command},
    CommandRow{"auth vault reset", "",
               "Forget the passphrase vault and its sign-in, for a forgotten passphrase.",
               CommandPlace::Host, run_auth_vault_reset_command},
    CommandRow{"sync add", "[--plain] [--verbose]", "Choose more local skills to sync.",
               CommandPlace::InProcess, run_sync_add_command},
    CommandRow{"sync status", "", "See what's synced and what needs a decision.",
               CommandPlace::Host, run_sync_status_command},
    CommandRow{"sync once", "", "Sync now and show the result.", CommandPlace::Host,
               run_sync_once_command},
    CommandRow{"sync pause", "", "Pause sync on this computer.", CommandPlace::Host,
               run_sync_pause_command},
    CommandRow{"sync resume", "", "Resume sync on this computer.", CommandPlace::Host,
               run_sync_resume_command},
    CommandRow{"sync enroll", "<root> <folder> [--display-name <name>] [--description <text>]",
               "Prepare a skill for private sync, then approve it with kestrom apply <review>.",
               CommandPlace::Host, run_sync_enroll_command},
    CommandRow{"sync send", "<skill-id>", "Send a skill's local changes to your account now.",
               CommandPlace::Host, run_sync_send_command},
    CommandRow{"sync install", "<skill-id> --into <root> --name <folder>",
               "Install a skill from your account into a folder on this computer.",
               CommandPlace::Host, run_sync_install_command},
    CommandRow{"sync conflicts", "[<skill-id>] [--plain]",
               "Review conflicting versions and choose what to keep. --json and noninteractive "
               "output list conflicts without applying changes.",
               CommandPlace::Host, run_sync_conflicts_command},
    CommandRow{"sync history", "<skill-id>", "List a skill's versions, newest first.",
               CommandPlace::Host, run_sync_history_command},
    CommandRow{"sync history remove", "<skill-id> <revision-id> [--yes]",
               "Remove one earlier version from your account for good. It can't be restored. "
               "--json needs --yes.",
               CommandPlace::Host, run_sync_history_remove_command},
    CommandRow{"sync compare", "<skill> [<from>] [<to>|local]",
               "List the files that differ between two versions, or between the current synced "
               "version and this computer's copy.",
               CommandPlace::Host, run_sync_compare_command},
    CommandRow{"sync export", "<dir> [--git]",
               "Save a copy of your synced skills and their history. --git writes a Git "
               "repository you can push anywhere.",
               CommandPlace::Host, run_sync_export_command},
    CommandRow{"sync resolve", "<skill-id> <conflict-id>",
               "Keep the conflicting version of a skill.", CommandPlace::Host,
               run_sync_resolve_command},
    CommandRow{"sync restore", "<skill-id> <revision-id>", "Restore an earlier version of a skill.",
               CommandPlace::Host, run_sync_restore_command},
    CommandRow{"sync discard", "<skill-id> <conflict-id>",
               "Discard a conflicting version and keep the current one.", CommandPlace::Host,
               run_sync_discard_command},
    CommandRow{"sync rename", "<skill-id> --display-name <name> [--description <text>]",
               "Change a synced skill's display name or description.", CommandPlace::Host,
               run_sync_rename_command},
    CommandRow{"sync delete", "<skill-id>",
               "Delete a skill from your account. It can be restored for 30 days. Unchanged "
               "copies move to Recently Removed when removal on computers is enabled, and "
               "locally edited copies stay.",
               CommandPlace::Host, run_sync_delete_command},
    CommandRow{"sync stop", "<skill-id>",
               "Stop syncing a skill on this computer, also one that hasn't arrived yet. Local "
               "files and your account copy stay, and it stays off here until `sync start`.",
               CommandPlace::Host, run_sync_stop_command},
    CommandRow{"sync start", "<skill-id>", "Start syncing a skill on this computer again.",
               CommandPlace::Host, run_sync_start_command},
    CommandRow{"sync recover-device", "",
               "Reconnect this computer's synced skills after its device was replaced.",
               CommandPlace::Host, run_sync_recover_device_command},
    CommandRow{"sync keep-both",
               "<operation-id> --into <root> --name <folder> [--display-name <name>] "
               "[--description <text>]",
               "Keep changes that couldn't be sent, such as edits to a skill deleted elsewhere, "
               "as a new skill. `kestrom status` shows the exact command.",
               CommandPlace::Host, run_sync_keep_both_command},
    CommandRow{"sync approve-location", "<skill-id>",
               "Approve the new folder of a synced skill that moved.", CommandPlace::Host,
               run_sync_approve_location_command},
    CommandRow{"sync reconcile", "<operation-id>",
               "Check a blocked change against your account again.", CommandPlace::Host,
               run_sync_reconcile_command},
    CommandRow{"sync retain", "<operation-id>", "Stop retrying a blocked change and keep it.",
               CommandPlace::Host, run_sync_retain_command},
    CommandRow{"apply", "<review>", "Approve a review and carry it out.", CommandPlace::Host,
               run_apply_command},
    CommandRow{"library list", "[--synced] [--agent <id>]",
               "Browse this computer's skills. No account needed. Filter with --synced or --agent "
               "<id>.",
               CommandPlace::Host, run_library_list_command},
    CommandRow{"library duplicates", "",
               "List skill names that appear in more than one place, showing whether copies match "
               "or differ.",
               CommandPlace::Host, run_library_duplicates_command},
    CommandRow{"library show", "<name-or-id>",
               "See a skill's folder, managed agent settings, files and sync status.",
               CommandPlace::Host, run_library_show_command},
    CommandRow{"library enable", "<name-or-id>", "Activate a skill on this computer.",
               CommandPlace::Host, run_library_enable_command},
    CommandRow{"library disable", "<name-or-id>", "Deactivate a skill on this computer.",
               CommandPlace::Host, run_library_disable_command},
    CommandRow{"library agent enable", "<agent> [<name-or-id>] [--all]",
               "Turn an agent on for one skill, or for all active skills with --all.",
               CommandPlace::Host, run_library_agent_enable_command},
    CommandRow{"library agent disable", "<agent> [<name-or-id>] [--all]",
               "Turn an agent off for one skill, or for all active skills with --all.",
               CommandPlace::Host, run_library_agent_disable_command},
    CommandRow{"library materialize", "[<name-or-id>]",
               "Move active canonical-store skills back into ~/.agents/skills as plain folders.",
               CommandPlace::Host, run_library_materialize_command},
    CommandRow{"library recovery", "", "Show interrupted library changes that need recovery.",
               CommandPlace::Host, run_library_recovery_command},
    CommandRow{"library recovery run", "", "Finish or undo interrupted library changes.",
               CommandPlace::Host, run_library_recovery_run_command},
    CommandRow{"library recovery keep", "<journal-id> <path>",
               "Keep a file that an interrupted library change left behind.", CommandPlace::Host,
               run_library_recovery_keep_command},
    CommandRow{"library scan", "<root> --state <dir>",
               "Scan a library root's skill folders and report their state.",
               CommandPlace::Standalone, run_library_scan},
    CommandRow{"library adopt", "<root> <folder> --state <dir>",
               "Adopt an existing folder as a managed skill.", CommandPlace::Standalone,
               run_library_adopt},
    CommandRow{"library rebind", "<skill-id> --state <dir>",
               "Bind a skill's record to its folder's current content.", CommandPlace::Standalone,
               run_library_rebind},
    CommandRow{"library set-executable", "<root> <folder> <path> on|off --state <dir>",
               "Set or clear the executable flag of a file in a skill.", CommandPlace::Standalone,
               run_library_set_executable},
    CommandRow{"library export", "<root> <folder> --to <dir> --state <dir>",
               "Export a skill folder as a portable bundle.", CommandPlace::Standalone,
               run_library_export},
    CommandRow{"groups retain", "<operation-id>", "Stop retrying a blocked group change.",
               CommandPlace::Host, run_groups_retain_command},
    CommandRow{"groups following", "",
               "Show the groups you follow and whether each skill is up to date on this computer.",
               CommandPlace::Host, run_groups_following_command},
    CommandRow{"groups follow", "<group-id>",
               "Follow and sync a group: its skills arrive on your computers and stay up to date.",
               CommandPlace::Host, run_groups_follow_command},
    CommandRow{"groups unfollow", "<group-id>",
               "Stop following everywhere. Downloaded files stay on each computer.",
               CommandPlace::Host, run_groups_unfollow_command},
    CommandRow{"groups connect", "<group-id> [<skill-id>] <agents>",
               "Choose which agents see one skill of a followed group on this computer (all, "
               "both, none, or a comma list of supported agents). Without a skill, the choice is "
               "for the whole group.",
               CommandPlace::Host, run_groups_connect_command},
    CommandRow{"groups enable", "<group-id> [<skill-id>]",
               "Activate a followed group, or one of its skills, on this computer so your agents "
               "can discover it.",
               CommandPlace::Host, run_groups_enable_command},
    CommandRow{"groups disable", "<group-id> [<skill-id>]",
               "Deactivate a followed group, or one of its skills, on this computer while keeping "
               "its files and sync.",
               CommandPlace::Host, run_groups_disable_command},
    CommandRow{"groups stop", "<group-id> [<skill-id>]",
               "Stop syncing a followed group, or one of its skills, on this computer only. Files "
               "here stay, and your other computers keep syncing it.",
               CommandPlace::Host, run_groups_stop_command},
    CommandRow{"groups start", "<group-id> [<skill-id>]",
               "Sync a group or skill you stopped on this computer again.", CommandPlace::Host,
               run_groups_start_command},
    CommandRow{"groups history", "<group-id> <skill-id>",
               "List a group skill's versions, newest first.", CommandPlace::Host,
               run_groups_history_command},
    CommandRow{"groups history remove", "<group-id> <skill-id> <revision-id> [--yes]",
               "Owners and editors: remove one earlier version of a group skill for good. Copies "
               "already on members' computers aren't affected.",
               CommandPlace::Host, run_groups_history_remove_command},
    CommandRow{
        "groups compare", "<group-id> <skill-id> <revision-id> [<revision-id>|local]",
        "List the files that differ between two versions, or a version and this computer's copy.",
        CommandPlace::Host, run_groups_compare_command},
    CommandRow{"groups restore", "<group-id> <skill-id> <revision-id> --affects-group",
               "Restore an earlier version of a group skill for the whole group.",
               CommandPlace::Host, run_groups_restore_command},
    CommandRow{"groups move", "<group-id> <skill-id> [--name <name>] [--public]",
               "Move one of your skills into a group.", CommandPlace::Host,
               run_groups_move_command},
    CommandRow{"groups copy", "<group-id> <skill-id> --name <name> [--public]",
               "Copy one of your skills into a group under a new name.", CommandPlace::Host,
               run_groups_copy_command},
    CommandRow{"groups delete", "<group-id> <skill-id> --affects-group",
               "Delete a skill from a group for every member.", CommandPlace::Host,
               run_groups_delete_command},
    CommandRow{"groups share", "<group-id> <skill-id> --affects-group",
               "Share a kept change with the group.", CommandPlace::Host, run_groups_share_command},
    CommandRow{"groups keep", "<group-id> <skill-id> [--name <name>]",
               "Keep a group skill that no longer syncs as your own.", CommandPlace::Host,
               run_groups_keep_command},
    CommandRow{"groups remove", "<group-id> <skill-id>",
               "Remove an unchanged group skill that no longer syncs from this computer.",
               CommandPlace::Host, run_groups_remove_command},
    CommandRow{"groups conflicts", "<group-id> <skill-id>",
               "List a group skill's kept conflicting versions.", CommandPlace::Host,
               run_groups_conflicts_command},
    CommandRow{"groups resolve", "<group-id> <skill-id> <conflict-id> --affects-group",
               "Keep a conflicting version of a group skill for the whole group.",
               CommandPlace::Host, run_groups_resolve_command},
    CommandRow{"groups discard", "<group-id> <skill-id> <conflict-id> --affects-group",
               "Discard a conflicting version of a group skill.", CommandPlace::Host,
               run_groups_discard_command},
    CommandRow{"groups list", "", "List your group memberships.", CommandPlace::Host,
               run_groups_list_command},
    CommandRow{"github token status", "", "Show whether a GitHub token is stored.",
               CommandPlace::Host, run_github_token_status_command},
    CommandRow{"github token set", "", "Store a GitHub token for importing private skills.",
               CommandPlace::Host, run_github_token_set_command},
    CommandRow{"github token clear", "", "Remove the stored GitHub token.", CommandPlace::Host,
               run_github_token_clear_command},
    CommandRow{"roots add", "<dir>", "Add a folder as a library root.", CommandPlace::Host,
               run_roots_add_command},
    CommandRow{"roots list", "--state <dir>", "List the recorded library roots and their state.",
               CommandPlace::Standalone, run_roots_list},
    CommandRow{"roots rebind", "<root-id> --path <dir> [--accept-replacement] --state <dir>",
               "Move a recorded library root to another folder.", CommandPlace::Standalone,
               run_roots_rebind},
    CommandRow{"install review",
               "<bundle-dir> --into <dir> --state <dir> [--name <folder>] [--export]",
               "Review a bundle before installing it into a folder.", CommandPlace::Standalone,
               run_install_review},
    CommandRow{"install apply", "<review-id> --state <dir>", "Install a reviewed bundle.",
               CommandPlace::Standalone, run_install_apply},
    CommandRow{"recover", "--state <dir>", "Finish or roll back interrupted installs.",
               CommandPlace::Standalone, run_recover},
    CommandRow{"validate", "<bundle-dir>", "Check a bundle folder without changing anything.",
               CommandPlace::InProcess, run_validate},
    CommandRow{"doctor", "<path>", "Check a folder as a library location without changing it.",
               CommandPlace::InProcess, run_doctor_path},
    CommandRow{"runtime ensure",
               "[--use-installed] [--expect-generation <n>] [--expect-runtime <digest>]",
               "Use the installed release through a checked handover. An explicit engine pin "
               "requires --use-installed; forward migrations keep a private database backup. "
               "Does not download software.",
               CommandPlace::InProcess, run_runtime_ensure},
    CommandRow{"runtime identity", "", "Describe this executable. No profile is opened.",
               CommandPlace::InProcess, run_runtime_identity},
    CommandRow{"runtime status", "", "Show selected and running engines without starting one.",
               CommandPlace::InProcess, run_runtime_status},
    CommandRow{"runtime inspect", "<executable>",
               "Check an engine's compatibility without selecting or starting it.",
               CommandPlace::InProcess, run_runtime_inspect},
    CommandRow{"runtime select", "<executable> [--expect-generation <n>]",
               "Select the engine that runs this profile.", CommandPlace::InProcess,
               run_runtime_select},
    CommandRow{
        "runtime switch", "<executable> [--expect-generation <n>] [--wait-seconds <n>] [--one-way]",
        "Hand this profile over to another engine.", CommandPlace::InProcess, run_runtime_switch},
    CommandRow{"runtime return", "[--expect-generation <n>] [--wait-seconds <n>] [--one-way]",
               "Switch this profile back to the previous engine.", CommandPlace::InProcess,
               run_runtime_return},
    CommandRow{"profile library-home", "<dir>|--reset",
               "Change the library home while the host is stopped. --reset restores the default "
               "home.",
               CommandPlace::InProcess, run_profile_library_home_command},
    CommandRow{"serve", "[--library-home <dir>]", "Run Kestrom in this terminal until stopped.",
               CommandPlace::InProcess, run_serve},
    CommandRow{"rpc", "<method> [<json-params>] [--list]",
               "Call a host RPC method directly, for developers. Use --list to see available "
               "methods.",
               CommandPlace::Host, run_rpc_command},
    CommandRow{"events", "[--since <session>:<cursor>] [--schedule]",
               "Stream engine events as JSON, for developers. --schedule also runs sync while "
               "connected.",
               CommandPlace::Host, run_events_command},
};
// The length is deduced, so without this line a row lost in a merge or pasted twice would still
// compile. Adding one command means writing 107 here in the same edit. Only the number is
// compared: replacing one row with another, or changing the order, leaves it at 106 and passes.
static_assert(kCommandTable.size() == 106);

// Each row runs somewhere; the commands of a --state folder are the rows whose usage requires
// --state, so help's options line and the dispatcher agree on them.
constexpr bool rows_run_where_their_usage_says() {
  // Rows are tested in table order and the first bad one ends the walk. The answer is a bare bool,
  // so the build error doesn't name the row: after a failure, look first at the rows just edited,
  // at their handler and then at their place against their usage.
  for (const auto& row : kCommandTable) {
    // A null handler would otherwise compile and show only when somebody ran that command. This
    // test doesn't depend on the place, so it covers the rows of every CommandPlace alike.
    if (row.run == nullptr) return false;
    // The state folder counts as required when the usage has `--state <dir>` and no `[--state`.
    // For `library scan`, `<root> --state <dir>`, the first search finds position 7 and the second
    // finds nothing, so the result is true. For `status`, `[--state <dir>]`, the searches find
    // positions 1 and 0, so the flag is optional and the result is false. The spelling matters:
    // `--state <folder>` would count as no state at all, and an optional flag is recognised only
    // when its bracket stands directly before it.
    const bool requires_state = row.usage.find("--state <dir>") != std::string_view::npos &&
                                row.usage.find("[--state") == std::string_view::npos;
    // Comparing two bools with != makes the rule hold in both directions. A Standalone row whose
    // usage lacks a required --state fails, and so does a Host or InProcess row whose usage
    // demands one. `library scan` gives true and true and passes; `validate`, which is InProcess
    // with `<bundle-dir>`, gives false and false and passes. `status` passes as well:
    // StandaloneWithStateElseHost is not Standalone, and its bracketed --state is not required.
    // The parentheses are needed for the intended grouping, as == and != have equal precedence and
    // would otherwise be taken from left to right with the right operand unbracketed.
    if ((row.runs == CommandPlace::Standalone) != requires_state) return false;
  }
  // Reached only when no row failed. A table without rows would also get here, but the count above
  // rules that out.
  return true;
}
// Evaluated by the compiler, so a mismatch stops the build and costs nothing at run time. Moving a
// command to or from Standalone therefore takes two changes at once, the place and the usage.
// Marking `roots add` as Standalone while its usage stays `<dir>` would fail here, because that
// text has no `--state <dir>`; with `<dir> --state <dir>` it would pass.
static_assert(rows_run_where_their_usage_says(),
              "a row runs on a --state folder exactly when its usage requires --state");

// A selection from the command table with shorter wording and an order of its own: `devices` is
// the fourth command above but stands near the end here. The names are written out again rather
// than taken from the other table, so they must match it character for character, which the check
// below enforces. The texts are free: `status` and `sync status` both say "See what's synced", and
// none is compared with the longer help sentence of its command. A row has no usage, place or
// handler; these come from the command row of the same name.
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
// Guards against a row dropped by accident, which the name check below can't notice, since the
// rows that remain would still all be commands. This number is independent of the 106 above: a
// command added only to the full table leaves it at 26.
static_assert(kEverydayTable.size() == 26);

// The check runs one way only. Every everyday name must be a command, but a command needs no
// everyday row: `pull` and `reset` have none and that is fine. Each everyday row walks the whole
// command table, so a passing check takes 26 times 106, or 2756, inner steps, all during
// compilation.
constexpr bool everyday_rows_are_commands() {
  for (const auto& everyday : kEverydayTable) {
    // Starts afresh for each everyday row. Declared outside the loop, it would keep the true of
    // the first match, and a misspelt name further down would pass.
    bool found = false;
    // Once true, the value stays true for the rest of the walk, so a later row that differs can't
    // undo a match. For `status` it is false through the first ten commands, turns true at the
    // eleventh and stays so. The whole name is compared, never a beginning: `auth status` doesn't
    // count as `status`, and a group heading such as `sync` would not be found, because no command
    // has just that name.
    for (const auto& row : kCommandTable) found = found || row.name == everyday.name;
    // One unknown name is enough to fail, so the rows after it are not looked at. Correcting it
    // may therefore bring up a second one at the next build.
    if (!found) return false;
  }
  return true;
}
// Renaming or removing a command has to reach the everyday table in the same edit. If `library
// duplicates` were renamed in the command table alone, its everyday row would match nothing and
// the build would stop here, before help could offer a command that doesn't exist.
static_assert(everyday_rows_are_commands(), "every everyday name is a row of the command table");

// Each name is the leading word or words that several commands share, with one sentence about them
// together. Groups can nest: `library agent` has its own row beside `library`, for the two
// commands that turn an agent on or off. A name may be a command as well, as `settings` is. The
// table doesn't list every shared beginning: `roots`, `install`, `devices` and `auth vault` have
// several commands but no row here. The names are not compared with the command table, so when a
// shared beginning is renamed there, its row here has to be changed by hand.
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
// Seven single words and the nested `library agent`. As with the other tables, a row added or
// removed needs this number changed with it; a changed name or sentence doesn't.
static_assert(kGroupTable.size() == 8);

}  // namespace

// The array becomes a span without a copy. It has static storage duration, so the view and
// references to its rows stay valid until the process ends, and callers may keep them. The
// elements are const, so threads can read them together without a lock. The array itself is
// visible only in this source file, which makes this function the way in for everyone else; the
// span carries its length, so no caller needs to know the 106.
std::span<const CommandRow> command_table() { return kCommandTable; }
// The same kind of lasting, read-only view, in the order of display chosen above. A caller that
// needs the usage or handler of one of these rows can look its name up in command_table() and
// count on finding it, since the build fails otherwise.
std::span<const EverydayRow> everyday_table() { return kEverydayTable; }
// Also a view that needs no release. Unlike an everyday name, a group name can't be relied on to
// be a command: `settings` has a row in command_table(), while `sync`, `auth` and `library` have
// none, so a lookup there by group name must allow for no match.
std::span<const GroupRow> group_table() { return kGroupTable; }

}  // namespace kestrom::cli

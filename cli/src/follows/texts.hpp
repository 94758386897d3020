// The fixed texts of the group commands: the following view, the follow commands and the group
// skill commands.
#pragma once

#include <string_view>

namespace kestrom::cli::follows_texts {

// ---- following view ------------------------------------------------------------------------
inline constexpr std::string_view kFollowingUnavailable =
    "Following groups is not available on this service yet.\n";
// Offers no command, unlike kWriteNeedsAttention, because the retry has already been stopped.
inline constexpr std::string_view kWriteRetained =
    "{kind} {operation}: retry stopped; request and local files kept.\n";
// {operation} is used twice and one named argument fills both. The second use completes a command
// to copy, whose id run_groups_retain_command sends as "operationId".
inline constexpr std::string_view kWriteNeedsAttention =
    "{kind} {operation}: needs attention ({blocked}).\n"
    "  Stop retrying and keep local work: kestrom groups retain {operation}\n"
    "  If files cannot be read, fix the reported folder entry and retry. Your files stay in "
    "place.\n";
inline constexpr std::string_view kFollowsUnchecked =
    "Could not check your follows ({code}); nothing was changed. Run kestrom sync once.\n";
// <group-id> is literal text for the reader, not a placeholder to fill.
inline constexpr std::string_view kNoFollowedGroups =
    "You don't follow any groups. Follow one with: kestrom groups follow <group-id>\n";
// Indentation shows the nesting of the view: group headers start at the margin, lines about a
// group or skill have two spaces, and details of a skill have four.
inline constexpr std::string_view kGroupFollowedHeader = "{label} ({id}, {role})\n";
inline constexpr std::string_view kGroupEndedHeader = "{label} ({id}): not following ({reason})\n";
// Has no punctuation because it is worded to stand in the parentheses of kGroupEndedHeader, as in
// "not following (ended)".
inline constexpr std::string_view kEndedDefault = "ended";
inline constexpr std::string_view kGroupNotUpdated =
    "  Could not update this group ({code}); your files are unchanged.\n";
inline constexpr std::string_view kGroupStopped =
    "  Stopped on this computer. Start it again with: kestrom groups start {id}\n";
// Inactive differs from stopped: the files keep syncing. The way back is therefore `groups enable`
// here and `groups start` in kGroupStopped.
inline constexpr std::string_view kGroupInactive =
    "  Inactive on this computer (files keep syncing). Activate it again with: kestrom groups "
    "enable {id}\n";
// Shows an id where kSkillStopped shows a name, for a skill that never arrived here.
inline constexpr std::string_view kStoppedBeforeArrival =
    "  {id}: stopped on this computer before it arrived\n";
// The same notice as kNotConnected, indented to sit under a group header.
inline constexpr std::string_view kNotConnectedIndented = "  Not connected: {agent}\n";
// "kept" follows {folders} directly, so the sentence reads well in both numbers: "1 folder kept",
// "3 folders kept".
inline constexpr std::string_view kCleanupPending =
    "  {folders} kept on this computer from earlier syncing. Choose with kestrom groups keep or "
    "kestrom groups remove.\n";
inline constexpr std::string_view kFolderOne = "folder";
inline constexpr std::string_view kFolderMany = "folders";
inline constexpr std::string_view kSkillStopped = "  {name}: stopped on this computer\n";
// The status words below carry no newline or punctuation because this line supplies the end.
inline constexpr std::string_view kSkillStatus = "  {name}: {word}\n";
inline constexpr std::string_view kSkillDetail = "    {text}\n";
inline constexpr std::string_view kNeedsDecision = "needs a decision";
// The command includes --affects-group because run_groups_share_command refuses without it. The
// group comes before the skill, matching words 2 and 3 there.
inline constexpr std::string_view kShareWith =
    "    Share it with: kestrom groups share {group} {skill} --affects-group\n";
// Points to `sync conflicts` with the skill alone, not to `groups conflicts`, which needs a group
// id too.
inline constexpr std::string_view kUseSourceVersion =
    "    Use {source}'s version with: kestrom sync conflicts {skill}\n";
inline constexpr std::string_view kKeepWith =
    "    Keep it with: kestrom groups keep {group} {skill}\n";
// `groups conflicts` only reads, so following this hint changes nothing.
inline constexpr std::string_view kConflictKept =
    "    An earlier version of yours is kept. See it with: kestrom groups conflicts {group} "
    "{skill}\n";
// {agents} takes a phrase such as "no agent", "Codex only" or "Claude and Codex only"; the three
// constants below have no final newline for that reason.
inline constexpr std::string_view kOnThisComputer = "    On this computer: {agents}\n";
inline constexpr std::string_view kNoAgent = "no agent";
inline constexpr std::string_view kOneAgentOnly = "{name} only";
// {last} is separate so that "and" stands only before the final name: with {names} "Claude, Codex"
// and {last} "Pi" it reads "Claude, Codex and Pi only".
inline constexpr std::string_view kAgentsOnly = "{names} and {last} only";
inline constexpr std::string_view kTransferKeptHere = "{name}: {detail}\n";
// Shaped as the {detail} of kTransferKeptHere, which adds the newline.
inline constexpr std::string_view kTransferKeptDefault =
    "moved to a group; your copy here was kept";
inline constexpr std::string_view kAllowGroupEditing =
    "To share your edits with your groups from this computer, allow group editing: kestrom auth "
    "upgrade --group-editing\n";

// Status words of a group skill, and role words of a group.
inline constexpr std::string_view kStatusInstalled = "up to date";
inline constexpr std::string_view kStatusSavedHere = "saved here, waiting to sync";
inline constexpr std::string_view kStatusGettingReady = "getting ready";
inline constexpr std::string_view kStatusNeedsAttention = "needs attention";
// States that the files remain, so that "no longer synced" is not read as a deletion.
inline constexpr std::string_view kStatusRetired = "no longer synced here (files kept)";
inline constexpr std::string_view kStatusUnknown = "unknown";
// The role words stand inside the parentheses of kGroupFollowedHeader, hence lower case and no
// punctuation.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleEditor = "editor";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kRoleFollower = "follower";

// ---- follow commands -----------------------------------------------------------------------
inline constexpr std::string_view kNotConfirmedAtAll =
    "Could not confirm this change. Check with kestrom groups following.\n";
// {verb} is used as a noun after "The", so kVerbFollow and kVerbUnfollow give "The follow was not
// confirmed" and "The unfollow was not confirmed".
inline constexpr std::string_view kNotConfirmed =
    "The {verb} was not confirmed ({reason}). Check with kestrom groups following before trying "
    "again.\n";
inline constexpr std::string_view kVerbFollow = "follow";
inline constexpr std::string_view kVerbUnfollow = "unfollow";
inline constexpr std::string_view kFollowQueued =
    "Follow saved; it is sent when the service is reachable. Skills arrive with the next sync.\n";
// Separates the two effects: syncing here has already stopped, while the unfollow itself still
// waits to be sent.
inline constexpr std::string_view kUnfollowQueued =
    "Stopped syncing this group here. The unfollow is sent when the service is reachable.\n";
inline constexpr std::string_view kFollowing =
    "Following. Its skills arrive with the next sync (kestrom sync once), then stay up to "
    "date.\n";
// Applies to every device, in contrast to kStoppedGroup, which leaves the other computers syncing.
inline constexpr std::string_view kUnfollowed =
    "Unfollowed on every device. Downloaded files stay on this computer.\n";
inline constexpr std::string_view kFollowStatusChanged =
    "The group's follow status has changed. Check with kestrom groups following.\n";
inline constexpr std::string_view kActivatedSkill =
    "Activated this group skill on this computer. Restart Claude or Codex, use /reload in Pi, or "
    "send your next message in Antigravity to pick up the change.\n";
inline constexpr std::string_view kActivatedGroup =
    "Activated this group on this computer. Restart Claude or Codex, use /reload in Pi, or send "
    "your next message in Antigravity to pick up the change.\n";
// Needs both ids to form a complete command; kDeactivatedGroup takes only {group}, since it covers
// the whole group.
inline constexpr std::string_view kDeactivatedSkill =
    "Deactivated this group skill on this computer. Its files keep syncing; activate it again "
    "with: kestrom groups enable {group} {skill}\n";
inline constexpr std::string_view kDeactivatedGroup =
    "Deactivated this group on this computer. It stays followed and keeps syncing; activate it "
    "again with: kestrom groups enable {group}\n";
inline constexpr std::string_view kNotConnected = "Not connected: {agent}\n";
inline constexpr std::string_view kStoppedSkill =
    "Stopped this skill on this computer. Its files here stay as they are, and your other "
    "computers keep syncing it. Start it again with kestrom groups start.\n";
// Covers skills added later as well, which is the difference from stopping the present skills one
// by one.
inline constexpr std::string_view kStoppedGroup =
    "Stopped this group on this computer, including skills added to it later. Its files here "
    "stay as they are, and your other computers keep syncing it. Start it again with kestrom "
    "groups start.\n";
inline constexpr std::string_view kStarted =
    "This syncs on this computer again from the next sync.\n";
inline constexpr std::string_view kSavedForSkill =
    "Saved: {agents} for this skill on this computer.\n";
inline constexpr std::string_view kSavedForGroup =
    "Saved: {agents} on this computer. Every skill from this group follows that choice.\n";
// Starts in lower case and has no final newline, like the refusals below that become error
// messages rather than command output.
inline constexpr std::string_view kAgentReadsSharedFolder =
    "{name} reads ~/.agents/skills directly and follows shared group links automatically; use "
    "{ids}, all, both or none";
// {piece} is quoted so that the rejected part of the person's input stands out from the sentence.
inline constexpr std::string_view kUnknownAgent =
    "unknown agent \"{piece}\"; use {ids}, all, both or none";

// ---- group skill commands ------------------------------------------------------------------
inline constexpr std::string_view kKept =
    "Kept as your own skill. It is not synced; you can sync it privately later.\n";
inline constexpr std::string_view kRemoved =
    "Moved to Recently removed. You can restore it from the library.\n";
// Says that later edits can still sync, because stopping the retry ends one request and not the
// syncing of the group.
inline constexpr std::string_view kRetained =
    "Retry stopped. Your request and local files are kept. Run kestrom sync once to refresh the "
    "group. Later edits can sync as new changes.\n";
// Speaks of the next sync because the request alone does not put the change in front of the group.
inline constexpr std::string_view kShared =
    "Your change is sent to the group with the next sync.\n";
// Becomes the message of an input error in run_groups_share_command, so it has no final newline.
inline constexpr std::string_view kConfirmShare =
    "this sends your change to everyone in the group. Run it again with --affects-group to "
    "confirm";
// Supplies the full stop after {phrase}; the phrases below must therefore end without one.
inline constexpr std::string_view kConfirmPhrase =
    "{phrase}. Run it again with --affects-group to confirm";
inline constexpr std::string_view kPhraseDelete =
    "this deletes the skill for everyone in the group";
// Used for both restore and resolve, as is kNewVersionDone, so neither text names the command that
// was run.
inline constexpr std::string_view kPhraseNewVersion =
    "this creates a new version for everyone in the group";
inline constexpr std::string_view kPhraseDiscard =
    "this discards the conflicting version for everyone in the group";
// Warns that the local copy will be replaced, and says where the discarded version can still be
// found.
inline constexpr std::string_view kDiscarded =
    "Using the current version. Your copy is replaced with the next sync; the discarded version "
    "stays in history.\n";
// Deletion for the group does not remove local files; each person settles their copy with `groups
// keep` or `groups remove`.
inline constexpr std::string_view kDeleted =
    "Deleted for everyone in the group. Each computer keeps its copy until you keep or remove "
    "it.\n";
inline constexpr std::string_view kNewVersionDone =
    "Done. Everyone following the group receives the new version.\n";
inline constexpr std::string_view kNotChanged = "Not changed ({outcome}).\n";
// The answer for the four group-wide changes; moves and copies use the longer text below, which
// also says where to check.
inline constexpr std::string_view kSavedWhenReachable =
    "Saved; it is sent when the service is reachable.\n";
inline constexpr std::string_view kSavedWhenReachableCheck =
    "Saved; it is sent when the service is reachable. Check with kestrom groups following.\n";
// Chosen when a transfer has a "blocked" member and no outcome, so it promises neither success nor
// failure.
inline constexpr std::string_view kTransferNotConfirmed =
    "Not confirmed ({blocked}). Your request and files are kept; check with kestrom groups "
    "following.\n";
// {reason} is a whole sentence with its own full stop, so the two reasons below end in one but
// leave the newline to this text.
inline constexpr std::string_view kNotMoved = "Not moved. {reason}\n";
inline constexpr std::string_view kSharedElsewhere =
    "It is shared or published elsewhere; share a copy instead.";
inline constexpr std::string_view kChangesInFlight =
    "It has changes still being synced or a conflict; finish those first.";
inline constexpr std::string_view kCopied =
    "Shared a copy with the group. Your own skill stays as it is.\n";
inline constexpr std::string_view kMovedAdopted =
    "Moved. This computer's folder is now the group's shared skill.\n";
// Also the answer when a completed move has no usable transfer state, so it promises only what the
// next sync will do.
inline constexpr std::string_view kMovedJoinsLater =
    "Moved to the group. This computer's copy joins it with the next sync (kestrom sync once).\n";
// No space stands between {editor} and {restored}: kRestoredFrom brings its own leading space, and
// an ordinary line then has no trailing one.
inline constexpr std::string_view kHistoryLine = "{revision} {created} {editor}{restored}\n";
inline constexpr std::string_view kRestoredFrom = " (restored from {revision})";
inline constexpr std::string_view kHistoryRemovedLine = "{revision} {created} Removed for good\n";
inline constexpr std::string_view kNoRevisions = "No revisions yet.\n";
inline constexpr std::string_view kOlderRevisions =
    "Older revisions exist; use kestrom rpc groups.skill.history with the cursor.\n";
// {status} arrives already padded, so the texts after it can line up.
inline constexpr std::string_view kConflictLine =
    "{conflict} {status} candidate {candidate} kept until {until}\n";
inline constexpr std::string_view kNoConflicts = "No conflicts.\n";
// A request value, not display text: run_groups_compare_command sends it as "to", so rewording it
// would change the request.
inline constexpr std::string_view kCompareLocal = "local";

}  // namespace kestrom::cli::follows_texts

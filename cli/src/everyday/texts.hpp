// The fixed texts of the library commands: lookup errors, the list table and its footer, the
// show rows, the switch confirmations and the duplicates report.
#pragma once

#include <string_view>

namespace kestrom::cli::everyday_texts {

// Lookup.
inline constexpr std::string_view kNoSkillNamed =
    "no skill named \"{text}\". See every skill with `kestrom library list`.";
// The colon leads into lines of the kCandidateLine form. With two matches for lint it reads: 2
// skills are named "lint"; name one by its ID:
inline constexpr std::string_view kSkillsAreNamed =
    "{count} skills are named \"{text}\"; name one by its ID:";
inline constexpr std::string_view kCandidateLine = "  {id}  ({folder})";
inline constexpr std::string_view kUnknownValue = "?";

// Place labels.
inline constexpr std::string_view kBuiltIn = "Built in";
inline constexpr std::string_view kPluginLabel = "Plugin {label}";
// Needs a name to fill in; kGroupSkill has no placeholder and so also reads correctly when no name
// is known.
inline constexpr std::string_view kGroupNamed = "Group {name}";
inline constexpr std::string_view kGroupSkill = "Group skill";
// Wraps a finished label instead of replacing it: "Group Design" becomes "Group Design (shared)".
// kYourSharedLibrary already says shared and needs no suffix.
inline constexpr std::string_view kSharedSuffix = "{label} (shared)";
inline constexpr std::string_view kYourSharedLibrary = "Your shared library";
inline constexpr std::string_view kYourLibrary = "Your library";

// Agent and sync words.
inline constexpr std::string_view kInactive = "inactive";
// The state words below fit {state}: "Codex on", "Codex not managed".
inline constexpr std::string_view kAgentState = "{name} {state}";
inline constexpr std::string_view kStateOn = "on";
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateNotManaged = "not managed";
inline constexpr std::string_view kStateUnknown = "unknown";
// Not the same answer as kNotSynced: the dash says that the question of syncing does not apply,
// not that the skill is unsynced.
inline constexpr std::string_view kSyncNotApplicable = "-";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kNotSynced = "not synced";
inline constexpr std::string_view kSyncedFrom = "synced from {source}";

// List.
inline constexpr std::string_view kHeaderName = "Name";
inline constexpr std::string_view kHeaderSettings = "Managed settings";
inline constexpr std::string_view kHeaderWhere = "Where";
inline constexpr std::string_view kHeaderSync = "Sync";
// kUnknownAgentSupported takes the same two placeholders and differs in one word, so renaming a
// placeholder concerns both texts.
inline constexpr std::string_view kUnknownAgentAvailable =
    "unknown agent \"{agent}\"; available agents: {ids}";
// Brings its own line breaks, the first one leaving space above the footer. {s} is empty for a
// count of 1: "1 skill.", but "3 skills."
inline constexpr std::string_view kSkillCount =
    "\n{count} skill{s}. Details: kestrom library show <name>\n";
inline constexpr std::string_view kSettingsMeaning =
    "Settings describe local configuration; not managed means this installation is not "
    "controlled here.\n";
// Has no line break at its end, unlike kSettingsMeaning, so the break has to come from the code
// that prints it.
inline constexpr std::string_view kOtherAppsLine =
    "Other apps can discover skills in shared folders independently of these settings. This "
    "report does not confirm installed apps or skills loaded in a session.";
inline constexpr std::string_view kWarningNote = "Note: {warning}\n";
inline constexpr std::string_view kNoMatchingSkills = "No matching skills.\n";
inline constexpr std::string_view kNoSkillsYet = "No skills yet. kestrom looks in {places}.\n";
// With kHomeFallback as {home} this reads "~/.agents/skills". The slash is part of the text, so a
// home that ends in one would show it twice.
inline constexpr std::string_view kAgentsSkillsPlace = "{home}/.agents/skills";
inline constexpr std::string_view kAgentPlace = "{home}/{dir}";
inline constexpr std::string_view kHomeFallback = "~";
// One name has a text of its own because kSyncedDuplicates is worded in the plural throughout and
// has no {s} to adapt it.
inline constexpr std::string_view kOneSyncedDuplicate =
    "Note: \"{name}\" is synced, and another copy on this computer has different content. Run "
    "`kestrom library duplicates` to inspect.\n";
// {more} directly follows {names} and may be empty. kAndMore fits there because it brings its own
// comma and space: "(lint, format, and 3 more)".
inline constexpr std::string_view kSyncedDuplicates =
    "Note: {count} synced skills have another copy on this computer with different content "
    "({names}{more}). Run `kestrom library duplicates` to inspect.\n";
inline constexpr std::string_view kAndMore = ", and {count} more";

// Show.
inline constexpr std::string_view kShowSummary = "  {summary}";
inline constexpr std::string_view kShowFolder = "  Folder: {folder}";
inline constexpr std::string_view kShowSettings = "  Managed settings: {agents}";
inline constexpr std::string_view kShowDiscovery = "  Observed discovery: {agents}";
inline constexpr std::string_view kNotReported = "not reported";
// Indented by four spaces where the other show rows have two, so it reads as a detail of the row
// above it.
inline constexpr std::string_view kShowAgentDetail = "    {name}: {detail}";
inline constexpr std::string_view kShowWhere = "  Where: {place}";
inline constexpr std::string_view kShowSync = "  Sync: {sync}";
inline constexpr std::string_view kShowLink = "  {link}";
inline constexpr std::string_view kShowCameFromGroup = "  Came from: group {name}";
inline constexpr std::string_view kShowCameFrom = "  Came from: {kind}";
// {more} touches {files}, and kShowFilesMore starts with a space for that reason: "Files: a, b"
// when empty, "Files: a, b and 4 more" when filled.
inline constexpr std::string_view kShowFiles = "  Files: {files}{more}";
inline constexpr std::string_view kShowFilesMore = " and {count} more";
inline constexpr std::string_view kShowId = "  ID: {id}";
inline constexpr std::string_view kShowContentHash = "  Content hash: {hash}";
inline constexpr std::string_view kShowToSync = "To sync it, run `kestrom onboard`.";
// The parts must agree in number: kOtherCopy goes with kExists, kOtherCopiesWord with kExist.
// {different} touches the verb, so it can be empty or take kWithDifferentContent, which starts
// with a space: "1 other copy with this name exists with different content".
inline constexpr std::string_view kShowOtherCopies =
    "Note: {copies} with this name {exist}{different} ({folders}{more}). Run `kestrom library "
    "duplicates` to see all copies or inspect by ID.";
inline constexpr std::string_view kOtherCopy = "other copy";
inline constexpr std::string_view kOtherCopiesWord = "other copies";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kExist = "exist";
inline constexpr std::string_view kWithDifferentContent = " with different content";
// Ends in the slash, so the rest of the folder is added without one.
inline constexpr std::string_view kHomePrefix = "~/";

// Switches.
inline constexpr std::string_view kUnknownAgentSupported =
    "unknown agent \"{agent}\"; supported agents: {ids}";
inline constexpr std::string_view kGroupMissingGroupId = "this group skill is missing its group ID";
inline constexpr std::string_view kGroupMissingSkillId = "this group skill is missing its skill ID";
inline constexpr std::string_view kSkillHasNoId = "this skill has no ID";
inline constexpr std::string_view kSkillHasNoFingerprint =
    "this skill has no fingerprint; refresh and try again";
inline constexpr std::string_view kActivated = "Activated {name} on this computer.";
inline constexpr std::string_view kActivatedHint =
    "Restart Claude or Codex, use /reload in Pi, or send your next message in Antigravity to "
    "pick up the change.";
inline constexpr std::string_view kDeactivated = "Deactivated {name} on this computer.";
inline constexpr std::string_view kDeactivatedHint =
    "Its files stay in your library and keep syncing. Restart Claude or Codex, use /reload in "
    "Pi, or send your next message in Antigravity.";
inline constexpr std::string_view kNoGroupToggle =
    "{agent} reads shared group skills directly and does not support per-skill group toggles "
    "here.";
// The capitalised pair suits texts that open with {verb}, such as kToggled; the lower-case pair
// suits the middle of a sentence, as in kNoneToggled and kAlready.
inline constexpr std::string_view kEnabled = "Enabled";
inline constexpr std::string_view kDisabled = "Disabled";
inline constexpr std::string_view kEnabledLower = "enabled";
inline constexpr std::string_view kDisabledLower = "disabled";
inline constexpr std::string_view kToggled = "{verb} {agent} for {name}.";
inline constexpr std::string_view kNoActiveSkillsToUpdate = "No active library skills to update.";
inline constexpr std::string_view kAlreadyForAll =
    "{agent} is already {state} for all {count} active skill{s}.";
inline constexpr std::string_view kToggledCount = "{verb} {agent} for {count} skill{s}.";
inline constexpr std::string_view kNoAdditionalSkillsWere = "No additional skills were";
inline constexpr std::string_view kNoSkillsWere = "No skills were";
// {none} takes one of the two openings above and {verb} a lower-case word: "No skills were enabled
// for Codex."
inline constexpr std::string_view kNoneToggled = "{none} {verb} for {agent}.";
inline constexpr std::string_view kAlready = "{count} already {state}.";
// The reason ends the line, so kCannotChange and kCannotMaterialize fit it as they are, in lower
// case: "Skipped lint: cannot change".
inline constexpr std::string_view kSkipped = "Skipped {name}: {reason}";
inline constexpr std::string_view kCannotChange = "cannot change";
inline constexpr std::string_view kCannotMaterialize = "cannot materialize";
// {s} stands twice so that both nouns follow the count: "Moved 1 skill back into ~/.agents/skills
// as plain folder." and "Moved 2 skills back into ~/.agents/skills as plain folders."
inline constexpr std::string_view kMoved =
    "Moved {count} skill{s} back into ~/.agents/skills as plain folder{s}.";
inline constexpr std::string_view kNothingToMove =
    "No active skills need moving back to ~/.agents/skills.";
// {s} and {verb_s} are opposites: "1 inactive skill remains" but "2 inactive skills remain".
// Filling both with the same ending gives wrong grammar for every count.
inline constexpr std::string_view kInactiveRemain =
    "{count} inactive skill{s} remain{verb_s} in ~/.kestrom/skills.";

// Duplicates.
inline constexpr std::string_view kDifferentContent = "different content";
inline constexpr std::string_view kIdentical = "identical";
inline constexpr std::string_view kComparisonUnavailable = "content comparison unavailable";
// {word} takes one of the three comparison results above: "lint (2 copies, identical)". The plural
// is fixed, so the heading suits counts other than 1.
inline constexpr std::string_view kDuplicateHeading = "{name} ({count} copies, {word})\n";
inline constexpr std::string_view kDuplicateCopy = "  {place}  {sync}  {folder}\n";
inline constexpr std::string_view kDuplicateVerbose = "    id: {id}  contentHash: {hash}\n";
inline constexpr std::string_view kNoHash = "-";
inline constexpr std::string_view kSkillNameCount = "{count} skill name{s}";
// {names} is a filled kSkillNameCount, not a list of names: "2 skill names with multiple copies (1
// identical, 1 with different content)." A name whose contents could not be compared has no figure
// of its own here.
inline constexpr std::string_view kDuplicateSummary =
    "\n{names} with multiple copies ({identical} identical, {different} with different "
    "content).\n";
inline constexpr std::string_view kInspectCopy =
    "Inspect a specific copy with: kestrom library show <id>\n";
inline constexpr std::string_view kNoDuplicates = "No duplicate skill names found.\n";
// Carries its article and is in lower case, so it can stand for {label} in the two texts below:
// "also exists in a plugin".
inline constexpr std::string_view kAPlugin = "a plugin";
inline constexpr std::string_view kAlsoExistsDifferent =
    "\"{name}\" also exists in {label} with different content. Both copies will stay on this "
    "computer.";
inline constexpr std::string_view kAlsoExists =
    "\"{name}\" also exists in {label}. Both copies will stay on this computer.";

// Groups list.
inline constexpr std::string_view kGroupsNeedAccount =
    "groups need your account; sign in with `kestrom auth login`";
// Takes two lines and ends in a break, so entries can follow one another directly. The second line
// holds the value that kGroupsHints calls <group-id>.
inline constexpr std::string_view kGroupListed = "{name} ({role})\n  {id}\n";
inline constexpr std::string_view kNotInAnyGroup =
    "You are not in any groups yet. Find one at {page} or join with an invite link.\n";
// The angle brackets are literal text for the reader; only braces mark placeholders in these
// texts.
inline constexpr std::string_view kGroupsHints =
    "\nSync a group's skills: kestrom groups follow <group-id>\n"
    "See your followed groups: kestrom groups following\n";
// These words fit {role} in kGroupListed: "Design (owner)".
inline constexpr std::string_view kMembershipOwner = "owner";
inline constexpr std::string_view kMembershipEditor = "editor";
inline constexpr std::string_view kMembershipMember = "member";

}  // namespace kestrom::cli::everyday_texts

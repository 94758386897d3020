// Every fixed text of library setup and the store links.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::setup_texts {

// Ends with a space because the path is appended directly. A string_view cannot be joined with +,
// so store_install_names_visit makes a std::string of it first.
inline constexpr std::string_view kNonUnicodePathPrefix = "non-Unicode path ";

// ---- activation and materialization
inline constexpr std::string_view kTitleActivate = "Activate skill";
inline constexpr std::string_view kTitleDeactivate = "Deactivate skill";
inline constexpr std::string_view kAgentLabel = "Agent";
// Names the two ways that remain open to the user instead of only refusing.
inline constexpr std::string_view kManagedElsewhere =
    "managed skills use group controls or a personal copy";
inline constexpr std::string_view kSymlinkSupportNeeded =
    "activating and deactivating skills requires symlink support on this platform";
// Tells the user what to do first, whereas kNotInStore only states the condition.
inline constexpr std::string_view kMoveIntoSharedFirst =
    "move this skill into the shared library first";
inline constexpr std::string_view kNotInStore = "this skill is not in the canonical store";
inline constexpr std::string_view kInvalidStoreFolderName = "invalid store folder name";
// This and the next two texts each name a different thing that blocks the skill: an open review, a
// pending operation or a running sync. The user needs to know which one to finish.
inline constexpr std::string_view kOpenReview =
    "finish or cancel the open review for this skill first";
inline constexpr std::string_view kPendingOperation =
    "finish the pending operation for this skill first";
inline constexpr std::string_view kSyncInProgress =
    "a sync update is still in progress for this skill; wait for sync to finish and try again";
inline constexpr std::string_view kOriginalKey = "original";

// "an independent folder occupies {path}; nothing was removed"
std::string independent_folder(std::string_view path);
// "{path} changed while deactivating; nothing was removed"
std::string changed_while_deactivating(std::string_view path);
// "shared library: {error}"
std::string shared_library_failed(std::string_view error);
// "{dest} already exists; cannot materialize {name} there"
std::string materialize_destination_taken(std::string_view dest, std::string_view name);
// "{entry} differs from {install name} only by case or accents; cannot materialize there"
std::string materialize_name_folds(std::string_view entry, std::string_view install_name);
// "{folder} is missing"
std::string folder_missing(std::string_view folder);
// "sync partition cannot be read: {error}"
std::string partition_unreadable(std::string_view error);
// "sync partition cannot be saved: {error}"
std::string partition_unsaved(std::string_view error);

// Link checks.
std::string cannot_be_inspected(std::string_view path, std::string_view error);
// Here and in already_has_entry the label comes first. Both promise that nothing changed, so they
// belong before the first change.
std::string another_skill_here(std::string_view label);
std::string already_has_entry(std::string_view label, std::string_view entry);

}  // namespace kestrom::core::setup_texts

// ---- link planning -----------------------------------------------------------------------------

namespace kestrom::core::setup_texts {

inline constexpr std::string_view kCodexConfigOutsideRoots =
    "Codex configuration leads outside its declared location; repair setup first";
// Fixed to Claude and to the choice of Codex only; agent_reads_shared_folder is the version that
// takes the agent's name.
inline constexpr std::string_view kClaudeReadsSharedFolder =
    "Claude reads the shared skill folder here, so Codex only is not possible; choose both, or "
    "separate Claude's folder with library setup";

// Expects the error text alone, since the function adds "Codex configuration: " in front.
std::string codex_configuration_error(std::string_view error);
std::string leads_outside_agent_roots(std::string_view path);
// Pass the name as it should be shown, as it stands at the start of the sentence.
std::string agent_reads_shared_folder(std::string_view name);

}  // namespace kestrom::core::setup_texts

// ---- setup health and repairs ------------------------------------------------------------------

namespace kestrom::core::setup_texts {

inline constexpr std::string_view kLocationShared = "Shared library";
inline constexpr std::string_view kLocationClaude = "Claude";
inline constexpr std::string_view kLocationCodex = "Codex";
// Spells out .agents/skills itself instead of using kSharedLibraryFolder, so a change of that
// folder has to be made in both.
inline constexpr std::string_view kCodexReadsShared =
    "Reads .agents/skills directly. No additional shared-library link is needed.";
// Contains a middle dot, and other texts here contain curly quotes, so the source must be read as
// UTF-8 and a text's size in bytes is larger than its number of characters.
inline constexpr std::string_view kFolderCheckedBelow =
    "Folder · individual skill links are checked below";
inline constexpr std::string_view kNotConnectedYet = "Not connected yet";
// The folder connection rows and the agent-roots report.
inline constexpr std::string_view kSharedLibraryFolder = ".agents/skills";
// Relative, like kSharedLibraryFolder: it names no home folder and cannot be opened as it stands.
inline constexpr std::string_view kPersonalStoreFolder = ".kestrom/skills";
// The lower-case id, as opposed to kLocationCodex, which is the spelling for display.
inline constexpr std::string_view kCodexId = "codex";
// These keys are exact, case-sensitive identifiers, not wording that can be polished freely.
inline constexpr std::string_view kAvailableCopiesKey = "availableCopies";
inline constexpr std::string_view kHasConfigurationKey = "hasConfiguration";
inline constexpr std::string_view kNameKey = "name";
// Gives the same words as location_link further down.
std::string directory_link_to(std::string_view target);
std::string broken_directory_link_to(std::string_view target);

// A kind names a class of findings, while an id names one finding: the kind "duplicate" can go
// with the id "duplicate:claude:notes". The spellings are camelCase, unlike the hyphenated ids.
inline constexpr std::string_view kKindMissingFolder = "missingFolder";
inline constexpr std::string_view kKindBrokenLink = "brokenLink";
inline constexpr std::string_view kKindDuplicate = "duplicate";
inline constexpr std::string_view kKindMisplacedCopy = "misplacedCopy";
inline constexpr std::string_view kKindMissingLink = "missingLink";
inline constexpr std::string_view kKindExposesExcluded = "exposesExcluded";

// Fixed ids for findings about a whole folder, which need no skill name. None contains a colon, so
// none can equal an id built by functions such as claude_link_missing_id, which always has one.
inline constexpr std::string_view kIdSharedMissing = "shared-missing";
inline constexpr std::string_view kIdSharedBroken = "shared-broken";
inline constexpr std::string_view kIdClaudeRootBroken = "claude-root-broken";
inline constexpr std::string_view kIdClaudeRootMissing = "claude-root-missing";
inline constexpr std::string_view kIdClaudeRootExposesExcluded = "claude-root-exposes-excluded";

inline constexpr std::string_view kSharedMissing = "The shared library folder does not exist yet.";
// Asks for a decision instead of offering a repair, since a broken link does not show which
// destination was meant.
inline constexpr std::string_view kSharedBroken =
    "Shared library is a broken link. Choose its intended destination before repairing it.";
inline constexpr std::string_view kClaudeRootMissing =
    "Claude’s skills folder does not exist yet; create it with a link for each shared skill.";
// Points to reapplying the availability of the skills, which brings back individual links in place
// of the one link to the whole library.
inline constexpr std::string_view kClaudeRootExposesExcluded =
    "Claude’s whole-library link exposes skills you turned off. Reapply those skills’ agent "
    "availability to restore individual links.";
// A suffix for a finished sentence, hence the leading space; "It" refers to a link named in the
// sentence before.
inline constexpr std::string_view kPointedOutsideShared =
    " It pointed outside the shared library; check where it should go before repairing it.";
inline constexpr std::string_view kChooseAFinding = "choose at least one finding to repair";

std::string location_link(std::string_view target);
std::string location_broken_link(std::string_view target);
// The agent comes first, then the skill's name. Both are string_view, so swapped arguments compile
// and give a wrong id.
std::string duplicate_id(std::string_view agent, std::string_view name);
std::string duplicate_message(std::string_view name);
std::string misplaced_id(std::string_view agent, std::string_view name);
// Takes the skill's name first, the reverse of misplaced_id just above, and the agent's label for
// display second.
std::string misplaced_in_home(std::string_view name, std::string_view label);
std::string misplaced_outside_home(std::string_view name, std::string_view folder);
// Needs the target the broken link points to, as does the ambiguous variant; the caller decides
// which of the two applies.
std::string claude_root_broken_repairable(std::string_view target);
std::string claude_root_broken_ambiguous(std::string_view target);
std::string claude_link_missing_id(std::string_view name);
// Pass an empty suffix when there is nothing to add; otherwise it must bring its own leading
// space.
std::string claude_link_missing(std::string_view name, std::string_view suffix);
std::string claude_different_id(std::string_view name);
std::string claude_different(std::string_view name, std::string_view link);
std::string claude_link_broken_id(std::string_view name);
// All three parameters have the same type, so the order matters: skill name, broken target,
// suffix.
std::string claude_link_broken(std::string_view name, std::string_view target,
                               std::string_view suffix);
// This and confined_outside_home return suffixes, not messages to be shown alone.
std::string claude_outside_home_suffix(std::string_view folder);
std::string confined_outside_home(std::string_view path, std::string_view resolved);
// Tells the user to check again, because the id comes from an earlier check whose finding no
// longer exists.
std::string finding_gone(std::string_view id);
std::string finding_not_repairable(std::string_view id, std::string_view message);
std::string too_many_entries(std::string_view path);

}  // namespace kestrom::core::setup_texts

// ---- discovery census --------------------------------------------------------------------------

namespace kestrom::core::setup_texts {

// The label names the owner of the link and the path is the link itself.
std::string broken_folder_link(std::string_view label, std::string_view path);

}  // namespace kestrom::core::setup_texts

// ---- group agent links -------------------------------------------------------------------------

namespace kestrom::core::setup_texts {

inline constexpr std::string_view kJournalConnectGroup = "Connect group skills to agents";
inline constexpr std::string_view kJournalConnectClaude = "Connect skill to Claude";
// Only the start of a name: the trailing hyphen separates what the caller adds. The leading dot
// hides the entry in ordinary listings on Unix-like systems.
inline constexpr std::string_view kQuarantinePrefix = ".kestrom-removed-";
// Means there is no placement at all, while kPlacementInactive means there was one that has ended.
inline constexpr std::string_view kNoPlacement = "collection has no placement";
inline constexpr std::string_view kPlacementInactive = "collection placement is no longer active";
// One text for two cases, an entry outside the placement and one replaced by a link, so the
// message alone does not tell which occurred.
inline constexpr std::string_view kEntryOutsidePlacement =
    "group entry is outside its managed placement or was replaced by a link";
inline constexpr std::string_view kDisconnectFirst =
    "disconnect the previous placement before changing its home or folder";

std::string group_links_unreadable(std::string_view message);
std::string cannot_verify_ownership(std::string_view link);
// Takes the skill's name before the folder, as does differs_by_case.
std::string unowned_name_or_link(std::string_view name, std::string_view folder);
std::string differs_by_case(std::string_view name, std::string_view folder);

}  // namespace kestrom::core::setup_texts

// ---- library setup and skill move --------------------------------------------------------------

namespace kestrom::core::setup_texts {

// Asks for letters or numbers, so it also suits a name made up of punctuation alone, not just an
// empty one.
inline constexpr std::string_view kDestinationNameEmpty =
    "enter a destination name containing letters or numbers";
// Sends the user to the real folder, since moving the link would leave the skill's files where
// they are.
inline constexpr std::string_view kSkillIsALink =
    "this skill is a link; move the folder it points to";
inline constexpr std::string_view kMoveInsideItself = "a skill cannot move inside itself";
inline constexpr std::string_view kInsideManagedCollection =
    "the destination is inside a managed group collection";

// destination_record_check uses this for a path without a parent or a usable name, so the path
// shown may be one that does not exist.
std::string not_a_skill_folder(std::string_view path);
// The second argument is the id of the skill that holds the record, not the one being moved.
std::string still_recorded(std::string_view path, std::string_view local_id);
std::string already_there(std::string_view folder);
std::string destination_exists(std::string_view destination);
// `entry` is the spelling already present and `name` the one asked for.
std::string differs_only_by_case(std::string_view entry, std::string_view name);
std::string claude_has_different_skill(std::string_view name, std::string_view link);
// This and replaced_since_review mean that the plan is out of date. Applying the same plan again
// fails in the same way while the folder stays different, so a new check is needed.
std::string changed_since_review(std::string_view path);
std::string replaced_since_review(std::string_view path);
std::string exists_perhaps_spelled_differently(std::string_view path);

}  // namespace kestrom::core::setup_texts

// ---- group skill folders -----------------------------------------------------------------------

namespace kestrom::core::setup_texts {

inline constexpr std::string_view kJournalMoveToGroup = "Move skill to group";
inline constexpr std::string_view kFolderNeedsParent = "a skill folder needs a parent";
// A phrase without a verb, unlike its neighbours, so it needs other words around it to form a
// message.
inline constexpr std::string_view kFolderName = "folder name";
// Promises that the folder has not moved, so it belongs before the move starts.
inline constexpr std::string_view kFolderHasLinks =
    "this folder contains links; it stays where it is";

// Only states that the destination is kept, while already_exists_choose also asks for another
// name.
std::string not_replaced(std::string_view destination);
std::string already_exists_choose(std::string_view path);
std::string differs_choose_different(std::string_view entry, std::string_view name);
// Takes the install name, not a path.
std::string in_git_checkout(std::string_view install_name);
// Title first, then id, the same order as journal_finished; swapped arguments would compile
// unnoticed.
std::string journal_undone(std::string_view title, std::string_view id);
std::string journal_finished(std::string_view title, std::string_view id);

}  // namespace kestrom::core::setup_texts

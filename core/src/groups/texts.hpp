// Every fixed text of the groups area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrom::core::groups_texts {

// ---- stopping and including followed groups
inline constexpr std::string_view kInvalidGroupOrSkill = "invalid group or skill";
inline constexpr std::string_view kGroupNotFollowed = "this account does not follow the group";
inline constexpr std::string_view kWholeGroupStopped =
    "this whole group is stopped on this computer; sync the group here again first";

// ---- this computer's agent choices for group skills
inline constexpr std::string_view kAgentChoicesFullPrefix = "this computer already keeps ";
// Opens with a space because a count goes between the prefix and this text: with 40 the sentence
// reads "this computer already keeps 40 agent choices for group skills; ...". Dropping that space
// would run the number into the next word.
inline constexpr std::string_view kAgentChoicesFullSuffix =
    " agent choices for group skills; set a group skill you changed before back to the agents "
    "the rest of its group uses, or choose for a whole group, which replaces the choices for its "
    "skills";
// Ends in a colon and a space, so the detail can be joined on directly.
inline constexpr std::string_view kGroupAgentsPrefix = "group agents: ";

// ---- following
inline constexpr std::string_view kGroupSyncUnavailable =
    "following groups is not available on this service";
inline constexpr std::string_view kFollowChangeBeingSent =
    "a follow change for this group is still being sent";
inline constexpr std::string_view kFollowRecord = "follow record";
// The identifier goes between this and the suffix, and both bring their own space: for "a1" the
// whole text is "queued group write a1 cannot be read".
inline constexpr std::string_view kQueuedWriteUnreadablePrefix = "queued group write ";
inline constexpr std::string_view kQueuedWriteUnreadableSuffix = " cannot be read";

inline constexpr std::string_view kRecordReadEarlier =
    "a record read earlier in this operation is still in the partition";

// ---- the follows run
inline constexpr std::string_view kAccountFollowsPath = "/account/follows";
// Texts in snake case are codes, not sentences. Code that compares them needs the exact spelling,
// so rewording one is a change of behaviour, while rewording a sentence changes only what is
// shown.
inline constexpr std::string_view kReasonFollowChanged = "follow_changed";
inline constexpr std::string_view kReasonNotFollowing = "not_following";
inline constexpr std::string_view kReasonUnfollowed = "unfollowed";
inline constexpr std::string_view kRecoveryRequiredCode = "recovery_required";
inline constexpr std::string_view kTooManyGroups =
    "this computer holds too many groups; keep or remove folders it no longer syncs";

// ---- the transfer list
inline constexpr std::string_view kAccountTransfersPath = "/account/transfers";
inline constexpr std::string_view kTransferIncomplete = "transfer_incomplete";
inline constexpr std::string_view kTransferLimit = "transfer_limit";
inline constexpr std::string_view kTransferPageOrder = "transfer page order";
inline constexpr std::string_view kTransferPage = "transfer page";
inline constexpr std::string_view kFollowedGroup = "followed group";
// The reason lands inside brackets in mid-sentence, so it has to be a lower-case clause without a
// full stop. With kMoveInGitCheckout the middle reads "was not moved (it is in a git checkout); it
// stays where it is."
inline std::string kept_here_detail(std::string_view reason) {
  return fmt::format(
      "Moved to a group. Your copy on this computer was not moved ({}); it stays where it is.",
      reason);
}

// ---- group heads and revision reads
inline constexpr std::string_view kManifestDigestMismatch = "manifest digest mismatch";
inline constexpr std::string_view kBundleDigestMismatch = "bundle digest mismatch";
inline constexpr std::string_view kInvalidIdentifiers = "invalid identifiers";
inline constexpr std::string_view kGroupHeadList = "group head list";
inline constexpr std::string_view kSignInToEdit = "sign in to edit this group";
inline constexpr std::string_view kOnlyEditorsChange =
    "only the group's owners and editors can change its skills";
inline constexpr std::string_view kSkillNotActive = "this skill is not active in the group";
inline constexpr std::string_view kChangeBeingSent = "this skill has a change still being sent";

// ---- identifiers coming in from outside
inline constexpr std::string_view kInvalidGroup = "invalid group";
inline constexpr std::string_view kInvalidGroupOrCollection = "invalid group or collection";

// ---- the follows view
inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeRetained = "retained";
inline constexpr std::string_view kRevisionConflict = "revision_conflict";
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRolePublisher = "publisher";
// This and the next phrase both fit after "synced from", so either can be the source in
// synced_from_repository and synced_skill_refusal.
inline constexpr std::string_view kLinkSourceGitHub = "GitHub";
inline constexpr std::string_view kLinkSourceRepository = "its repository";
// The display name starts the sentence and the source follows. Both are string views, so swapped
// arguments still compile and only the sentence comes out wrong.
inline std::string synced_from_repository(std::string_view display_name, std::string_view source) {
  return fmt::format("{} is synced from {}, so the change made on this computer wasn't sent.",
                     display_name, source);
}

// ---- group folders and placement
inline std::string not_manageable_folder(std::string_view path) {
  return fmt::format("{} is not a folder kestrom can manage", path);
}
inline std::string managed_by_something_else(std::string_view path) {
  return fmt::format("{} is managed by something else", path);
}
// The result begins with the same words as kNotConnectedNotePrefix. Reword the two together, or a
// test for that prefix no longer recognises these messages.
inline std::string not_connected(std::string_view error) {
  return fmt::format("Not connected to your agents: {}", error);
}
inline constexpr std::string_view kNoLibraryHome = "no library home is set for group skills";
inline constexpr std::string_view kFollowChangedWhileReading =
    "the follow changed while reading the group";
inline constexpr std::string_view kRemovedFromGroup = "removed_from_group";
inline constexpr std::string_view kBackInGroup = "back_in_group";
// ---- the local edit scan and held changes
inline constexpr std::string_view kRemovedLocally = "removed_locally";
// This code is not in kLocalFailureCodes, unlike removed_locally above and local_changes below.
inline constexpr std::string_view kInvalidSkill = "invalid_skill";
inline constexpr std::string_view kInvalidSkillDetail =
    "SKILL.md is missing; the last valid version stays shared";
// Also spelled as a literal in kLocalFailureCodes, so both spellings have to change together.
inline constexpr std::string_view kLocalChanges = "local_changes";
inline constexpr std::string_view kLocalChangesDetail =
    "Changed on this computer. Only the group's editors can change shared skills; your changes "
    "stay here.";
// Differs from kLocalChangesDetail in that the copy already contains the group's newest version as
// well as the local edits.
inline constexpr std::string_view kMergedKeptHereDetail =
    "Changed on this computer and combined with the group's newest version; your changes stay "
    "here.";
inline constexpr std::string_view kEditAccessRequired = "edit_access_required";
// Names the same command as kAllowGroupEditing. If the command or its flag changes, both texts
// have to follow.
inline constexpr std::string_view kEditAccessRequiredDetail =
    "Changed on this computer. Allow group editing on this device (kestrom auth upgrade "
    "--group-editing) to share it; your changes stay here.";
// Another code that kLocalFailureCodes repeats as a literal.
inline constexpr std::string_view kSensitiveContent = "sensitive_content";
inline constexpr std::string_view kSensitiveQuestion =
    "This change looks like it contains a key. Send it anyway?";
inline constexpr std::string_view kChangedBeforeEditingQuestion =
    "Changed before you could edit. Share it with the group?";
// The codes a folder that matches its placed content again clears.
inline constexpr std::string_view kLocalFailureCodes[] = {
    "local_changes",     "invalid_bundle",    "removed_locally",
    "unsupported_entry", "sensitive_content", "changed_before_editing"};
// ---- group write requests
inline std::string write_incomplete(std::string_view id) {
  // Tells of a queued write that lacks something, while the kQueuedWriteUnreadable pair tells of
  // one that cannot be read at all.
  return fmt::format("queued group write {} is incomplete", id);
}
inline constexpr std::string_view kUploadMismatchSave = "upload status does not match the save";

// ---- retaining a blocked change
inline constexpr std::string_view kOnlyBlockedRetained =
    "only a blocked group change can be retained";
inline constexpr std::string_view kRetainedLimit =
    "retained group change limit; no evidence was removed";
inline constexpr std::string_view kFinishPendingApply = "finish the pending local apply first";
inline constexpr std::string_view kRetainedByUser = "retained_by_user";
inline constexpr std::string_view kNoAgentSkillFolder =
    "No agent skill folder is set up on this computer.";
inline constexpr std::string_view kStillBeingPlaced = "this skill is still being placed";
inline constexpr std::string_view kGroupFolder = "group folder";
inline constexpr std::string_view kSkillOutsideGroupFolder =
    "the skill is outside its group folder";
// Repeated as a literal in kLocalFailureCodes. The question that goes with this state is
// kChangedBeforeEditingQuestion.
inline constexpr std::string_view kChangedBeforeEditing = "changed_before_editing";

// ---- a group head against this computer's copy
inline std::string too_many_skills_here() {
  // Takes no input: the noun is filled in here, so the result is the same sentence each time,
  // worded like kTooManyGroups but about the skills of one group.
  return fmt::format("this computer holds too many {}; keep or remove folders it no longer syncs",
                     "skills of this group");
}
inline std::string not_a_recorded_placement(std::string_view folder) {
  return fmt::format(
      "{} already exists and is not a placement kestrom recorded; it is not overwritten", folder);
}
inline std::string changes_from_earlier_follow(std::string_view folder) {
  return fmt::format("{} has changes from an earlier follow; keep or remove it first", folder);
}
// Takes the install name, whereas the two functions above take a folder, so this message does not
// tell the user where the copy lies.
inline std::string changed_while_updating(std::string_view install_name) {
  return fmt::format("{} changed while updating; it is not overwritten", install_name);
}
inline constexpr std::string_view kConflictCode = "conflict";
inline constexpr std::string_view kNewerVersionOverChanges =
    "A newer version arrived, but this computer's copy has changes; nothing was overwritten.";
inline constexpr std::string_view kBackInGroupDetail =
    "This skill is back in the group. Your copy here has your own changes. Keep it as your own "
    "to get the group's version.";
// ---- sharing a held change
inline constexpr std::string_view kSkillNotHere = "this skill is not on this computer";
inline constexpr std::string_view kSkillStoppedHere =
    "this skill is stopped on this computer; sync it here again first";
inline constexpr std::string_view kNoChangeWaiting =
    "this skill has no change waiting to be shared";
inline constexpr std::string_view kNotSyncedHereNow = "this skill is not synced here right now";
inline constexpr std::string_view kOnlyEditorsShare =
    "only the group's editors can share changes, from a computer allowed to edit groups";
inline constexpr std::string_view kFolderMissing = "the folder is missing";
inline constexpr std::string_view kChangedSinceChecked =
    "this skill changed since it was last checked; it is checked again at the next sync";
inline constexpr std::string_view kNoChangeLeft = "this skill has no change left to share";
// ---- a group skill's history, conflicts and deletion
inline constexpr std::string_view kInvalidRevision = "invalid revision";
inline constexpr std::string_view kInvalidConflict = "invalid conflict";
inline constexpr std::string_view kInvalidVisibility = "invalid visibility";
inline constexpr std::string_view kGroupChangedSinceComparison =
    "the group changed since comparison; inspect its current version again";
inline constexpr std::string_view kVisibilityChanged =
    "the group's visibility changed since you reviewed this; review it again";
inline constexpr std::string_view kNotSyncedFromRepository =
    "This skill is not synced from a repository. Compare its versions instead.";
inline constexpr std::string_view kSyncedSkillCode = "synced_skill";
// ---- using a repository-synced group skill's version
inline constexpr std::string_view kInvalidGroupSkillOrKeptChange =
    "invalid group, skill or kept change";
inline constexpr std::string_view kSkillNoLongerHere = "this skill is no longer on this computer";
inline constexpr std::string_view kTheGroup = "the group";
// The source comes first and the site second, and the compiler cannot tell them apart. With
// "GitHub" as source the text begins "This skill is synced from GitHub. Change it there"; the site
// closes the sentence just before the full stop.
inline std::string synced_skill_refusal(std::string_view source, std::string_view site) {
  return fmt::format("This skill is synced from {}. Change it there, or move it to Kestrom on {}.",
                     source, site);
}
inline constexpr std::string_view kExpectedStatusUnresolved = "unresolved";
inline constexpr std::string_view kInvalidGroupSkillOrCursor = "invalid group, skill or cursor";
inline constexpr std::string_view kGroupPage = "group page";
inline constexpr std::string_view kConflictPage = "conflict page";
// Holds the same words as kPageOmitsNext further down, so an edit to one leaves the other with the
// old wording.
inline constexpr std::string_view kPageOmitsNextCursor = "page omits nextCursor";
inline constexpr std::string_view kGroupNotPlacedHere = "this group is not placed on this device";
inline constexpr std::string_view kSkillNotPlacedHere = "not placed on this device";
// ---- retired group skills kept or removed, and local collections stopped
inline constexpr std::string_view kGroupNothingHere = "this group has nothing on this computer";
inline constexpr std::string_view kSkillNothingHere = "this skill has nothing on this computer";
inline constexpr std::string_view kSkillStillSynced = "this skill is still synced here";
inline constexpr std::string_view kChangeBeingConfirmed =
    "a change to this skill is still being confirmed; its files stay until it is";
inline constexpr std::string_view kFolderGone = "its folder is no longer on this computer";
inline constexpr std::string_view kStillConnected =
    "this skill is still connected to your agents; try again after the next sync";
inline constexpr std::string_view kProvenanceSource = "kestrom group";
// The reason stands in brackets and the folder ends the text without a full stop, so a path can be
// copied without a stray character.
inline std::string cannot_be_kept(std::string_view reason, std::string_view folder) {
  return fmt::format("it cannot be kept as a skill ({}); its folder stays at {}", reason, folder);
}
// A full stop is added right after the message, so the message must not bring its own. With
// kSkillStillSynced the text reads "this skill is still synced here. Nothing was changed; the
// folder stays at ...".
inline std::string nothing_changed_folder_stays(std::string_view message, std::string_view folder) {
  return fmt::format("{}. Nothing was changed; the folder stays at {}", message, folder);
}
inline std::string retained_change_kept(std::string_view folder) {
  return fmt::format(
      "a stopped change to this skill is kept with its files, so it was not removed. It stays at "
      "{}; keep it as your own skill instead",
      folder);
}
// One text covers two cases, a copy that was changed and a copy that could not be checked. Both
// end the same way for the user: the folder is left in place.
inline std::string changed_here_not_removed(std::string_view install_name,
                                            std::string_view folder) {
  return fmt::format(
      "{} has changes made on this computer (or could not be checked), so it was not removed. It "
      "stays at {}; keep it as your own skill instead",
      install_name, folder);
}
// ---- skills moved or copied into a group
inline constexpr std::string_view kAllowGroupEditing =
    "allow group editing on this device first: kestrom auth upgrade --group-editing";
inline constexpr std::string_view kAlreadyBeingAdded =
    "this skill is already being added to a group";
inline constexpr std::string_view kSignInToAdd = "sign in to add skills to groups";
inline constexpr std::string_view kOnlyEditorsAdd =
    "only the group's owners and editors can add skills";
// The angle brackets are printed as they stand; nothing fills in the group id, so the user has to
// put it there.
inline constexpr std::string_view kFollowBeforeMove =
    "follow and sync this group first, so the moved skill stays on your devices: kestrom groups "
    "follow <group-id>";
inline constexpr std::string_view kNotActiveSynced = "this is not one of your active synced skills";
inline constexpr std::string_view kNotSyncedOnComputer =
    "this skill is not synced on this computer";
inline constexpr std::string_view kSyncFirst = "sync this skill first, then try again";
inline constexpr std::string_view kChangesStillSyncing =
    "this skill has changes still being synced or reviewed; finish those first";
inline constexpr std::string_view kChooseCopyName = "choose a name for the group's copy";
// Stricter than kCopyNameForm, which does not ask for single dashes: by this wording "my-skill"
// fits and "my--skill" does not.
inline constexpr std::string_view kGroupNameRule =
    "use a group name of lower-case letters, digits and single dashes";
// The reason follows the colon, so the lower-case kMove clauses fit here as well as in the
// brackets of kept_here_detail.
inline std::string cannot_move_from_here(std::string_view reason) {
  return fmt::format("this skill cannot be moved from here: {}", reason);
}
inline constexpr std::string_view kGroupAudience = "group audience";
inline constexpr std::string_view kPublicConsent =
    "this group is public, so the skill becomes public too; confirm to continue";
inline constexpr std::string_view kPublicCopyQuestion =
    "This skill looks like it contains a key, and the group is public. Add it anyway?";
inline constexpr std::string_view kWhatNewGroupSkill = "new group skill";
// ---- a skill moved into a group, on this computer
inline constexpr std::string_view kMoveOtherGroup = "the move names a different group";
// First test of move_local_check: the source skill has no mapping in the loaded partition.
inline constexpr std::string_view kMoveNotSynced = "it is not synced on this computer";
// The mapping exists, but it has no local binding or is not enabled. This is tested before the
// binding is used, because later steps read its root and name.
inline constexpr std::string_view kMoveSyncStopped = "syncing it is stopped on this computer";
// Covers three cases of the recorded state: an apply still pending, an installed revision other
// than the transferred one, or a local hash other than the transferred bundle's. The folder itself
// has not been read at this point.
inline constexpr std::string_view kMoveDifferentVersion = "it is a different version";
// Given when any operation in the partition's queue names the skill, even if the recorded revision
// and hash both match, since moving the folder would leave that operation without its source.
inline constexpr std::string_view kMoveNotSyncedChanges = "it has changes that were not synced";
// Found by reading the folder and comparing its manifest digest with the transferred bundle hash,
// which catches edits the recorded state does not know yet. A failed read does not give this text:
// a busy library is returned as an error, and other failures are shown with their own message.
inline constexpr std::string_view kMoveChangedHere = "it was changed on this computer";
// Also the reason when the skill's root folder cannot be opened, because the checkout test needs
// an open root. Either way the folder stays put.
inline constexpr std::string_view kMoveInGitCheckout = "it is in a git checkout";
// Tested before the path checks, which need the home to compare against. Without a home,
// group_move_agents returns no agent choices at all.
inline constexpr std::string_view kMoveNoLibraryHome = "no library home is set";
// Compares the canonical folder with the home part by part, not as text: for a home of /h/a, the
// folder /h/ab/x counts as outside although the strings share a start.
inline constexpr std::string_view kMoveOutsideHome = "it is outside the library home";
// move_link_check gives this in two cases: no chosen agent reads the shared library, or the folder
// is not the shared library's entry under the group's install name. A folder "notes" whose group
// copy installs as "notes-2" therefore stays where it is.
inline constexpr std::string_view kMoveOnlyShared =
    "only a skill in the shared library with its shared entry enabled can be moved on this "
    "computer; keep this folder or share a copy";
// Tested before the home and the links, so a skill inside an active placement gets this reason
// even if its links would also rule out the move.
inline constexpr std::string_view kMoveInsideManaged = "it is inside a managed folder";
// An agent's link that leads to the skill by a way the group placement does not make again.
inline std::string move_link_leads_to_it(std::string_view path) {
  // The path is that of the link, not of the skill, and only the first unsuitable link is named. A
  // link passes when its agent folder is expected to hold one and its target is directly the
  // shared entry under the install name; one that goes through a second link elsewhere is reported
  // here.
  return fmt::format("{} leads to it", path);
}
// The folder move needs a statement that restores the stored document. group_transfer_settle
// checks for an empty undo list before it takes the first entry, and stops with an internal error
// while the folder is still untouched.
inline constexpr std::string_view kPartitionUndo = "the planned sync state has no undo step";

// ---- the group write sender
inline constexpr std::string_view kWriteBudget = "group write budget";
inline constexpr std::string_view kReceiptRequiresReview = "operation_receipt_requires_review";
inline constexpr std::string_view kConflictVerification = "conflict_verification_requires_review";
inline constexpr std::string_view kAutomaticDiscardRefused = "automatic_discard_refused";
inline constexpr std::string_view kAutomaticDiscardUnconfirmed = "automatic_discard_unconfirmed";
inline constexpr std::string_view kDeletedFromGroup = "deleted_from_group";
inline constexpr std::string_view kConflictWithoutCandidate =
    "conflict without this save's candidate";
inline constexpr std::string_view kBothVersionsKept =
    "Someone else changed this skill first. Both versions are kept: compare, then keep yours or "
    "use theirs.";
// This and the following kWhat phrases are bare nouns that fit the first slot of
// unexpected_step_answer and unexpected_answer.
inline constexpr std::string_view kWhatSaveOutcome = "save outcome";
inline constexpr std::string_view kWhatUpload = "upload";
inline constexpr std::string_view kWhatUnchangedHead = "unchanged head";
inline constexpr std::string_view kWhatAcceptedRevision = "accepted revision";
inline constexpr std::string_view kWhatDiscard = "discard";
inline constexpr std::string_view kWhatDeletedHead = "deleted head";
inline constexpr std::string_view kWhatTransfer = "transfer";
// For "upload", "save" and 2 the result is "unexpected upload for group save step 2". The step
// number tells apart requests of the same kind.
inline std::string unexpected_step_answer(std::string_view what, std::string_view kind,
                                          std::uint64_t step) {
  return fmt::format("unexpected {} for group {} step {}", what, kind, step);
}
// The same wording without a step, for answers that belong to no numbered step.
inline std::string unexpected_answer(std::string_view what, std::string_view kind) {
  return fmt::format("unexpected {} for group {}", what, kind);
}
// The id comes last with no full stop after it, so the command can be copied from the message as
// it stands.
inline std::string retain_hint(std::string_view id) {
  return fmt::format(
      "Could not verify this change. Your files are kept. Stop retrying and keep the request "
      "with: kestrom groups retain {}",
      id);
}
// Matches the code exactly, including case. The returned views point at string literals, so they
// stay valid after the call and do not depend on the code passed in.
inline std::string_view refusal_text(std::string_view code) {
  if (code == "forbidden") {
    return "Only the group's editors can change it from this device; your changes stay here.";
  }
  if (code == "not_found") {
    return "The group or skill is no longer available to you; your changes stay here.";
  }
  if (code == "content_removed") return "This version was removed for good, so it wasn't sent.";
  if (code == "authority_changed") {
    return "Your access to this group changed; your changes stay on this computer.";
  }
  // Any other code, an empty one included, ends here, so a code this function does not know still
  // gets a sentence that tells the user where the change is.
  return "The change was refused; it stays on this computer.";
}

// ---- the group directory and detail reads
inline constexpr std::string_view kGroupsUnavailable = "groups are not available on this service";
inline constexpr std::string_view kResourceMemberships = "memberships";
inline constexpr std::string_view kResourceGroups = "groups";
inline constexpr std::string_view kMembershipsPath = "/account/memberships";
inline constexpr std::string_view kGroupsPath = "/groups";
inline constexpr std::string_view kUnknownDirectoryResource = "unknown directory resource";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kPageNotObject = "page is not an object";
inline constexpr std::string_view kPageOmitsNext = "page omits nextCursor";
// Joined in front of a detail such as kPageItemsArray, giving "page: items must be an array".
inline constexpr std::string_view kPagePrefix = "page: ";
inline constexpr std::string_view kPageItemsArray = "items must be an array";
// A null cursor is a permitted value, while a missing one has its own text in kPageOmitsNext; this
// one is for a cursor of another type.
inline constexpr std::string_view kPageCursorText = "nextCursor must be a string or null";
inline constexpr std::string_view kDirectoryPage = "directory page";
inline constexpr std::string_view kDirectoryPageBudget = "directory page budget";
// The limit is written into the sentence and does not follow any constant, so a change of the
// limit needs a change here too.
inline constexpr std::string_view kDirectoryTooLarge = "directory exceeds 1,000 items";
// A cursor that comes back a second time would send a page-by-page read round in a circle.
inline constexpr std::string_view kDirectoryCursorRepeated = "directory cursor repeated";
inline constexpr std::string_view kGroupWord = "group";
inline constexpr std::string_view kGroupDetail = "group detail";
// These are field names and must keep their exact spelling and capitals. The array takes its
// length from the list, so adding a name needs no count to be updated.
inline constexpr std::string_view kGroupDetailKeys[] = {
    "groupId", "version", "name", "description", "visibility", "ownerAttribution", "createdAt"};

// ---- group collections on this computer
inline constexpr std::string_view kCollectionStopped = "stopped";
inline constexpr std::string_view kCollectionRetired = "retired";
inline constexpr std::string_view kCollectionsRetired = "collections_retired";
inline constexpr std::string_view kNotSubscribedHere = "not subscribed here";
inline constexpr std::string_view kCollectionNotPlaced = "this collection is not placed here";
inline constexpr std::string_view kNotManagedEntry = "this skill is not a managed entry here";
inline constexpr std::string_view kCopyNameForm =
    "use a lower-case name of letters, digits and dashes";
inline constexpr std::string_view kEntryNotManaged = "this entry is no longer managed here";
inline constexpr std::string_view kEntryChanged =
    "the entry changed since the review; review again";
inline constexpr std::string_view kEntryNoSkillMd = "the entry has no SKILL.md text";
inline constexpr std::string_view kCollectionCopySource = "kestrom group collection";

// ---- group switches on this computer
inline constexpr std::string_view kNoSuchSkillHere =
    "this group has no such skill on this computer";
// Inactive is worded apart from stopped: kWholeGroupStopped asks the user to sync the group again,
// this one to activate it.
inline constexpr std::string_view kWholeGroupInactive =
    "this whole group is inactive on this computer; activate the group first";
// Has no space after the colon, unlike the other prefixes here, so text joined to it has to bring
// its own.
inline constexpr std::string_view kNotConnectedNotePrefix = "Not connected to your agents:";
// The folder is put after "~/", so it must be relative to the home folder: ".codex/skills" shows
// as "(~/.codex/skills)", while an absolute path would give a doubled slash.
inline std::string no_skills_folder_reason(std::string_view agent, std::string_view folder) {
  return fmt::format("{} has no skills folder (~/{}) on this computer yet.", agent, folder);
}
// Explains why the last enabled agent cannot be switched off alone and points to deactivating the
// skill, which has the effect for every agent.
inline std::string only_agent_enabled_reason(std::string_view agent) {
  return fmt::format(
      "Only {} is enabled for this group skill; deactivate the skill instead to turn it off for "
      "every agent.",
      agent);
}
inline std::string could_not_update_reason(std::string_view agent) {
  return fmt::format("Could not update {} for this group skill on this computer.", agent);
}

}  // namespace kestrom::core::groups_texts

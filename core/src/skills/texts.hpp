// Every fixed text of skill management. Each message is one whole sentence put together here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/core/skills/shared_texts.hpp"

namespace kestrom::core::skills_texts {

// ---- SKILL.md ------------------------------------------------------------------------------
inline constexpr std::string_view kFrontMatterFence = "---";
inline constexpr std::string_view kNameKey = "name";
inline constexpr std::string_view kDescriptionKey = "description";
inline constexpr std::string_view kNameLinePrefix = "name:";
inline constexpr std::string_view kNeedsFrontMatter =
    "SKILL.md needs front matter between --- lines with non-empty name and description";
inline constexpr std::string_view kTopLevelNameFirst = "use a top-level name field before renaming";

// ---- names ---------------------------------------------------------------------------------
inline constexpr std::size_t kMaxFolderNameBytes = 64;
inline constexpr std::string_view kFallbackInstallName = "skill";

// "{name} is a reserved name on Windows; choose another name"
std::string reserved_on_windows(std::string_view name);
// "the folder name is longer than {max} bytes; choose a shorter name"
std::string folder_name_too_long(std::size_t max);

// ---- vocabularies --------------------------------------------------------------------------
inline constexpr std::string_view kGroupRoles[] = {"owner", "member", "publisher"};
inline constexpr std::string_view kFollowEndReasons[] = {"unfollowed", "group_deleted",
                                                         "access_changed", "membership_ended"};

// ---- agent switches ------------------------------------------------------------------------
inline constexpr std::string_view kScopedAvailabilityTitle = "Scoped agent availability";
inline constexpr std::string_view kConnectToClaudeTitle = "Connect skill to Claude";
inline constexpr std::string_view kClaudeHasOtherSkill =
    "Claude already has a different skill at this location; no files were changed";
inline constexpr std::string_view kIndependentClaudeFolder =
    "an independent Claude folder occupies this location; no files were removed";
inline constexpr std::string_view kClaudeEntryChanged =
    "the Claude entry for this skill changed; no files were removed";
inline constexpr std::string_view kClaudeLinkChanged =
    "the Claude link changed; nothing was removed";
// "the skill moved: {error}"
std::string skill_moved(std::string_view error);
// "the {agent} link changed; nothing was removed"
std::string agent_link_changed(std::string_view agent);

// ---- skill records -------------------------------------------------------------------------
// The identity text of a file witness whose identity could not be read.
inline constexpr std::string_view kNoIdentity = "-";
inline constexpr std::string_view kMetaNotObject = "not a JSON object";
inline constexpr std::string_view kNeedsParent = "a skill folder needs a parent";
inline constexpr std::string_view kInvalidFolderName = "invalid folder name";
inline constexpr std::string_view kAdoptionGaveNoIdentity = "adoption gave no identity";
inline constexpr std::string_view kLibraryFolder = "library";
inline constexpr std::string_view kHistoryFolder = "history";
inline constexpr std::string_view kRemovedFolder = "removed";

// The row exists but does not read: it is kept as it is.
std::string meta_unreadable(std::string_view local_id, std::string_view error);

// ---- journaled step bodies ------------------------------------------------------------------
inline constexpr std::string_view kTitleRemoveGroupSkill = "Remove group skill";
inline constexpr std::string_view kTitleArchiveDeletedSkill = "Archive deleted skill";
inline constexpr std::string_view kTitleArchiveRemovedGroupSkill = "Archive removed group skill";
inline constexpr std::string_view kTitleMaterializeSkill = "Materialize skill";
inline constexpr std::string_view kTitleKeepGroupSkill = "Keep group skill";
inline constexpr std::string_view kTitleConnectGroupSkills = "Connect group skills to agents";
inline constexpr std::string_view kTitleMoveSkillToGroup = "Move skill to group";
inline constexpr std::string_view kTitleMoveSkill = "Move skill";
inline constexpr std::string_view kTitleLibrarySetup = "Library setup";
inline constexpr std::string_view kArchivedFolderName = "skill";
inline constexpr std::string_view kQuarantinePrefix = ".kestrom-removed-";
inline constexpr std::string_view kRemovalFolderChanged =
    "the folder changed during removal; it was put back. Keep it as your own skill instead";
inline constexpr std::string_view kMaterializeFolderChanged =
    "the folder changed while materializing; it was put back";
inline constexpr std::string_view kMaterializeFilesChanged =
    "the folder's files changed while materializing; it was put back";
inline constexpr std::string_view kMoveFolderChanged =
    "the folder changed while it was being moved; it was put back";
inline constexpr std::string_view kMoveFilesChanged =
    "the folder's files changed while it was being moved; it was put back";
inline constexpr std::string_view kLinkChangedBeforeDisconnect =
    "agent link changed during disconnect";
inline constexpr std::string_view kLinkChangedWhileDisconnecting =
    "agent link changed while disconnecting; recovery preserves it";
inline constexpr std::string_view kLinkIdentityUnrecorded =
    "agent link identity could not be recorded";
inline constexpr std::string_view kUnreviewedMove = "unreviewed move";

// "{link} changed during removal; nothing was removed"
std::string link_changed_during_removal(std::string_view link);
// "expected a link at {link}"
std::string expected_link_at(std::string_view link);
// ---- skill operations: add, remove, restore, prune, rename ---------------------------------
inline constexpr std::string_view kInstallSkillTitle = "Install skill";
inline constexpr std::string_view kRemoveSkillTitle = "Remove skill";
inline constexpr std::string_view kRestoreRemovedTitle = "Restore removed skill";
inline constexpr std::string_view kRenameSkillTitle = "Rename skill";
inline constexpr std::string_view kStagingPrefix = ".kestrom-staging-";
inline constexpr std::string_view kRenamePrefix = ".kestrom-rename-";
inline constexpr std::string_view kClaudeAgentId = "claude";
inline constexpr std::string_view kCodexAgentId = "codex";
inline constexpr std::string_view kEnterNameWithLetters =
    "enter a name containing letters or numbers";
inline constexpr std::string_view kChooseAnAgent = "choose at least one agent for this skill";
inline constexpr std::string_view kFolderHasLinks =
    "this folder contains links; import a self-contained skill folder";
inline constexpr std::string_view kManagedNeedsCopyReview =
    "a managed collection entry is copied with a personal copy review";
inline constexpr std::string_view kNeedsSkillMd = "a new skill needs SKILL.md";
inline constexpr std::string_view kUnknownRemovedSkill = "unknown removed skill";
inline constexpr std::string_view kFolderNameNotText = "folder name";
inline constexpr std::string_view kRestoreParent = "restore parent";
inline constexpr std::string_view kRestoreName = "restore name";
inline constexpr std::string_view kRemovedIdentity = "removed identity";
inline constexpr std::string_view kSkillMdIsLink =
    "this SKILL.md is a link; rename the skill it points to";
inline constexpr std::string_view kImportedAtKey = "importedAt";
inline constexpr std::string_view kSourceKey = "source";
inline constexpr std::int64_t kPruneAgeSeconds = 2'592'000;
inline constexpr std::int64_t kPruneBatch = 100;

inline constexpr std::string_view kOriginAdopted = "adopted";

// "{path} already exists; choose a different name"
std::string already_exists_choose_another(std::string_view path);
// "{entry} differs from {name} only by case or accents; choose a different name"
std::string differs_only_by_case(std::string_view entry, std::string_view name);
// "a skill named {name} already exists in your library; choose a different name"
std::string store_name_taken(std::string_view install_name);
// "SKILL.md: {error}"
std::string skill_md_unreadable(std::string_view error);
// "{context}: {error}"
std::string context_error(std::string_view context, std::string_view error);
// "cannot restore: {path} already exists"
std::string cannot_restore_exists(std::string_view path);
// "another personal skill still owns {folder}. Resolve or remove that missing skill in Kestrom
// before restoring or keeping this copy"
std::string personal_owner_conflict(std::string_view folder);

// ---- inventory ------------------------------------------------------------------------------
inline constexpr std::string_view kPathIdPrefix = "path:";
inline constexpr std::string_view kSkillMdName = "SKILL.md";
inline constexpr std::string_view kUserScope = "User";
inline constexpr std::string_view kGroupSkillLabel = "Group skill";
inline constexpr std::string_view kPersonalInactiveDetail =
    "Inactive on this computer. Activate this skill to make it available to your agents.";
inline constexpr std::string_view kGroupInactiveDetail =
    "This group is inactive on this computer. Activate the group to make its skills available to "
    "your agents.";
// The keys of a stored source copied into its summary, in this order.
inline constexpr std::string_view kSourceSummaryKeys[] = {
    "repository", "folder",     "ref",           "commit",    "groupId",   "collectionId",
    "skillId",    "revisionId", "publicationId", "releaseId", "publisher", "publisherProfile",
    "of",         "importedAt", "personalCopy",  "source"};

// "no skill {id}; refresh the library"
std::string no_skill(std::string_view id);
// "identity: {error}", the error as it is displayed
std::string identity_warning(std::string_view error);
// "{skill file}: {error}"
std::string skill_file_unreadable(std::string_view skill_file, std::string_view error);
// "Another entry occupies {path}; {name} is not linked there."
std::string entry_occupies(std::string_view path, std::string_view name);
// "{plugin} · {agent label} / {provider}"
std::string plugin_label(std::string_view plugin, std::string_view agent_label,
                         std::string_view provider);

// ---- paths and witnesses -------------------------------------------------------------------
inline constexpr std::string_view kMissingWitness = "missing";
inline constexpr std::string_view kNoParentFolder = "no parent folder";
inline constexpr std::string_view kTemporaryPrefix = ".kestrom-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// "{path} is not a folder"
std::string not_a_folder(std::string_view path);
// "{path} changed while it was checked; check the setup again"
std::string changed_while_checked(std::string_view path);
// "{path}: {error}"
std::string path_error(std::string_view path, std::string_view error);

// ---- the editor ------------------------------------------------------------------------------
inline constexpr std::string_view kHistoryFileSuffix = ".md";
inline constexpr std::string_view kFileHistoryFolder = "file-history";
inline constexpr std::string_view kSkillMdChangedOnDisk =
    "this skill changed on disk; your draft is kept. Reload before saving again";
inline constexpr std::string_view kOnlySupportingFiles =
    "only supporting files inside this skill can be saved here";
inline constexpr std::string_view kFileOutsideSkill = "the file is outside this skill";
inline constexpr std::string_view kLinksNotEdited = "links are not edited";
inline constexpr std::string_view kOnlyFilesSaved = "only files can be saved";
inline constexpr std::string_view kFileChangedOnDisk =
    "this file changed on disk; your draft is kept. Reload before saving";
inline constexpr std::string_view kInvalidRevision = "invalid revision";
inline constexpr std::string_view kUnknownRevision = "unknown revision";

// "{path} is a link; links inside a skill are not followed"
std::string link_inside_skill(std::string_view path);
// "{path} is a file, not a folder"
std::string file_not_folder(std::string_view path);
// "editor history could not be listed: {error}"
std::string history_not_listed(std::string_view error);
// "editor history entry could not be read: {error}"
std::string history_entry_unreadable(std::string_view error);

// ---- updates from upstream -------------------------------------------------------------------
inline constexpr std::string_view kUpdateJournalTitle = "Update skill";
inline constexpr std::string_view kPersonalCopyKey = "personalCopy";
inline constexpr std::string_view kPersonalCopyTrue = "true";
inline constexpr std::string_view kDuplicateOfKey = "duplicateOf";
inline constexpr std::string_view kReplaceKey = "replace";
inline constexpr std::string_view kEditedSkillMdIsLink =
    "this SKILL.md is a link; edit the file it points to";
inline constexpr std::string_view kUpdateFolderHasLinks =
    "updates require a self-contained skill folder without links";
inline constexpr std::string_view kNotValidText = "a file name in this folder is not valid text";
inline constexpr std::string_view kUpstreamNoSkillMd = "upstream has no readable SKILL.md";
inline constexpr std::string_view kTooLargeForPreview =
    "this skill is too large for a safe update preview";
inline constexpr std::string_view kManagedNotUpdated =
    "this skill is now managed by a group collection; it is not updated";
inline constexpr std::string_view kChangedAfterPreview =
    "files changed after the preview; check for updates again";
inline constexpr std::string_view kChooseOfferedPaths = "choose paths from the offered changes";
inline constexpr std::string_view kUpdateRemovesSkillMd = "an update cannot remove SKILL.md";

// Reason codes of the refusals of an update.
inline constexpr std::string_view kReasonInvalidFrontMatter = "invalid_front_matter";
inline constexpr std::string_view kReasonFileFolderSwap = "file_folder_swap";
inline constexpr std::string_view kReasonLink = "link";
inline constexpr std::string_view kReasonTooLarge = "too_large";
inline constexpr std::string_view kReasonManaged = "managed";

// "{quoted path} is not a portable file path inside a skill; it is not updated"
std::string path_not_portable(std::string_view path);
// "upstream has files that differ only by case ({path})"
std::string upstream_case_twins(std::string_view path);
// "{path} is a file on one side and a folder on the other; update this skill by hand"
std::string file_folder_sides(std::string_view path);
// "{path} would sit beside a file differing only by case"
std::string beside_case_twin(std::string_view path);
// "{path} passes through a link; it is not updated"
std::string passes_through_link(std::string_view path);
// "{path}: a file is where a folder is needed; update it by hand"
std::string file_where_folder_needed(std::string_view path);
// "{path}: a folder is where a file is needed; update it by hand"
std::string folder_where_file_needed(std::string_view path);
// "{path} already exists here under another spelling; review the update again"
std::string exists_under_other_spelling(std::string_view path);

// ---- archiving by sync's cleanup
inline constexpr std::string_view kFolderNeedsParent = "a skill folder needs a parent";
// "{folder} is in a git checkout; it is not archived automatically"
std::string not_archived_in_git(std::string_view folder);
// "{folder} changed during removal; nothing was removed"
std::string changed_during_removal(std::string_view folder);

}  // namespace kestrom::core::skills_texts

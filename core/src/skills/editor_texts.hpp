// Fixed texts of the SKILL.md editor, the editor history and updates from upstream. Each message
// is one whole sentence put together here.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::skills_texts {

// ---- the editor ------------------------------------------------------------------------------
inline constexpr std::string_view kHistoryFileSuffix = ".md";
inline constexpr std::string_view kFileHistoryFolder = "file-history";
inline constexpr std::string_view kSkillMdIsLink =
    "this SKILL.md is a link; edit the file it points to";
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

// "SKILL.md: {error}"
std::string skill_md_unreadable(std::string_view error);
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
inline constexpr std::string_view kImportedAtKey = "importedAt";
inline constexpr std::string_view kNotValidText = "a file name in this folder is not valid text";
inline constexpr std::string_view kUpstreamNoSkillMd = "upstream has no readable SKILL.md";
inline constexpr std::string_view kFolderHasLinks =
    "updates require a self-contained skill folder without links";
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

}  // namespace kestrom::core::skills_texts

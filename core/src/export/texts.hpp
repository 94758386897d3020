// Fixed texts of the export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrom::core::export_texts {

// Used for the work tree and for the paths in commits alike, so a change here moves both together.
inline constexpr std::string_view kSkillsTreeFolder = "skills";
// Holds versions, pending operations and editor saves, grouped by skill folder, next to the skills
// folder and not inside it.
inline constexpr std::string_view kHistoryFolder = "history";

// "{name}: revision {revision}\n\nSkill: {skill}\nRevision: {revision}\nBundle: {bundle}\n"
std::string commit_message(std::string_view name, std::string_view skill, std::string_view revision,
                           std::string_view bundle);
// "skills/{folder}/{file}"
std::string history_tree_path(std::string_view folder, std::string_view file);
// "Current state of the synced library\n\nExported by kestrom at {time}.\n"
std::string final_commit_message(std::string_view exported_at);

// ---- the layout of an export folder ----
std::string skill_folder_path(std::string_view folder);  // skills/{folder}
// history/{folder}/{revision}, a folder that takes a manifest and numbered files.
std::string version_folder_path(std::string_view folder, std::string_view revision);
// history/{folder}/pending/{operation}, named by operation and not by revision.
std::string pending_folder_path(std::string_view folder, std::string_view operation);
// history/{folder}/saves/{revision}.md, a file and not a folder.
std::string save_file_path(std::string_view folder, std::string_view revision);
std::string manifest_file_path(std::string_view prefix);  // {prefix}/manifest.json
// The index counts from 0 and is the file's position in the bundle's manifest, which is how a
// number leads back to a path.
std::string numbered_file_path(std::string_view prefix, std::size_t index);  // {prefix}/files/{i}
// The path may have several components; it is appended as given.
std::string joined_path(std::string_view prefix, std::string_view path);     // {prefix}/{path}
// "{name}-{first eight characters of id}"
std::string folder_name_with_id(std::string_view name, std::string_view id);
// "{name}-{n}"
std::string joined_name_with_number(std::string_view name, std::uint64_t n);

// ---- the git library ----
inline constexpr std::string_view kNoLibgit2 = "the git library (libgit2) could not be loaded";
inline constexpr std::string_view kDefaultBranch = "main";
// In git, HEAD normally refers to a branch by name; a detached HEAD holds a commit id instead.
inline constexpr std::string_view kHeadNotSymbolic = "HEAD does not name a branch";
inline constexpr std::string_view kExportReflogMessage = "kestrom export";
inline constexpr std::string_view kTreeRootIsFile = "tree root is a file";
inline constexpr std::string_view kNoCompress = "an object could not be compressed";
// Inside the git folder.
inline constexpr std::string_view kPackFolder = "objects/pack";
std::string pack_file_name(std::string_view checksum);        // pack-{checksum}.pack
std::string pack_index_file_name(std::string_view checksum);  // pack-{checksum}.idx
// Ends with the advice to choose a writable folder, so it fits failures the person can resolve.
std::string git_repository_input(std::string_view text);
// The same opening without the advice.
std::string git_repository_internal(std::string_view text);
std::string tree_file_in_way(std::string_view rest);
std::string tree_written_twice(std::string_view name);

// ---- the target folder ----
inline constexpr std::string_view kLabelOwnState = "kestrom's own state";
// The labels stand in the middle of a sentence, as in "/x/y is inside a skills library root (/x)",
// so they carry their article and start in lower case.
inline constexpr std::string_view kLabelLibraryRoot = "a skills library root";
inline constexpr std::string_view kLabelAgentFolder = "an agent's skills folder";
// Goes with the folders the caller passes as synced_folders, which need not lie under a library
// root.
inline constexpr std::string_view kLabelSyncedSkill = "a synced skill";
// A complete message by itself; unlike the functions below it does not repeat the target.
inline constexpr std::string_view kTargetNotAbsolute = "the export folder must be an absolute path";
// Starts with a space because it follows a full stop directly in target_create_failed and
// write_failed_writable.
inline constexpr std::string_view kChooseWritableSuffix = " Choose a folder you can write to.";
std::string target_inside(std::string_view target, std::string_view label,
                          std::string_view protected_path);
// Serves both a target whose entry cannot be looked up and a folder that cannot be opened.
std::string target_failure(std::string_view target, std::string_view error);
// The suffix is kChooseWritableSuffix or empty; it is not optional, so a caller without advice
// passes an empty text.
std::string target_create_failed(std::string_view target, std::string_view error,
                                 std::string_view suffix);
std::string target_not_folder(std::string_view target);
std::string target_symbolic_link(std::string_view target);
// Takes precedence over target_not_empty, although a checkout is never empty, because it names the
// more specific reason.
std::string target_git_checkout(std::string_view target);
std::string target_not_empty(std::string_view target);
// Has no target parameter: the text consists of the platform's error and the advice alone.
std::string write_failed_writable(std::string_view error);
// A write into the export that the disk holding `target` refused: the export is removed, and the
// sentence says what lets the next one finish.
std::string write_failed_disk_full(std::string_view target, std::string_view error);
// The counterpart for a read-only disk, where freeing space would not help, so it only advises
// another disk.
std::string write_failed_read_only(std::string_view target, std::string_view error);

// ---- the command ----
inline constexpr std::string_view kInterruptedApply =
    "An interrupted sync apply needs recovery before export. No source files or state were "
    "changed.";
inline constexpr std::string_view kHistoryDoesNotEnd = "revision history does not end";
inline constexpr std::string_view kRevisionBytes = "revision bytes";
// Joins a skill's display name and one of the notes below into a line.
std::string summary_note(std::string_view display_name, std::string_view note);

// ---- notes of one skill ----
std::string note_deleted(const std::string* restore_until);
inline constexpr std::string_view kNoteNotHere =
    "not on this computer; sign in to include its current version";
// The code is shown after a colon, unchanged, as in the other notes on failed fetches.
std::string note_current_not_fetched(std::string_view code);
inline constexpr std::string_view kNoteFolderUnreadable =
    "the current folder could not be read safely and was not copied";
std::string note_history_not_fetched(std::string_view code);
std::string note_version_not_fetched(std::string_view revision, std::string_view code);
// Tells that a version is present but came from a copy on this computer, so it reports a source
// and not a gap.
std::string note_version_retained(std::string_view revision);
std::string note_local_unreadable(std::string_view revision);
std::string note_queued_unreadable(std::string_view operation);
inline constexpr std::string_view kNoteEditorUnlisted =
    "editor history could not be listed; some saves may be missing";
// One save that cannot be read; kNoteEditorUnlisted is for the case where the list of saves itself
// is not available.
std::string note_save_unreadable(std::string_view revision);

}  // namespace kestrom::core::export_texts

// Every message and stored word of the library roots and skill records, kept in one place so
// the exact texts never drift apart. Each message is one whole sentence; the words that clients
// show are here too.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::library_texts {

// Words clients show for a root's status, a skill's scan state and a flag's source.
inline constexpr std::string_view kRootStatusOk = "ok";
inline constexpr std::string_view kRootStatusMissing = "missing";
inline constexpr std::string_view kRootStatusReplaced = "replaced";
std::string root_status_unsupported(std::string_view refusal);

inline constexpr std::string_view kScanPresent = "present";
inline constexpr std::string_view kScanModified = "modified";
inline constexpr std::string_view kScanRenamed = "renamed";
inline constexpr std::string_view kScanReplaced = "replaced";
inline constexpr std::string_view kScanNeedsRebind = "needs_rebind";
inline constexpr std::string_view kScanMissing = "missing";
inline constexpr std::string_view kScanUnadopted = "unadopted";
std::string scan_renamed_from(std::string_view old_name);

inline constexpr std::string_view kFlagSourceDisk = "disk";
inline constexpr std::string_view kFlagSourceIdentity = "identity";
inline constexpr std::string_view kFlagSourcePath = "path";
inline constexpr std::string_view kFlagSourceDefault = "default";

// The new value of an "executable_set" identity event.
inline constexpr std::string_view kExecutableOn = "on";
inline constexpr std::string_view kExecutableOff = "off";

// Paths and folders.
std::string non_unicode_path(std::string_view lossy_path);
std::string folder_unopenable(std::string_view path, std::string_view cause);
std::string location_refused(std::string_view path, std::string_view reason);

// Roots.
std::string overlaps(std::string_view path, std::string_view other_kind,
                     std::string_view other_path);
std::string kind_clash(std::string_view path, std::string_view existing,
                       std::string_view requested);
// The command is quoted for a POSIX shell so a folder name can never run code when pasted.
std::string root_replaced_at_bind(std::string_view path, std::string_view root_id);
std::string moved_with_other_kind(std::string_view new_path, std::string_view kind,
                                  std::string_view old_path);
inline constexpr std::string_view kStateDirNested =
    "a library root and the engine state directory must not contain each other";
std::string unknown_root(std::string_view root_id);
inline constexpr std::string_view kRootRowMissing = "query returned no rows";
inline constexpr std::string_view kFolderChangedAfterReview =
    "The folder changed after review; inspect it again.";
std::string path_taken_by_root(std::string_view path, std::string_view other_id);
std::string different_folder(std::string_view path, std::string_view root_id);
std::string root_lookup_replaced(std::string_view path, std::string_view root_id);
std::string rebind_moved_line(std::string_view root_id, std::string_view from, std::string_view to);
std::string rebind_bound_line(std::string_view root_id, std::string_view path);
// One skill's line in the report of an accepted replacement: "<skill>: <status>".
inline constexpr std::string_view kRebindSkillMissing = "missing";
inline constexpr std::string_view kRebindSkillKept = "kept (content matches its record)";
inline constexpr std::string_view kRebindSkillDiffers =
    "needs `library rebind` (content differs from its record)";
std::string rebind_skill_unreadable(std::string_view cause);
std::string rebind_skill_line(std::string_view skill, std::string_view status);

// Skills.
std::string not_portable(std::string_view cause);
std::string not_a_skill_folder(std::string_view path);
std::string skill_md_is_link(std::string_view path);
std::string folder_name_not_utf8(std::string_view shown_name);
std::string link_left_out(std::string_view name);
std::string already_adopted(std::string_view name);
std::string disappeared(std::string_view name);
std::string unknown_skill(std::string_view local_id);
std::string root_replaced_rebind_first(std::string_view root_path);
std::string not_in_root(std::string_view name, std::string_view root_path);
std::string no_recorded_skills(std::string_view root_path);
std::string no_local_identity(std::string_view name);
std::string not_the_recorded_folder(std::string_view name);
std::string not_a_file_of(std::string_view path, std::string_view name);

// Library rows.
std::string unsupported_entry(std::string_view path);
inline constexpr std::string_view kManagedReplacementRefused =
    "Kestrom manages this folder for group skills, so a replacement can't be accepted for it. It "
    "was left as it is.";
std::string export_destination_exists(std::string_view destination, std::string_view cause);
std::string export_write_failed(std::string_view path, std::string_view cause);

// Managed placements.
std::string placement_root_unopenable(std::string_view path, std::string_view cause);
std::string placement_path_not_unicode(std::string_view path);
std::string placement_root_replaced(std::string_view path);

inline constexpr std::string_view kSkillRowVanished = "the skill row vanished after its upsert";
inline constexpr std::string_view kSkillFilesWithoutSkill =
    "the files of a skill cannot be recorded without its skill row";

}  // namespace kestrom::core::library_texts

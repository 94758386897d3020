// Every fixed text of skill management. Each message is one whole sentence put together here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
inline constexpr std::size_t kMaxInstallNameBytes = 64;
inline constexpr std::string_view kFallbackInstallName = "skill";

// "{name} is a reserved name on Windows; choose another name"
std::string reserved_on_windows(std::string_view name);
// "the folder name is longer than {max} bytes; choose a shorter name"
std::string folder_name_too_long(std::size_t max);

// ---- vocabularies --------------------------------------------------------------------------
inline constexpr std::string_view kGroupRoles[] = {"owner", "member", "publisher"};
inline constexpr std::string_view kFollowEndReasons[] = {"unfollowed", "group_deleted",
                                                         "access_changed", "membership_ended"};

// ---- plugin caches -------------------------------------------------------------------------
inline constexpr std::string_view kClaudeFolder = ".claude";
inline constexpr std::string_view kCodexFolder = ".codex";
inline constexpr std::string_view kPluginsFolder = "plugins";
inline constexpr std::string_view kCacheFolder = "cache";
inline constexpr std::string_view kBuiltinMarkers[] = {
    "/.codex/plugins/cache/", "/.claude/plugins/cache/", "/.claude/plugins/synced/",
    "/.codex/skills/.system/"};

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

}  // namespace kestrom::core::skills_texts

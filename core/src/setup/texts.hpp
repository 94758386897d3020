// Every fixed text of library setup and the store links.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::setup_texts {

inline constexpr std::string_view kSelectConnection =
    "SELECT document FROM personal_agent_connections WHERE local_id = ?1";
inline constexpr std::string_view kUpsertConnection =
    "INSERT INTO personal_agent_connections (local_id, document) VALUES (?1, ?2) ON CONFLICT "
    "(local_id) DO UPDATE SET document = excluded.document";
inline constexpr std::string_view kDeleteConnection =
    "DELETE FROM personal_agent_connections WHERE local_id = ?1";
inline constexpr std::string_view kSelectConnections =
    "SELECT local_id, document FROM personal_agent_connections";
inline constexpr std::string_view kSelectStoreMeta =
    "SELECT s.local_id, m.document FROM skills s JOIN roots r USING (root_id) JOIN skill_meta m "
    "ON m.local_id = s.local_id WHERE r.path = ?1";
inline constexpr std::string_view kNonUnicodePathPrefix = "non-Unicode path ";

// ---- activation and materialization
inline constexpr std::string_view kTitleActivate = "Activate skill";
inline constexpr std::string_view kTitleDeactivate = "Deactivate skill";
inline constexpr std::string_view kAgentLabel = "Agent";
inline constexpr std::string_view kManagedElsewhere =
    "managed skills use group controls or a personal copy";
inline constexpr std::string_view kSymlinkSupportNeeded =
    "activating and deactivating skills requires symlink support on this platform";
inline constexpr std::string_view kMoveIntoSharedFirst =
    "move this skill into the shared library first";
inline constexpr std::string_view kNotInStore = "this skill is not in the canonical store";
inline constexpr std::string_view kInvalidStoreFolderName = "invalid store folder name";
inline constexpr std::string_view kOpenReview =
    "finish or cancel the open review for this skill first";
inline constexpr std::string_view kPendingOperation =
    "finish the pending operation for this skill first";
inline constexpr std::string_view kSyncInProgress =
    "a sync update is still in progress for this skill; wait for sync to finish and try again";
inline constexpr std::string_view kSelectOpenReviews =
    "SELECT COUNT(*) FROM reviews WHERE root_path = ?1 AND name = ?2 AND state = 'open'";
inline constexpr std::string_view kSelectPendingOperations =
    "SELECT COUNT(*) FROM operations WHERE root_path = ?1 AND name = ?2 AND phase NOT IN "
    "('complete', 'rolled_back')";
inline constexpr std::string_view kSelectPartitions =
    "SELECT issuer, document FROM sync_partitions";
inline constexpr std::string_view kSelectSkillRoot =
    "SELECT root_id FROM skills WHERE local_id = ?1";
inline constexpr std::string_view kSelectRemovedSkills =
    "SELECT removed_id, document FROM removed_skills";
inline constexpr std::string_view kUpdateRemovedSkill =
    "UPDATE removed_skills SET document = ?2 WHERE removed_id = ?1";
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
std::string another_skill_here(std::string_view label);
std::string already_has_entry(std::string_view label, std::string_view entry);

}  // namespace kestrom::core::setup_texts

// The SQL of the library's tables as the other areas reach them: `roots`, `skills`,
// `skill_file_records` (with `skill_files`, the view of it by text id that stored journals name),
// `identity_events` and `managed_placements` are named in SQL only inside the library area, and
// every other area calls these functions (or the typed functions of
// `kestrom/core/state/library_rows.hpp`).
//
// The reads give their rows as the statement returns them, columns in the order each comment
// names, so that a caller reads each column exactly as it did when it held the statement. The
// `_sql` functions give a stored journal step its statement: the text that recovery replays is the
// one written here. None of them opens a transaction.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core::library_rows {

// The local id of the skill named ?2 under the root path ?1: a statement of its own, and the
// subquery through which other owners reach the rows of one skill folder.
inline constexpr std::string_view kSkillIdAtPlace =
    "SELECT s.local_id FROM skills s JOIN roots r USING (root_id) WHERE r.path = ?1 AND s.name = "
    "?2";

// ---- reads of one skill -----------------------------------------------------------------------

// (root path, name) of the skill.
Result<std::optional<SqlRow>, LibraryError> skill_place_read(StateStore& store,
                                                             std::string_view local_id);
// (local id) of the skill named `name` under the root path.
Result<std::optional<SqlRow>, LibraryError> skill_id_at_place_read(StateStore& store,
                                                                   std::string_view root_path,
                                                                   std::string_view name);
// (root path, name, local id) of every skill, each row handed to `each` as it is read: one
// statement for a listing that looks up many, and no vector of every row beside what the
// listing makes of them. The first failure of `each` ends the read and is returned.
Result<void, LibraryError> skill_places_each(
    StateStore& store, const std::function<Result<void, LibraryError>(const SqlRow&)>& each);
// (identity, bundle_hash, origin, cloud_skill_id, created_at, root_id, name) of the skill.
Result<std::optional<SqlRow>, LibraryError> skill_row_read(StateStore& store,
                                                           std::string_view local_id);
// (path, identity, executable) of each of the skill's files.
Result<std::vector<SqlRow>, LibraryError> skill_file_rows_read(StateStore& store,
                                                               std::string_view local_id);
// (root_id, name) of the skill.
Result<std::optional<SqlRow>, LibraryError> skill_root_and_name_read(StateStore& store,
                                                                     std::string_view local_id);
// (root_id) of the skill.
Result<std::optional<SqlRow>, LibraryError> skill_root_id_read(StateStore& store,
                                                               std::string_view local_id);
// (root path, root identity, name, identity) of the skill.
Result<std::optional<SqlRow>, LibraryError> skill_mapping_read(StateStore& store,
                                                               std::string_view local_id);
// (local id, root path, root identity, name, identity) of every skill, in no set order: the
// rows of skill_mapping_read for a pass over many skills.
Result<std::vector<SqlRow>, LibraryError> skill_mappings_read(StateStore& store);
// What changed in the rows of roots and skills since the last take on this connection: the
// local ids of the skill rows this connection wrote (a temporary trigger notes them inside the
// writer's transaction, so a rollback takes them back with the rows), whether it wrote any root
// row, and the data version, which moves with every commit of another connection. The first
// take on a connection starts the notes, and knows nothing of what came before.
struct PlacesChanges {
  std::uint64_t connection = 0;
  std::int64_t data_version = 0;
  bool notes_started = false;
  bool roots_written = false;
  std::set<std::string, std::less<>> skills_written;
};
Result<PlacesChanges, LibraryError> places_changes_take(StateStore& store);
// (local id, skill_meta document) of every skill under the root path that has a skill_meta row.
Result<std::vector<SqlRow>, LibraryError> skill_meta_under_root_read(StateStore& store,
                                                                     std::string_view root_path);
// (name) of every skill under the root path.
Result<std::vector<SqlRow>, LibraryError> skill_names_under_root_read(StateStore& store,
                                                                      std::string_view root_path);

// ---- reads of roots ---------------------------------------------------------------------------

// (root_id) of the root at the path.
Result<std::optional<SqlRow>, LibraryError> root_id_at_path_read(StateStore& store,
                                                                 std::string_view path);
// (identity) of the library root at the path; a managed root has none.
Result<std::optional<SqlRow>, LibraryError> library_root_identity_read(StateStore& store,
                                                                       std::string_view path);

// ---- reads of managed placements --------------------------------------------------------------

// (path) of every placement.
Result<std::vector<SqlRow>, LibraryError> placement_paths_read(StateStore& store);
// (path) of every active placement.
Result<std::vector<SqlRow>, LibraryError> placement_active_paths_read(StateStore& store);
// (path, group_id, collection_id) of every placement.
Result<std::vector<SqlRow>, LibraryError> placement_targets_read(StateStore& store);
// (path, active) of every placement.
Result<std::vector<SqlRow>, LibraryError> placement_activity_read(StateStore& store);
// (path, group_id, account_id) of every active placement of a followed group.
Result<std::vector<SqlRow>, LibraryError> follow_placements_read(StateStore& store);

// ---- fresh installs ---------------------------------------------------------------------------

// (local id, skill_meta document or NULL, root path, name) of the skills under the root paths ?1
// and ?2 that a completed operation installed fresh (no prior copy), with no identity event of
// the kinds ?3 and ?4, in local id order.
Result<std::vector<SqlRow>, LibraryError> fresh_installed_skills_read(
    StateStore& store, std::span<const SqlValue> params);
// fresh_installed_skills_read of the skills that have a skill_meta row alone.
Result<std::vector<SqlRow>, LibraryError> fresh_installed_skills_with_meta_read(
    StateStore& store, std::span<const SqlValue> params);

// ---- writes -----------------------------------------------------------------------------------

// Inserts a skill row as a removal kept it: (local_id, root_id, name, identity, bundle_hash,
// origin, cloud_skill_id, created_at, updated_at).
Result<void, LibraryError> skill_restored_insert(StateStore& store, std::span<const SqlValue> row);
// Inserts a file row as a removal kept it: (local_id, path, identity, executable).
Result<void, LibraryError> skill_file_restored_insert(StateStore& store,
                                                      std::span<const SqlValue> row);

// ---- stored journal steps ---------------------------------------------------------------------
// Their statements name `skill_files` by text id, as every stored journal does: the view's
// triggers write `skill_file_records`, so journals of every schema replay alike.

// Puts back a skill row: the parameters as for skill_restored_insert, replacing a row in the way.
Sql skill_restore_sql(std::vector<contracts::json::Value> params);
// Puts back a file row: (local_id, path, identity, executable), replacing a row in the way.
Sql skill_file_restore_sql(std::vector<contracts::json::Value> params);
Sql skill_files_delete_sql(contracts::json::Value local_id);
Sql skill_delete_sql(contracts::json::Value local_id);
// The file rows and then the row of the skill folder `name` under the root path.
Sql skill_files_at_place_delete_sql(contracts::json::Value root_path, contracts::json::Value name);
Sql skill_at_place_delete_sql(contracts::json::Value root_path, contracts::json::Value name);
// Deletes the root at the path unless a skill or an install review still names it.
Sql root_unused_delete_sql(contracts::json::Value path);
// Moves the skill to another root and name.
Sql skill_repoint_sql(contracts::json::Value local_id, contracts::json::Value root_id,
                      contracts::json::Value name, contracts::json::Value now);
// Gives the skill another name under its root.
Sql skill_rename_sql(contracts::json::Value local_id, contracts::json::Value name,
                     contracts::json::Value now);

}  // namespace kestrom::core::library_rows

// The library's reads and stored journal statements on roots, skills, their files and the
// managed placements, as the other areas call them.
#include "kestrom/core/library/rows.hpp"

#include <string>

#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/skills/rows.hpp"

namespace kestrom::core::library_rows {

namespace json = contracts::json;

namespace {

Sql statement_of(std::string_view statement, std::vector<json::Value> params) {
  return journal_sql_new(std::string(statement), std::move(params));
}

}  // namespace

Result<std::optional<SqlRow>, LibraryError> skill_place_read(StateStore& store,
                                                             std::string_view local_id) {
  return store.query_row(
      "SELECT r.path, s.name FROM skills s JOIN roots r USING (root_id) WHERE s.local_id = ?1",
      {SqlValue(local_id)});
}

Result<std::optional<SqlRow>, LibraryError> skill_id_at_place_read(StateStore& store,
                                                                   std::string_view root_path,
                                                                   std::string_view name) {
  return store.query_row(kSkillIdAtPlace, {SqlValue(root_path), SqlValue(name)});
}

Result<void, LibraryError> skill_places_each(
    StateStore& store, const std::function<Result<void, LibraryError>(const SqlRow&)>& each) {
  KESTROM_TRY_ASSIGN(Statement statement,
                     store.prepare("SELECT r.path, s.name, s.local_id FROM skills s JOIN roots r "
                                   "USING (root_id)"));
  while (true) {
    KESTROM_TRY_ASSIGN(const bool ready, statement.step());
    if (!ready) return {};
    KESTROM_TRY(each(statement.row()));
  }
}

Result<std::optional<SqlRow>, LibraryError> skill_row_read(StateStore& store,
                                                           std::string_view local_id) {
  return store.query_row(
      "SELECT identity, bundle_hash, origin, cloud_skill_id, created_at, root_id, name FROM skills "
      "WHERE local_id = ?1",
      {SqlValue(local_id)});
}

Result<std::vector<SqlRow>, LibraryError> skill_file_rows_read(StateStore& store,
                                                               std::string_view local_id) {
  return store.query_rows(
      "SELECT f.path, f.identity, f.executable FROM skills s JOIN skill_file_records f "
      "ON f.skill_ordinal = s.ordinal WHERE s.local_id = ?1",
      {SqlValue(local_id)});
}

Result<std::optional<SqlRow>, LibraryError> skill_root_and_name_read(StateStore& store,
                                                                     std::string_view local_id) {
  return store.query_row("SELECT root_id, name FROM skills WHERE local_id = ?1",
                         {SqlValue(local_id)});
}

Result<std::optional<SqlRow>, LibraryError> skill_root_id_read(StateStore& store,
                                                               std::string_view local_id) {
  return store.query_row("SELECT root_id FROM skills WHERE local_id = ?1", {SqlValue(local_id)});
}

Result<std::optional<SqlRow>, LibraryError> skill_mapping_read(StateStore& store,
                                                               std::string_view local_id) {
  return store.query_row(
      "SELECT r.path, r.identity, s.name, s.identity FROM skills s JOIN roots r USING (root_id)\n"
      "WHERE s.local_id = ?1",
      {SqlValue(local_id)});
}

Result<std::vector<SqlRow>, LibraryError> skill_mappings_read(StateStore& store) {
  // In table order: read in local id order, each row was looked up again from that index (four
  // fifths of the statement's time at 1,000 skills), and the callers key the rows by id.
  return store.query_rows(
      "SELECT s.local_id, r.path, r.identity, s.name, s.identity FROM skills s\n"
      "  JOIN roots r USING (root_id)");
}

namespace {

// Temporary objects live with the connection and change nothing stored: every write of a skill
// row on this connection notes the local ids it had and has, every write of a root row the empty
// id, inside the writer's transaction. The notes have no key, so that a note never conflicts:
// the writer's own conflict clause would stand for the trigger's, and fail the write.
constexpr std::string_view kPlacesNotesStarted =
    "CREATE TEMP TABLE IF NOT EXISTS places_written (local_id TEXT);\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS places_skill_inserted AFTER INSERT ON main.skills\n"
    "  BEGIN INSERT INTO places_written VALUES (NEW.local_id); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS places_skill_updated AFTER UPDATE ON main.skills\n"
    "  BEGIN INSERT INTO places_written VALUES (OLD.local_id);\n"
    "  INSERT INTO places_written VALUES (NEW.local_id); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS places_skill_deleted AFTER DELETE ON main.skills\n"
    "  BEGIN INSERT INTO places_written VALUES (OLD.local_id); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS places_root_inserted AFTER INSERT ON main.roots\n"
    "  BEGIN INSERT INTO places_written VALUES (''); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS places_root_updated AFTER UPDATE ON main.roots\n"
    "  BEGIN INSERT INTO places_written VALUES (''); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS places_root_deleted AFTER DELETE ON main.roots\n"
    "  BEGIN INSERT INTO places_written VALUES (''); END;";

}  // namespace

Result<PlacesChanges, LibraryError> places_changes_take(StateStore& store) {
  PlacesChanges changes;
  auto noted = store.query_rows("SELECT DISTINCT coalesce(local_id, '') FROM temp.places_written");
  if (!noted) {
    // The connection's first take: its notes start now.
    KESTROM_TRY(store.execute_script(kPlacesNotesStarted));
    changes.notes_started = true;
  } else {
    for (const SqlRow& row : *noted) {
      KESTROM_TRY_ASSIGN(std::string local_id, row.text(0));
      if (local_id.empty()) {
        changes.roots_written = true;
      } else {
        changes.skills_written.insert(std::move(local_id));
      }
    }
    if (!noted->empty()) KESTROM_TRY(store.execute("DELETE FROM temp.places_written"));
  }
  KESTROM_TRY_ASSIGN(const StateWriteMark mark, store.write_mark());
  changes.connection = mark.connection;
  changes.data_version = mark.data_version;
  return changes;
}

Result<std::vector<SqlRow>, LibraryError> skill_meta_under_root_read(StateStore& store,
                                                                     std::string_view root_path) {
  static const std::string statement =
      "SELECT s.local_id, m.document FROM skills s JOIN roots r USING (root_id) " +
      std::string(skills_rows::kMetaOfSkill) + " WHERE r.path = ?1";
  return store.query_rows(statement, {SqlValue(root_path)});
}

Result<std::vector<SqlRow>, LibraryError> skill_names_under_root_read(StateStore& store,
                                                                      std::string_view root_path) {
  return store.query_rows(
      "SELECT s.name FROM skills s JOIN roots r USING (root_id) WHERE r.path = ?1",
      {SqlValue(root_path)});
}

Result<std::optional<SqlRow>, LibraryError> root_id_at_path_read(StateStore& store,
                                                                 std::string_view path) {
  return store.query_row("SELECT root_id FROM roots WHERE path = ?1", {SqlValue(path)});
}

Result<std::optional<SqlRow>, LibraryError> library_root_identity_read(StateStore& store,
                                                                       std::string_view path) {
  return store.query_row("SELECT identity FROM roots WHERE path = ?1 AND kind = 'library'",
                         {SqlValue(path)});
}

Result<std::vector<SqlRow>, LibraryError> placement_paths_read(StateStore& store) {
  return store.query_rows("SELECT path FROM managed_placements");
}

Result<std::vector<SqlRow>, LibraryError> placement_active_paths_read(StateStore& store) {
  return store.query_rows("SELECT path FROM managed_placements WHERE active = 1");
}

Result<std::vector<SqlRow>, LibraryError> placement_targets_read(StateStore& store) {
  return store.query_rows("SELECT path, group_id, collection_id FROM managed_placements");
}

Result<std::vector<SqlRow>, LibraryError> placement_activity_read(StateStore& store) {
  return store.query_rows("SELECT path, active FROM managed_placements");
}

Result<std::vector<SqlRow>, LibraryError> follow_placements_read(StateStore& store) {
  return store.query_rows(
      "SELECT path, group_id, account_id FROM managed_placements WHERE active = 1 AND "
      "owner = 'follow'");
}

namespace {

// The read of the fresh skills, joined to their metadata rows by `join` ("LEFT " keeps a skill
// without one), with the further condition `also` (empty, or beginning with "AND ").
std::string fresh_installed_skills_statement(std::string_view join, std::string_view also) {
  // The metadata row and the completed installs are their owners' parts, joined into this one
  // statement so that the list is a single read of one state of the database. DISTINCT: a place
  // installed fresh more than once still lists its skill once.
  return "SELECT DISTINCT s.local_id, m.document, r.path, s.name\n"
         "  FROM (" +
         std::string(install_rows::kFreshInstallCompletedPlaces) +
         ") f\n"
         "  JOIN roots r ON r.path = f.root_path\n"
         "  JOIN skills s ON s.root_id = r.root_id AND s.name = f.name\n"
         "  " +
         std::string(join) + std::string(skills_rows::kMetaOfSkill) + "\n" +
         " WHERE r.path IN (?1, ?2)\n"
         "   AND s.local_id NOT IN (SELECT e.subject FROM identity_events e\n"
         "                           WHERE e.kind IN (?3, ?4))\n"
         "   " +
         std::string(also) + "\n ORDER BY s.local_id";
}

}  // namespace

Result<std::vector<SqlRow>, LibraryError> fresh_installed_skills_read(
    StateStore& store, std::span<const SqlValue> params) {
  static const std::string statement = fresh_installed_skills_statement("LEFT ", "");
  return store.query_rows(statement, params);
}

Result<std::vector<SqlRow>, LibraryError> fresh_installed_skills_with_meta_read(
    StateStore& store, std::span<const SqlValue> params) {
  // A condition on no row of the join, which SQLite weighs once before it walks the completed
  // installs: with no metadata row at all, a thousand of them are not walked to find none.
  static const std::string statement =
      fresh_installed_skills_statement("", "AND " + std::string(skills_rows::kAnyMetaRow));
  return store.query_rows(statement, params);
}

Result<void, LibraryError> skill_restored_insert(StateStore& store, std::span<const SqlValue> row) {
  return store.execute(
      "INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, cloud_skill_id, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      row);
}

Result<void, LibraryError> skill_file_restored_insert(StateStore& store,
                                                      std::span<const SqlValue> row) {
  return store.execute(
      "INSERT INTO skill_files (local_id, path, identity, executable) VALUES (?1, ?2, ?3, ?4)",
      row);
}

Sql skill_restore_sql(std::vector<json::Value> params) {
  return statement_of(
      "INSERT OR REPLACE INTO skills (local_id, root_id, name, identity, bundle_hash, origin, "
      "cloud_skill_id, created_at, updated_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      std::move(params));
}

Sql skill_file_restore_sql(std::vector<json::Value> params) {
  return statement_of(
      "INSERT OR REPLACE INTO skill_files (local_id, path, identity, executable) VALUES (?1, ?2, "
      "?3, ?4)",
      std::move(params));
}

Sql skill_files_delete_sql(json::Value local_id) {
  return statement_of("DELETE FROM skill_files WHERE local_id = ?1", {std::move(local_id)});
}

Sql skill_delete_sql(json::Value local_id) {
  return statement_of("DELETE FROM skills WHERE local_id = ?1", {std::move(local_id)});
}

Sql skill_files_at_place_delete_sql(json::Value root_path, json::Value name) {
  return statement_of(
      "DELETE FROM skill_files WHERE local_id IN (SELECT s.local_id FROM skills s JOIN roots r "
      "USING (root_id) WHERE r.path = ?1 AND s.name = ?2)",
      {std::move(root_path), std::move(name)});
}

Sql skill_at_place_delete_sql(json::Value root_path, json::Value name) {
  return statement_of(
      "DELETE FROM skills WHERE name = ?2 AND root_id IN (SELECT root_id FROM roots WHERE path = "
      "?1)",
      {std::move(root_path), std::move(name)});
}

Sql root_unused_delete_sql(json::Value path) {
  // An undo removes the root it added only while nothing holds it: a skill recorded under it since,
  // or an install review bound to it, keeps it.
  static const std::string statement =
      "DELETE FROM roots WHERE path = ?1 AND NOT EXISTS (SELECT 1 FROM skills s WHERE s.root_id = "
      "roots.root_id) AND " +
      std::string(install_rows::kNoReviewOfRoot);
  return statement_of(statement, {std::move(path)});
}

Sql skill_repoint_sql(json::Value local_id, json::Value root_id, json::Value name,
                      json::Value now) {
  return statement_of(
      "UPDATE skills SET root_id = ?2, name = ?3, updated_at = ?4 WHERE local_id = ?1",
      {std::move(local_id), std::move(root_id), std::move(name), std::move(now)});
}

Sql skill_rename_sql(json::Value local_id, json::Value name, json::Value now) {
  return statement_of("UPDATE skills SET name = ?2, updated_at = ?3 WHERE local_id = ?1",
                      {std::move(local_id), std::move(name), std::move(now)});
}

}  // namespace kestrom::core::library_rows

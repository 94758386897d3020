// Skill management's reads and stored journal statements on skill records and removed skills, as
// the other areas call them.
#include "kestrom/core/skills/rows.hpp"

#include <string>

#include "kestrom/core/library/rows.hpp"

namespace kestrom::core::skills_rows {

// The id is bound as a value, so its text never becomes part of the SQL.
Result<std::optional<SqlRow>, LibraryError> skill_meta_text_read(StateStore& store,
                                                                 std::string_view local_id) {
  return store.query_row(skills_rows::kSelectMeta, {SqlValue(local_id)});
}

// Hands over rows one at a time instead of collecting them. The first error, from a step or from
// `each`, ends the walk and is returned, so later rows go unvisited. There is no ORDER BY, so
// callers can't count on an order.
Result<void, LibraryError> skill_meta_rows_each(
    StateStore& store, const std::function<Result<void, LibraryError>(const SqlRow&)>& each) {
  KESTROM_TRY_ASSIGN(Statement statement,
                     store.prepare("SELECT local_id, document FROM skill_meta"));
  while (true) {
    KESTROM_TRY_ASSIGN(const bool ready, statement.step());
    if (!ready) return {};
    KESTROM_TRY(each(statement.row()));
  }
}

// The skill id is looked up by the subquery when the statement runs, not when it is built here; if
// nothing matches, nothing is deleted. The values are bound root path first, then name, and must
// keep the order `kSkillIdAtPlace` expects.
Sql skill_meta_at_place_delete_sql(contracts::json::Value root_path, contracts::json::Value name) {
  static const std::string statement = "DELETE FROM skill_meta WHERE local_id IN (" +
                                       std::string(library_rows::kSkillIdAtPlace) + ")";
  return journal_sql_new(statement, {std::move(root_path), std::move(name)});
}

Result<std::vector<SqlRow>, LibraryError> removed_skill_rows_read(StateStore& store) {
  return store.query_rows("SELECT removed_id, document FROM removed_skills");
}

Sql removed_skill_document_update_sql(contracts::json::Value removed_id,
                                      contracts::json::Value document) {
  // An id with no row changes nothing: this updates and never inserts.
  return journal_sql_new("UPDATE removed_skills SET document = ?2 WHERE removed_id = ?1",
                         {std::move(removed_id), std::move(document)});
}

}  // namespace kestrom::core::skills_rows

// The SQL of skill management's tables, `skill_meta` and `removed_skills`: the statements of the
// area's own operations, and the functions every other area calls instead of naming the tables.
// The reads give their rows as the statement returns them, columns in the order each comment
// names; the `_sql` functions give a stored journal step its statement.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core::skills_rows {

// True when a skill record or a removed-skill record mentions the text ?1 anywhere.
inline constexpr std::string_view kDocumentsMention =
    "EXISTS(SELECT 1 FROM skill_meta WHERE instr(document, ?1) > 0)\n"
    "OR EXISTS(SELECT 1 FROM removed_skills WHERE instr(document, ?1) > 0)";

// Joins the skill_meta row `m` of the skill `s`, for statements of other owners over skills.
inline constexpr std::string_view kMetaOfSkill = "JOIN skill_meta m ON m.local_id = s.local_id";
// True when any skill has a skill_meta row, for statements of other owners.
inline constexpr std::string_view kAnyMetaRow = "EXISTS (SELECT 1 FROM skill_meta)";

// (local id, document) of every skill_meta row, each handed to `each` as it is read, with no
// vector of every row beside what the caller makes of them. The first failure of `each` ends the
// read and is returned.
Result<void, LibraryError> skill_meta_rows_each(
    StateStore& store, const std::function<Result<void, LibraryError>(const SqlRow&)>& each);
// (document) of the skill's skill_meta row.
Result<std::optional<SqlRow>, LibraryError> skill_meta_text_read(StateStore& store,
                                                                 std::string_view local_id);
// Deletes the skill_meta row of the skill folder `name` under the root path.
Sql skill_meta_at_place_delete_sql(contracts::json::Value root_path, contracts::json::Value name);
// (removed_id, document) of every removed skill.
Result<std::vector<SqlRow>, LibraryError> removed_skill_rows_read(StateStore& store);
// Gives the removed skill another document.
Sql removed_skill_document_update_sql(contracts::json::Value removed_id,
                                      contracts::json::Value document);

// ---- the statements of the skills area's own operations ----------------------------------
inline constexpr std::string_view kSelectMeta =
    "SELECT document FROM skill_meta WHERE local_id = ?1";
inline constexpr std::string_view kUpsertMeta =
    "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT (local_id) DO UPDATE SET document = excluded.document, updated_at = "
    "excluded.updated_at";
inline constexpr std::string_view kDeleteMeta = "DELETE FROM skill_meta WHERE local_id = ?1";
inline constexpr std::string_view kInsertRemovedSkill =
    "INSERT INTO removed_skills (removed_id, document, identity, removed_at) VALUES (?1, ?2, ?3, "
    "?4)";
inline constexpr std::string_view kDeleteRemovedSkill =
    "DELETE FROM removed_skills WHERE removed_id = ?1";
inline constexpr std::string_view kInsertOrReplaceRemoved =
    "INSERT OR REPLACE INTO removed_skills (removed_id, document, identity, removed_at) VALUES "
    "(?1, ?2, ?3, ?4)";
inline constexpr std::string_view kSelectRemoved =
    "SELECT document, identity, removed_at FROM removed_skills WHERE removed_id = ?1";
inline constexpr std::string_view kSelectRemovedDocuments =
    "SELECT document FROM removed_skills ORDER BY removed_at DESC";
inline constexpr std::string_view kSelectPrunable =
    "SELECT removed_id, document FROM removed_skills WHERE removed_at < ?1 AND "
    "json_extract(document, '$.reason') IN ('deleted_remotely', 'deleted_from_group', "
    "'removed_from_group') ORDER BY removed_at ASC LIMIT ?2";

}  // namespace kestrom::core::skills_rows

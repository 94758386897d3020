// The SQL of skill management's tables as the other areas reach them: `skill_meta` and
// `removed_skills` are named in SQL only inside the skills area, and every other area calls these
// functions. The reads give their rows as the statement returns them, columns in the order each
// comment names; the `_sql` functions give a stored journal step its statement.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core::skills_rows {

// Joins the skill_meta row `m` of the skill `s`, for statements of other owners over skills.
inline constexpr std::string_view kMetaOfSkill = "JOIN skill_meta m ON m.local_id = s.local_id";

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

}  // namespace kestrom::core::skills_rows

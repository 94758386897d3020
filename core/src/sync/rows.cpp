// The rows of skill files as the JSON of a skill record's files.
#include "sync/rows.hpp"

#include "kestrom/core/sync.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace json = contracts::json;

Result<json::Value, LibraryError> skill_file_json(const SqlRow& row) {
  KESTROM_TRY_ASSIGN(auto file, sql_row_read(row, detail::kSkillFileRow));
  // Members in ascending key order; the flag stays the integer that the row holds.
  return json::Value::object({
      json::Member{"executable", json::Value::integer(file.executable)},
      json::Member{"identity", json::Value::string(std::move(file.identity))},
      json::Member{"path", json::Value::string(std::move(file.path))},
  });
}

}  // namespace kestrom::core

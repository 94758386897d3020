// Library setup's stored journal statements on the agent connections, as the other areas call them.
#include "kestrom/core/setup/rows.hpp"

#include <string>

namespace kestrom::core::setup_rows {

// Builds journal statements for the connection documents and runs none of them. Values are bound
// in list order, so the key must stay before the document.
Sql personal_connection_put_sql(contracts::json::Value local_id, contracts::json::Value document) {
  return journal_sql_new(
      "INSERT OR REPLACE INTO personal_agent_connections (local_id, document) VALUES (?1, ?2)",
      {std::move(local_id), std::move(document)});
}

// Deleting an id that has no row changes nothing.
Sql personal_connection_delete_sql(contracts::json::Value local_id) {
  return journal_sql_new("DELETE FROM personal_agent_connections WHERE local_id = ?1",
                         {std::move(local_id)});
}

// The owner's document is replaced whole, not merged with the earlier one.
Sql group_connection_put_sql(contracts::json::Value owner, contracts::json::Value document) {
  return journal_sql_new(
      "INSERT OR REPLACE INTO group_agent_connections (owner, document) VALUES (?1, ?2)",
      {std::move(owner), std::move(document)});
}

}  // namespace kestrom::core::setup_rows

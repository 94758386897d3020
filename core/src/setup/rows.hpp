// The SQL of library setup's tables as the other areas reach them: `personal_agent_connections`
// and `group_agent_connections` are named in SQL only inside the setup area, and every other area
// calls these functions. Each gives a stored journal step its statement.
#pragma once

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core::setup_rows {

// Puts the personal skill's connection document (?1 local id, ?2 document), replacing any.
Sql personal_connection_put_sql(contracts::json::Value local_id, contracts::json::Value document);
Sql personal_connection_delete_sql(contracts::json::Value local_id);
// Puts the group connection document of the owner (?1 owner, ?2 document), replacing any.
Sql group_connection_put_sql(contracts::json::Value owner, contracts::json::Value document);
Sql group_connection_delete_sql(contracts::json::Value owner);

}  // namespace kestrom::core::setup_rows

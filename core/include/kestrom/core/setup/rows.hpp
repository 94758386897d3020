// The SQL of library setup's tables, `personal_agent_connections` and `group_agent_connections`:
// the statements of the area's own operations, and the functions that give other areas' stored
// journal steps their statements on these tables.
#pragma once

#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core::setup_rows {

// Puts the personal skill's connection document (?1 local id, ?2 document), replacing any.
Sql personal_connection_put_sql(contracts::json::Value local_id, contracts::json::Value document);
Sql personal_connection_delete_sql(contracts::json::Value local_id);
// Puts the group connection document of the owner (?1 owner, ?2 document), replacing any.
Sql group_connection_put_sql(contracts::json::Value owner, contracts::json::Value document);

// ---- the statements of the setup area's own operations -----------------------------------
inline constexpr std::string_view kSelectConnection =
    "SELECT document FROM personal_agent_connections WHERE local_id = ?1";
inline constexpr std::string_view kUpsertConnection =
    "INSERT INTO personal_agent_connections (local_id, document) VALUES (?1, ?2) ON CONFLICT "
    "(local_id) DO UPDATE SET document = excluded.document";
inline constexpr std::string_view kDeleteConnection =
    "DELETE FROM personal_agent_connections WHERE local_id = ?1";
inline constexpr std::string_view kSelectConnections =
    "SELECT local_id, document FROM personal_agent_connections";
inline constexpr std::string_view kSelectGroupConnections =
    "SELECT owner, document FROM group_agent_connections";
inline constexpr std::string_view kSelectGroupConnection =
    "SELECT document FROM group_agent_connections WHERE owner = ?1";
inline constexpr std::string_view kSelectGroupConnectionOwners =
    "SELECT owner FROM group_agent_connections";

}  // namespace kestrom::core::setup_rows

// Until the project's JSON toolkit is available, the documents are read with SQLite's own JSON
// functions on a private in-memory connection.
#include "state/partition_json.hpp"

#include <sqlite3.h>

#include <memory>

#include "state/messages.hpp"

namespace kestrom::core::detail {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

std::unique_ptr<sqlite3, Closer> memory_db() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  return std::unique_ptr<sqlite3, Closer>(db);
}

std::unique_ptr<sqlite3_stmt, Finalizer> prepare(sqlite3* db, const char* sql,
                                                 std::string_view document) {
  sqlite3_stmt* stmt = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return {};
  sqlite3_bind_text64(stmt, 1, document.data(), document.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return std::unique_ptr<sqlite3_stmt, Finalizer>(stmt);
}

bool document_valid(sqlite3* db, std::string_view document) {
  auto stmt = prepare(db, "SELECT json_valid(?1)", document);
  return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) == 1;
}

LibraryError unreadable(sqlite3* db) {
  if (db == nullptr) return internal_error_from_sql("out of memory");
  return LibraryError::recovery_required(messages::sync_state_unreadable("not a JSON value"));
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr
             ? std::string()
             : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

Result<std::vector<ExcludedMapping>, LibraryError> partition_excluded_mappings(
    std::string_view document) {
  auto db = memory_db();
  if (!document_valid(db.get(), document)) return unexpected(unreadable(db.get()));
  auto stmt = prepare(db.get(),
                      "SELECT key, json_extract(value, '$.status'), json_type(value, '$.enabled'), "
                      "json_type(value, '$.status') FROM json_each(?1, '$.mappings') "
                      "WHERE json_type(?1, '$.mappings') = 'object' ORDER BY key",
                      document);
  std::vector<ExcludedMapping> mappings;
  if (!stmt) return mappings;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    if (column_text(stmt.get(), 2) != "false" || column_text(stmt.get(), 3) != "text") continue;
    const std::string status = column_text(stmt.get(), 1);
    if (status == "stopped") {
      mappings.push_back({column_text(stmt.get(), 0), "stopped"});
    } else if (status == "removedLocally") {
      mappings.push_back({column_text(stmt.get(), 0), "removed"});
    }
  }
  return mappings;
}

Result<std::vector<GroupAgentChoice>, LibraryError> partition_group_agent_choices(
    std::string_view document) {
  auto db = memory_db();
  if (!document_valid(db.get(), document)) return unexpected(unreadable(db.get()));
  auto stmt = prepare(db.get(),
                      "SELECT key, json_type(value, '$.agents.claude'), "
                      "json_type(value, '$.agents.codex') FROM json_each(?1, '$.follows.groups') "
                      "WHERE json_type(?1, '$.follows') = 'object' "
                      "AND json_type(?1, '$.follows.groups') = 'object' ORDER BY key",
                      document);
  std::vector<GroupAgentChoice> choices;
  if (!stmt) return choices;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const std::string claude = column_text(stmt.get(), 1);
    const std::string codex = column_text(stmt.get(), 2);
    const auto is_bool = [](const std::string& t) { return t == "true" || t == "false"; };
    if (!is_bool(claude) || !is_bool(codex)) continue;
    choices.push_back({column_text(stmt.get(), 0), claude == "true", codex == "true"});
  }
  return choices;
}

std::optional<std::int64_t> partition_schema_number(std::string_view document) {
  auto db = memory_db();
  if (!document_valid(db.get(), document)) return std::nullopt;
  auto stmt = prepare(db.get(),
                      "SELECT json_type(?1, '$.schema'), json_extract(?1, '$.schema') "
                      "WHERE json_type(?1) = 'object'",
                      document);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  if (column_text(stmt.get(), 0) != "integer") return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), 1));
}

}  // namespace kestrom::core::detail

#include "kestrom/core/state/state_probe.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/schema.hpp"
#include "state/messages.hpp"
#include "state/partition_json.hpp"
#include "state/sql_errors.hpp"

namespace kestrom::core {
namespace {

constexpr int kBusyTimeoutMillis = 5000;

// A read-only connection of the probe's own, closed on every path.
class ProbeConnection {
 public:
  ~ProbeConnection() { close(); }
  sqlite3* db = nullptr;
  void close() {
    sqlite3_close_v2(db);
    db = nullptr;
  }
};

class Query {
 public:
  Query(sqlite3* db, const char* sql, const char* param = nullptr) : db_(db) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
    if (ok_ && param != nullptr) {
      ok_ = sqlite3_bind_text(stmt_, 1, param, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    }
  }
  ~Query() { sqlite3_finalize(stmt_); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  sqlite3_stmt* get() const { return stmt_; }
  LibraryError error() const { return detail::sql_error(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

Result<bool, LibraryError> table_exists(sqlite3* db, const char* name) {
  Query query(db, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
              name);
  if (query.step() != SQLITE_ROW) return unexpected(query.error());
  return sqlite3_column_int(query.get(), 0) != 0;
}

// A marker must be present and a decimal number above 0.
Result<std::int64_t, LibraryError> read_marker(sqlite3* db, const char* key) {
  Query query(db, "SELECT value FROM meta WHERE key = ?1", key);
  const int rc = query.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(query.error());
  std::optional<std::int64_t> value;
  if (rc == SQLITE_ROW && sqlite3_column_type(query.get(), 0) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
    value = schema_marker_parse(
        std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0))));
  }
  if (!value || *value <= 0) {
    return unexpected(LibraryError::recovery_required(messages::probe_marker_unreadable(key)));
  }
  return *value;
}

}  // namespace

Result<std::optional<StateProbe>, LibraryError> state_database_probe(
    const std::filesystem::path& database) {
  struct stat info {};
  if (::stat(database.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<StateProbe>();
    return unexpected(LibraryError::internal(database.string() + ": " + std::strerror(errno)));
  }

  ProbeConnection connection;
  if (sqlite3_open_v2(database.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(connection.db, kBusyTimeoutMillis) != SQLITE_OK) {
    return unexpected(connection.db != nullptr ? detail::sql_error(connection.db)
                                               : internal_error_from_sql("out of memory"));
  }
  sqlite3* db = connection.db;

  Query count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
  if (count.step() != SQLITE_ROW) return unexpected(count.error());
  const std::int64_t tables = sqlite3_column_int64(count.get(), 0);

  StateProbe probe;
  auto has_meta = table_exists(db, "meta");
  if (!has_meta) return unexpected(std::move(has_meta).error());
  if (*has_meta) {
    auto schema = read_marker(db, "schema_version");
    if (!schema) return unexpected(std::move(schema).error());
    auto writer = read_marker(db, "min_writer_version");
    if (!writer) return unexpected(std::move(writer).error());
    probe.schema_version = *schema;
    probe.min_writer_version = *writer;
  } else if (tables > 0) {
    return unexpected(
        LibraryError::recovery_required(messages::probe_marker_unreadable("schema version")));
  }

  auto has_partitions = table_exists(db, "sync_partitions");
  if (!has_partitions) return unexpected(std::move(has_partitions).error());
  if (*has_partitions) {
    std::vector<std::string> documents;
    Query rows(db, "SELECT document FROM sync_partitions");
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.get(), 0));
      const int size = sqlite3_column_bytes(rows.get(), 0);
      documents.emplace_back(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(size));
    }
    if (rc != SQLITE_DONE) return unexpected(rows.error());
    for (const std::string& document : documents) {
      const std::optional<std::int64_t> schema = detail::partition_schema_number(document);
      if (!schema) {
        return unexpected(
            LibraryError::recovery_required(std::string(messages::kProbePartitionUnreadable)));
      }
      probe.partition_schemas.push_back(*schema);
    }
    std::sort(probe.partition_schemas.begin(), probe.partition_schemas.end());
    probe.partition_schemas.erase(
        std::unique(probe.partition_schemas.begin(), probe.partition_schemas.end()),
        probe.partition_schemas.end());
  }
  return std::optional<StateProbe>(std::move(probe));
}

Result<std::optional<StateProbe>, LibraryError> state_store_probe(
    const std::filesystem::path& folder) {
  return state_database_probe(folder / std::string(kStateDatabaseFile));
}

}  // namespace kestrom::core

#include <sqlite3.h>

#include <string>

#include "kestrom/core/state/schema.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/messages.hpp"
#include "state/sql_errors.hpp"

namespace kestrom::core {
namespace {

constexpr int kBusyTimeoutMillis = 5000;

// The first column of the first row of "PRAGMA quick_check": "ok" for a sound database.
Result<std::string, LibraryError> quick_check(StateStore& store) {
  auto row = store.query_row("PRAGMA quick_check");
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::string();
  const SqlValue& answer = (**row)[0];
  return answer.bytes();
}

}  // namespace

Result<StateStore, LibraryError> state_store_open(const std::filesystem::path& database,
                                                  const StateStoreOptions& options) {
  // An absolute path never starts with "file:", so URI parsing can never reinterpret it.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(database, ec);
  if (ec) return unexpected(internal_error_from_sql(ec.message()));

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    LibraryError error =
        db != nullptr ? detail::sql_error(db) : internal_error_from_sql(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  StateStore store(db, path, options);

  // The answer of journal_mode is not examined: a file system without shared memory keeps its mode.
  for (std::string_view pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (auto set = store.query_rows(pragma); !set) return unexpected(std::move(set).error());
  }
  if (sqlite3_busy_timeout(db, kBusyTimeoutMillis) != SQLITE_OK) {
    return unexpected(detail::sql_error(db));
  }

  auto answer = quick_check(store);
  if (!answer) return unexpected(std::move(answer).error());
  if (*answer != "ok") {
    return unexpected(LibraryError::recovery_required(messages::integrity_check_failed(*answer)));
  }
  if (auto backed_up = state_store_backup_before_migration(store, path); !backed_up) {
    return unexpected(std::move(backed_up).error());
  }
  if (auto migrated = state_store_migrate(store); !migrated) {
    return unexpected(std::move(migrated).error());
  }
  return store;
}

}  // namespace kestrom::core

// The answer of SQLite's own integrity check of a state database, read on a read-only connection
// of the test's own beside whichever process holds the database for writing.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace kestrom::tests {

// "ok" for a sound database; SQLite's first complaint, or why it could not be asked, otherwise.
inline std::string state_integrity_check(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "cannot open: " + why;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string answer = "no answer";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  } else {
    answer = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return answer;
}

}  // namespace kestrom::tests

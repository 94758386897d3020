// Turning SQLite's own error reports into LibraryError values.
#pragma once

#include <sqlite3.h>

#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// Internal "state database: " and the connection's current error text.
inline LibraryError sql_error(sqlite3* db) {
  return internal_error_from_sql(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace kestrom::core::detail

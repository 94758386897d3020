// Whole tables of the state database at once, for the fresh start of the local setup: one
// fingerprint of every row of the named tables, their row counts, and clearing them together.
// The table names come from the caller's fixed list, never from outside input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

// SHA-256 of one compact JSON array of texts: each table's name, then the text form of every
// value of its rows (by rowid, or by primary key in a table without rowids; column by column):
// "Null", or the type name with the value in parentheses (integers in decimal, reals in their
// shortest form, text and blobs as the bytes' decimal values between square brackets).
Result<std::string, LibraryError> state_tables_fingerprint(
    StateStore& store, std::span<const std::string_view> tables);

// Rows of the table; with a condition (an SQL expression of the caller's own), only those.
Result<std::int64_t, LibraryError> state_table_row_count(StateStore& store, std::string_view table,
                                                         std::string_view condition = {});

// Deletes every row of the tables, in the given order, in one transaction.
Result<void, LibraryError> state_tables_clear(StateStore& store,
                                              std::span<const std::string_view> tables);

}  // namespace kestrom::core

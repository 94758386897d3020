// The persisted format of the engine: the tables of `state.sqlite3`, the scripts that build them
// version by version, and the `meta` markers that stop an older program from writing a database a
// newer one has changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state.hpp"

namespace kestrom::core {

// The script that brings a database from version `version - 1` to `version` (1..21).
std::string_view state_schema_script(std::int64_t version);

// The current version's schema in one script, for a database with no table: the schema the
// versions' scripts (and data steps) build in turn, text for text.
std::string_view state_schema_whole_script();

// Brings the database to the current version inside one "BEGIN IMMEDIATE" transaction, or
// refuses it; every failure rolls the whole run back.
Result<void, LibraryError> state_store_migrate(StateStore& store);

// Reads a `meta` marker text: an optional sign and one or more digits within 64 bits.
std::optional<std::int64_t> schema_marker_parse(std::string_view text);

}  // namespace kestrom::core

// The sync engine: what the other areas, the host and the command line call of it.
//
//   SyncError         the one error type of sync, with its codes and texts (sync_error.hpp)
//   skill_file_json   a `skill_files` row as the JSON object of a skill record's "files"
#pragma once

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A row of `path`, `identity`, `executable` (read in that order; the first column that does not
// read fails the row) as {"executable": <the integer>, "identity": ..., "path": ...}.
Result<contracts::json::Value, LibraryError> skill_file_json(const SqlRow& row);

}  // namespace kestrom::core

// The sync engine: what the other areas, the host and the command line call of it.
//
//   SyncError         the one error type of sync, with its codes and texts (sync_error.hpp)
//   skill_file_json   a `skill_files` row as the JSON object of a skill record's "files"
//   partition store   the stored sync state of each account (`sync_partitions`, `sync_archives`)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A row of `path`, `identity`, `executable` (read in that order; the first column that does not
// read fails the row) as {"executable": <the integer>, "identity": ..., "path": ...}.
Result<contracts::json::Value, LibraryError> skill_file_json(const SqlRow& row);

// ---- partition store ----

// The database step of a journaled partition write: the caller records it with journal_db_step,
// which runs `forward` in the journal's transaction and `undo` when the change is rolled back.
// The undo restores the stored document only while the row still holds the forward document;
// otherwise it refuses with "the sync state changed after this change was made; the newer state
// is kept" and the row stays as it is.
struct PartitionSqlStep {
  Sql forward;
  std::vector<Sql> undo;
};

// Keeps a verbatim copy of a document (valid or not) in `sync_archives`; gives the new archive id.
Result<std::string, LibraryError> partition_archive_insert(StateStore& store,
                                                           std::string_view account_id,
                                                           std::string_view document);

// Whether a document of another account than `account_left_out` maps `local_id` and has not
// switched the mapping off. Documents are read as plain JSON; one that is not JSON fails
// RecoveryRequired "sync state cannot be read: ...".
Result<bool, SyncError> foreign_mapped_local_ids(StateStore& store, std::string_view local_id,
                                                 std::string_view account_left_out);

}  // namespace kestrom::core

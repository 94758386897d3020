// The read-only probe of a state database: its schema markers and the schemas of its stored
// partitions, read before any migration.
#include "kestrom/core/state.hpp"

#include <algorithm>
#include <string>

#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "state/partition_json.hpp"
#include "state/schema.hpp"
#include "state/store_internal.hpp"
#include "state/texts.hpp"

namespace kestrom::core {
namespace {

// Both public probes end in one read: state_store_probe only adds the database's file name to a
// folder, state_database_probe checks the entry on disk and opens it read-only, and
// detail::state_probe_read then queries the open store. A missing folder or file comes back as an
// empty optional, not as an error. Markers or partition documents that cannot be read give
// recovery_required, while trouble found on disk before the open gives an internal error.
struct ProbeCount {
  std::int64_t value = 0;
};
inline constexpr auto kProbeCount = sql_row_shape<ProbeCount>(sql_column("n", &ProbeCount::value));

struct ProbeDocument {
  std::optional<SqlBlob> document;
};
inline constexpr auto kProbeDocument =
    sql_row_shape<ProbeDocument>(sql_column("document", &ProbeDocument::document));

// EXISTS yields one row holding 0 or 1, so an absent table reads as false. Asking sqlite_master
// first matters because a SELECT on a table that is not there fails when it is prepared.
Result<bool, LibraryError> probe_table_exists(StateStore& store, std::string_view name) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kProbeCount,
                                             "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE "
                                             "type = 'table' AND name = ?1)",
                                             {name}));
  return row && row->value != 0;
}

// A marker must be present and a decimal number above 0.
Result<std::int64_t, LibraryError> probe_marker_read(StateStore& store, std::string_view key) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row("SELECT value FROM meta WHERE key = ?1", {key}));
  std::optional<std::int64_t> value;
  // Only a value SQLite returns as TEXT is parsed: the integer 3 is refused just like a missing
  // row, and the text "0" falls to the range check below.
  if (row && (*row)[0].type() == SqlValue::Type::Text) {
    value = schema_marker_parse((*row)[0].bytes());
  }
  if (!value || *value <= 0) {
    return unexpected(LibraryError::recovery_required(state_texts::probe_marker_unreadable(key)));
  }
  return *value;
}

// Reads the markers and partition schemas of the database `name` in the folder, read-only.
Result<std::optional<StateProbe>, LibraryError> state_database_probe_open(
    platform::RootHandle folder, const std::string& name, const std::filesystem::path& path) {
  // The store takes over the folder handle and lives only in this function, so its connection is
  // closed before the caller cleans up after a failure.
  KESTROM_TRY_ASSIGN(StateStore store, detail::StateStoreAccess::open(
                                           std::move(folder), name, path,
                                           detail::StateStoreAccess::Access::ReadOnly, {}));
  KESTROM_TRY_ASSIGN(StateProbe probe, detail::state_probe_read(store));
  return std::optional<StateProbe>(std::move(probe));
}

}  // namespace

Result<StateProbe, LibraryError> detail::state_probe_read(StateStore& store) {
  // This count tells a database with no tables from one that has tables but lacks meta.
  KESTROM_TRY_ASSIGN(
      auto tables,
      sql_row_query(store, kProbeCount, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"));

  StateProbe probe;
  KESTROM_TRY_ASSIGN(const bool has_meta, probe_table_exists(store, "meta"));
  if (has_meta) {
    KESTROM_TRY_ASSIGN(probe.schema_version, probe_marker_read(store, "schema_version"));
    KESTROM_TRY_ASSIGN(probe.min_writer_version, probe_marker_read(store, "min_writer_version"));
  } else if (tables && tables->value > 0) {
    // With 3 tables and no meta the probe stops here; with 0 tables it goes on, and the markers
    // keep StateProbe's initial values.
    return unexpected(
        LibraryError::recovery_required(state_texts::probe_marker_unreadable("schema version")));
  }

  KESTROM_TRY_ASSIGN(const bool has_partitions, probe_table_exists(store, "sync_partitions"));
  if (has_partitions) {
    // Every row first, then the documents.
    KESTROM_TRY_ASSIGN(auto rows,
                       sql_rows_query(store, kProbeDocument, sync_rows::kPartitionDocuments));
    for (const ProbeDocument& row : rows) {
      // A NULL document goes to the parser as empty text. One row without a schema number fails
      // the whole probe instead of being skipped.
      const std::optional<std::int64_t> schema = detail::partition_schema_number(
          row.document ? std::string_view(row.document->bytes) : std::string_view());
      if (!schema) {
        return unexpected(
            LibraryError::recovery_required(std::string(state_texts::kProbePartitionUnreadable)));
      }
      probe.partition_schemas.push_back(*schema);
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first: 3, 2, 3 becomes
    // 2, 3, 3 and then 2, 3.
    std::sort(probe.partition_schemas.begin(), probe.partition_schemas.end());
    probe.partition_schemas.erase(
        std::unique(probe.partition_schemas.begin(), probe.partition_schemas.end()),
        probe.partition_schemas.end());
  }
  return probe;
}

Result<std::optional<StateProbe>, LibraryError> state_database_probe(
    const std::filesystem::path& database) {
  std::error_code ec;
  // A bare file name has an empty parent path; made absolute, it has a folder that can be opened
  // below.
  const std::filesystem::path path = std::filesystem::absolute(database, ec);
  if (ec)
    return unexpected(
        LibraryError::internal(state_texts::probe_stat_failed(database.string(), ec.message())));
  const auto probe_failure = [&database](std::string_view cause) {
    return LibraryError::internal(state_texts::probe_stat_failed(database.string(), cause));
  };

  // The file is looked at, without following a link, before anything opens it: a fifo or device
  // under the name would otherwise hold the probe for ever.
  auto folder = platform::root_open(path.parent_path().string());
  if (!folder) {
    if (folder.error().is_not_found()) return std::optional<StateProbe>();
    return unexpected(probe_failure(state_texts::platform_cause_text(folder.error())));
  }
  const std::string name = path.filename().string();
  auto kind = platform::entry_stat(*folder, name);
  if (!kind) return unexpected(probe_failure(state_texts::platform_cause_text(kind.error())));
  // The lookup worked and found no entry, which is no failure, unlike the lookup error above.
  if (!*kind) return std::optional<StateProbe>();
  if (**kind != platform::EntryKind::File) {
    return unexpected(probe_failure(state_texts::kNotRegularFile));
  }

  // SQLite may make the database's "-wal" and "-shm" even for a reader. Those it made for a
  // database that fails the probe are removed again: a refused folder is left as it was found.
  std::vector<std::string> made_here;
  // This list must be made before the open. A "-wal" that was already there can hold committed
  // changes not yet in the database, so it must never be listed for removal; one whose lookup
  // failed is not listed either.
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
    std::string sidecar = name + std::string(suffix);
    auto there = platform::entry_stat(*folder, sidecar);
    if (there && !*there) made_here.push_back(std::move(sidecar));
  }
  // The open below consumes the folder handle, so the removal needs this second one.
  auto held = platform::root_duplicate(*folder);
  if (!held) return unexpected(probe_failure(state_texts::platform_cause_text(held.error())));
  auto probed = state_database_probe_open(std::move(*folder), name, path);
  if (!probed) {
    // The results are dropped so that the caller gets the probe's own error. After a successful
    // probe the sidecars are left alone.
    for (const auto& sidecar : made_here) (void)platform::remove_file(*held, sidecar);
  }
  return probed;
}

Result<std::optional<StateProbe>, LibraryError> state_store_probe(
    const std::filesystem::path& folder) {
  return state_database_probe(folder / std::string(kStateDatabaseFile));
}

}  // namespace kestrom::core

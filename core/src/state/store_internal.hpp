// The state area's own access to the SQLite connection behind a StateStore.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {
namespace detail {

// How the state area opens connections: by the folder held open, never through a link.
struct StateStoreAccess {
  enum class Access : std::uint8_t { ReadWriteCreate, ReadOnly };

  // A bare connection on `name` inside `folder` (no pragma, no check, no migration); `shown` is
  // the path that messages and StateStore::path() give. A link or non-regular file as the
  // database or its "-wal" or "-shm" is refused with RecoveryRequired first.
  static Result<StateStore, LibraryError> open(platform::RootHandle folder, std::string_view name,
                                               std::filesystem::path shown, Access access,
                                               const StateStoreOptions& options);
  // From now on the store's close empties a long write-ahead log into the database: called once
  // the open admitted, verified and migrated it (a refused database is closed as it was found).
  static void log_emptied_at_close_when_long(StateStore& store) {
    store.log_at_close_ = StateStore::LogAtClose::EmptiedWhenLong;
  }
};

}  // namespace detail

// The copy taken before a database of schema 1 to 15 is migrated; nothing for other versions.
Result<void, LibraryError> state_store_backup_before_migration(StateStore& store);

namespace detail {

// Internal "state database: " and the connection's current error text.
LibraryError state_error_from_connection(sqlite3* db);
// Input naming the state folder when the connection's last failure is its disk's refusal (full, or
// mounted read-only); none for any other failure.
std::optional<LibraryError> state_storage_refusal(sqlite3* db);

// The markers and partition schemas of the database behind the connection, read without writing.
Result<StateProbe, LibraryError> state_probe_read(StateStore& store);

// "PRAGMA quick_check"'s first answer ("ok" for a sound database).
Result<std::string, LibraryError> state_quick_check(StateStore& store);

}  // namespace detail
}  // namespace kestrom::core

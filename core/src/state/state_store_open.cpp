// Opening the state database.
//
// SQLite opens its files by name. A name made of the folder's path would reach whatever folder
// stands at that path when SQLite opens it, which after a folder swap is not the folder whose
// lease is held. So the connection is given a name that runs through the held folder's descriptor
// ("/proc/self/fd/<n>/state.sqlite3"), and a VFS of our own keeps SQLite from turning that name
// back into a path text: the database, its "-wal", its "-shm" and the backups made with
// "VACUUM INTO" are then all files of the held folder. SQLite opens each of them without
// following a link in its last component; the checks below also refuse a link, fifo or device
// planted under those names before SQLite is asked, so nothing waits on a fifo.
//
// The write-ahead log outlives the connection. SQLite's default is to copy the log into the
// database and delete it when the last connection closes; for a command that opens the engine for
// one install that was a flush of the database, a delete, a new log with its header flushed and
// the folder flushed, on every run. So the connections skip that checkpoint on close, and:
// 1. Every commit is durable in the log before it returns (synchronous FULL), so a log left
//    behind holds only committed transactions, as after a crash; the next open reads them.
//    The one exception is a commit taken under a CommitLosableInPowerCut (state_store.hpp),
//    which runs at synchronous NORMAL: it is in the log, atomic and in order, before it returns,
//    but on the disk only once the next flushed commit or checkpoint flushes the log. A power
//    cut before then loses it, and any other such commit after it, and nothing more; it is
//    taken only where the next run stores the same again, or where the loss leaves nothing to
//    mend (a journal's row that names no step yet, or a journal's last database steps, which
//    its completion's flushed commit follows with nothing done between).
// 2. The log stays bounded: the automatic checkpoint runs on a commit once the log holds the
//    configured number of pages, in short commands and long-lived hosts alike, whichever commits;
//    and since every open reads the whole log to rebuild its index, the close of an admitted
//    database empties a log grown past 4 MiB into the database (StateStore::close).
// 3. The log and "-shm" are files of the state folder (the folder checks count them): nothing
//    copies the database file alone; copies are made with "VACUUM INTO", which reads through the
//    log.
// 4. A connection whose database the caller refuses writes nothing on close either: a newer
//    database keeps its log as it was, and the sidecars only this open made are removed.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>

#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "state/schema.hpp"
#include "state/store_internal.hpp"
#include "state/texts.hpp"

namespace kestrom::core {

namespace {

// kestrom_refuse(message): fails the statement with the message as the database's error.
void sql_refuse(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  sqlite3_result_error(context, text != nullptr ? reinterpret_cast<const char*>(text) : "", -1);
}

}  // namespace
namespace {

constexpr int kBusyTimeoutMillis = 5000;
constexpr std::string_view kHeldVfsName = "kestrom-held-folder";
constexpr std::string_view kHeldPrefix = "/proc/self/fd/";
// The files SQLite keeps beside the database in write-ahead-log mode.
constexpr std::string_view kDatabaseFileSuffixes[] = {"", "-wal", "-shm"};

sqlite3_vfs g_held_vfs;
int (*g_base_full_pathname)(sqlite3_vfs*, const char*, int, char*) = nullptr;

// A name through a held descriptor is used as it is; every other name as the system VFS makes it.
int held_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  const std::string_view given(name);
  if (given.starts_with(kHeldPrefix)) {
    if (given.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, given.size() + 1);
    return SQLITE_OK;
  }
  return g_base_full_pathname(vfs, name, size, out);
}

// The system VFS with the name rule above, registered once per process; null when it cannot be.
const char* held_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return;
    g_held_vfs = *base;
    g_held_vfs.pNext = nullptr;
    g_held_vfs.zName = kHeldVfsName.data();
    g_base_full_pathname = base->xFullPathname;
    g_held_vfs.xFullPathname = held_full_pathname;
    registered = sqlite3_vfs_register(&g_held_vfs, 0) == SQLITE_OK;
  });
  return registered ? kHeldVfsName.data() : nullptr;
}

// The database and its companions must each be absent or a regular file.
Result<void, LibraryError> database_files_check(const platform::RootHandle& folder,
                                                std::string_view name,
                                                const std::filesystem::path& shown) {
  for (std::string_view suffix : kDatabaseFileSuffixes) {
    const std::string file = std::string(name) + std::string(suffix);
    KESTROM_TRY_ASSIGN(
        auto kind, platform::entry_stat(folder, file).transform_error(library_error_from_platform));
    if (kind && *kind != platform::EntryKind::File) {
      return unexpected(LibraryError::recovery_required(
          state_texts::state_file_not_regular(shown.string() + std::string(suffix))));
    }
  }
  return {};
}

}  // namespace

Result<StateStore, LibraryError> detail::StateStoreAccess::open(platform::RootHandle folder,
                                                                std::string_view name,
                                                                std::filesystem::path shown,
                                                                Access access,
                                                                const StateStoreOptions& options) {
  KESTROM_TRY(database_files_check(folder, name, shown));
  const std::optional<std::string> held = platform::held_entry_path(folder, name);
  const char* vfs = held ? held_vfs() : nullptr;
  // Without /proc the folder's resolved path serves, and SQLite refuses any link on it.
  const std::string open_name =
      held && vfs != nullptr ? *held : folder.path() + "/" + std::string(name);
  int flags = SQLITE_OPEN_NOMUTEX;
  // URI names are allowed as the store's settings ask; the names given here never begin with
  // "file:", so none is read as one.
  flags |= access == Access::ReadOnly
               ? SQLITE_OPEN_READONLY
               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (vfs == nullptr) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(open_name.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    LibraryError error = db != nullptr ? detail::state_error_from_connection(db)
                                       : internal_error_from_sql(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  StateStore store(db, std::move(folder), std::move(shown), options);
  // Before anything is read: from here on no close of this connection checkpoints (see the top).
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return unexpected(detail::state_error_from_connection(db));
  }
  if (sqlite3_busy_timeout(db, kBusyTimeoutMillis) != SQLITE_OK) {
    return unexpected(detail::state_error_from_connection(db));
  }
  if (sqlite3_create_function_v2(db, kSqlRefuseFunction.data(), 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, sql_refuse, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return unexpected(detail::state_error_from_connection(db));
  }
  return store;
}

namespace detail {

Result<std::string, LibraryError> state_quick_check(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row("PRAGMA quick_check"));
  if (!row) return std::string();
  return (*row)[0].bytes();
}

}  // namespace detail

namespace {

// The "-wal" and "-shm" files that were absent before a connection opened: SQLite may make them
// even for a read, and a database that is refused is left as it was found.
struct DatabaseSidecars {
  platform::RootHandle folder;
  std::vector<std::string> absent;
  void remove() const {
    for (const auto& name : absent) (void)platform::remove_file(folder, name);
  }
};

Result<DatabaseSidecars, LibraryError> database_sidecars_absent(const platform::RootHandle& folder,
                                                                std::string_view name) {
  KESTROM_TRY_ASSIGN(platform::RootHandle held,
                     platform::root_duplicate(folder).transform_error(library_error_from_platform));
  DatabaseSidecars sidecars{std::move(held), {}};
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
    std::string sidecar = std::string(name) + std::string(suffix);
    KESTROM_TRY_ASSIGN(auto there, platform::entry_stat(sidecars.folder, sidecar)
                                       .transform_error(library_error_from_platform));
    if (!there) sidecars.absent.push_back(std::move(sidecar));
  }
  return sidecars;
}

// The page size of a database this open creates. A commit writes every page it changed whole, and
// the large indexes are keyed by random ids (operations, their events, reviews, skills and their
// files, snapshots), so each commit of a placement run changes about one leaf of each index per
// skill, whatever the leaf's size: receiving a thousand skills wrote 4.6 times the bytes received
// with 4 KiB pages, 4.0 with 2 KiB, 3.2 with 1 KiB and 2.8 with 512 bytes, where deeper trees
// and an overflow page for most rows made the receive's CPU time grow by about half. At 1 KiB a
// snapshot's manifest (about 1.4 KB) takes one overflow page and a partition entry (about 600
// bytes) a page of its own, and the warm listing of 2,000 skills and `kestrom status` take the
// same time as at 4 KiB, within their runs' spread (bench/warm_listing.py, bench_status).
// An existing database keeps the size it was made with: SQLite changes it only by a VACUUM, which
// a database in WAL mode refuses, and a size set on its connection would be taken by the
// "VACUUM INTO" of its migration backup. So the size is set only on a file of no pages, before
// journal_mode writes its first page.
constexpr std::int64_t kNewDatabasePageBytes = 1024;
// The log's length that starts an automatic checkpoint (see below), the same whatever the pages.
constexpr std::int64_t kLogBytesBeforeCheckpoint = std::int64_t{32} << 20;

Result<void, LibraryError> new_database_page_size_set(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto pages, store.query_row("PRAGMA page_count"));
  if (!pages || (*pages)[0].integer() != 0) return {};
  KESTROM_TRY(store.query_rows(fmt::format("PRAGMA page_size = {}", kNewDatabasePageBytes)));
  return {};
}

// "PRAGMA wal_autocheckpoint" takes pages: the threshold in this database's own.
Result<std::string, LibraryError> log_checkpoint_pragma(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto size, store.query_row("PRAGMA page_size"));
  const std::int64_t page_bytes = size && (*size)[0].integer() > 0 ? (*size)[0].integer() : 4096;
  return fmt::format("PRAGMA wal_autocheckpoint = {}", kLogBytesBeforeCheckpoint / page_bytes);
}

// Opens, configures, checks, backs up and migrates the database `name` of the folder.
Result<StateStore, LibraryError> state_store_open_verified(platform::RootHandle folder,
                                                           std::string_view name,
                                                           std::filesystem::path shown,
                                                           const StateStoreOptions& options) {
  std::optional<DatabaseSidecars> sidecars;
  if (options.admit) {
    KESTROM_TRY_ASSIGN(sidecars, database_sidecars_absent(folder, name));
  }
  KESTROM_TRY_ASSIGN(
      StateStore store,
      detail::StateStoreAccess::open(std::move(folder), name, std::move(shown),
                                     detail::StateStoreAccess::Access::ReadWriteCreate, options));
  // Before the first write: a database the caller refuses is closed as it was found.
  if (options.admit) {
    if (auto admitted = options.admit(detail::state_probe_read(store)); !admitted) {
      { StateStore closed = std::move(store); }  // closed before its sidecars go
      sidecars->remove();
      return unexpected(std::move(admitted).error());
    }
  }
  // The answer of journal_mode is not examined: a file system without shared memory keeps its mode.
  // The checkpoint threshold: a sync partition is one document of up to a few MiB rewritten by
  // every sync commit, so at SQLite's 1,000 pages a checkpoint (pages copied into the database
  // file, which is then flushed) followed nearly every commit of a large account. At 32 MiB of log
  // (8,192 pages of 4 KiB, 32,768 of 1 KiB) it comes about eight times less often, and it copies
  // each page's latest version once. Durability is unchanged: every commit still flushes the WAL
  // (synchronous FULL). The WAL file is not cut back after a checkpoint: one that shrinks and
  // grows again costs its blocks freed and allocated on every cycle. The close of an admitted
  // database empties a WAL longer than 4 MiB, so a command that opens the state next does not
  // read up to 32 MiB of it to rebuild its index.
  // The page cache holds up to 16 MiB (SQLite's own default is 2 MiB): a sync commit compares the
  // stored document with the new one and then replaces it, so at 2 MiB a document near 1 MiB was
  // read back from the file on every commit. The cache grows only as pages are used.
  // Freed pages are not overwritten with zeros (secure_delete FAST; Debian's SQLite zeroes them
  // by default): each rewrite of a partition document frees its old overflow pages, and zeroing
  // them wrote a second copy of the document into the WAL, nearly half of all it took while
  // receiving a thousand skills. Deleted content on b-tree pages is still zeroed where that
  // costs no extra write; a freed page keeps what it held, which the live rows held before it,
  // until it is reused. The order of writes and flushes is unchanged.
  KESTROM_TRY(new_database_page_size_set(store));
  KESTROM_TRY_ASSIGN(const std::string checkpoint, log_checkpoint_pragma(store));
  for (std::string_view pragma :
       {std::string_view("PRAGMA journal_mode = WAL"),
        std::string_view("PRAGMA synchronous = FULL"), std::string_view("PRAGMA foreign_keys = ON"),
        std::string_view(checkpoint), std::string_view("PRAGMA cache_size = -16384"),
        std::string_view("PRAGMA secure_delete = FAST")}) {
    KESTROM_TRY(store.query_rows(pragma));
  }
  KESTROM_TRY_ASSIGN(const std::string answer, detail::state_quick_check(store));
  if (answer != "ok") {
    return unexpected(LibraryError::recovery_required(state_texts::integrity_check_failed(answer)));
  }
  KESTROM_TRY(state_store_backup_before_migration(store));
  KESTROM_TRY(state_store_migrate(store));
  detail::StateStoreAccess::log_emptied_at_close_when_long(store);
  return store;
}

}  // namespace

Result<StateStore, LibraryError> state_store_open_in(const platform::RootHandle& folder,
                                                     std::string_view name,
                                                     const StateStoreOptions& options) {
  KESTROM_TRY_ASSIGN(platform::RootHandle own,
                     platform::root_duplicate(folder).transform_error(library_error_from_platform));
  std::filesystem::path shown = std::filesystem::path(folder.path()) / std::string(name);
  return state_store_open_verified(std::move(own), name, std::move(shown), options);
}

Result<StateStore, LibraryError> state_store_open(const std::filesystem::path& database,
                                                  const StateStoreOptions& options) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(database, ec);
  if (ec) return unexpected(internal_error_from_sql(ec.message()));
  KESTROM_TRY_ASSIGN(platform::RootHandle folder,
                     platform::root_open(path.parent_path().string())
                         .transform_error(library_error_from_platform));
  const std::string name = path.filename().string();
  return state_store_open_verified(std::move(folder), name, std::move(path), options);
}

}  // namespace kestrom::core

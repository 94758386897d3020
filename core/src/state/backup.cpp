#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/schema.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/messages.hpp"
#include "state/sql_errors.hpp"
#include "state/text.hpp"

namespace kestrom::core {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Flushes a finished copy to stable storage and closes it, also when the flush fails.
int backup_copy_flush(int fd) {
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// Makes the new folder entries durable; the copy is worth little if its folder can vanish.
int flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  return backup_copy_flush(fd);
}

Result<void, LibraryError> check_copy(const std::filesystem::path& copy) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    LibraryError error =
        db != nullptr ? detail::sql_error(db) : internal_error_from_sql(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    LibraryError error = detail::sql_error(db);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  const bool ok = answer != nullptr && std::string_view(answer) == "ok";
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (!ok)
    return unexpected(LibraryError::recovery_required(std::string(messages::kBackupCheckFailed)));
  return {};
}

}  // namespace

Result<std::filesystem::path, LibraryError> state_store_backup(
    StateStore& store, const std::filesystem::path& database, std::string_view folder,
    std::string_view stem) {
  const std::filesystem::path parent = database.parent_path();
  if (parent.empty())
    return unexpected(LibraryError::input(std::string(messages::kBackupNoFolder)));

  // The backup area: one level, created when absent; an existing entry must be a real folder.
  const std::filesystem::path area = parent / std::string(folder);
  if (::mkdir(area.c_str(), 0700) != 0) {
    const int error = errno;
    if (error != EEXIST) {
      return unexpected(
          LibraryError::recovery_required(messages::backup_failed(errno_text(error))));
    }
    struct stat info {};
    if (::lstat(area.c_str(), &info) != 0) {
      return unexpected(
          LibraryError::recovery_required(messages::backup_failed(errno_text(errno))));
    }
    if (!S_ISDIR(info.st_mode)) {
      return unexpected(
          LibraryError::recovery_required(std::string(messages::kBackupNotDirectory)));
    }
  }

  std::string name(stem);
  name += '-';
  name += contracts::new_random_id(store.random());
  const std::filesystem::path target = area / name;
  if (::mkdir(target.c_str(), 0700) != 0) {
    return unexpected(LibraryError::recovery_required(messages::backup_failed(errno_text(errno))));
  }

  const std::filesystem::path copy = target / "state.sqlite3";
  if (!detail::is_utf8(copy.native())) {
    return unexpected(LibraryError::input(std::string(messages::kBackupNotUtf8)));
  }
  if (auto vacuumed = store.execute("VACUUM main INTO ?1", {copy.native()}); !vacuumed) {
    return unexpected(std::move(vacuumed).error());
  }
  if (auto checked = check_copy(copy); !checked) return unexpected(std::move(checked).error());

  const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return unexpected(LibraryError::recovery_required(messages::backup_failed(errno_text(errno))));
  }
  // The copy holds the whole state; only its owner may read it.
  (void)::fchmod(fd, 0600);
  if (const int error = backup_copy_flush(fd); error != 0) {
    return unexpected(LibraryError::recovery_required(messages::backup_failed(errno_text(error))));
  }
  for (const std::filesystem::path* dir : {&target, &area}) {
    if (const int error = flush_folder(*dir); error != 0) {
      return unexpected(
          LibraryError::recovery_required(messages::backup_failed(errno_text(error))));
    }
  }
  return copy;
}

Result<void, LibraryError> state_store_backup_before_migration(
    StateStore& store, const std::filesystem::path& database) {
  auto has_meta = store.query_row(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')");
  if (!has_meta) return unexpected(std::move(has_meta).error());
  auto exists = (*has_meta)->integer(0);
  if (!exists) return unexpected(std::move(exists).error());
  if (*exists == 0) return {};

  auto row = store.query_row("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(internal_error_from_sql("the meta table has no schema_version"));
  const SqlValue& value = (**row)[0];
  const std::optional<std::int64_t> version =
      value.type() == SqlValue::Type::Text ? schema_marker_parse(value.bytes()) : std::nullopt;
  // A negative version was never written by any program: it is as unreadable as "abc".
  if (!version || *version < 0) {
    return unexpected(LibraryError::recovery_required(std::string(messages::kSchemaUnreadable)));
  }
  if (*version >= 1 && *version < kStateSchemaVersion) {
    auto copy = state_store_backup(store, database, kMigrationBackupsFolder,
                                   "schema-" + std::to_string(*version));
    if (!copy) return unexpected(std::move(copy).error());
  }
  return {};
}

}  // namespace kestrom::core

// Backups of the state database, in this order:
// 1. The backup area (one level, beside the database) is created 0700 or must be a real folder.
// 2. The backup's own folder is created 0700, new, inside it.
// 3. The copy's file is created empty and 0600, so that no moment exists at which it is readable
//    by others, and no link can stand in its place.
// 4. "VACUUM main INTO" writes the copy into that file, reached through the held folder.
// 5. The copy is checked on a read-only connection of its own.
// 6. The copy is flushed, and is verified to be the file made in step 3.
// 7. The backup's folder and then the area are flushed, so that the copy cannot vanish with them.
#include <string>

#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "state/schema.hpp"
#include "state/store_internal.hpp"
#include "state/texts.hpp"

namespace kestrom::core {
namespace {

// Every failure of the file system during a backup reads the same way.
LibraryError backup_error_from_platform(const platform::PlatformError& error) {
  return LibraryError::recovery_required(
      state_texts::backup_failed(state_texts::platform_cause_text(error)));
}

Result<void, LibraryError> backup_copy_check(const platform::RootHandle& folder,
                                             const std::string& relative,
                                             const std::filesystem::path& shown) {
  KESTROM_TRY_ASSIGN(platform::RootHandle own,
                     platform::root_duplicate(folder).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(StateStore copy, detail::StateStoreAccess::open(
                                          std::move(own), relative, shown,
                                          detail::StateStoreAccess::Access::ReadOnly, {}));
  KESTROM_TRY_ASSIGN(const std::string answer, detail::state_quick_check(copy));
  if (answer != "ok") {
    return unexpected(
        LibraryError::recovery_required(std::string(state_texts::kBackupCheckFailed)));
  }
  return {};
}

// The name that reaches an entry of the folder for SQLite: through the held descriptor where
// /proc allows, else the folder's resolved path.
std::string backup_sql_name(const platform::RootHandle& folder, const std::string& relative) {
  return platform::held_entry_path(folder, relative).value_or(folder.path() + "/" + relative);
}

}  // namespace

Result<std::filesystem::path, LibraryError> state_store_backup(
    StateStore& store, const std::filesystem::path& database, std::string_view folder,
    std::string_view stem) {
  const std::filesystem::path parent = database.parent_path();
  if (parent.empty()) {
    return unexpected(LibraryError::input(std::string(state_texts::kBackupNoFolder)));
  }
  // The store's own database is backed up inside the folder it holds; another path is opened.
  std::optional<platform::RootHandle> opened;
  if (database != store.path()) {
    KESTROM_TRY_ASSIGN(
        opened, platform::root_open(parent.string()).transform_error(backup_error_from_platform));
  }
  const platform::RootHandle& root = opened ? *opened : store.folder();

  const std::string area(folder);
  if (auto made = platform::private_dir_create(root, area); !made) {
    if (made.error().cause().kind() != platform::Cause::Kind::AlreadyExists) {
      return unexpected(backup_error_from_platform(made.error()));
    }
    KESTROM_TRY_ASSIGN(
        auto kind, platform::entry_stat(root, area).transform_error(backup_error_from_platform));
    if (kind != platform::EntryKind::Directory) {
      return unexpected(
          LibraryError::recovery_required(std::string(state_texts::kBackupNotDirectory)));
    }
  }

  const std::string name = std::string(stem) + "-" + contracts::new_random_id(store.random());
  const std::string target = area + "/" + name;
  KESTROM_TRY(
      platform::private_dir_create(root, target).transform_error(backup_error_from_platform));

  const std::string relative = target + "/" + std::string(kStateDatabaseFile);
  const std::filesystem::path copy = parent / area / name / std::string(kStateDatabaseFile);
  if (!contracts::is_valid_utf8(copy.native())) {
    return unexpected(LibraryError::input(std::string(state_texts::kBackupNotUtf8)));
  }
  KESTROM_TRY_ASSIGN(
      const platform::FileIdentity made,
      platform::private_file_create(root, relative).transform_error(backup_error_from_platform));
  // SQLite writes into an existing file only when it is empty, which the one just made is.
  KESTROM_TRY(store.execute("VACUUM main INTO ?1", {backup_sql_name(root, relative)}));
  KESTROM_TRY(backup_copy_check(root, relative, copy));

  // The flush also proves the copy is the file made for it, not one put in its place.
  KESTROM_TRY_ASSIGN(
      const platform::FileIdentity flushed,
      platform::regular_file_flush(root, relative).transform_error(backup_error_from_platform));
  if (!(flushed == made)) {
    return unexpected(LibraryError::recovery_required(
        state_texts::backup_failed(state_texts::kBackupCopyReplaced)));
  }
  for (const std::string* dir : {&target, &area}) {
    KESTROM_TRY(platform::flush_dir(root, *dir).transform_error(backup_error_from_platform));
  }
  return copy;
}

Result<void, LibraryError> state_store_backup_before_migration(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto has_meta, store.query_row("SELECT EXISTS (SELECT 1 FROM sqlite_master "
                                                    "WHERE type = 'table' AND name = 'meta')"));
  KESTROM_TRY_ASSIGN(const std::int64_t exists, has_meta->integer(0));
  if (exists == 0) return {};

  KESTROM_TRY_ASSIGN(auto row,
                     store.query_row("SELECT value FROM meta WHERE key = 'schema_version'"));
  if (!row) {
    return unexpected(internal_error_from_sql(state_texts::kMetaWithoutSchemaVersion));
  }
  const SqlValue& value = (*row)[0];
  const std::optional<std::int64_t> version =
      value.type() == SqlValue::Type::Text ? schema_marker_parse(value.bytes()) : std::nullopt;
  // A negative version was never written by any program: it is as unreadable as "abc".
  if (!version || *version < 0) {
    return unexpected(LibraryError::recovery_required(std::string(state_texts::kSchemaUnreadable)));
  }
  if (*version >= 1 && *version < kStateSchemaVersion) {
    KESTROM_TRY(state_store_backup(store, store.path(), kMigrationBackupsFolder,
                                   "schema-" + std::to_string(*version)));
  }
  return {};
}

}  // namespace kestrom::core

// Every fixed text of the engine state, its database, its errors and its library rows, kept once.
// Each message is a whole sentence; the callers pass only the values that go into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/shared_texts.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core::state_texts {

// Opening the engine state directory.
std::string cannot_create_state_dir(std::string_view dir, std::string_view cause);
std::string state_permissions(std::string_view cause);
std::string state_lease(std::string_view cause);
inline constexpr std::string_view kLeaseHeldPrefix = "another kestrom process owns ";
std::string lease_held(std::string_view dir);
// What stands at a state folder's path, when it cannot serve as one: each sentence names the
// folder and why, and nothing has been written there.
std::string state_folder_is_link(std::string_view dir, StateFolderRole role);
std::string state_folder_is_file(std::string_view dir, StateFolderRole role);
std::string state_folder_is_special(std::string_view dir, StateFolderRole role);
std::string state_folder_of_other_user(std::string_view dir, std::uint32_t owner,
                                       std::uint32_t current, StateFolderRole role);
std::string state_folder_is_foreign(std::string_view dir, StateFolderRole role);
std::string state_folder_path_too_long(std::string_view dir, std::size_t bytes,
                                       StateFolderRole role);
std::string state_folder_unreadable(std::string_view dir, std::string_view cause,
                                    StateFolderRole role);
// A link, fifo, device or folder where the engine keeps one of its database files.
std::string state_file_not_regular(std::string_view path);

// Opening and checking the database.
std::string database_failure(std::string_view database_text);
// A write of the database that the disk holding the state folder `dir` refused: nothing of the
// change was kept, so running the command again once the disk takes writes finishes it.
std::string state_disk_full(std::string_view dir);
std::string state_disk_read_only(std::string_view dir);
std::string integrity_check_failed(std::string_view answer);
inline constexpr std::string_view kSchemaUnreadable = "The database schema cannot be read.";
std::string schema_needs_newer(std::int64_t stored, std::int64_t written);
inline constexpr std::string_view kMetaWithoutSchemaVersion =
    "the meta table has no schema_version";
inline constexpr std::string_view kDataVersionUnreadable =
    "the database's data version cannot be read";

// Statements and their columns (each becomes a "state database: ..." failure).
std::string parameter_count_mismatch(int expected, std::size_t given);
inline constexpr std::string_view kStatementEmpty = "the statement text is empty";
inline constexpr std::string_view kStatementsMany =
    "the statement text holds more than one statement";
inline constexpr std::string_view kNoTransaction = "no transaction is open";
inline constexpr std::string_view kOutOfMemory = "out of memory";
std::string column_absent(std::size_t index, std::size_t size);
std::string column_type_mismatch(std::size_t index, std::string_view name, std::string_view found,
                                 std::string_view wanted);
std::string column_not_utf8(std::size_t index, std::string_view name);

// Backups.
inline constexpr std::string_view kBackupNoFolder = "The database path has no folder.";
inline constexpr std::string_view kBackupNotDirectory =
    "The backup location is not a directory. No records were changed.";
std::string backup_failed(std::string_view cause);
inline constexpr std::string_view kBackupNotUtf8 = "The backup path is not UTF-8.";
inline constexpr std::string_view kBackupCheckFailed =
    "The backup failed its integrity check. No records were changed.";
inline constexpr std::string_view kBackupCopyReplaced =
    "the copy is not the file made for it in the backup folder";

// The read-only probe.
std::string probe_stat_failed(std::string_view path, std::string_view cause);
inline constexpr std::string_view kNotRegularFile = "is not a regular file";
std::string probe_marker_unreadable(std::string_view what);
inline constexpr std::string_view kProbePartitionUnreadable =
    "a stored sync partition cannot be read";

// Settings.
std::string setting_unreadable(std::string_view key, std::string_view json_error);

// Core errors.
std::string skill_moved(std::string_view io_error_text);

}  // namespace kestrom::core::state_texts

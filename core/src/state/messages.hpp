// The texts of the engine state and its database, each kept once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrom::core::messages {

// Opening the engine state directory.
inline std::string cannot_create_state_dir(std::string_view dir, std::string_view cause) {
  // The views are copied into strings because + joins a std::string with another string, not with
  // a view.
  return "cannot create state directory " + std::string(dir) + ": " + std::string(cause);
}
inline std::string state_permissions(std::string_view cause) {
  return "state permissions: " + std::string(cause);
}
inline std::string state_lease(std::string_view cause) {
  return "state lease: " + std::string(cause);
}
// Kept apart from lease_held() so that the fixed words exist once; the trailing space is part of
// the prefix, and the folder follows directly.
inline constexpr std::string_view kLeaseHeldPrefix = "another kestrom process owns ";
inline std::string lease_held(std::string_view dir) {
  return std::string(kLeaseHeldPrefix) + std::string(dir);
}

// Opening and checking the database.
inline std::string integrity_check_failed(std::string_view answer) {
  return "the state database failed its integrity check: " + std::string(answer);
}
inline constexpr std::string_view kSchemaUnreadable = "The database schema cannot be read.";
// The stored version comes first, and swapped arguments would still compile. Stored 9 and written
// 7 give "state schema 9 needs a newer kestrom (this binary writes schema 7)".
inline std::string schema_needs_newer(std::int64_t stored, std::int64_t written) {
  return "state schema " + std::to_string(stored) +
         " needs a newer kestrom (this binary writes schema " + std::to_string(written) + ")";
}
inline std::string sync_state_unreadable(std::string_view reader_text) {
  return "sync state cannot be read: " + std::string(reader_text);
}

// Backups.
inline constexpr std::string_view kBackupNoFolder = "The database path has no folder.";
inline constexpr std::string_view kBackupNotDirectory =
    "The backup location is not a directory. No records were changed.";
// The cause stands inside the sentence and the full stop is added here, so it should come without
// one. The closing words are a promise: use this text only where the failure comes before any
// record is changed.
inline std::string backup_failed(std::string_view cause) {
  return "Could not back up the local database: " + std::string(cause) +
         ". No records were changed.";
}
inline constexpr std::string_view kBackupNotUtf8 = "The backup path is not UTF-8.";
inline constexpr std::string_view kBackupCheckFailed =
    "The backup failed its integrity check. No records were changed.";

// The read-only probe.
inline std::string probe_marker_unreadable(std::string_view what) {
  // The argument is a noun phrase that follows a possessive: "schema version" gives "the state
  // database's schema version cannot be read".
  return "the state database's " + std::string(what) + " cannot be read";
}
inline constexpr std::string_view kProbePartitionUnreadable =
    "a stored sync partition cannot be read";

// Settings.
inline std::string setting_unreadable(std::string_view key, std::string_view json_error) {
  // Names the key before the JSON error, which by itself would not tell which setting is affected.
  return "setting " + std::string(key) + ": " + std::string(json_error);
}

}  // namespace kestrom::core::messages

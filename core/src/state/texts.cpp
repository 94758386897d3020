/*
 * Builds the messages that the state code puts in its errors, by filling named placeholders in
 * fixed texts. Callers hand over views and numbers, and each function returns a string of its own,
 * so the arguments need to live only for the call. Messages about a folder first pick one of two
 * constant tables by the folder's role, then format the chosen entry; the others format a literal
 * in place. There is no mutable state, so the functions can be called in any order and from
 * several threads.
 */
#include "state/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::state_texts {

// For Io and InUse the text comes from the error's cause; every other kind answers with its own
// message. A kind added to the enum falls into the second group unless it is named here.
std::string platform_cause_text(const platform::PlatformError& error) {
  const bool from_call = error.kind() == platform::PlatformErrorKind::Io ||
                         error.kind() == platform::PlatformErrorKind::InUse;
  return from_call ? error.cause().text() : error.message();
}

std::string cannot_create_state_dir(std::string_view dir, std::string_view cause) {
  return fmt::format("cannot create state directory {dir}: {cause}", fmt::arg("dir", dir),
                     fmt::arg("cause", cause));
}

std::string state_permissions(std::string_view cause) {
  return fmt::format("state permissions: {cause}", fmt::arg("cause", cause));
}

std::string state_lease(std::string_view cause) {
  return fmt::format("state lease: {cause}", fmt::arg("cause", cause));
}

// The words before {dir} repeat kLeaseHeldPrefix from the header, which is not used here: a change
// to one has to be made to the other as well.
std::string lease_held(std::string_view dir) {
  return fmt::format("another kestrom process owns {dir}", fmt::arg("dir", dir));
}

namespace {

// The same refusals for the two folders the engine's state can live in: a state folder given with
// --state, and a profile folder given with --profile-dir (the host's state folder).
struct FolderTexts {
  std::string_view is_link;
  std::string_view is_file;
  std::string_view is_special;
  // May use {dir}, {owner} and {current}; the formatting call supplies no other names.
  std::string_view of_other_user;
  std::string_view is_foreign;
  // May use {dir} and {bytes}. The limit of 255 for a single name is part of the text, not a value
  // passed in.
  std::string_view path_too_long;
  std::string_view unreadable;
};

constexpr FolderTexts kStateFolderTexts = {
    "{dir} is a symbolic link, and a state folder is never reached through one; give the folder "
    "itself",
    "{dir} is a file, not a state folder",
    "{dir} is a fifo, socket or device, not a state folder",
    "{dir} belongs to user {owner}, not to the current user {current}, so it is not used as a "
    "state folder",
    "{dir} holds files of its own and is not a kestrom state folder; give an empty folder or one "
    "that does not exist yet",
    "the state folder path is too long for this system ({bytes} bytes, or a name above 255): {dir}",
    "cannot read state folder {dir}: {cause}",
};

constexpr FolderTexts kProfileFolderTexts = {
    "{dir} is a symbolic link, and a profile folder is never reached through one; give the "
    "folder itself",
    "{dir} is a file, not a profile folder",
    "{dir} is a fifo, socket or device, not a profile folder",
    "{dir} belongs to user {owner}, not to the current user {current}, so it is not used as a "
    "profile folder",
    "{dir} holds files of its own and is not a kestrom profile folder; give an empty folder or "
    "one that does not exist yet",
    "the profile folder path is too long for this system ({bytes} bytes, or a name above 255): "
    "{dir}",
    "cannot read profile folder {dir}: {cause}",
};

// Any role other than ProfileFolder gets the state folder's texts. The reference is to a constant
// that lives as long as the program, so it never dangles.
const FolderTexts& folder_texts(StateFolderRole role) {
  return role == StateFolderRole::ProfileFolder ? kProfileFolderTexts : kStateFolderTexts;
}

}  // namespace

// The format is chosen at run time, hence fmt::runtime: the compiler does not check its
// placeholders, and one without a matching argument throws fmt::format_error when the message is
// built. Only the table's text is parsed; a folder named "{owner}" is printed with its braces.
std::string state_folder_is_link(std::string_view dir, StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).is_link), fmt::arg("dir", dir));
}

std::string state_folder_is_file(std::string_view dir, StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).is_file), fmt::arg("dir", dir));
}

std::string state_folder_is_special(std::string_view dir, StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).is_special), fmt::arg("dir", dir));
}

// Both ids are plain numbers of one type, so their order matters: owner 0 and current 1000 give
// "belongs to user 0, not to the current user 1000".
std::string state_folder_of_other_user(std::string_view dir, std::uint32_t owner,
                                       std::uint32_t current, StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).of_other_user), fmt::arg("dir", dir),
                     fmt::arg("owner", owner), fmt::arg("current", current));
}

std::string state_folder_is_foreign(std::string_view dir, StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).is_foreign), fmt::arg("dir", dir));
}

std::string state_folder_path_too_long(std::string_view dir, std::size_t bytes,
                                       StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).path_too_long), fmt::arg("dir", dir),
                     fmt::arg("bytes", bytes));
}

std::string state_folder_unreadable(std::string_view dir, std::string_view cause,
                                    StateFolderRole role) {
  return fmt::format(fmt::runtime(folder_texts(role).unreadable), fmt::arg("dir", dir),
                     fmt::arg("cause", cause));
}

// The check before the open passes the shown path with the suffix added, so a bad log is named
// itself, as in "/s/state.sqlite3-wal", and not the database beside it.
std::string state_file_not_regular(std::string_view path) {
  return fmt::format(
      "{path} is not a regular file, so the state database is not opened through it; move it "
      "away and open the state again",
      fmt::arg("path", path));
}

std::string database_failure(std::string_view database_text) {
  return fmt::format("state database: {text}", fmt::arg("text", database_text));
}

std::string state_disk_full(std::string_view dir) {
  return fmt::format(
      "The disk that holds the state folder {dir} is full, so this change was not recorded. "
      "Nothing was lost: free some space on that disk and run the command again.",
      fmt::arg("dir", dir));
}

std::string state_disk_read_only(std::string_view dir) {
  return fmt::format(
      "The disk that holds the state folder {dir} is mounted read-only, so this change was not "
      "recorded. Nothing was lost: make that disk writable and run the command again.",
      fmt::arg("dir", dir));
}

// The open passes the first answer of quick_check whenever it is not exactly "ok"; later rows of
// the check do not reach this message.
std::string integrity_check_failed(std::string_view answer) {
  return fmt::format("the state database failed its integrity check: {answer}",
                     fmt::arg("answer", answer));
}

// Stored comes first, then written: 9 and 8 give "state schema 9 needs a newer kestrom (this
// binary writes schema 8)".
std::string schema_needs_newer(std::int64_t stored, std::int64_t written) {
  return fmt::format(
      "state schema {stored} needs a newer kestrom (this binary writes schema {written})",
      fmt::arg("stored", stored), fmt::arg("written", written));
}

std::string sync_state_unreadable(std::string_view reader_text) {
  return fmt::format("sync state cannot be read: {text}", fmt::arg("text", reader_text));
}

std::string parameter_count_mismatch(int expected, std::size_t given) {
  return fmt::format("the statement takes {expected} parameters, {given} given",
                     fmt::arg("expected", expected), fmt::arg("given", given));
}

// Columns count from 0, so a row of 3 has 0 to 2, and asking for index 3 reads "column 3 is absent
// (the row has 3)".
std::string column_absent(std::size_t index, std::size_t size) {
  return fmt::format("column {index} is absent (the row has {size})", fmt::arg("index", index),
                     fmt::arg("size", size));
}

// The arguments are matched by name, so the column's name can come last in the text though it is
// the second parameter. Index 2, "size", "text", "integer" gives: column 2 holds text, not integer
// (column "size").
std::string column_type_mismatch(std::size_t index, std::string_view name, std::string_view found,
                                 std::string_view wanted) {
  return fmt::format("column {index} holds {found}, not {wanted} (column \"{name}\")",
                     fmt::arg("index", index), fmt::arg("found", found), fmt::arg("wanted", wanted),
                     fmt::arg("name", name));
}

std::string column_not_utf8(std::size_t index, std::string_view name) {
  return fmt::format("column {index} holds text that is not valid UTF-8 (column \"{name}\")",
                     fmt::arg("index", index), fmt::arg("name", name));
}

// The text adds a full stop after the cause, so a cause that brings its own ends in two. Its last
// sentence holds for the open because the backup runs before the migration and its failure ends
// the open there.
std::string backup_failed(std::string_view cause) {
  return fmt::format("Could not back up the local database: {cause}. No records were changed.",
                     fmt::arg("cause", cause));
}

std::string probe_stat_failed(std::string_view path, std::string_view cause) {
  return fmt::format("{path}: {cause}", fmt::arg("path", path), fmt::arg("cause", cause));
}

// The argument has to be a noun phrase without an article, since it follows "the state
// database's": "data version" reads correctly, "the data version" does not.
std::string probe_marker_unreadable(std::string_view what) {
  return fmt::format("the state database's {what} cannot be read", fmt::arg("what", what));
}

std::string setting_unreadable(std::string_view key, std::string_view json_error) {
  return fmt::format("setting {key}: {error}", fmt::arg("key", key), fmt::arg("error", json_error));
}

std::string skill_moved(std::string_view io_error_text) {
  return fmt::format("the skill moved or was removed: {cause}", fmt::arg("cause", io_error_text));
}

}  // namespace kestrom::core::state_texts

// File helpers of the file journals. They work on plain absolute paths (a journal's undo may run in
// a later process), never follow a final link, open nothing but regular files and folders, and
// cap every read. They report the system's error; callers add their context.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

struct Sql;
class StateStore;

// A failure of a file operation, with the text people see ("No such file or directory (os error
// 2)"). `code` is errno, or negative for the refusals below that the system does not make itself.
struct IoError {
  int code = 0;
  std::string text;

  bool not_found() const { return code == ENOENT; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

inline constexpr int kIoNotRegularFile = -1;  // a fifo, socket or device: never opened to read
inline constexpr int kIoTooLarge = -2;        // above the read cap
inline constexpr int kIoTooDeep = -3;         // a tree nested deeper than the walk allows

IoError io_error_from_code(int code);

// Every read of these helpers stops here.
inline constexpr std::uint64_t kJournalReadLimit = 268'435'456;

// Writes `bytes` to `path` through a flushed temporary sibling ".kestrom-<uuid>.tmp" that takes
// the attributes of the file it replaces. Input "no parent folder" for a path without one;
// Internal "{path}: {error}" otherwise.
Result<void, LibraryError> file_write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes);

// The text fingerprint of the tree at `path`: "missing", "link:<target>", "file:<sha256>" or
// "dir:<sha256 of the sorted listing>".
Result<std::string, IoError> tree_fingerprint(const std::filesystem::path& path);

// Copies a tree; links are made again as links with the same target, file modes are kept and
// every copied file is flushed.
Result<void, IoError> tree_copy_preserving_links(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);

// Removes whatever is at the path (a link as itself, a folder with its tree); nothing there is
// success.
Result<void, IoError> entry_remove_any(const std::filesystem::path& path);

// Removes a link: as a file, else as a folder; the second error is returned.
Result<void, IoError> link_remove(const std::filesystem::path& path);

// True when an entry is at the path (a final link is not followed); any error counts as absent.
bool path_entry_exists(const std::filesystem::path& path);

// The SHA-256 of a regular file, or nothing when no entry is there.
Result<std::optional<std::string>, IoError> file_sha256_if_present(
    const std::filesystem::path& path);

// Drops a "\\?\" prefix before a short drive path; other paths come back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The path with its parent folder replaced by the parent's final, link-free form.
std::filesystem::path path_with_resolved_parent(const std::filesystem::path& path);

// The sibling whose name is the path's name followed by ".partial".
std::filesystem::path partial_sibling_path(const std::filesystem::path& path);

// Runs a database step's statements in order on the store inside the caller's transaction.
// Every failure, also a statement that returns a row, is Internal "state database: {}".
Result<void, LibraryError> journal_sql_run(StateStore& store, const std::vector<Sql>& statements);

// Internal "{context}: {error}".
LibraryError io_error_context(std::string_view context, const IoError& error);

// The same kind of error with `text` appended to its message.
LibraryError library_error_append(const LibraryError& error, std::string_view text);
inline LibraryError error_message_append(const LibraryError& error, std::string_view text) {
  return library_error_append(error, text);
}

}  // namespace kestrom::core

// The file helpers of the journals, on whole paths (a journal's undo may run in a later process)
// through the platform's path_entry operations: no final link is followed, nothing but a regular
// file or a folder is ever opened, and every read is capped. They report the platform's error;
// callers name the context once, with journal_error_from_platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core::detail {

using core::kJournalReadLimit;
// Trees deeper than this are refused rather than walked (no unbounded recursion).
inline constexpr int kJournalTreeDepthLimit = 256;

// The one conversion of a platform failure into the journal's error: Internal "{context}: {the
// system's text}", where the context is a path or one of journal_texts' contexts.
LibraryError journal_error_from_platform(std::string_view context,
                                         const platform::PlatformError& error);
// The system's account of a platform failure as the journal's messages quote it.
std::string journal_platform_error_text(const platform::PlatformError& error);

// A path as messages show it.
std::string journal_path_display(const std::filesystem::path& path);

// What a new file written by file_write_atomic_with_mode gets.
struct FileModeChoice {
  std::optional<std::uint32_t> permissions;  // none: the replaced file's, or the default
};

// Writes `bytes` to `path` through the platform's one replace (a flushed temporary sibling
// renamed over it); the file keeps the permission bits of the one it replaces. Input "no parent
// folder" for a path without one; Internal "{path}: {error}" otherwise.
Result<void, LibraryError> file_write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes);
// As file_write_atomic, but a file that is not there now gets the given permission bits.
Result<void, LibraryError> file_write_atomic_with_mode(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       FileModeChoice choice);

// The text fingerprint of the tree at `path`: "missing", "link:<target>", "file:<sha256>" or
// "dir:<sha256 of the sorted listing>".
Result<std::string, platform::PlatformError> tree_fingerprint(const std::filesystem::path& path);

// Copies a tree; links are made again as links with the same target, file modes are kept and
// every copied file is flushed.
Result<void, platform::PlatformError> tree_copy_preserving_links(
    const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes whatever is at the path (a link as itself, a folder with its tree); nothing there is
// success.
Result<void, platform::PlatformError> entry_remove_any(const std::filesystem::path& path);

// Removes a link: as a file, else as a folder; the second error is returned.
Result<void, platform::PlatformError> link_remove(const std::filesystem::path& path);

// The SHA-256 of a regular file, or nothing when no entry is there.
Result<std::optional<std::string>, platform::PlatformError> file_sha256_if_present(
    const std::filesystem::path& path);

// Removes the journal's own temporaries (".kestrom-<uuid>.tmp") from a folder; failures are
// ignored. Returns whether the folder can be listed and holds nothing else now.
bool journal_temporaries_clear_reporting_empty(const std::filesystem::path& folder);

// In the journal facade: the link checks compare stored targets with it too.
using core::strip_verbatim_prefix;

// The path with its parent folder replaced by the parent's final, link-free form.
std::filesystem::path path_with_resolved_parent(const std::filesystem::path& path);

// The sibling whose name is the path's name followed by ".partial".
std::filesystem::path partial_sibling_path(const std::filesystem::path& path);

// Runs a database step's statements in order on the store inside the caller's transaction.
// Every failure, also a statement that returns a row, is Internal "state database: {}".
Result<void, LibraryError> journal_sql_run(StateStore& store, const std::vector<Sql>& statements);

// The same kind of error with `text` appended to its message.
LibraryError library_error_append(const LibraryError& error, std::string_view text);

}  // namespace kestrom::core::detail

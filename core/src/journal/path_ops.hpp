// Plain-path file operations of the journals. Journals name absolute paths that an undo may use in
// a later process, so these work on whole paths; none of them follows a final link, and nothing
// but a regular file is ever opened for reading.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal/journal_files.hpp"

namespace kestrom::core::journal_fs {

namespace fs = std::filesystem;

using SysError = IoError;

inline constexpr int kNotRegularFile = kIoNotRegularFile;
inline constexpr int kTooLarge = kIoTooLarge;
inline constexpr int kTooDeep = kIoTooDeep;

inline SysError sys_error(int code) { return io_error_from_code(code); }

template <typename T>
using SysResult = Result<T, SysError>;

// Every file read of the journals stops here: skill files, settings files and backups are small,
// and a read must never fill memory because someone put something huge at a path.
inline constexpr std::uint64_t kReadLimit = kJournalReadLimit;
// Trees deeper than this are refused rather than walked (no unbounded recursion).
inline constexpr int kDepthLimit = 256;

enum class EntryType { Missing, File, Directory, Link, Special };

struct EntryInfo {
  EntryType type = EntryType::Missing;
  std::uint32_t mode = 0;
};

// Looks at the path without following a final link. Not found is a value, not an error.
SysResult<EntryInfo> entry_info(const fs::path& path);

// The target text stored in a symbolic link.
SysResult<std::string> read_link(const fs::path& path);

// Reads a regular file whole; a link, fifo, socket or device is refused without being opened for
// reading, and a file above `limit` bytes is refused.
SysResult<std::string> read_regular_file(const fs::path& path, std::uint64_t limit = kReadLimit);

// SHA-256 of a regular file, read in pieces under the same rules.
SysResult<std::string> sha256_regular_file(const fs::path& path, std::uint64_t limit = kReadLimit);

// Entry names of a folder, sorted by their bytes.
SysResult<std::vector<std::string>> list_names(const fs::path& path);

SysResult<void> make_dir(const fs::path& path);
SysResult<void> make_dir_all(const fs::path& path);
SysResult<void> remove_file(const fs::path& path);
SysResult<void> remove_empty_dir(const fs::path& path);
// Removes a tree without following any link inside it.
SysResult<void> remove_tree(const fs::path& path);
// Renames; fails with EEXIST when anything is at `to`.
SysResult<void> rename_noreplace(const fs::path& from, const fs::path& to);
// Renames over whatever file is at `to` (only for temporaries replacing a file).
SysResult<void> rename_replace(const fs::path& from, const fs::path& to);
SysResult<void> make_symlink(std::string_view target, const fs::path& link);
SysResult<void> set_mode(const fs::path& path, std::uint32_t mode);
// Flushes a folder's entries to disk.
SysResult<void> sync_dir(const fs::path& path);

// Writes a new file (failing when anything is there), flushes it, and sets its mode.
SysResult<void> write_new_file(const fs::path& path, std::string_view bytes, std::uint32_t mode);

}  // namespace kestrom::core::journal_fs

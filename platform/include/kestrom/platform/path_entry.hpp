// Entry operations on whole paths, for records whose paths must stay usable by a later process
// (the file journals store absolute paths that an undo may use long after the change). The folders
// on the way are resolved as the system resolves them; the final component is never followed: a
// link there is reported, moved and removed as the link itself, and nothing but a regular file is
// opened for reading. Removals, renames and replacements retry while the entry is busy, as the
// root-relative operations of entry.hpp do. Errors name the path as it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// What is at a path, read without following it.
struct PathEntryDetails {
  EntryKind kind = EntryKind::File;
  bool symbolic_link = false;  // a Special entry that is a symbolic link
  std::uint32_t mode = 0;      // the permission bits (07777)
  std::uint32_t owner = 0;     // the owning user's id
  std::uint64_t size = 0;
  // The last modification, in milliseconds since the Unix epoch (negative before it).
  std::int64_t modified_ms = 0;
};

// ---- questions -----------------------------------------------------------------------------

// None when nothing is at the path (or a folder on the way is missing).
Result<std::optional<PathEntryDetails>, PlatformError> path_entry_details(std::string_view path);
// The target text stored in the symbolic link at the path.
Result<std::string, PlatformError> path_link_target(std::string_view path);
// The bytes of a regular file of at most `limit` bytes; a link, fifo, socket or device is refused
// without being read (Unsafe "<path> is not a regular file"), a larger file before anything is
// read (Unsupported "<path> exceeds its size limit").
Result<ReadResult, PlatformError> path_read_file_limited(std::string_view path,
                                                         std::uint64_t limit);
// SHA-256 (lower-case hexadecimal) of a regular file, read in pieces under the rules above.
Result<std::string, PlatformError> path_file_sha256(std::string_view path, std::uint64_t limit);
// The folder's entries with their kinds, sorted by name bytes; the folder itself is not followed.
Result<std::vector<ListEntry>, PlatformError> path_list_dir(std::string_view path);
// The first `max_entries` entries the folder gives, in its own order, then sorted by name bytes:
// a huge folder costs no more than that many entries.
Result<std::vector<ListEntry>, PlatformError> path_list_dir_limited(std::string_view path,
                                                                    std::size_t max_entries);
// The final path the given one leads to, every link resolved.
Result<std::string, PlatformError> path_resolve(std::string_view path);

// ---- checks --------------------------------------------------------------------------------
// The yes-or-no questions most callers ask of a path. A path that cannot be examined (no
// permission, a file on the way) answers no, as an absent one does: a caller that must tell the
// two apart asks path_entry_details or path_resolve itself.

// Something is at the path; a final link counts as itself, whether or not it leads anywhere.
bool path_exists(std::string_view path);
// The path leads to something once every link is resolved (a dangling link does not).
bool path_exists_following(std::string_view path);
// The path leads to a folder once every link is resolved.
bool path_is_folder_following(std::string_view path);
// The path leads to a regular file once every link is resolved.
bool path_is_file_following(std::string_view path);
// The entry at the path is a symbolic link (the link itself, not followed).
bool path_is_link(std::string_view path);
// The path fits what the system can hold: shorter than PATH_MAX, no name above 255 bytes.
bool path_within_system_limits(std::string_view path);
// path_resolve's answer, or the path as given where it does not resolve (absent, unreadable).
std::string path_resolved_or_given(std::string_view path);

// ---- changes -------------------------------------------------------------------------------

// Creates one folder; its parent must exist.
Result<void, PlatformError> path_create_dir(std::string_view path);
// Creates the folder with every missing ancestor; an existing folder is accepted.
Result<void, PlatformError> path_create_dirs(std::string_view path);
// Removes a non-folder entry (a link as itself). Retried while busy.
Result<void, PlatformError> path_remove_file(std::string_view path);
// Removes an empty folder. Retried while busy.
Result<void, PlatformError> path_remove_dir(std::string_view path);
// Removes the entry and everything below it (entry.hpp's remove_tree, from the parent folder);
// nothing there is success.
Result<void, PlatformError> path_remove_tree(std::string_view path);
// Renames; never replaces what stands at `to` (RENAME_NOREPLACE). Retried while busy.
Result<void, PlatformError> path_move_entry(std::string_view from, std::string_view to);
// Renames a file over whatever file stands at `to`. Retried while busy.
Result<void, PlatformError> path_replace_file(std::string_view from, std::string_view to);
// Makes a symbolic link at `link` holding `target` as given.
Result<void, PlatformError> path_make_link(std::string_view target, std::string_view link);
// Sets the permission bits of the entry (a link at the path is not followed: refused).
Result<void, PlatformError> path_set_mode(std::string_view path, std::uint32_t mode);
// fsync of a folder.
Result<void, PlatformError> path_flush_dir(std::string_view path);
// Creates the file (create-only, never through a link) with the permission bits, writes every
// byte and flushes it.
Result<void, PlatformError> path_write_new_file(std::string_view path, std::string_view bytes,
                                                std::uint32_t mode);

}  // namespace kestrom::platform

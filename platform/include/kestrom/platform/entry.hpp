// Entry operations below an opened root. Every path is a relative path (see relative_path.hpp);
// nothing below the root follows a link: a link on the way is refused, a link at the target is
// reported, removed or refused as the link itself. Messages name entries by their relative path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::platform {

// What an entry is, read without following it. Links, fifos, sockets and devices are Special.
enum class EntryKind { File, Directory, Special };

// The fuller answer of entry_details: the kind and, for a regular file, its mode facts.
struct EntryDetails {
  EntryKind kind = EntryKind::File;
  bool executable = false;  // S_IXUSR of a regular file
  std::uint64_t size = 0;
  std::uint64_t link_count = 1;
};

struct ListEntry {
  std::string name;  // bytes as the file system stores them
  EntryKind kind = EntryKind::File;
  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

struct ReadResult {
  std::string bytes;
  bool executable = false;
  FileIdentity identity;  // read after opening and before reading
};

// Whether a rename moves the source to a free name or swaps the two entries.
enum class RenameMode { Move, Exchange };

// Whether a read accepts a file that has other hard links.
enum class HardLinks { Allowed, Refused };

// ---- changes -------------------------------------------------------------------------------

// Creates one directory; the parent must exist; a taken name fails with "entity already exists".
Result<void, PlatformError> create_dir(const RootHandle& root, std::string_view path);
// Removes an empty directory. Retried while busy.
Result<void, PlatformError> remove_dir(const RootHandle& root, std::string_view path);
// Removes a non-directory entry (a link is removed as itself). Retried while busy.
Result<void, PlatformError> remove_file(const RootHandle& root, std::string_view path);
// Removes the entry and everything below it, depth first, links as links; absent is success.
// However deep the tree, only a few descriptors are open at once.
Result<void, PlatformError> remove_tree(const RootHandle& root, std::string_view path);
// Renames the source file over the destination (absent or a regular file). Retried while busy.
Result<void, PlatformError> replace_file(const RootHandle& root, std::string_view source,
                                         std::string_view destination);
// Renames an entry between roots; never replaces ("entity already exists"). Retried while busy.
Result<void, PlatformError> move_entry(const RootHandle& source_root, std::string_view source,
                                       const RootHandle& destination_root,
                                       std::string_view destination);
// move_entry within one root (RenameMode::Move), or an atomic exchange of the two entries.
Result<void, PlatformError> rename_entry(const RootHandle& root, std::string_view source,
                                         std::string_view destination, RenameMode mode);
// Atomic exchange of two entries (renameat2 RENAME_EXCHANGE); Unsupported where the file system
// cannot.
Result<void, PlatformError> exchange_entries(const RootHandle& root_a, std::string_view path_a,
                                             const RootHandle& root_b, std::string_view path_b);
// fsync of a directory; the empty path flushes the root.
Result<void, PlatformError> flush_dir(const RootHandle& root, std::string_view path);
// fsync of an open file; the system's error on failure.
Result<void, std::error_code> file_sync(int fd);
// Creates the file (create-only), writes every byte and flushes it.
Result<void, PlatformError> write_new_file(const RootHandle& root, std::string_view path,
                                           std::string_view bytes);
// Whether a file carries the execute bits.
enum class ExecutableBit { Off, On };
inline ExecutableBit executable_bit_of(bool executable) {
  return executable ? ExecutableBit::On : ExecutableBit::Off;
}
// write_new_file with mode 0755 (ExecutableBit::On) or 0644 (0700 or 0600 through a root whose
// new entries are the user's only, root.hpp).
Result<void, PlatformError> write_new_file_mode(const RootHandle& root, std::string_view path,
                                                std::string_view bytes, ExecutableBit bit);
// write_new_file (mode 0644) without the flush: for a file whose loss after a crash costs
// nothing, because a later flushed write or the caller's own check replaces what it said.
Result<void, PlatformError> write_new_file_unflushed(const RootHandle& root, std::string_view path,
                                                     std::string_view bytes);
// One file for write_new_files.
struct NewFile {
  std::string_view path;
  std::string_view bytes;
  bool executable = false;
  // The SHA-256 of `bytes` (64 lower-case hexadecimal characters) when the caller already proved
  // it, as a bundle's bytes are against their entry; empty: write_new_files_digested hashes them.
  std::string_view sha256 = {};
};
struct NewFileFailure {
  std::size_t index;  // the first failing file, in the given order
  PlatformError error;
};
// Who makes new files durable: each is flushed before the call returns, or the caller flushes a
// whole batch of them at once afterwards, with the folders that hold their names. With
// ByCaller each file's write-back starts as soon as it is written, so the caller's fsyncs mostly
// wait for writes under way; with ByFileSystemFlush none is started, since the caller's batch is
// one flush of the whole file system (target_flush_by_caller in file_flush.hpp says which), which
// writes every file's pages together instead of each file's on its own.
enum class TargetFlush { EachFile, ByCaller, ByFileSystemFlush };
// write_new_file_mode of every file, on the pool's threads, flushing each file only once a whole
// batch of them is written: one file system commit then covers many files instead of one. Each
// file's write-back starts as soon as its last byte is written (unless the caller's flush is
// TargetFlush::ByFileSystemFlush), so the flushes mostly wait for writes already under way. With
// TargetFlush::EachFile every file is flushed before this returns success.
Result<void, NewFileFailure> write_new_files(const RootHandle& root,
                                             const std::vector<NewFile>& files, WorkerPool& workers,
                                             TargetFlush flush = TargetFlush::EachFile);
// Sets or clears the execute bits of a regular file (never a link's target).
Result<void, PlatformError> set_executable(const RootHandle& root, std::string_view path,
                                           ExecutableBit bit);
// Clears every write bit of a regular file and keeps its execute bits (an installed engine).
Result<void, PlatformError> set_read_only(const RootHandle& root, std::string_view path);

// ---- questions -----------------------------------------------------------------------------

// The entry's kind, or none when it (or a folder on the way) is absent. "" is the root.
Result<std::optional<EntryKind>, PlatformError> entry_stat(const RootHandle& root,
                                                           std::string_view path);
// entry_stat with the executable bit, size and link count of the entry.
Result<std::optional<EntryDetails>, PlatformError> entry_details(const RootHandle& root,
                                                                 std::string_view path);
// The entry's identity (not following it), or none when absent. "" is the root's own identity.
Result<std::optional<FileIdentity>, PlatformError> entry_identity(const RootHandle& root,
                                                                  std::string_view path);
// entry_identity of every path, in the given order, each folder on the way opened once for all
// of them: the identities of many files of one tree cost one stat each, not a walk each.
std::vector<Result<std::optional<FileIdentity>, PlatformError>> entry_identities(
    const RootHandle& root, const std::vector<std::string>& paths);
// The target text stored in the symbolic link at the path, read through the root (the link is
// not followed); none when nothing is there or the entry is not a symbolic link. A caller that
// reads many links of one folder opens it once, where path_link_target walks its path each time.
Result<std::optional<std::string>, PlatformError> entry_link_target(const RootHandle& root,
                                                                    std::string_view path);
// The directory's entries with their kinds, sorted by name bytes. "" lists the root.
Result<std::vector<ListEntry>, PlatformError> list_dir(const RootHandle& root,
                                                       std::string_view path);
// The bytes of a regular file of at most `limit` bytes; larger fails before anything is read.
Result<ReadResult, PlatformError> read_file_limited(const RootHandle& root, std::string_view path,
                                                    std::uint64_t limit);
// As read_file_limited; with HardLinks::Refused a file with other hard links is refused.
Result<ReadResult, PlatformError> read_file_limited(const RootHandle& root, std::string_view path,
                                                    std::uint64_t limit, HardLinks hard_links);
// The size and SHA-256 (64 lower-case hexadecimal digits) of a regular file.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
// read_file_limited's checks, with the bytes digested as they are read and never kept.
Result<FileDigest, PlatformError> file_digest_limited(const RootHandle& root, std::string_view path,
                                                      std::uint64_t limit);
// What changes whenever a regular file's bytes may have changed: its volume and file number, its
// size, and its modification and status-change times in nanoseconds. No program can set the
// status-change time back, so a rewrite that restores the modification time still shows.
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of a regular file (the last name not followed); none when there is no entry there.
Result<std::optional<FileStamp>, PlatformError> file_stamp(const RootHandle& root,
                                                           std::string_view path);
// file_digest_limited, with the stamp of the file it read, taken from the open file before and
// after the read: none when the two differ (the file changed while it was read).
struct StampedFileDigest {
  FileDigest digest;
  std::optional<FileStamp> stamp;
};
Result<StampedFileDigest, PlatformError> file_digest_stamped_limited(const RootHandle& root,
                                                                     std::string_view path,
                                                                     std::uint64_t limit);
// The name under which the root's folder stores the entry the given name reaches, or none.
Result<std::optional<std::string>, PlatformError> entry_exact_name(const RootHandle& root,
                                                                   std::string_view name);
// True when the root's folder or one of its ancestors holds an entry named ".git".
bool inside_git_repository(const RootHandle& root);

// The root's path joined with the relative path's components (for messages and absolute-path
// services); none for a path that does not parse.
std::optional<std::string> absolute_entry_path(const RootHandle& root, std::string_view path);

}  // namespace kestrom::platform

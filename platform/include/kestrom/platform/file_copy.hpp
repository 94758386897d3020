// Whole files copied by the kernel from one held folder into new files under a root: a reflink
// where the file system shares extents, else copy_file_range, else read and write (another
// volume, or a kernel that refuses). No byte passes through the caller's memory. And new files
// written from bytes in memory with the same report of what each received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::platform {

// One file for copy_new_files.
struct FileCopy {
  std::string_view source;  // a name inside the source folder
  std::uint64_t size = 0;   // the size it should have: a larger file is refused before copying
  std::string_view target;  // a path below the target root, created new
  bool executable = false;  // the target's mode: 0755, else 0644
};

// Which end of a copy failed.
enum class CopySide { Source, Target };

struct FileCopyFailure {
  std::size_t index;  // the first failing file, in the given order
  CopySide side;
  PlatformError error;
};

// Opens `source_folder` below `source_root` once, then copies each listed file of it, opened by
// its name in that folder (never through a link, only a regular file), to a new file under
// `target_root` (create-only). Copies run on the pool's threads; each target's write-back starts
// as soon as its copy is complete (unless the caller's flush is TargetFlush::ByFileSystemFlush),
// and with TargetFlush::EachFile every target is flushed before success. At most `size` bytes of a
// source are copied; a shorter source gives a shorter target, left for the caller's digest to find.
// Source errors name the source as `source_folder`/name.
Result<void, FileCopyFailure> copy_new_files(const RootHandle& source_root,
                                             std::string_view source_folder,
                                             const std::vector<FileCopy>& files,
                                             const RootHandle& target_root, WorkerPool& workers,
                                             TargetFlush flush = TargetFlush::EachFile);

// What a copy wrote into one target, learnt while writing it.
struct CopiedFile {
  std::uint64_t size = 0;   // bytes written
  std::string sha256;       // of those bytes, 64 lower-case hexadecimal characters
  bool executable = false;  // the owner-execute bit of the file created
  FileIdentity identity;    // of the file created, from its own descriptor
};

// copy_new_files that hashes every byte as it is copied (a reflinked target is read once through
// its own descriptor instead) and takes each target's mode and identity from the descriptor that
// created it: one entry per file, in the given order. What a digest reading the targets back would
// report, without opening any of them again.
Result<std::vector<CopiedFile>, FileCopyFailure> copy_new_files_digested(
    const RootHandle& source_root, std::string_view source_folder,
    const std::vector<FileCopy>& files, const RootHandle& target_root, WorkerPool& workers,
    TargetFlush flush = TargetFlush::EachFile);

// write_new_files that reports what each file received as copy_new_files_digested does: the
// SHA-256 of the bytes given for it (the one its NewFile carries, when the caller proved it), and
// its size, mode and identity from the descriptor that created and wrote it. For bytes already in
// memory, where a copy from a stored file would open and read that file once more.
Result<std::vector<CopiedFile>, NewFileFailure> write_new_files_digested(
    const RootHandle& root, const std::vector<NewFile>& files, WorkerPool& workers,
    TargetFlush flush = TargetFlush::EachFile);

}  // namespace kestrom::platform

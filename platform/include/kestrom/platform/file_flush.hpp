// Files flushed together. A batch of installs writes hundreds of files; a flush of each, one after
// another, waits for the disk hundreds of times, while flushes given at once are merged by it
// (flush_dirs is the same for folders).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::platform {

// fsync of every listed regular file (never through a link), on the pool's helpers at once
// (WorkKind::Waits). Every file is flushed before success; on failure the error of the first
// failing file in the given order.
Result<void, PlatformError> flush_files(const RootHandle& root,
                                        const std::vector<std::string>& paths, WorkerPool& workers);

// flush_files of `files` and flush_dirs of `folders` in one batch, every flush at once: for files
// and the folders holding their names when none of them needs another made durable first. Every
// one is flushed before success; on failure the first failing file's error, else the first
// failing folder's, in the given orders. A large set of files is made durable by one flush of
// the root's file system instead (each entry still opened and checked as its fsync would be);
// that flush failing is the Io error "flush <root path>".
Result<void, PlatformError> flush_files_and_dirs(const RootHandle& root,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& folders,
                                                 WorkerPool& workers);

// How the files of a set are checked when their file system's flush covers them.
enum class FlushedFiles {
  Reopened,  // each opened by its name, as its own fsync would open it
  // Created by the caller just before (create-only, with the TargetFlush that
  // target_flush_by_caller gave for them): the folder each was created in is opened once and
  // checked, since a new file lies on its folder's file system (a listed folder among them is not
  // opened again either), and a file in a folder on another file system gets its own fsync. A file
  // removed or replaced since it was created is then not noticed: the caller proves what it wrote
  // by its digest.
  JustCreated,
};

// flush_files_and_dirs of files the caller has just created (FlushedFiles::JustCreated) and the
// folders holding them.
Result<void, PlatformError> flush_created_files_and_dirs(const RootHandle& root,
                                                         const std::vector<std::string>& files,
                                                         const std::vector<std::string>& folders,
                                                         WorkerPool& workers);

// Files and folders under one root, for a flush of several roots at once.
struct FlushSet {
  const RootHandle* root = nullptr;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  FlushedFiles files_are = FlushedFiles::Reopened;
};

// flush_files_and_dirs of every set in one batch, every flush at once: the sets' files counted
// together decide whether the file systems are flushed whole, and then each file system holding
// one of the roots is flushed once, through the first of its roots given, however many of the
// roots it holds: its write-back errors since that root was opened are reported, so the first
// root should be one opened before the later sets' files were written. On failure the first
// failing set's error, in the given order.
Result<void, PlatformError> flush_file_sets(const std::vector<FlushSet>& sets, WorkerPool& workers);
// flush_file_sets, with `meanwhile` run once on the calling thread (where it may use the pool)
// while the file systems' flush waits for the disk, on a thread of its own; after the fsyncs when
// the sets are made durable by fsyncs, and before the return on every other path. What `meanwhile`
// writes is not covered by this flush: a file system's flush writes back only what was dirty as it
// began.
Result<void, PlatformError> flush_file_sets_while(const std::vector<FlushSet>& sets,
                                                  WorkerPool& workers,
                                                  const std::function<void()>& meanwhile);

// flush_file_sets_while of one part of a larger step whose `step_files` files were written for one
// flush (target_flush_by_caller of that count): the part takes the flush the whole step's count
// gives, or its own count's when larger, so a step flushed in parts flushes each part as its
// files were written for.
Result<void, PlatformError> flush_file_sets_part_while(const std::vector<FlushSet>& sets,
                                                       std::size_t step_files, WorkerPool& workers,
                                                       const std::function<void()>& meanwhile);

// write_new_file_mode without the flush, its write-back started: for many files that one later
// file_system_flush makes durable together.
Result<void, PlatformError> write_new_file_mode_unflushed(const RootHandle& root,
                                                          std::string_view path,
                                                          std::string_view bytes,
                                                          ExecutableBit bit);

// syncfs of the root's file system: every file and folder written on it so far is durable
// after it. The fault seam may fail it ("flush", the root's path) as a disk would.
Result<void, PlatformError> file_system_flush(const RootHandle& root);

// Starts writing back everything dirty on the root's file system (syncfs on a thread of its own,
// through a descriptor of its own) and waits for nothing until destroyed: a flush made later
// then finds less to write. It makes nothing durable that anyone may rely on and reports nothing;
// its own descriptor keeps any write-back error for the flushes whose end their callers wait for,
// since syncfs reports one to each open file once.
class FileSystemWriteBehind {
 public:
  explicit FileSystemWriteBehind(const RootHandle& root);
  // Waits for the write-back to end.
  ~FileSystemWriteBehind();
  FileSystemWriteBehind(const FileSystemWriteBehind&) = delete;
  FileSystemWriteBehind& operator=(const FileSystemWriteBehind&) = delete;

 private:
  std::thread thread_;
};

// How new files should be written that the caller then makes durable in one flush_files_and_dirs
// of `files` files: TargetFlush::ByFileSystemFlush when that set is large enough to be one flush
// of the file system, else TargetFlush::ByCaller.
TargetFlush target_flush_by_caller(std::size_t files);

}  // namespace kestrom::platform

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestrom/platform/entry.hpp"

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/platform/file_copy.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "kestrom/platform/seams.hpp"
#include "posix/internal.hpp"
#include "posix/parent_folders.hpp"
#include "posix/walk.hpp"
#include "text.hpp"
#include "texts.hpp"

namespace kestrom::platform {

using detail::AttemptFailure;
using detail::DirFd;
using detail::identity_of_fd;
using detail::join_components;
using detail::platform_error_into_cause;
using detail::UniqueFd;

namespace {

using Components = std::vector<std::string>;

// The statx of the last of `comps` in its opened parent folder, without following it, or none
// when it is absent. `op_label` names a failure of the query.
Result<std::optional<struct statx>, PlatformError> stat_last_name_in(int parent_fd,
                                                                     const Components& comps,
                                                                     std::string_view op_label) {
  const std::string& name = comps.back();
  if (name.size() > detail::kMaxNameBytes) {
    return unexpected(PlatformError::io(op_label, join_components(comps), Cause::name_too_long()));
  }
  struct statx sx;
  if (int err = detail::statx_at(parent_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, &sx); err != 0) {
    if (err == ENOENT) return std::optional<struct statx>();
    return unexpected(PlatformError::from_cause(op_label, join_components(comps), Cause::os(err)));
  }
  return std::optional<struct statx>(sx);
}

// The statx of an entry without following it, or none when it (or a folder on the way) is
// absent. `op_label` names a failure of the final query.
Result<std::optional<struct statx>, PlatformError> stat_entry(const RootHandle& root,
                                                              const Components& comps,
                                                              std::string_view op_label) {
  struct statx sx;
  if (comps.empty()) {
    if (int err = detail::statx_at(root.fd(), "", AT_EMPTY_PATH, &sx); err != 0) {
      return unexpected(PlatformError::from_cause(op_label, root.path(), Cause::os(err)));
    }
    return std::optional<struct statx>(sx);
  }
  auto parent = detail::open_parent(root, comps);
  if (!parent) {
    if (parent.error().is_not_found()) return std::optional<struct statx>();
    return unexpected(std::move(parent.error()));
  }
  return stat_last_name_in(parent->fd, comps, op_label);
}

// Checks the last component `name` of a path about to be created, shown as `text`.
std::optional<PlatformError> check_new_name(std::string_view op_label, const std::string& name,
                                            const std::string& text) {
  if (name.size() > detail::kMaxNameBytes) {
    return PlatformError::io(op_label, text, Cause::name_too_long());
  }
  return detail::check_portable_name(name);
}

std::optional<PlatformError> check_new_name(std::string_view op_label, const Components& comps) {
  if (comps.back().size() > detail::kMaxNameBytes) {
    return check_new_name(op_label, comps.back(), join_components(comps));
  }
  return detail::check_portable_name(comps.back());
}

PlatformError empty_path_error() {
  return PlatformError::unsafe(std::string(platform_texts::kEmptyRelativePath));
}

mode_t new_folder_mode(NewEntryAccess access) {
  return access == NewEntryAccess::UserOnly ? 0700 : 0777;
}

mode_t new_file_mode(NewEntryAccess access, bool executable) {
  if (access == NewEntryAccess::UserOnly) return executable ? 0700 : 0600;
  return executable ? 0755 : 0644;
}

// An attempt's open of a parent: its failure becomes the attempt's cause.
AttemptFailure into_failure(const PlatformError& e) { return platform_error_into_cause(e); }

}  // namespace

Result<void, PlatformError> create_dir(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, comps));
  if (auto refused = check_new_name(op::kCreateDirectory, comps)) return unexpected(*refused);
  if (::mkdirat(parent.fd, comps.back().c_str(), new_folder_mode(root.new_entry_access())) != 0) {
    int err = errno;
    Cause cause = err == EEXIST ? Cause::already_exists() : Cause::os(err);
    return unexpected(
        PlatformError::from_cause(op::kCreateDirectory, join_components(comps), cause));
  }
  return {};
}

Result<void, PlatformError> write_new_file(const RootHandle& root, std::string_view path,
                                           std::string_view bytes) {
  return write_new_file_mode(root, path, bytes, ExecutableBit::Off);
}

namespace {

using ParentEntry = detail::ParentFolders::Entry;

// Creates the file an entry of ParentFolders names (create-only, in the root's new-entry mode) in
// its held folder, and opens it for writing.
Result<UniqueFd, PlatformError> create_new(const ParentEntry& entry, NewEntryAccess access,
                                           bool executable, int open_mode = O_WRONLY) {
  if (entry.failed) return unexpected(*entry.failed);
  if (entry.root_itself) return unexpected(empty_path_error());
  if (!*entry.folder) return unexpected(entry.folder->error());
  if (auto refused = check_new_name(op::kCreate, entry.name, entry.text)) {
    return unexpected(*refused);
  }
  int fd = ::openat((*entry.folder)->fd, entry.name.c_str(),
                    open_mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    new_file_mode(access, executable));
  if (fd < 0) {
    int err = errno;
    Cause cause = err == EEXIST ? Cause::already_exists() : Cause::os(err);
    return unexpected(PlatformError::from_cause(op::kCreate, entry.text, cause));
  }
  return UniqueFd(fd);
}

// Creates the file an entry of ParentFolders names (create-only) and writes every byte; the
// caller flushes it.
Result<UniqueFd, PlatformError> create_and_write(const ParentEntry& entry, NewEntryAccess access,
                                                 std::string_view bytes, bool executable) {
  KESTROM_TRY_ASSIGN(auto file, create_new(entry, access, executable));
  const int fd = file.get();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Cause cause = Cause::os(n < 0 ? errno : EIO);
      return unexpected(PlatformError::from_cause(op::kWrite, entry.text, cause));
    }
    done += static_cast<std::size_t>(n);
  }
  return file;
}

// Starts the write-back of a new file now, so the flush that follows finds most of it done
// (only a hint: the flush reports any failure), unless the caller's flush is the file system's,
// which writes the pages of every file together.
void write_back_start_unless_flushed_as_file_system(int fd, TargetFlush flush) {
  if (flush != TargetFlush::ByFileSystemFlush) detail::write_back_start(fd);
}

Result<void, PlatformError> flush_written(int fd, std::string_view path) {
  if (::fsync(fd) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlush, std::string(path), Cause::os(errno)));
  }
  return {};
}

// Files held open at once by write_new_files, well under the usual descriptor limit.
constexpr std::size_t kWriteBatch = 256;

// The order in which the helpers take the files of a batch. A sorted list holds each folder's
// files together, and helpers creating names in one folder queue for that folder's lock, so
// consecutive picks come from eight blocks of the list in turn, most often eight folders.
std::vector<std::size_t> creation_order(std::size_t count) {
  constexpr std::size_t kBlocks = 8;
  const std::size_t block = (count + kBlocks - 1) / kBlocks;
  std::vector<std::size_t> order;
  order.reserve(count);
  for (std::size_t j = 0; j < block; ++j) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      if (b * block + j < count) order.push_back(b * block + j);
    }
  }
  return order;
}

// The failure of the lowest index among files handled on many helpers at once: the one a run in
// the given order would have met first, whatever order the helpers took them in.
template <typename Failure>
class FirstFailure {
 public:
  void record(Failure failure) {
    std::lock_guard lock(mutex_);
    if (!first_ || failure.index < first_->index) first_.emplace(std::move(failure));
  }
  bool any() const {
    std::lock_guard lock(mutex_);
    return first_.has_value();
  }
  // Whether a file before the i-th already failed: the ones after it need not be handled.
  bool before(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return first_.has_value() && first_->index < i;
  }
  std::optional<Failure> take() { return std::move(first_); }

 private:
  mutable std::mutex mutex_;
  std::optional<Failure> first_;
};

// Runs step(i) for every i in [begin, end) on the pool in creation_order, skipping the files after
// one that failed: taken out of order, the first failure in the given order is still the one
// reported.
template <typename Failure, typename Step>
void each_file_created_spread(WorkerPool& workers, std::size_t begin, std::size_t end,
                              const FirstFailure<Failure>& first, const Step& step) {
  const std::vector<std::size_t> order = creation_order(end - begin);
  workers.run_each(end - begin, [&](std::size_t picked) {
    const std::size_t i = begin + order[picked];
    if (!first.before(i)) step(i);
  });
}

}  // namespace

Result<void, PlatformError> write_new_file_mode(const RootHandle& root, std::string_view path,
                                                std::string_view bytes, ExecutableBit bit) {
  const detail::ParentFolders parent(root, std::array{path});
  KESTROM_TRY_ASSIGN(auto file, create_and_write(parent[0], root.new_entry_access(), bytes,
                                                 bit == ExecutableBit::On));
  return flush_written(file.get(), path);
}

Result<void, PlatformError> write_new_file_unflushed(const RootHandle& root, std::string_view path,
                                                     std::string_view bytes) {
  const detail::ParentFolders parent(root, std::array{path});
  KESTROM_TRY_ASSIGN(auto file, create_and_write(parent[0], root.new_entry_access(), bytes, false));
  detail::write_back_start(file.get());
  return {};
}

Result<void, PlatformError> write_new_file_mode_unflushed(const RootHandle& root,
                                                          std::string_view path,
                                                          std::string_view bytes,
                                                          ExecutableBit bit) {
  const detail::ParentFolders parent(root, std::array{path});
  KESTROM_TRY_ASSIGN(auto file, create_and_write(parent[0], root.new_entry_access(), bytes,
                                                 bit == ExecutableBit::On));
  detail::write_back_start(file.get());
  return {};
}

namespace {

// What a new file's descriptor says of it once written: its mode and identity, with no name
// looked up, and the digest of the bytes it was given (the caller's, when it proved them).
Result<CopiedFile, PlatformError> written_file_described(int fd, const NewFile& file) {
  struct statx sx {};
  if (const int err = detail::statx_at(fd, "", AT_EMPTY_PATH, &sx); err != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, std::string(file.path), Cause::os(err)));
  }
  std::string digest =
      file.sha256.empty() ? contracts::sha256_hex(file.bytes) : std::string(file.sha256);
  return CopiedFile{sx.stx_size, std::move(digest), (sx.stx_mode & S_IXUSR) != 0,
                    detail::identity_from_statx(sx)};
}

// write_new_files, with what each file received put in `written` when it is given (sized to
// `files` by the caller).
Result<void, NewFileFailure> write_new_files_into(const RootHandle& root,
                                                  const std::vector<NewFile>& files,
                                                  WorkerPool& workers, TargetFlush flush,
                                                  std::vector<CopiedFile>* written) {
  FirstFailure<NewFileFailure> first;
  auto fail = [&](std::size_t i, PlatformError error) {
    first.record(NewFileFailure{i, std::move(error)});
  };
  for (std::size_t begin = 0; begin < files.size() && !first.any(); begin += kWriteBatch) {
    const std::size_t end = std::min(files.size(), begin + kWriteBatch);
    std::vector<UniqueFd> open(end - begin);
    std::vector<std::string_view> paths;
    paths.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) paths.push_back(files[i].path);
    const detail::ParentFolders parents(root, paths);
    each_file_created_spread(workers, begin, end, first, [&](std::size_t i) {
      auto file = create_and_write(parents[i - begin], root.new_entry_access(), files[i].bytes,
                                   files[i].executable);
      if (!file) return fail(i, std::move(file.error()));
      if (written != nullptr) {
        auto described = written_file_described(file->get(), files[i]);
        if (!described) return fail(i, std::move(described.error()));
        (*written)[i] = std::move(*described);
      }
      write_back_start_unless_flushed_as_file_system(file->get(), flush);
      open[i - begin] = std::move(*file);
    });
    if (first.any()) break;
    if (flush != TargetFlush::EachFile) continue;
    // The flushes wait for the disk: on every helper, so it sees many of them at once.
    workers.run_each(
        end - begin,
        [&](std::size_t k) {
          if (first.any()) return;
          if (auto r = flush_written(open[k].get(), files[begin + k].path); !r) {
            fail(begin + k, std::move(r.error()));
          }
        },
        WorkKind::Waits);
  }
  if (auto failure = first.take()) return unexpected(std::move(*failure));
  return {};
}

}  // namespace

Result<void, NewFileFailure> write_new_files(const RootHandle& root,
                                             const std::vector<NewFile>& files, WorkerPool& workers,
                                             TargetFlush flush) {
  return write_new_files_into(root, files, workers, flush, nullptr);
}

Result<std::vector<CopiedFile>, NewFileFailure> write_new_files_digested(
    const RootHandle& root, const std::vector<NewFile>& files, WorkerPool& workers,
    TargetFlush flush) {
  std::vector<CopiedFile> written(files.size());
  KESTROM_TRY(write_new_files_into(root, files, workers, flush, &written));
  return written;
}

namespace {

// Whether the file systems of this process refused a reflink once; later copies go straight to
// copy_file_range.
std::atomic<bool> reflink_refused{false};

// The bytes of a copy through memory, one buffer per thread for every such copy it makes.
constexpr std::size_t kCopyChunk = 1 << 20;
char* copy_chunk() {
  static thread_local std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
  return chunk.get();
}

// Copies up to `size` bytes from `in` to `out`, both at offset 0: a reflink, else
// copy_file_range, else read and write. errno on failure.
Result<void, int> copy_bytes(int in, int out, std::uint64_t size) {
  if (!reflink_refused.load(std::memory_order_relaxed)) {
    if (::ioctl(out, FICLONE, in) == 0) return {};
    reflink_refused.store(true, std::memory_order_relaxed);
  }
  std::uint64_t done = 0;
  bool in_kernel = true;
  while (done < size && in_kernel) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      // Another volume, or a kernel or file system that does not copy: bytes through memory.
      if (done == 0 && (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
        in_kernel = false;
        break;
      }
      return unexpected(err);
    }
    if (n == 0) return {};  // the source is shorter: its digest tells the caller
    done += static_cast<std::uint64_t>(n);
  }
  if (in_kernel) return {};
  char* const chunk = copy_chunk();
  while (done < size) {
    ssize_t n = ::read(in, chunk, std::min<std::uint64_t>(kCopyChunk, size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) return {};
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(out, chunk + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return unexpected(w < 0 ? errno : EIO);
      put += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// copy_bytes hashing what the target receives: a reflink, then the target read once through its
// own descriptor (so the hash is of the target's bytes, whatever the source does after the clone);
// else read from `in`, hashed and written to `out` chunk by chunk, so each byte crosses memory
// once. errno on failure.
Result<void, int> copy_bytes_digested(int in, int out, std::uint64_t size,
                                      contracts::Sha256& digest) {
  char* const chunk = copy_chunk();
  int from = in;
  if (!reflink_refused.load(std::memory_order_relaxed)) {
    if (::ioctl(out, FICLONE, in) == 0) {
      from = out;
    } else {
      reflink_refused.store(true, std::memory_order_relaxed);
    }
  }
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(from, chunk, std::min<std::uint64_t>(kCopyChunk, size - done),
                        static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) return {};  // the source is shorter: its size tells the caller
    digest.update(std::string_view(chunk, static_cast<std::size_t>(n)));
    for (ssize_t put = 0; from == in && put < n;) {
      ssize_t w = ::pwrite(out, chunk + put, static_cast<std::size_t>(n - put),
                           static_cast<off_t>(done) + put);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return unexpected(w < 0 ? errno : EIO);
      put += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// copy_new_files, with what each target received put in `copied` when it is given (sized to
// `files` by the caller).
Result<void, FileCopyFailure> copy_new_files_into(const RootHandle& source_root,
                                                  std::string_view source_folder,
                                                  const std::vector<FileCopy>& files,
                                                  const RootHandle& target_root,
                                                  WorkerPool& workers, TargetFlush flush,
                                                  std::vector<CopiedFile>* copied) {
  auto comps = relative_path_components(source_folder);
  if (!comps) return unexpected(FileCopyFailure{0, CopySide::Source, std::move(comps.error())});
  const std::string folder_text = join_components(*comps);
  auto folder = detail::open_dir_chain(source_root, *comps, comps->size(), detail::DirAccess::Path);
  if (!folder) return unexpected(FileCopyFailure{0, CopySide::Source, std::move(folder.error())});
  const int folder_fd = folder->fd;

  FirstFailure<FileCopyFailure> first;
  auto fail = [&](std::size_t i, CopySide side, PlatformError error) {
    first.record(FileCopyFailure{i, side, std::move(error)});
  };
  for (std::size_t begin = 0; begin < files.size() && !first.any(); begin += kWriteBatch) {
    const std::size_t end = std::min(files.size(), begin + kWriteBatch);
    std::vector<UniqueFd> open(end - begin);
    std::vector<std::string_view> targets;
    targets.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) targets.push_back(files[i].target);
    const detail::ParentFolders target_parents(target_root, targets);
    each_file_created_spread(workers, begin, end, first, [&](std::size_t i) {
      const std::size_t k = i - begin;
      const FileCopy& file = files[i];
      const std::string name(file.source);
      auto source = detail::open_regular_at(
          folder_fd, name, detail::PathText{folder_text, "", name}, file.size, HardLinks::Allowed);
      if (!source) return fail(i, CopySide::Source, std::move(source.error()));
      // Read back once after a reflink when digested: opened for reading too.
      auto target = create_new(target_parents[k], target_root.new_entry_access(), file.executable,
                               copied != nullptr ? O_RDWR : O_WRONLY);
      if (!target) return fail(i, CopySide::Target, std::move(target.error()));
      const auto write_failed = [&](int err) {
        fail(i, CopySide::Target,
             PlatformError::from_cause(op::kWrite, std::string(file.target), Cause::os(err)));
      };
      if (copied == nullptr) {
        if (auto bytes = copy_bytes(source->fd.get(), target->get(), file.size); !bytes) {
          return write_failed(bytes.error());
        }
      } else {
        contracts::Sha256 digest;
        if (auto bytes = copy_bytes_digested(source->fd.get(), target->get(), file.size, digest);
            !bytes) {
          return write_failed(bytes.error());
        }
        // The mode and identity of the file as created, from its descriptor: no name is looked up.
        struct statx sx {};
        if (const int err = detail::statx_at(target->get(), "", AT_EMPTY_PATH, &sx); err != 0) {
          return fail(
              i, CopySide::Target,
              PlatformError::from_cause(op::kStat, std::string(file.target), Cause::os(err)));
        }
        (*copied)[i] = CopiedFile{sx.stx_size, digest.finish_hex(), (sx.stx_mode & S_IXUSR) != 0,
                                  detail::identity_from_statx(sx)};
      }
      write_back_start_unless_flushed_as_file_system(target->get(), flush);
      open[k] = std::move(*target);
    });
    if (first.any() || flush != TargetFlush::EachFile) continue;
    // The flushes wait for the disk: on every helper, so it sees many of them at once.
    workers.run_each(
        end - begin,
        [&](std::size_t k) {
          if (first.any()) return;
          if (auto r = flush_written(open[k].get(), files[begin + k].target); !r) {
            fail(begin + k, CopySide::Target, std::move(r.error()));
          }
        },
        WorkKind::Waits);
  }
  if (auto failure = first.take()) return unexpected(std::move(*failure));
  return {};
}

}  // namespace

Result<void, FileCopyFailure> copy_new_files(const RootHandle& source_root,
                                             std::string_view source_folder,
                                             const std::vector<FileCopy>& files,
                                             const RootHandle& target_root, WorkerPool& workers,
                                             TargetFlush flush) {
  return copy_new_files_into(source_root, source_folder, files, target_root, workers, flush,
                             nullptr);
}

Result<std::vector<CopiedFile>, FileCopyFailure> copy_new_files_digested(
    const RootHandle& source_root, std::string_view source_folder,
    const std::vector<FileCopy>& files, const RootHandle& target_root, WorkerPool& workers,
    TargetFlush flush) {
  std::vector<CopiedFile> copied(files.size());
  KESTROM_TRY(
      copy_new_files_into(source_root, source_folder, files, target_root, workers, flush, &copied));
  return copied;
}

Result<void, PlatformError> remove_file(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  return detail::retry_busy(op::kRemove, join_components(comps),
                            [&]() -> std::optional<AttemptFailure> {
                              auto parent = detail::open_parent(root, comps);
                              if (!parent) return into_failure(parent.error());
                              if (::unlinkat(parent->fd, comps.back().c_str(), 0) != 0) {
                                return Cause::os(errno);
                              }
                              return std::nullopt;
                            });
}

Result<void, PlatformError> remove_dir(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  return detail::retry_busy(op::kRemoveDirectory, join_components(comps),
                            [&]() -> std::optional<AttemptFailure> {
                              auto parent = detail::open_parent(root, comps);
                              if (!parent) return into_failure(parent.error());
                              if (::unlinkat(parent->fd, comps.back().c_str(), AT_REMOVEDIR) != 0) {
                                return Cause::os(errno);
                              }
                              return std::nullopt;
                            });
}

namespace {

// One folder of a tree being removed: its name in its parent, its identity (read from its
// descriptor when that is let go), its listing and how far the removal has gone through it. Only
// the last few folders keep their descriptors.
struct RemovalFolder {
  std::string name;
  FileIdentity identity;
  std::vector<ListEntry> entries;
  std::size_t next = 0;
  UniqueFd fd;
};

// Removes a non-directory entry as itself (a link's target is never touched).
Result<void, PlatformError> remove_entry_at(int parentfd, const std::string& name,
                                            const detail::PathTextSource& path_text) {
  return detail::retry_busy(op::kRemove, path_text, [&]() -> std::optional<AttemptFailure> {
    if (::unlinkat(parentfd, name.c_str(), 0) != 0) return Cause::os(errno);
    return std::nullopt;
  });
}

// Removes the directory `name` of the open directory `parentfd` with everything below it,
// depth first. Each folder is opened from its parent's descriptor and left through "..", its
// parent's identity checked on the way up, so a folder swapped for a link cannot redirect the
// walk and a tree deeper than the descriptor limit is removed whole.
Result<void, PlatformError> remove_folder_tree_at(int parentfd, const std::string& name,
                                                  const std::string& top_text) {
  std::vector<RemovalFolder> folders;
  // The path text of the folder at `depth` (1 is the top), or of one entry of it; for messages.
  auto path_of = [&](std::size_t depth, const std::string* entry) {
    std::string out = top_text;
    for (std::size_t i = 1; i < depth && i < folders.size(); ++i) {
      out += '/';
      out += folders[i].name;
    }
    if (entry != nullptr) {
      out += '/';
      out += *entry;
    }
    return out;
  };
  // Opens and lists the folder `folder_name` of the open directory `at` (whose depth is
  // `depth`); false when it is gone, or stopped being a folder since it was listed (it is then
  // removed as the entry it now is).
  auto open_folder = [&](int at, const std::string& folder_name,
                         std::size_t depth) -> Result<bool, PlatformError> {
    auto folder_path = [&] { return depth == 0 ? top_text : path_of(depth, &folder_name); };
    int fd = ::openat(at, folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return false;
      if (err == ELOOP || err == ENOTDIR) {
        KESTROM_TRY(remove_entry_at(at, folder_name, folder_path));
        return false;
      }
      return unexpected(PlatformError::from_cause(op::kOpen, folder_path(), Cause::os(err)));
    }
    RemovalFolder folder;
    folder.name = folder_name;
    folder.fd = UniqueFd(fd);
    // Just opened, so the listing starts at the folder's start with no rewind.
    auto entries = detail::read_dir_entries_just_opened(fd);
    if (!entries) {
      return unexpected(
          PlatformError::from_cause(op::kList, folder_path(), Cause::os(entries.error())));
    }
    folder.entries = std::move(*entries);
    detail::sort_entries(folder.entries);
    folders.push_back(std::move(folder));
    // Keep the descriptors of the last few folders; the others are reached again through "..".
    // A folder's identity is needed only then, to check the folder reached again is the one
    // left, and its descriptor gives it up to that moment as at its open.
    if (folders.size() > detail::kWalkOpenFolders &&
        folders[folders.size() - 1 - detail::kWalkOpenFolders].fd) {
      const std::size_t depth = folders.size() - detail::kWalkOpenFolders;
      RemovalFolder& kept = folders[depth - 1];
      auto identity = identity_of_fd(kept.fd.get());
      if (!identity) {
        return unexpected(PlatformError::from_cause(op::kIdentity, path_of(depth, nullptr),
                                                    Cause::os(identity.error())));
      }
      kept.identity = *identity;
      kept.fd.reset();
    }
    return true;
  };

  KESTROM_TRY_ASSIGN(bool opened, open_folder(parentfd, name, 0));
  if (!opened) return {};
  while (!folders.empty()) {
    RemovalFolder& folder = folders.back();
    const std::size_t depth = folders.size();
    if (folder.next < folder.entries.size()) {
      const ListEntry& entry = folder.entries[folder.next++];
      if (entry.kind == EntryKind::Directory) {
        KESTROM_TRY(open_folder(folder.fd.get(), entry.name, depth));
      } else {
        KESTROM_TRY(remove_entry_at(folder.fd.get(), entry.name,
                                    [&] { return path_of(depth, &entry.name); }));
      }
      continue;
    }
    // Every entry is gone: remove the folder itself from its parent.
    const std::string folder_path = path_of(depth, nullptr);
    int parent = parentfd;
    if (depth > 1) {
      RemovalFolder& above = folders[depth - 2];
      if (!above.fd) {
        auto up = detail::open_ancestor(folder.fd.get(), 1);
        if (!up) {
          return unexpected(PlatformError::from_cause(op::kOpen, path_of(depth - 1, nullptr),
                                                      Cause::os(up.error())));
        }
        above.fd = UniqueFd(*up);
        auto now = identity_of_fd(above.fd.get());
        if (!now || !(*now == above.identity)) {
          return unexpected(PlatformError::unsafe(
              platform_texts::folder_changed_during_walk(path_of(depth - 1, nullptr))));
        }
      }
      parent = above.fd.get();
    }
    const std::string folder_name = folder.name;
    folders.pop_back();
    KESTROM_TRY(detail::retry_busy(op::kRemoveDirectory, folder_path,
                                   [&]() -> std::optional<AttemptFailure> {
                                     if (::unlinkat(parent, folder_name.c_str(), AT_REMOVEDIR) != 0)
                                       return Cause::os(errno);
                                     return std::nullopt;
                                   }));
  }
  return {};
}

}  // namespace

Result<void, PlatformError> remove_tree(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) {
    return unexpected(PlatformError::unsafe(std::string(platform_texts::kRefusingToRemoveRoot)));
  }
  // The parent opened once serves the entry's status and its removal.
  auto parent = detail::open_parent(root, comps);
  if (!parent) {
    if (parent.error().is_not_found()) return {};
    return unexpected(std::move(parent.error()));
  }
  KESTROM_TRY_ASSIGN(auto st, stat_last_name_in(parent->fd, comps, op::kStat));
  if (!st.has_value()) return {};
  const std::string path_text = join_components(comps);
  if (detail::kind_from_mode(st->stx_mode) != EntryKind::Directory) {
    return remove_entry_at(parent->fd, comps.back(), [&] { return path_text; });
  }
  return remove_folder_tree_at(parent->fd, comps.back(), path_text);
}

Result<void, PlatformError> replace_file(const RootHandle& root, std::string_view source,
                                         std::string_view destination) {
  KESTROM_TRY_ASSIGN(auto src, relative_path_components(source));
  KESTROM_TRY_ASSIGN(auto dst, relative_path_components(destination));
  const std::string dst_text = join_components(dst);
  KESTROM_TRY_ASSIGN(auto dst_stat, stat_entry(root, dst, op::kStat));
  if (dst_stat.has_value() && !S_ISREG(dst_stat->stx_mode)) {
    return unexpected(PlatformError::unsafe(platform_texts::is_not_regular_file(dst_text)));
  }
  KESTROM_TRY_ASSIGN(auto dparent, detail::open_parent(root, dst));
  if (auto refused = check_new_name(op::kReplace, dst)) return unexpected(*refused);
  const std::string path_text =
      platform_texts::source_to_destination(join_components(src), dst_text);
  return detail::retry_busy(op::kReplace, path_text, [&]() -> std::optional<AttemptFailure> {
    auto sparent = detail::open_parent(root, src);
    if (!sparent) return into_failure(sparent.error());
    const char* sname = src.back().c_str();
    struct stat st;
    if (::fstatat(sparent->fd, sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return Cause::os(errno);
    // Only a non-directory moves here; a link is moved as the link itself.
    if (S_ISDIR(st.st_mode)) return Cause::os(EISDIR);
    if (::renameat(sparent->fd, sname, dparent.fd, dst.back().c_str()) != 0) {
      return Cause::os(errno);
    }
    return std::nullopt;
  });
}

namespace {

Result<void, PlatformError> cross_volume_or(Result<void, PlatformError> result,
                                            const std::string& path_text) {
  if (!result && result.error().kind() == PlatformErrorKind::Io &&
      result.error().cause() == Cause::os(EXDEV)) {
    return unexpected(PlatformError::cross_volume(path_text));
  }
  return result;
}

PlatformError no_exchange_error() {
  return PlatformError::unsupported(std::string(platform_texts::kNoAtomicExchange));
}

}  // namespace

Result<void, PlatformError> move_entry(const RootHandle& source_root, std::string_view source,
                                       const RootHandle& destination_root,
                                       std::string_view destination) {
  KESTROM_TRY_ASSIGN(auto src, relative_path_components(source));
  KESTROM_TRY_ASSIGN(auto dst, relative_path_components(destination));
  if (dst.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto dparent, detail::open_parent(destination_root, dst));
  if (auto refused = check_new_name(op::kRename, dst)) return unexpected(*refused);
  const std::string src_text = join_components(src);
  const std::string path_text =
      platform_texts::source_to_destination(src_text, join_components(dst));
  auto result = detail::retry_busy(op::kRename, path_text, [&]() -> std::optional<AttemptFailure> {
    auto sparent = detail::open_parent(source_root, src);
    if (!sparent) return into_failure(sparent.error());
    const char* sname = src.back().c_str();
    struct stat st;
    if (::fstatat(sparent->fd, sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return Cause::os(errno);
    if (S_ISLNK(st.st_mode))
      return PlatformError::unsafe(platform_texts::is_symbolic_link(src_text));
    // RENAME_NOREPLACE: the kernel refuses a taken name atomically; never check-then-rename.
    if (::renameat2(sparent->fd, sname, dparent.fd, dst.back().c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      return err == EEXIST ? Cause::already_exists() : Cause::os(err);
    }
    return std::nullopt;
  });
  return cross_volume_or(std::move(result), path_text);
}

Result<void, PlatformError> exchange_entries(const RootHandle& root_a, std::string_view path_a,
                                             const RootHandle& root_b, std::string_view path_b) {
  KESTROM_TRY_ASSIGN(auto a, relative_path_components(path_a));
  KESTROM_TRY_ASSIGN(auto b, relative_path_components(path_b));
  if (current_platform_seams().exchange_unsupported) {
    return unexpected(no_exchange_error());
  }
  if (a.empty() || b.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto pa, detail::open_parent(root_a, a));
  KESTROM_TRY_ASSIGN(auto pb, detail::open_parent(root_b, b));
  const std::string a_text = join_components(a);
  const std::string b_text = join_components(b);
  const std::string path_text = platform_texts::source_to_destination(a_text, b_text);
  auto result = detail::retry_busy(op::kRename, path_text, [&]() -> std::optional<AttemptFailure> {
    struct stat st;
    if (::fstatat(pa.fd, a.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Cause::os(errno);
    }
    if (S_ISLNK(st.st_mode)) return PlatformError::unsafe(platform_texts::is_symbolic_link(a_text));
    if (::fstatat(pb.fd, b.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Cause::os(errno);
    }
    if (S_ISLNK(st.st_mode)) return PlatformError::unsafe(platform_texts::is_symbolic_link(b_text));
    if (::renameat2(pa.fd, a.back().c_str(), pb.fd, b.back().c_str(), RENAME_EXCHANGE) != 0) {
      int err = errno;
      if (err == EINVAL || err == ENOSYS) return no_exchange_error();
      return Cause::os(err);
    }
    return std::nullopt;
  });
  return cross_volume_or(std::move(result), path_text);
}

Result<void, PlatformError> rename_entry(const RootHandle& root, std::string_view source,
                                         std::string_view destination, RenameMode mode) {
  if (mode == RenameMode::Exchange) return exchange_entries(root, source, root, destination);
  return move_entry(root, source, root, destination);
}

Result<void, PlatformError> flush_dir(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  KESTROM_TRY_ASSIGN(auto dir,
                     detail::open_dir_chain(root, comps, comps.size(), detail::DirAccess::Read));
  if (::fsync(dir.fd) != 0) {
    return unexpected(
        PlatformError::from_cause(op::kFlushDirectory, join_components(comps), Cause::os(errno)));
  }
  return {};
}

Result<void, std::error_code> file_sync(int fd) {
  if (::fsync(fd) != 0) return unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

// Applies `change` to the permission bits of a regular file, opened without following a link.
template <typename Change>
Result<void, PlatformError> file_mode_change(const RootHandle& root, std::string_view path,
                                             Change change) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  const std::string path_text = join_components(comps);
  auto not_regular = [&] {
    return PlatformError::unsafe(platform_texts::is_not_regular_file(path_text));
  };
  if (comps.empty()) return unexpected(not_regular());
  KESTROM_TRY_ASSIGN(auto st, stat_entry(root, comps, op::kStat));
  if (!st.has_value() || !S_ISREG(st->stx_mode)) return unexpected(not_regular());
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, comps));
  int fd = ::openat(parent.fd, comps.back().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return unexpected(not_regular());
    return unexpected(PlatformError::from_cause(op::kOpen, path_text, Cause::os(err)));
  }
  UniqueFd file(fd);
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, path_text, Cause::os(errno)));
  }
  if (!S_ISREG(now.st_mode)) return unexpected(not_regular());
  const mode_t mode = change(static_cast<mode_t>(now.st_mode & 07777));
  if (mode != (now.st_mode & 07777) && ::fchmod(fd, mode) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, path_text, Cause::os(errno)));
  }
  return {};
}

}  // namespace

Result<void, PlatformError> set_executable(const RootHandle& root, std::string_view path,
                                           ExecutableBit bit) {
  return file_mode_change(root, path, [bit](mode_t mode) {
    if (bit == ExecutableBit::On) {
      // Execute where reading is allowed, as chmod +x does under the usual umask.
      mode |= S_IXUSR;
      if (mode & S_IRGRP) mode |= S_IXGRP;
      if (mode & S_IROTH) mode |= S_IXOTH;
    } else {
      mode &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
    }
    return mode;
  });
}

Result<void, PlatformError> set_read_only(const RootHandle& root, std::string_view path) {
  return file_mode_change(root, path, [](mode_t mode) {
    return static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
  });
}

Result<std::optional<EntryKind>, PlatformError> entry_stat(const RootHandle& root,
                                                           std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return std::optional<EntryKind>(EntryKind::Directory);
  KESTROM_TRY_ASSIGN(auto st, stat_entry(root, comps, op::kStat));
  if (!st.has_value()) return std::optional<EntryKind>();
  return std::optional<EntryKind>(detail::kind_from_mode(st->stx_mode));
}

Result<std::optional<EntryDetails>, PlatformError> entry_details(const RootHandle& root,
                                                                 std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  KESTROM_TRY_ASSIGN(auto st, stat_entry(root, comps, op::kStat));
  if (!st.has_value()) return std::optional<EntryDetails>();
  const struct statx& sx = *st;
  EntryDetails details;
  details.kind = detail::kind_from_mode(sx.stx_mode);
  details.executable = details.kind == EntryKind::File && (sx.stx_mode & S_IXUSR) != 0;
  details.size = sx.stx_size;
  details.link_count = sx.stx_nlink;
  return std::optional<EntryDetails>(details);
}

Result<std::optional<FileIdentity>, PlatformError> entry_identity(const RootHandle& root,
                                                                  std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) {
    auto id = identity_of_fd(root.fd());
    if (!id) {
      return unexpected(
          PlatformError::from_cause(op::kIdentity, root.path(), Cause::os(id.error())));
    }
    return std::optional<FileIdentity>(*id);
  }
  KESTROM_TRY_ASSIGN(auto st, stat_entry(root, comps, op::kIdentity));
  if (!st.has_value()) return std::optional<FileIdentity>();
  return std::optional<FileIdentity>(detail::identity_from_statx(*st));
}

Result<std::optional<std::string>, PlatformError> entry_link_target(const RootHandle& root,
                                                                    std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return std::optional<std::string>();  // the root is a folder
  if (comps.back().size() > detail::kMaxNameBytes) {
    return unexpected(PlatformError::io(op::kRead, join_components(comps), Cause::name_too_long()));
  }
  auto parent = detail::open_parent(root, comps);
  if (!parent) {
    if (parent.error().is_not_found()) return std::optional<std::string>();
    return unexpected(std::move(parent.error()));
  }
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(parent->fd, comps.back().c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      const int err = errno;
      // EINVAL: the entry is there and is no link.
      if (err == ENOENT || err == EINVAL) return std::optional<std::string>();
      return unexpected(
          PlatformError::from_cause(op::kRead, join_components(comps), Cause::os(err)));
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::optional<std::string>(std::move(buffer));
    }
    // Filled to the end: the text may be longer, so it is read again with room to spare.
    if (buffer.size() > PATH_MAX) {
      return unexpected(
          PlatformError::io(op::kRead, join_components(comps), Cause::name_too_long()));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<Result<std::optional<FileIdentity>, PlatformError>> entry_identities(
    const RootHandle& root, const std::vector<std::string>& paths) {
  std::vector<Result<std::optional<FileIdentity>, PlatformError>> out;
  out.reserve(paths.size());
  // The parent folders opened so far, by their components joined: files of one folder share it.
  std::map<std::string, Result<DirFd, PlatformError>> parents;
  for (const std::string& path : paths) {
    auto comps = relative_path_components(path);
    if (!comps) {
      out.push_back(unexpected(std::move(comps.error())));
      continue;
    }
    if (comps->size() < 2) {
      out.push_back(entry_identity(root, path));  // the root or one of its own entries
      continue;
    }
    std::string folder = join_components(Components(comps->begin(), comps->end() - 1));
    auto at = parents.find(folder);
    if (at == parents.end()) {
      at = parents.emplace(std::move(folder), detail::open_parent(root, *comps)).first;
    }
    if (!at->second) {
      if (at->second.error().is_not_found()) {
        out.push_back(std::optional<FileIdentity>());
      } else {
        out.push_back(unexpected(at->second.error()));
      }
      continue;
    }
    auto st = stat_last_name_in(at->second->fd, *comps, op::kIdentity);
    if (!st) {
      out.push_back(unexpected(std::move(st.error())));
    } else if (!st->has_value()) {
      out.push_back(std::optional<FileIdentity>());
    } else {
      out.push_back(std::optional<FileIdentity>(detail::identity_from_statx(**st)));
    }
  }
  return out;
}

Result<std::vector<ListEntry>, PlatformError> list_dir(const RootHandle& root,
                                                       std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  KESTROM_TRY_ASSIGN(auto dir,
                     detail::open_dir_chain(root, comps, comps.size(), detail::DirAccess::Read));
  auto entries = detail::read_dir_entries(dir.fd);
  if (!entries) {
    return unexpected(
        PlatformError::from_cause(op::kList, join_components(comps), Cause::os(entries.error())));
  }
  detail::sort_entries(*entries);
  return std::move(*entries);
}

Result<ReadResult, PlatformError> read_file_limited(const RootHandle& root, std::string_view path,
                                                    std::uint64_t limit) {
  return read_file_limited(root, path, limit, HardLinks::Allowed);
}

Result<ReadResult, PlatformError> read_file_limited(const RootHandle& root, std::string_view path,
                                                    std::uint64_t limit, HardLinks hard_links) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, comps));
  detail::FileReadOptions options;
  options.limit = limit;
  options.hard_links = hard_links;
  const std::string path_text = join_components(comps);
  return detail::read_file_at(parent.fd, comps.back(), detail::PathText{"", "", path_text},
                              options);
}

Result<FileDigest, PlatformError> file_digest_limited(const RootHandle& root, std::string_view path,
                                                      std::uint64_t limit) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, comps));
  contracts::Sha256 digest;
  detail::FileReadOptions options;
  options.limit = limit;
  options.sink = [&digest](std::string_view piece) { digest.update(piece); };
  const std::string path_text = join_components(comps);
  FileDigest out;
  KESTROM_TRY(detail::read_file_at(parent.fd, comps.back(), detail::PathText{"", "", path_text},
                                   options, &out.size));
  out.sha256 = digest.finish_hex();
  return out;
}

namespace {

FileStamp file_stamp_from_statx(const struct statx& sx) {
  const auto ns = [](const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                   sx.stx_ino, sx.stx_size, ns(sx.stx_mtime), ns(sx.stx_ctime)};
}

}  // namespace

Result<std::optional<FileStamp>, PlatformError> file_stamp(const RootHandle& root,
                                                           std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, comps));
  struct statx sx;
  if (int err = detail::statx_at(parent.fd, comps.back().c_str(), AT_SYMLINK_NOFOLLOW, &sx);
      err != 0) {
    if (err == ENOENT) return std::optional<FileStamp>();
    return unexpected(PlatformError::from_cause(op::kStat, join_components(comps), Cause::os(err)));
  }
  if (!S_ISREG(sx.stx_mode)) {
    return unexpected(
        PlatformError::unsafe(platform_texts::is_not_regular_file(join_components(comps))));
  }
  return std::optional<FileStamp>(file_stamp_from_statx(sx));
}

Result<StampedFileDigest, PlatformError> file_digest_stamped_limited(const RootHandle& root,
                                                                     std::string_view path,
                                                                     std::uint64_t limit) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) return unexpected(empty_path_error());
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, comps));
  const std::string path_text = join_components(comps);
  const detail::PathText text{"", "", path_text};
  KESTROM_TRY_ASSIGN(auto opened, detail::open_regular_at(parent.fd, comps.back(), text, limit,
                                                          HardLinks::Allowed));
  contracts::Sha256 digest;
  detail::FileReadOptions options;
  options.limit = limit;
  options.sink = [&digest](std::string_view piece) { digest.update(piece); };
  StampedFileDigest out;
  KESTROM_TRY(detail::read_opened(opened, text, options, &out.digest.size));
  out.digest.sha256 = digest.finish_hex();
  struct statx after;
  if (detail::statx_at(opened.fd.get(), "", AT_EMPTY_PATH, &after) == 0) {
    const FileStamp before = file_stamp_from_statx(opened.stat);
    if (file_stamp_from_statx(after) == before && before.size == out.digest.size) {
      out.stamp = before;
    }
  }
  return out;
}

namespace {

// File systems whose folders find a name by its bytes alone unless the folder folds case (ext4,
// f2fs and tmpfs casefold folders, an xfs made case-insensitive), which the case probe below
// sees. Others are left to the listing: zfs, for one, can fold Unicode forms and keep case.
bool file_system_finds_bytes_or_folds_case(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<std::uint64_t>(static_cast<unsigned long>(sf.f_type)) & 0xffffffffu) {
    case EXT4_SUPER_MAGIC:  // shared by ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the entry that `name`, one component, reached in the folder `folder_fd` is known to be
// stored under that very name without listing the folder: the name is ASCII with a letter, and
// the same name with that letter's case flipped reaches nothing or another entry, so the folder
// does not fold case (a folder that folds case reaches the same entry by both names).
bool lookup_reached_stored_name(int folder_fd, const std::string& name,
                                const FileIdentity& reached) {
  std::string flipped = name;
  auto letter = std::find_if(flipped.begin(), flipped.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii || letter == flipped.end()) return false;
  if (current_platform_seams().folders_fold_case) return false;
  if (!file_system_finds_bytes_or_folds_case(folder_fd)) return false;
  *letter = static_cast<char>(*letter ^ 0x20);
  struct statx sx;
  const int err = detail::statx_at(folder_fd, flipped.c_str(), AT_SYMLINK_NOFOLLOW, &sx);
  if (err == ENOENT) return true;
  return err == 0 && detail::identity_from_statx(sx) != reached;
}

}  // namespace

Result<std::optional<std::string>, PlatformError> entry_exact_name(const RootHandle& root,
                                                                   std::string_view name) {
  KESTROM_TRY_ASSIGN(auto wanted, entry_identity(root, name));
  if (!wanted.has_value()) return std::optional<std::string>();
  // The listing below reads the whole folder: a name its own lookup proves stored skips it.
  if (name.find('/') == std::string_view::npos && name != "." && name != ".." &&
      lookup_reached_stored_name(root.fd(), std::string(name), *wanted)) {
    return std::optional<std::string>(std::string(name));
  }
  KESTROM_TRY_ASSIGN(auto listed, list_dir(root, ""));
  for (const ListEntry& entry : listed) {
    if (entry.name == name) return std::optional<std::string>(std::string(name));
  }
  for (const ListEntry& entry : listed) {
    struct statx sx;
    if (int err = detail::statx_at(root.fd(), entry.name.c_str(), AT_SYMLINK_NOFOLLOW, &sx);
        err != 0) {
      return unexpected(PlatformError::from_cause(op::kOpen, entry.name, Cause::os(err)));
    }
    if (detail::identity_from_statx(sx) == *wanted) {
      if (!detail::is_valid_utf8(entry.name)) {
        return unexpected(PlatformError::unsafe(
            platform_texts::non_unicode_name(detail::lossy_utf8(entry.name))));
      }
      return std::optional<std::string>(entry.name);
    }
  }
  return unexpected(PlatformError::unsafe(platform_texts::resolves_to_unlisted_entry(name)));
}

bool inside_git_repository(const RootHandle& root) {
  std::string at = root.path();
  while (true) {
    std::string probe = at == "/" ? "/.git" : at + "/.git";
    struct stat st;
    if (::lstat(probe.c_str(), &st) == 0) return true;
    if (at == "/" || at.empty()) return false;
    std::size_t slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::optional<std::string> absolute_entry_path(const RootHandle& root, std::string_view path) {
  auto comps = relative_path_components(path);
  if (!comps) return std::nullopt;
  if (comps->empty()) return root.path();
  std::string out = root.path();
  if (out != "/") out += '/';
  out += join_components(*comps);
  return out;
}

}  // namespace kestrom::platform

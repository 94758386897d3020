// The flushes of many files or folders at once (file_flush.hpp, folder_flush.hpp).
//
// A large set (kFileSystemFlushFiles files or more) is made durable by one flush of the file
// system that holds it (syncfs of the root) instead of an fsync of each file and folder:
//  1. every file and folder of the set is opened by its name as its own flush would open it, so a
//     missing, linked or misplaced entry fails the set exactly as before; files the caller has just
//     created (FlushedFiles::JustCreated) are not opened again: the folder each was created in
//     is, once, since a new file lies on the file system of its folder, and a listed folder that
//     is one of those is not opened a second time;
//  2. an entry on another file system than the root's (a mount inside the root) is fsynced on
//     its own, since the root's flush does not reach it (a created file, when its folder is such an
//     entry); a folder opened by a walk that never left the root's mount lies on the root's file
//     system, and is known covered without asking its status;
//  3. then the one syncfs: it writes and waits for every dirty file and folder entry of the file
//     system, ours included, and reports a write-back error met since the root was opened (Linux
//     5.8 on; an older kernel keeps the fsyncs, whose errors it does report);
//  4. only after it returns does the caller publish the set (a rename, a record naming it).
// A caller's work given to flush_file_sets_while runs while the syncfs waits: the syncfs writes
// back only what was dirty as it began, so what that work writes is not covered, and the caller
// has a later flush cover it before anything names it.
// Sets under several roots (flush_file_sets) are one set for these steps, with one syncfs of each
// file system through the first of its roots given: its write-back errors since that root was
// opened are reported, so a caller gives first a root opened before every later set's files were
// written (the install batch gives the state root, opened with the engine, before its own roots
// and the snapshots a placement run wrote ahead during an earlier flush).
// A write-behind (FileSystemWriteBehind) is a syncfs that nobody waits for, made while the disk
// would otherwise be idle so that a later flush finds less to write; it goes through a descriptor
// opened for it alone, since syncfs reports a write-back error to each open file once: the error
// stays for the root's own descriptor, whose flush its caller waits for.
// Below the threshold the fsyncs stay: a syncfs also waits for other programs' unwritten data on
// that file system, which costs a small set more than its own few fsyncs.
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/folder_flush.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "kestrom/platform/seams.hpp"
#include "posix/internal.hpp"
#include "posix/parent_folders.hpp"

namespace kestrom::platform {

namespace {

// The smallest set of files flushed by one syncfs. A placement batch of 25 skills of 10 files
// each (250 files, with their folders) took about a third of the time of its fsyncs given at
// once; a single install of a few dozen files keeps its fsyncs.
constexpr std::size_t kFileSystemFlushFiles = 128;

// Whether syncfs reports write-back errors: since Linux 5.8. Read once; an unreadable release
// keeps the fsyncs.
bool file_system_flush_reports_errors() {
  static const bool reports = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// How a file or folder of a set is made durable.
enum class EntryFlush {
  Fsync,                // its own fsync
  CheckedOnRootVolume,  // opened as its fsync would be, then covered by the root's syncfs
};

// Whether the root's syncfs makes the open entry durable: a file or folder on the root's file
// system (`volume`). Anything else (another file system, a fifo in a file's place, an unreadable
// status) gets its own fsync, which reports what is wrong with it as before.
bool covered_by_root_flush(int fd, std::uint64_t volume) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == volume &&
         (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The files of one flush batch with the folders holding them, each folder opened once on the
// calling thread: a batch of hundreds of files in a few folders then costs an open and an fsync
// per file, not a walk from the root for each.
class FileFlushes {
 public:
  FileFlushes(const RootHandle& root, const std::vector<std::string>& paths, FlushedFiles check,
              EntryFlush how, std::uint64_t volume)
      : files_(root, paths, parent_opening(check, how)), check_(check) {
    if (check != FlushedFiles::JustCreated || how != EntryFlush::CheckedOnRootVolume) return;
    // Each distinct folder once: its files were created in it, so they lie on its file system.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const detail::ParentFolders::Entry& file = files_[i];
      if (file.folder == nullptr || !*file.folder) continue;
      const int fd = (*file.folder)->fd;
      if (!folder_covered_.contains(fd)) {
        folder_covered_.emplace(fd, files_.on_root_mount(fd) || covered_by_root_flush(fd, volume));
      }
    }
  }

  std::size_t size() const { return files_.size(); }

  // The created files' folders are opened on the root's mount first when the syncfs covers the
  // set: that open alone shows the folder is on the root's file system.
  static detail::ParentOpening parent_opening(FlushedFiles check, EntryFlush how) {
    return check == FlushedFiles::JustCreated && how == EntryFlush::CheckedOnRootVolume
               ? detail::ParentOpening::OnRootMountFirst
               : detail::ParentOpening::Plain;
  }

  // Whether `folder` is one the created files were checked in and found on the root's file
  // system: the syncfs covers it, and it need not be opened again.
  bool covers_folder(std::string_view folder) const {
    if (folder_covered_.empty()) return false;
    auto comps = relative_path_components(folder);
    if (!comps) return false;
    const auto* opened = files_.folder_opened(detail::join_components(*comps));
    if (opened == nullptr || !*opened) return false;
    const auto covered = folder_covered_.find((*opened)->fd);
    return covered != folder_covered_.end() && covered->second;
  }

  // The i-th file opened by its name in its folder (never through a link), and fsynced unless
  // the root's syncfs will cover it; a created file whose folder that flush covers is not opened.
  Result<void, PlatformError> flush(std::size_t i, EntryFlush how, std::uint64_t volume) const {
    const detail::ParentFolders::Entry& file = files_[i];
    if (file.failed) return unexpected(*file.failed);
    if (file.root_itself) {
      return unexpected(PlatformError::from_cause(op::kFlush, file.text, Cause::os(EISDIR)));
    }
    if (!*file.folder) return unexpected(file.folder->error());
    if (const auto folder = folder_covered_.find((*file.folder)->fd);
        folder != folder_covered_.end() && folder->second) {
      return {};
    }
    // A created file in a folder the syncfs does not reach gets its own fsync.
    if (check_ == FlushedFiles::JustCreated) how = EntryFlush::Fsync;
    // O_NONBLOCK: a fifo put in a file's place never blocks the open.
    detail::UniqueFd fd(::openat((*file.folder)->fd, file.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
      return unexpected(PlatformError::from_cause(op::kFlush, file.text, Cause::os(errno)));
    }
    if (how == EntryFlush::CheckedOnRootVolume && covered_by_root_flush(fd.get(), volume)) {
      return {};
    }
    if (::fsync(fd.get()) != 0) {
      return unexpected(PlatformError::from_cause(op::kFlush, file.text, Cause::os(errno)));
    }
    return {};
  }

 private:
  detail::ParentFolders files_;
  FlushedFiles check_;
  // With FlushedFiles::JustCreated under the syncfs: whether it covers each folder's files.
  std::map<int, bool> folder_covered_;
};

// flush_dir of the folder, or only its open (with the same errors) when the root's syncfs will
// cover it.
Result<void, PlatformError> folder_flush(const RootHandle& root, const std::string& path,
                                         EntryFlush how, std::uint64_t volume) {
  if (how == EntryFlush::Fsync) return flush_dir(root, path);
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  // Opened by a walk that stayed on the root's mount: on the root's file system, so covered.
  if (detail::open_dir_chain_on_root_mount(root, comps, comps.size(), detail::DirAccess::Read)) {
    return {};
  }
  KESTROM_TRY_ASSIGN(auto dir,
                     detail::open_dir_chain(root, comps, comps.size(), detail::DirAccess::Read));
  if (covered_by_root_flush(dir.fd, volume)) return {};
  if (::fsync(dir.fd) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlushDirectory, detail::join_components(comps),
                                                Cause::os(errno)));
  }
  return {};
}

}  // namespace

// syncfs of the root's file system. The fault seam may fail it ("flush", the root's path) as a
// disk would.
Result<void, PlatformError> file_system_flush(const RootHandle& root) {
  const PlatformSeams seams = current_platform_seams();
  if (seams.fault) {
    if (auto injected = seams.fault(op::kFlush, root.path())) {
      return unexpected(PlatformError::from_cause(op::kFlush, root.path(), Cause::os(*injected)));
    }
  }
  if (::syncfs(root.fd()) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlush, root.path(), Cause::os(errno)));
  }
  return {};
}

FileSystemWriteBehind::FileSystemWriteBehind(const RootHandle& root) {
  // A hint: without a descriptor there is nothing to start.
  detail::UniqueFd fd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  thread_ = std::thread([fd = std::move(fd)] { (void)::syncfs(fd.get()); });
}

FileSystemWriteBehind::~FileSystemWriteBehind() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// Whether a set of this many files is made durable by the one syncfs.
bool flushed_as_file_system(std::size_t files) {
  return files >= kFileSystemFlushFiles && file_system_flush_reports_errors();
}

}  // namespace

TargetFlush target_flush_by_caller(std::size_t files) {
  return flushed_as_file_system(files) ? TargetFlush::ByFileSystemFlush : TargetFlush::ByCaller;
}

Result<void, PlatformError> flush_file_sets(const std::vector<FlushSet>& sets,
                                            WorkerPool& workers) {
  return flush_file_sets_while(sets, workers, {});
}

Result<void, PlatformError> flush_file_sets_while(const std::vector<FlushSet>& sets,
                                                  WorkerPool& workers,
                                                  const std::function<void()>& meanwhile) {
  return flush_file_sets_part_while(sets, 0, workers, meanwhile);
}

Result<void, PlatformError> flush_file_sets_part_while(const std::vector<FlushSet>& sets,
                                                       std::size_t step_files, WorkerPool& workers,
                                                       const std::function<void()>& meanwhile) {
  // Runs exactly once on every path out, after the fsyncs when there are no syncfs to wait for.
  struct MeanwhileOnce {
    const std::function<void()>* work;
    void run() {
      if (work != nullptr && *work) (*work)();
      work = nullptr;
    }
    ~MeanwhileOnce() { run(); }
  } meanwhile_once{&meanwhile};
  std::size_t file_count = 0;
  for (const FlushSet& set : sets) file_count += set.files.size();
  const EntryFlush how = flushed_as_file_system(std::max(file_count, step_files))
                             ? EntryFlush::CheckedOnRootVolume
                             : EntryFlush::Fsync;
  // Every entry of every set, numbered in the sets' order: each set's files, then its folders.
  std::vector<std::unique_ptr<const FileFlushes>> flushes;
  std::vector<std::size_t> firsts;
  flushes.reserve(sets.size());
  std::size_t count = 0;
  for (const FlushSet& set : sets) {
    flushes.push_back(std::make_unique<const FileFlushes>(*set.root, set.files, set.files_are, how,
                                                          set.root->identity().volume));
    firsts.push_back(count);
    count += set.files.size() + set.folders.size();
  }
  std::vector<std::optional<PlatformError>> errors(count);
  workers.run_each(
      count,
      [&](std::size_t i) {
        // The set holding entry i: the last one starting at or before it.
        const std::size_t s =
            static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), i) -
                                     firsts.begin()) -
            1;
        const FlushSet& set = sets[s];
        const std::size_t at = i - firsts[s];
        const std::uint64_t volume = set.root->identity().volume;
        if (at >= set.files.size() && flushes[s]->covers_folder(set.folders[at - set.files.size()]))
          return;
        auto flushed =
            at < set.files.size()
                ? flushes[s]->flush(at, how, volume)
                : folder_flush(*set.root, set.folders[at - set.files.size()], how, volume);
        if (!flushed) errors[i] = flushed.error();
      },
      // Covered by the syncfs, an entry only opens and is checked: work for the cores, not a
      // wait for the disk, so it takes no thread kept for waits.
      how == EntryFlush::Fsync ? WorkKind::Waits : WorkKind::Compute);
  for (auto& error : errors) {
    if (error) return unexpected(std::move(*error));
  }
  if (how == EntryFlush::Fsync) return {};
  // (3) of the order above: every entry of every set is in place; one flush of each file system
  // makes it all durable, the roots on one file system sharing it.
  const auto file_systems_flush = [&]() -> Result<void, PlatformError> {
    std::vector<std::uint64_t> flushed_volumes;
    for (const FlushSet& set : sets) {
      const std::uint64_t volume = set.root->identity().volume;
      if (std::find(flushed_volumes.begin(), flushed_volumes.end(), volume) !=
          flushed_volumes.end()) {
        continue;
      }
      KESTROM_TRY(file_system_flush(*set.root));
      flushed_volumes.push_back(volume);
    }
    return {};
  };
  if (!meanwhile) return file_systems_flush();
  // The syncfs waits for the disk on a thread of its own while the caller's work uses the cores;
  // it writes back only what was dirty as it began, so that work neither lengthens it nor is
  // covered by it.
  std::optional<Result<void, PlatformError>> flushed;
  std::thread flushing([&] { flushed = file_systems_flush(); });
  meanwhile_once.run();
  flushing.join();
  return std::move(*flushed);
}

Result<void, PlatformError> flush_files_and_dirs(const RootHandle& root,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& folders,
                                                 WorkerPool& workers) {
  return flush_file_sets({FlushSet{&root, files, folders, FlushedFiles::Reopened}}, workers);
}

Result<void, PlatformError> flush_created_files_and_dirs(const RootHandle& root,
                                                         const std::vector<std::string>& files,
                                                         const std::vector<std::string>& folders,
                                                         WorkerPool& workers) {
  return flush_file_sets({FlushSet{&root, files, folders, FlushedFiles::JustCreated}}, workers);
}

Result<void, PlatformError> flush_files(const RootHandle& root,
                                        const std::vector<std::string>& paths,
                                        WorkerPool& workers) {
  return flush_files_and_dirs(root, paths, {}, workers);
}

Result<void, PlatformError> flush_dirs(const RootHandle& root,
                                       const std::vector<std::string>& paths, WorkerPool& workers) {
  return flush_files_and_dirs(root, {}, paths, workers);
}

}  // namespace kestrom::platform

// The file-system change watcher on inotify. One inotify instance per watcher and one watch per
// folder; a recursive folder's subfolders are added as the walk finds them and as they appear.
// The thread sleeps in poll() with no time-out until the kernel has events or the watcher ends,
// so an idle watcher costs nothing.
#include "kestrom/platform/file_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/network_error.hpp"
#include "kestrom/platform/seams.hpp"
#include "texts.hpp"

namespace kestrom::platform {
namespace {

// What changes a skill: contents, metadata, entries coming and going. Opens, reads and closes
// without a write are not asked for, so reading the library wakes nobody.
constexpr std::uint32_t kFolderMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

FileWatchError watch_error_of(int code) {
  return FileWatchError{std::string(os_error_kind_name(code)), Cause::os(code).text()};
}

std::string path_join(const std::string& folder, std::string_view name) {
  if (name.empty()) return folder;
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool path_inside(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

FileWatchKind kind_of(std::uint32_t mask) {
  if ((mask & (IN_CREATE)) != 0) return FileWatchKind::Create;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) return FileWatchKind::Remove;
  if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) != 0) return FileWatchKind::Rename;
  if ((mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0) return FileWatchKind::Modify;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) != 0) return FileWatchKind::Access;
  return FileWatchKind::Other;
}

using WatchFault = std::function<std::optional<int>(std::string_view)>;

// The walk below a recursive folder. Each folder's watch is added before its entries are read,
// so whatever is made in it after the read is reported by that watch. A large tree is read by a
// few threads at once: each folder is independent system calls (open, read the entries, add the
// watches of its subfolders), and the watches gathered go to the table afterwards, on the caller.
// A walk that reports what it found stays on the calling thread, so the entries keep walk order.
class SubtreeWalk {
 public:
  SubtreeWalk(int inotify_fd, const WatchFault& fault, std::vector<std::string>* found)
      : fd_(inotify_fd), fault_(fault), found_(found) {}

  std::vector<std::pair<std::string, int>> added;  // complete once run() returns

  Result<void, FileWatchError> run(const std::string& top) {
    pending_.push_back(top);
    std::vector<std::thread> helpers;
    // The top folder first: a tree of a few folders is not worth a thread.
    work(WorkUntil::OneFolder);
    if (found_ == nullptr && pending_.size() >= kFoldersForHelpers) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      for (unsigned i = 1; i < std::min(cores, kMostThreads); ++i) {
        helpers.emplace_back([this] { work(WorkUntil::Done); });
      }
    }
    work(WorkUntil::Done);
    for (auto& helper : helpers) helper.join();
    if (limit_) return unexpected(std::move(*limit_));
    return {};
  }

 private:
  enum class WorkUntil { OneFolder, Done };
  static constexpr std::size_t kFoldersForHelpers = 8;
  static constexpr unsigned kMostThreads = 4;

  void work(WorkUntil until) {
    std::unique_lock guard(lock_);
    for (;;) {
      more_.wait(guard, [&] { return !pending_.empty() || busy_ == 0 || limit_; });
      if (limit_ || pending_.empty()) {
        more_.notify_all();
        return;
      }
      std::string current = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      guard.unlock();
      std::vector<std::pair<std::string, int>> watched;
      std::optional<FileWatchError> limit;
      folder_read(current, watched, limit);
      guard.lock();
      --busy_;
      for (auto& entry : watched) {
        pending_.push_back(entry.first);
        added.push_back(std::move(entry));
      }
      if (limit && !limit_) limit_ = std::move(limit);
      more_.notify_all();
      if (until == WorkUntil::OneFolder) return;
    }
  }

  // One folder's entries, read through its own descriptor (no link followed), with the watch of
  // each subfolder added.
  void folder_read(const std::string& current, std::vector<std::pair<std::string, int>>& watched,
                   std::optional<FileWatchError>& limit) {
    const int dir = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
      const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder_entry = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          folder_entry =
              ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        std::string child = path_join(current, name);
        if (found_ != nullptr) found_->push_back(child);
        if (!folder_entry) continue;
        if (fault_) {
          if (const auto code = fault_(child)) {
            if (*code == ENOSPC) {
              limit = watch_error_of(*code);
              ::close(dir);
              return;
            }
            continue;
          }
        }
        const int wd = ::inotify_add_watch(fd_, child.c_str(), kFolderMask);
        if (wd < 0) {
          if (errno == ENOSPC) {
            limit = watch_error_of(ENOSPC);
            ::close(dir);
            return;
          }
          continue;
        }
        watched.emplace_back(std::move(child), wd);
      }
    }
    ::close(dir);
  }

  const int fd_;
  const WatchFault& fault_;
  std::vector<std::string>* const found_;
  std::mutex lock_;
  std::condition_variable more_;
  std::vector<std::string> pending_;  // guarded by lock_, as are busy_, limit_ and added
  std::size_t busy_ = 0;
  std::optional<FileWatchError> limit_;
};

// The watches of one watcher: folder ↔ descriptor, and the folders given to watch(). Each
// folder's text is held once, as the key of `by_folder_`, which `by_wd_` points to (a map's keys
// stay where they are): a library of thousands of folders pays for one copy of each path.
class WatchTable {
 public:
  struct Given {
    WatchDepth depth;
  };

  explicit WatchTable(int inotify_fd) : fd_(inotify_fd) {}

  // Adds the folder and, for a recursive one, every real folder below it (links not followed).
  // Subfolders that vanish or cannot be read while the walk runs are left out; only a failure of
  // the top folder, or the system's watch limit, fails the call. `found` receives every entry
  // below the folder: what was made in a new folder before its watch existed.
  Result<void, FileWatchError> add_tree(const std::string& folder, WatchDepth depth,
                                        std::vector<std::string>* found) {
    // The seams are copied once: each copy is taken under a lock.
    const WatchFault fault = current_platform_seams().watch_fault;
    KESTROM_TRY(add_one(folder, fault));
    if (depth == WatchDepth::FolderOnly) return {};
    SubtreeWalk walk(fd_, fault, found);
    auto walked = walk.run(folder);
    // The table learns the watches in one place, whether the walk ended or met the limit.
    for (const auto& [child, wd] : walk.added) record(child, wd);
    return walked;
  }

  void remove_folder(const std::string& folder) {
    auto it = by_folder_.find(folder);
    if (it == by_folder_.end()) return;
    (void)::inotify_rm_watch(fd_, it->second);
    by_wd_.erase(it->second);
    by_folder_.erase(it);
  }

  // Removes the watch of the folder and of every folder below it.
  void remove_tree(const std::string& folder) {
    std::vector<std::string> doomed;
    for (auto it = by_folder_.lower_bound(folder); it != by_folder_.end(); ++it) {
      if (!path_inside(it->first, folder)) break;
      doomed.push_back(it->first);
    }
    for (const auto& path : doomed) remove_folder(path);
  }

  // The folder's depth as the owner asked for it: recursive when it lies in a recursive folder.
  bool inside_recursive(const std::string& folder) const {
    for (const auto& [given, mode] : given_) {
      if (mode.depth == WatchDepth::Recursive && path_inside(folder, given)) return true;
    }
    return false;
  }

  const std::string* folder_of(int wd) const {
    auto it = by_wd_.find(wd);
    return it == by_wd_.end() ? nullptr : it->second;
  }
  void forget_wd(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    // The pointer is dropped before the key it points to.
    const std::string* folder_text = it->second;
    by_wd_.erase(it);
    auto folder = by_folder_.find(*folder_text);
    if (folder != by_folder_.end() && folder->second == wd) by_folder_.erase(folder);
  }

  std::map<std::string, Given>& given() { return given_; }
  std::size_t size() const { return by_wd_.size(); }

 private:
  // Adds one folder's watch; a folder already watched keeps its descriptor.
  Result<void, FileWatchError> add_one(const std::string& folder, const WatchFault& fault) {
    if (fault) {
      if (const auto code = fault(folder)) return unexpected(watch_error_of(*code));
    }
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderMask);
    if (wd < 0) return unexpected(watch_error_of(errno));
    record(folder, wd);
    return {};
  }

  void record(const std::string& folder, int wd) {
    if (auto old = by_wd_.find(wd); old != by_wd_.end() && *old->second != folder) {
      // The same folder reached under a new name.
      const std::string old_folder = *old->second;
      by_wd_.erase(old);
      by_folder_.erase(old_folder);
    }
    auto [at, added] = by_folder_.try_emplace(folder, wd);
    if (!added && at->second != wd) {
      // A new folder under a watched name: the old watch's folder is gone from it, and nothing
      // may point to a name that the old watch's end would take away. Its watch ends too, so a
      // folder moved away (by an exchange) is not watched under a name it no longer has.
      (void)::inotify_rm_watch(fd_, at->second);
      by_wd_.erase(at->second);
      at->second = wd;
    }
    by_wd_[wd] = &at->first;
  }

  int fd_;
  std::map<int, const std::string*> by_wd_;  // into by_folder_'s keys
  std::map<std::string, int> by_folder_;
  std::map<std::string, Given> given_;
};

// What the thread and the owner share; the thread keeps it alive for as long as it runs, so an
// owner that goes away on the thread itself (inside the callback) leaves nothing dangling.
struct Shared {
  Shared(int inotify, int wake, FileWatchCallback cb)
      : inotify_fd(inotify), wake_fd(wake), callback(std::move(cb)), table(inotify) {}
  ~Shared() {
    ::close(inotify_fd);
    ::close(wake_fd);
  }
  const int inotify_fd;
  const int wake_fd;
  const FileWatchCallback callback;
  std::mutex lock;
  WatchTable table;  // guarded by lock
  std::atomic<bool> ending{false};
  // From the read of a batch until its last callback returned: what settle waits out.
  std::mutex pass_lock;
  std::condition_variable pass_done;
  bool in_pass = false;  // guarded by pass_lock
};

// Marks one batch as being handed out; whatever way the thread leaves it, settle is told.
class PassMark {
 public:
  explicit PassMark(Shared& shared) : shared_(shared) {
    const std::lock_guard guard(shared_.pass_lock);
    shared_.in_pass = true;
  }
  ~PassMark() {
    {
      const std::lock_guard guard(shared_.pass_lock);
      shared_.in_pass = false;
    }
    shared_.pass_done.notify_all();
  }
  PassMark(const PassMark&) = delete;
  PassMark& operator=(const PassMark&) = delete;

 private:
  Shared& shared_;
};

bool watch_limit_met(const Result<void, FileWatchError>& added) {
  return !added && added.error().kind == os_error_kind_name(ENOSPC);
}

// Turns one buffer of inotify records into events, under the table's lock.
std::vector<FileWatchMessage> events_read(Shared& shared, const char* buffer, std::size_t length) {
  std::vector<FileWatchMessage> out;
  for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
    const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += sizeof(inotify_event) + record->len;
    if ((record->mask & IN_Q_OVERFLOW) != 0) {
      FileWatchEvent lost;
      lost.rescan = true;
      out.emplace_back(std::move(lost));
      continue;
    }
    if ((record->mask & IN_IGNORED) != 0) {
      shared.table.forget_wd(record->wd);
      continue;
    }
    const std::string* folder = shared.table.folder_of(record->wd);
    if (folder == nullptr) continue;
    const std::string_view name =
        record->len > 0 ? std::string_view(record->name) : std::string_view();
    FileWatchEvent event;
    event.kind = kind_of(record->mask);
    event.paths.push_back(path_join(*folder, name));
    const std::string path = event.paths.back();
    const bool new_folder =
        (record->mask & IN_ISDIR) != 0 && (record->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    bool left_unwatched = false;
    if (new_folder && shared.table.inside_recursive(path)) {
      // What was created inside the new folder before its watch existed is reported with it.
      std::vector<std::string> found;
      left_unwatched = watch_limit_met(shared.table.add_tree(path, WatchDepth::Recursive, &found));
      for (auto& sub : found) event.paths.push_back(std::move(sub));
    }
    if ((record->mask & IN_ISDIR) != 0 && (record->mask & IN_MOVED_FROM) != 0) {
      shared.table.remove_tree(path);
      // A rename exchange reports the folder that arrived before the one that left, so a folder
      // may stand under the name again: it is watched once more (what it holds is read then).
      struct stat st {};
      if (shared.table.inside_recursive(path) &&
          ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        std::vector<std::string> found;
        left_unwatched |=
            watch_limit_met(shared.table.add_tree(path, WatchDepth::Recursive, &found));
        for (auto& sub : found) event.paths.push_back(std::move(sub));
      }
    }
    out.emplace_back(std::move(event));
    // A folder the system's watch limit left unwatched would change unheard: what is watched
    // must be read again, as after lost events.
    if (left_unwatched) {
      FileWatchEvent lost;
      lost.rescan = true;
      out.emplace_back(std::move(lost));
    }
  }
  return out;
}

void watcher_thread_run(std::shared_ptr<Shared> shared) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{shared->inotify_fd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (shared->ending.load()) return;
    if (ready < 0) {
      if (errno == EINTR) continue;
      shared->callback(watch_error_of(errno));
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Marked before the read: while the events are still queued, settle sees them queued, and
    // once read, it sees the pass until their callbacks are done.
    const PassMark pass(*shared);
    const ssize_t got = ::read(shared->inotify_fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      shared->callback(watch_error_of(errno));
      return;
    }
    std::vector<FileWatchMessage> messages;
    {
      const std::lock_guard guard(shared->lock);
      messages = events_read(*shared, buffer, static_cast<std::size_t>(got));
    }
    for (const auto& message : messages) {
      if (shared->ending.load()) return;
      shared->callback(message);
    }
  }
}

class InotifyWatcher final : public FileWatcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    thread_ = std::thread(watcher_thread_run, shared_);
  }
  ~InotifyWatcher() override {
    shared_->ending.store(true);
    const std::uint64_t one = 1;
    (void)!::write(shared_->wake_fd, &one, sizeof one);
    // Destroyed from inside its own callback: the thread returns once the callback does, and
    // the shared part lives until then.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  Result<void, FileWatchError> watch(std::string_view folder, WatchDepth depth) override {
    const std::string path(folder);
    const std::lock_guard guard(shared_->lock);
    KESTROM_TRY(shared_->table.add_tree(path, depth, nullptr));
    shared_->table.given()[path] = WatchTable::Given{depth};
    return {};
  }

  Result<void, FileWatchError> unwatch(std::string_view folder) override {
    const std::string path(folder);
    const std::lock_guard guard(shared_->lock);
    auto& given = shared_->table.given();
    auto it = given.find(path);
    if (it == given.end()) return unexpected(watch_error_of(ENOENT));
    const WatchDepth depth = it->second.depth;
    given.erase(it);
    if (depth == WatchDepth::Recursive) {
      shared_->table.remove_tree(path);
    } else {
      shared_->table.remove_folder(path);
    }
    // A folder still covered by another given folder keeps its watch.
    for (const auto& [other, mode] : given) {
      if (other == path || (mode.depth == WatchDepth::Recursive && path_inside(path, other))) {
        (void)shared_->table.add_tree(other, mode.depth, nullptr);
      }
    }
    return {};
  }

  std::size_t system_watch_count() const override {
    const std::lock_guard guard(shared_->lock);
    return shared_->table.size();
  }

  Result<void, FileWatchError> settle(std::chrono::milliseconds longest) override {
    const auto deadline = std::chrono::steady_clock::now() + longest;
    std::unique_lock guard(shared_->pass_lock);
    for (;;) {
      // The kernel queues an event inside the system call that made the change, so a change
      // made before this call is either still queued here or already read by the thread.
      int queued = 0;
      if (::ioctl(shared_->inotify_fd, FIONREAD, &queued) != 0) {
        return unexpected(watch_error_of(errno));
      }
      if (queued == 0 && !shared_->in_pass) return {};
      if (shared_->ending.load()) return unexpected(watch_error_of(ECANCELED));
      // Woken at the end of each pass: the thread cannot begin one while this holds the lock.
      if (shared_->pass_done.wait_until(guard, deadline) == std::cv_status::timeout) {
        return unexpected(
            FileWatchError{"TimedOut", std::string(platform_texts::kWatchSettleTimedOut)});
      }
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>, FileWatchError> file_watcher_create(
    FileWatchCallback callback) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return unexpected(watch_error_of(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int code = errno;
    ::close(inotify);
    return unexpected(watch_error_of(code));
  }
  auto shared = std::make_shared<Shared>(inotify, wake, std::move(callback));
  return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(std::move(shared)));
}

Result<void, FileWatchError> FileWatcher::settle(std::chrono::milliseconds) {
  return unexpected(FileWatchError{"Unsupported", std::string(platform_texts::kWatchCannotSettle)});
}

std::string_view os_error_kind_name(int os_code) {
  static constexpr std::pair<int, std::string_view> kKindNames[] = {
      {ENOENT, "NotFound"},          {EPERM, "PermissionDenied"}, {EEXIST, "AlreadyExists"},
      {ENOTDIR, "NotADirectory"},    {EISDIR, "IsADirectory"},    {ENOTEMPTY, "DirectoryNotEmpty"},
      {EROFS, "ReadOnlyFilesystem"}, {ELOOP, "FilesystemLoop"},   {ENAMETOOLONG, "InvalidFilename"},
      {ENOSPC, "StorageFull"},       {ENOMEM, "OutOfMemory"},     {EINVAL, "InvalidInput"},
      {EBUSY, "ResourceBusy"},       {EWOULDBLOCK, "WouldBlock"},
  };
  for (const auto& [code, name] : kKindNames) {
    if (code == os_code) return name;
  }
  return network_error_category(os_code);
}

}  // namespace kestrom::platform

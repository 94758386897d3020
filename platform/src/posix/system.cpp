#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "kestrom/platform/seams.hpp"
#include "posix/internal.hpp"
#include "text.hpp"
#include "texts.hpp"

namespace kestrom::platform::detail {

int statx_at(int dirfd, const char* name, int flags, struct statx* out) {
  if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, out) == 0) return 0;
  return errno;
}

FileIdentity identity_from_statx(const struct statx& sx) {
  FileIdentity id;
  id.volume = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.file_id = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.time = IdentityTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
  return id;
}

EntryKind kind_from_mode(unsigned mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Special;
}

namespace {

// Cleared once the kernel answers ENOSYS, so later walks go straight to the component walk.
std::atomic<bool> g_openat2_available{true};

int openat2_with(int dirfd, const std::string& path, int flags, std::uint64_t resolve) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) g_openat2_available.store(false);
  return static_cast<int>(fd);
}

int open_beneath(int rootfd, const std::string& relative, int flags) {
  return openat2_with(rootfd, relative, flags,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// The component walk: one openat(O_NOFOLLOW) per component, each relative to the one before,
// so the failing component can be named. The prefix text is joined only for a message, so a
// deep chain costs one call per component and no text.
Result<DirFd, PlatformError> walk_chain(const RootHandle& root,
                                        const std::vector<std::string>& components,
                                        std::size_t count, DirAccess access) {
  DirFd current;
  current.fd = root.fd();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = components[i];
    auto prefix = [&] { return join_components(components, i + 1); };
    if (name.size() > kMaxNameBytes) {
      return unexpected(PlatformError::io(op::kOpen, prefix(), Cause::name_too_long()));
    }
    const bool last = i + 1 == count;
    int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC |
                ((last && access == DirAccess::Read) ? O_RDONLY : O_PATH);
    int fd = ::openat(current.fd, name.c_str(), flags);
    if (fd < 0) return unexpected(dir_open_error(current.fd, name, errno, prefix()));
    current.owned = UniqueFd(fd);
    current.fd = fd;
  }
  return current;
}

}  // namespace

PlatformError dir_open_error(int parentfd, const std::string& name, int err, std::string path) {
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st;
    if (::fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return PlatformError::unsafe(platform_texts::is_symbolic_link(path));
      }
      if (!S_ISDIR(st.st_mode)) {
        return PlatformError::unsafe(platform_texts::is_not_directory(path));
      }
    }
  }
  return PlatformError::from_cause(op::kOpen, std::move(path), Cause::os(err));
}

void set_openat2_enabled(bool enabled) { g_openat2_available.store(enabled); }

int open_without_links(int dirfd, const std::string& path, int flags) {
  if (!g_openat2_available.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  return openat2_with(dirfd, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Result<DirFd, PlatformError> open_dir_chain(const RootHandle& root,
                                            const std::vector<std::string>& components,
                                            std::size_t count, DirAccess access) {
  if (count == 0) {
    DirFd dir;
    dir.fd = root.fd();
    if (access == DirAccess::Path) return dir;
    // A listing seeks and reads through its descriptor: one shared with other threads would
    // hand each of them a part of the listing, so every reader opens the root anew.
    int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return unexpected(PlatformError::from_cause(op::kOpen, root.path(), Cause::os(errno)));
    }
    dir.owned = UniqueFd(fd);
    dir.fd = fd;
    return dir;
  }
  if (g_openat2_available.load(std::memory_order_relaxed)) {
    // One call for the whole chain; the kernel refuses any link and any escape from the root.
    // On a failure the component walk runs to name the component at fault.
    int flags = O_DIRECTORY | O_CLOEXEC | (access == DirAccess::Read ? O_RDONLY : O_PATH);
    int fd = open_beneath(root.fd(), join_components(components, count), flags);
    if (fd >= 0) {
      DirFd out;
      out.owned = UniqueFd(fd);
      out.fd = fd;
      return out;
    }
  }
  return walk_chain(root, components, count, access);
}

std::optional<DirFd> open_dir_chain_on_root_mount(const RootHandle& root,
                                                  const std::vector<std::string>& components,
                                                  std::size_t count, DirAccess access) {
  if (count == 0) {
    auto dir = open_dir_chain(root, components, 0, access);
    if (!dir) return std::nullopt;
    return std::move(*dir);
  }
  if (!g_openat2_available.load(std::memory_order_relaxed)) return std::nullopt;
  // RESOLVE_NO_XDEV: the walk never leaves the mount of the root's descriptor, so what it opens
  // lies on the root's file system.
  int flags = O_DIRECTORY | O_CLOEXEC | (access == DirAccess::Read ? O_RDONLY : O_PATH);
  int fd =
      openat2_with(root.fd(), join_components(components, count), flags,
                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
  if (fd < 0) return std::nullopt;
  DirFd out;
  out.owned = UniqueFd(fd);
  out.fd = fd;
  return out;
}

Result<DirFd, PlatformError> open_parent(const RootHandle& root,
                                         const std::vector<std::string>& components) {
  if (components.empty()) {
    return unexpected(PlatformError::unsafe(std::string(platform_texts::kEmptyRelativePath)));
  }
  return open_dir_chain(root, components, components.size() - 1, DirAccess::Path);
}

std::optional<PlatformError> check_portable_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool reserved = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul";
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
      stem[3] <= '9') {
    reserved = true;
  }
  const bool bad_end = !name.empty() && (name.back() == ' ' || name.back() == '.');
  if (reserved || bad_end) {
    return PlatformError::unsafe(
        platform_texts::cannot_be_represented_on_windows(lossy_utf8(name)));
  }
  return std::nullopt;
}

Result<void, PlatformError> retry_busy(std::string_view op, const std::string& path_text,
                                       const Attempt& attempt) {
  return retry_busy(op, PathTextSource([&path_text] { return path_text; }), attempt);
}

Result<void, PlatformError> retry_busy(std::string_view op, const PathTextSource& path_text,
                                       const Attempt& attempt) {
  PlatformSeams seams = current_platform_seams();
  auto busy = [&](int code) {
    return seams.busy_classifier ? seams.busy_classifier(code) : (code == EBUSY || code == ETXTBSY);
  };
  std::chrono::milliseconds pause = kFirstBusyPause;
  for (int number = 0;; ++number) {
    std::optional<AttemptFailure> failure;
    std::optional<int> injected = seams.fault ? seams.fault(op, path_text()) : std::nullopt;
    if (injected) {
      failure = Cause::os(*injected);
    } else {
      failure = attempt();
    }
    if (!failure) return {};
    if (auto* stop = std::get_if<PlatformError>(&*failure)) return unexpected(std::move(*stop));
    Cause cause = std::get<Cause>(std::move(*failure));
    if (cause.kind() == Cause::Kind::Os && busy(cause.code())) {
      if (number + 1 == kBusyAttempts) {
        return unexpected(PlatformError::in_use(op, path_text(), std::move(cause)));
      }
      if (seams.sleeper) {
        seams.sleeper(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
      pause *= 2;
      continue;
    }
    return unexpected(PlatformError::from_cause(op, path_text(), std::move(cause)));
  }
}

void write_back_start(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Result<UniqueFd, int> duplicate_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return unexpected(errno);
  return UniqueFd(copy);
}

namespace {

// The entries from the descriptor's current place on.
Result<std::vector<ListEntry>, int> dir_entries_read_on(int dirfd, std::size_t limit) {
  // getdents64 straight into one 64 KiB buffer: few system calls and the kind from d_type.
  // Each thread's is made at its first listing: as a thread_local array it was part of every
  // thread's static TLS block, which the loader and each new thread zero whole, sixteen pages
  // touched at every process start, also for a command that lists nothing.
  constexpr std::size_t kBufferSize = 65536;
  static thread_local std::unique_ptr<char[]> kept;
  if (kept == nullptr) kept = std::make_unique_for_overwrite<char[]>(kBufferSize);
  char* const buffer = kept.get();
  std::vector<ListEntry> entries;
  while (entries.size() < limit) {
    long n = ::syscall(SYS_getdents64, dirfd, buffer, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) break;
    for (long at = 0; at < n && entries.size() < limit;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ListEntry entry;
      entry.name = name;
      switch (d->d_type) {
        case DT_DIR:
          entry.kind = EntryKind::Directory;
          break;
        case DT_REG:
          entry.kind = EntryKind::File;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing was read
            return unexpected(errno);
          }
          entry.kind = kind_from_mode(st.st_mode);
          break;
        }
        default:
          entry.kind = EntryKind::Special;
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace

Result<std::vector<ListEntry>, int> read_dir_entries(int dirfd, std::size_t limit) {
  // A descriptor read before stands at the end of its listing.
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return unexpected(errno);
  return dir_entries_read_on(dirfd, limit);
}

Result<std::vector<ListEntry>, int> read_dir_entries_just_opened(int dirfd) {
  return dir_entries_read_on(dirfd, std::numeric_limits<std::size_t>::max());
}

void sort_entries(std::vector<ListEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
}

std::string PathText::str() const {
  std::string out;
  out.reserve(top.size() + 1 + prefix.size() + name.size());
  if (!top.empty()) {
    out += top;
    out += '/';
  }
  out += prefix;
  out += name;
  return out;
}

namespace {

// O_NONBLOCK so a fifo put in place of the file cannot block the open; O_NOFOLLOW so a link
// is refused rather than followed. The kind is checked on the open descriptor before any read.
constexpr int kRegularOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

Result<OpenedFile, PlatformError> regular_opened_check(UniqueFd file, const PathText& text,
                                                       std::uint64_t limit, HardLinks hard_links);

}  // namespace

Result<OpenedFile, PlatformError> open_regular_at(int dirfd, const std::string& name,
                                                  const PathText& text, std::uint64_t limit,
                                                  HardLinks hard_links) {
  auto not_regular = [&] {
    return PlatformError::unsafe(platform_texts::is_not_regular_file(text.str()));
  };
  if (name.size() > kMaxNameBytes) {
    return unexpected(PlatformError::io(op::kOpen, text.str(), Cause::name_too_long()));
  }
  int fd = ::openat(dirfd, name.c_str(), kRegularOpenFlags);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return unexpected(not_regular());
    // A socket cannot be opened at all (ENXIO); say what it is rather than how the open failed.
    struct stat st;
    if (err == ENXIO && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
      return unexpected(not_regular());
    }
    return unexpected(PlatformError::from_cause(op::kOpen, text.str(), Cause::os(err)));
  }
  return regular_opened_check(UniqueFd(fd), text, limit, hard_links);
}

namespace {

// The checks on a descriptor just opened with kRegularOpenFlags, before anything is read.
Result<OpenedFile, PlatformError> regular_opened_check(UniqueFd file, const PathText& text,
                                                       std::uint64_t limit, HardLinks hard_links) {
  auto not_regular = [&] {
    return PlatformError::unsafe(platform_texts::is_not_regular_file(text.str()));
  };
  struct statx sx;
  if (int err = statx_at(file.get(), "", AT_EMPTY_PATH, &sx); err != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, text.str(), Cause::os(err)));
  }
  if (!S_ISREG(sx.stx_mode)) return unexpected(not_regular());
  if (hard_links == HardLinks::Refused && sx.stx_nlink != 1) {
    return unexpected(PlatformError::unsafe(platform_texts::has_other_hard_links(text.str())));
  }
  if (sx.stx_size > limit) {
    return unexpected(PlatformError::unsupported(platform_texts::exceeds_size_limit(text.str())));
  }
  return OpenedFile{std::move(file), sx};
}

}  // namespace

Result<ReadResult, PlatformError> read_opened(const OpenedFile& opened, const PathText& text,
                                              const FileReadOptions& options,
                                              std::uint64_t* size_out) {
  const int fd = opened.fd.get();
  const struct statx& sx = opened.stat;
  const std::uint64_t size = sx.stx_size;
  ReadResult result;
  result.executable = (sx.stx_mode & S_IXUSR) != 0;
  result.identity = identity_from_statx(sx);

  // Read at most limit + 1 bytes: one byte more than the size tells a file that grew. A short
  // read of a regular file means its end was reached, so a small file costs one read call.
  const std::uint64_t want = std::min(size, options.limit) + 1;
  std::uint64_t got = 0;
  auto read_into = [&](char* dst, std::size_t n) -> Result<std::size_t, PlatformError> {
    while (true) {
      ssize_t r = ::read(fd, dst, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      return unexpected(PlatformError::from_cause(op::kRead, text.str(), Cause::os(errno)));
    }
  };
  if (options.sink) {
    constexpr std::size_t kChunk = 1 << 20;
    static thread_local std::unique_ptr<char[]> chunk(new char[kChunk]);
    while (got < want) {
      std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - got));
      auto n = read_into(chunk.get(), ask);
      if (!n) return unexpected(std::move(n.error()));
      // Bytes past the size seen at opening only prove the file grew; they are never digested.
      const std::uint64_t room = got < size ? size - got : 0;
      if (room > 0 && *n > 0) {
        options.sink(std::string_view(chunk.get(), std::min<std::uint64_t>(*n, room)));
      }
      got += *n;
      if (*n < ask) break;
    }
  } else {
    result.bytes.resize(static_cast<std::size_t>(want));
    while (got < want) {
      std::size_t ask = static_cast<std::size_t>(want - got);
      auto n = read_into(result.bytes.data() + got, ask);
      if (!n) return unexpected(std::move(n.error()));
      got += *n;
      if (*n < ask) break;
    }
    result.bytes.resize(static_cast<std::size_t>(got));
  }
  if (got != size) {
    return unexpected(PlatformError::unsafe(platform_texts::changed_while_read(text.str())));
  }
  if (size_out != nullptr) *size_out = size;
  return result;
}

Result<ReadResult, PlatformError> read_file_at(int dirfd, const std::string& name,
                                               const PathText& text, const FileReadOptions& options,
                                               std::uint64_t* size_out) {
  KESTROM_TRY_ASSIGN(auto opened,
                     open_regular_at(dirfd, name, text, options.limit, options.hard_links));
  return read_opened(opened, text, options, size_out);
}

std::optional<Result<ReadResult, PlatformError>> read_file_whole_path(
    const std::string& path, const PathText& text, const FileReadOptions& options) {
  const int fd = ::open(path.c_str(), kRegularOpenFlags);
  if (fd < 0) return std::nullopt;
  auto opened = regular_opened_check(UniqueFd(fd), text, options.limit, options.hard_links);
  if (!opened) return Result<ReadResult, PlatformError>(unexpected(std::move(opened.error())));
  return read_opened(*opened, text, options, nullptr);
}

}  // namespace kestrom::platform::detail

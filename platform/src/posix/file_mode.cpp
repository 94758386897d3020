/*
 * Reads and writes the permissions and modification time of entries below a root folder, and
 * creates new files that carry given ones. Each call splits the relative path into components,
 * opens the parent folder through the root handle and then acts on the last component without
 * following a link there. An empty path means the root itself for reading and setting, but is
 * refused for creating. Failures come back as platform errors built from the system's error code.
 */
#include "kestrom/platform/file_mode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"

namespace kestrom::platform {
namespace {

// Keeps the twelve low mode bits: read, write and execute plus set-user-ID, set-group-ID and
// sticky. A mode of 0100644 gives 0644, the file type falling away.
constexpr std::uint32_t kPermissionBits = 07777;

// fchmod and futimens on a descriptor that names the entry itself.
std::optional<int> apply_mode(int fd, std::uint32_t permissions, std::int64_t seconds,
                              std::uint32_t nanoseconds) {
  // Returns the errno of the first call that failed, or nothing on success. If setting the times
  // fails, the new permissions stay in place.
  if (::fchmod(fd, static_cast<mode_t>(permissions & kPermissionBits)) != 0) return errno;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time is not ours to keep
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  if (::futimens(fd, times) != 0) return errno;
  return std::nullopt;
}

}  // namespace

// An entry that does not exist is a successful, empty answer, so callers must tell it apart from
// an error.
Result<std::optional<EntryMode>, PlatformError> entry_mode(const RootHandle& root,
                                                           std::string_view path) {
  auto comps = relative_path_components(path);
  if (!comps) return unexpected(std::move(comps.error()));
  const std::string path_text = detail::join_components(*comps);
  struct statx sx;
  if (comps->empty()) {
    if (int err = detail::statx_at(root.fd(), "", AT_EMPTY_PATH, &sx); err != 0) {
      return unexpected(PlatformError::from_cause(op::kStat, root.path(), Cause::os(err)));
    }
  } else {
    auto parent = detail::open_parent(root, *comps);
    if (!parent) {
      if (parent.error().is_not_found()) return std::optional<EntryMode>();
      return unexpected(std::move(parent.error()));
    }
    // A link is described as itself: its own kind, permissions and time, not its target's.
    if (int err = detail::statx_at(parent->fd, comps->back().c_str(), AT_SYMLINK_NOFOLLOW, &sx);
        err != 0) {
      if (err == ENOENT) return std::optional<EntryMode>();
      return unexpected(PlatformError::from_cause(op::kStat, path_text, Cause::os(err)));
    }
  }
  EntryMode mode;
  mode.kind = detail::kind_from_mode(sx.stx_mode);
  mode.permissions = sx.stx_mode & kPermissionBits;
  mode.modified_seconds = sx.stx_mtime.tv_sec;
  mode.modified_nanoseconds = sx.stx_mtime.tv_nsec;
  return std::optional<EntryMode>(mode);
}

Result<void, PlatformError> set_entry_mode(const RootHandle& root, std::string_view path,
                                           std::uint32_t permissions, std::int64_t modified_seconds,
                                           std::uint32_t modified_nanoseconds) {
  auto comps = relative_path_components(path);
  if (!comps) return unexpected(std::move(comps.error()));
  const std::string path_text = detail::join_components(*comps);
  auto refused = [&] {
    return PlatformError::unsafe(path_text + " is not a regular file or folder");
  };
  // Closes only a descriptor opened here; for an empty path it stays empty and the root's own
  // descriptor is merely borrowed.
  detail::UniqueFd owned;
  int fd = root.fd();
  if (!comps->empty()) {
    auto parent = detail::open_parent(root, *comps);
    if (!parent) return unexpected(std::move(parent.error()));
    // O_PATH names the entry without opening it for reading, so a folder or file its owner
    // cannot read still gets its mode; O_NOFOLLOW makes a link the entry itself.
    int opened = ::openat(parent->fd, comps->back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
      return unexpected(PlatformError::from_cause(op::kOpen, path_text, Cause::os(errno)));
    }
    owned = detail::UniqueFd(opened);
    fd = opened;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, path_text, Cause::os(errno)));
  }
  // Links reach this point, since O_PATH with O_NOFOLLOW opens the link itself. Refusing them,
  // fifos and devices here comes before the real open below, which could block or have side
  // effects on them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return unexpected(refused());
  // fchmod and futimens refuse an O_PATH descriptor; its /proc name reaches the very inode
  // without a path lookup below the root.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // O_NOFOLLOW must stay out of these flags: the /proc name is itself a link, and the open would
  // fail with ELOOP.
  int target = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (target >= 0) {
    detail::UniqueFd opened(target);
    if (auto err = apply_mode(target, permissions, modified_seconds, modified_nanoseconds)) {
      return unexpected(PlatformError::from_cause(op::kSetAccess, path_text, Cause::os(*err)));
    }
    return {};
  }
  // Not readable by its owner (mode 0200, 0000, ...): change it through the /proc name.
  if (::chmod(self.c_str(), static_cast<mode_t>(permissions & kPermissionBits)) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, path_text, Cause::os(errno)));
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified_seconds);
  times[1].tv_nsec = static_cast<long>(modified_nanoseconds);
  // Flags of 0 let the call follow the /proc link to the entry; the path is absolute, so AT_FDCWD
  // plays no part.
  if (::utimensat(AT_FDCWD, self.c_str(), times, 0) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, path_text, Cause::os(errno)));
  }
  return {};
}

// Never replaces an existing entry. An error after the create leaves the new file behind, so a
// second call with the same path then reports that it already exists.
Result<void, PlatformError> write_new_file_keeping_mode(
    const RootHandle& root, std::string_view path, std::string_view bytes,
    std::uint32_t permissions, std::int64_t modified_seconds, std::uint32_t modified_nanoseconds) {
  auto comps = relative_path_components(path);
  if (!comps) return unexpected(std::move(comps.error()));
  if (comps->empty()) return unexpected(PlatformError::unsafe("empty relative path"));
  auto parent = detail::open_parent(root, *comps);
  if (!parent) return unexpected(std::move(parent.error()));
  const std::string path_text = detail::join_components(*comps);
  if (comps->back().size() > detail::kMaxNameBytes) {
    return unexpected(PlatformError::io(op::kCreate, path_text, Cause::name_too_long()));
  }
  if (auto refused = detail::check_portable_name(comps->back())) return unexpected(*refused);
  // O_EXCL also refuses a dangling link. Mode 0600 keeps other users out while the bytes are
  // written; the final mode may even be read-only, since this descriptor stays writable.
  int fd = ::openat(parent->fd, comps->back().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    Cause cause = err == EEXIST ? Cause::already_exists() : Cause::os(err);
    return unexpected(PlatformError::from_cause(op::kCreate, path_text, cause));
  }
  detail::UniqueFd file(fd);
  std::size_t done = 0;
  // A write may take fewer bytes than offered: if 4096 of 10000 go through, the next starts at
  // 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) {
      return unexpected(
          PlatformError::from_cause(op::kWrite, path_text, Cause::os(n < 0 ? errno : EIO)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The times go on after the last write, which would otherwise move them.
  if (auto err = apply_mode(fd, permissions, modified_seconds, modified_nanoseconds)) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, path_text, Cause::os(*err)));
  }
  // Comes last so that the flush covers the permissions and times as well as the contents.
  if (::fsync(fd) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlush, path_text, Cause::os(errno)));
  }
  return {};
}

}  // namespace kestrom::platform

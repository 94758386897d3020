/*
 * Takes advisory flock locks on plain files directly under a root folder. lock_file_open yields a
 * LockFile that owns the descriptor, the try functions make a non-blocking attempt on it, and
 * lock_take_exclusive repeats that attempt until a deadline. The lock belongs to the open file, so
 * closing its last descriptor releases it, while the lock file itself stays on disk.
 */
#include "kestrom/platform/lock.hpp"

#include "posix/internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace kestrom::platform {

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile, PlatformError> lock_file_open(const RootHandle& root, std::string_view name) {
  const std::string file(name);
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
    return unexpected(PlatformError::unsafe("a lock file is named by one plain name: " + file));
  }
  // O_NONBLOCK: a fifo planted under the name must not stop the open; O_NOFOLLOW: nor a link.
  const int fd = ::openat(root.fd(), file.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return unexpected(PlatformError::unsafe(file + " is not a regular file"));
    return unexpected(PlatformError::from_cause(op::kOpen, file, Cause::os(error)));
  }
  // From here the descriptor is owned, so the error returns below close it.
  LockFile lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, file, Cause::os(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return unexpected(PlatformError::unsafe(file + " is not a regular file"));
  }
  return lock;
}

namespace {

Result<bool, PlatformError> lock_try_flock(int fd, int operation) {
  // LOCK_NB turns a conflicting lock into EWOULDBLOCK, which is reported as false rather than as
  // an error; a signal just repeats the call.
  while (::flock(fd, operation | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return false;
    return unexpected(PlatformError::from_cause(op::kLock, "", Cause::os(error)));
  }
  return true;
}

}  // namespace

Result<bool, PlatformError> lock_try_exclusive(LockFile& file) {
  return lock_try_flock(file.fd_, LOCK_EX);
}

Result<bool, PlatformError> lock_try_shared(LockFile& file) {
  return lock_try_flock(file.fd_, LOCK_SH);
}

Result<FileIdentity, PlatformError> lock_file_identity(const LockFile& file) {
  auto identity = detail::identity_of_fd(file.fd_);
  if (!identity) {
    return unexpected(PlatformError::from_cause(op::kIdentity, "", Cause::os(identity.error())));
  }
  return *identity;
}

Result<std::optional<LockFile>, PlatformError> lock_take_exclusive(const RootHandle& root,
                                                                   std::string_view name,
                                                                   const LockWait& wait) {
  KESTROM_TRY_ASSIGN(LockFile file, lock_file_open(root, name));
  const auto deadline = std::chrono::steady_clock::now() + wait.wait;
  while (true) {
    KESTROM_TRY_ASSIGN(const bool taken, lock_try_exclusive(file));
    if (taken) return std::optional<LockFile>(std::move(file));
    // Checked after the attempt, so a zero wait still tries once. With a wait of 100 ms and a
    // retry of 30 ms, attempts fall near 0, 30, 60, 90 and 120 ms, and the last one ends it with
    // an empty optional.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<LockFile>();
    std::this_thread::sleep_for(wait.retry);
  }
}

bool lock_is_held_elsewhere(std::string_view path) {
  const std::string text(path);
  // Read-only and without O_CREAT: a test of the lock must leave no file behind; flock on a
  // read-only descriptor conflicts with the holder's exclusive lock all the same.
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A file that cannot be opened, such as an absent one, counts as not held.
  if (fd < 0) return false;
  bool held = false;
  // An exclusive request also conflicts with shared holders, and with a lock this process holds
  // through a separate open.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

}  // namespace kestrom::platform

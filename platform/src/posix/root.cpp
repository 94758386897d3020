#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kestrom/platform/root.hpp"
#include "posix/internal.hpp"

namespace kestrom::platform {

using posix::UniqueFd;

RootHandle::~RootHandle() {
  if (fd_ >= 0) ::close(fd_);
}

RootHandle::RootHandle(RootHandle&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), identity_(other.identity_) {
  other.fd_ = -1;
}

RootHandle& RootHandle::operator=(RootHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    identity_ = other.identity_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FileIdentity, int> identity_of_fd(int fd) {
  struct statx sx;
  if (int err = posix::statx_at(fd, "", AT_EMPTY_PATH, &sx); err != 0) return unexpected(err);
  return posix::identity_from_statx(sx);
}

namespace {

// Steps shared by root_open and root_verify on an already resolved path: no link may remain on
// it (the path itself and every ancestor), then the folder is opened without following a link.
Result<UniqueFd, PlatformError> open_resolved(const std::string& resolved) {
  std::string at = resolved;
  while (true) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      return unexpected(PlatformError::from_cause(op::kStat, at, Cause::os(errno)));
    }
    if (S_ISLNK(st.st_mode)) return unexpected(PlatformError::unsafe(at + " is a reparse point"));
    if (at == "/") break;
    std::size_t slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      return unexpected(PlatformError::unsafe(resolved + " is a reparse point or not a directory"));
    }
    return unexpected(PlatformError::from_cause(op::kOpen, resolved, Cause::os(err)));
  }
  UniqueFd handle(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, resolved, Cause::os(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return unexpected(PlatformError::unsafe(resolved + " is a reparse point or not a directory"));
  }
  return handle;
}

}  // namespace

Result<RootHandle, PlatformError> root_open(std::string_view path) {
  std::string given(path);
  if (given.find('\0') != std::string::npos) {
    return unexpected(PlatformError::io(op::kResolve, given, Cause::os(EINVAL)));
  }
  char* resolved_c = ::realpath(given.c_str(), nullptr);
  if (resolved_c == nullptr) {
    return unexpected(PlatformError::from_cause(op::kResolve, given, Cause::os(errno)));
  }
  std::string resolved(resolved_c);
  std::free(resolved_c);

  auto handle = open_resolved(resolved);
  if (!handle) return unexpected(std::move(handle.error()));
  auto identity = identity_of_fd(handle->get());
  if (!identity) {
    return unexpected(
        PlatformError::from_cause(op::kIdentity, resolved, Cause::os(identity.error())));
  }
  return RootHandle(std::move(resolved), handle->release(), *identity);
}

Result<void, PlatformError> root_verify(const RootHandle& root) {
  auto fresh = open_resolved(root.path());
  if (!fresh) return unexpected(std::move(fresh.error()));
  auto fresh_identity = identity_of_fd(fresh->get());
  if (!fresh_identity) {
    return unexpected(
        PlatformError::from_cause(op::kIdentity, root.path(), Cause::os(fresh_identity.error())));
  }
  if (*fresh_identity == root.identity()) {
    auto held = identity_of_fd(root.fd());
    if (!held) {
      return unexpected(
          PlatformError::from_cause(op::kIdentity, root.path(), Cause::os(held.error())));
    }
    if (*held == root.identity()) return {};
  }
  return unexpected(PlatformError::unsafe(root.path() + " was replaced or moved"));
}

}  // namespace kestrom::platform

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kestrom/platform/root.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform {

using detail::identity_of_fd;
using detail::UniqueFd;

RootHandle::~RootHandle() {
  if (fd_ >= 0) ::close(fd_);
}

RootHandle::RootHandle(RootHandle&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      identity_(other.identity_),
      new_entry_access_(other.new_entry_access_) {
  other.fd_ = -1;
}

RootHandle& RootHandle::operator=(RootHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    identity_ = other.identity_;
    new_entry_access_ = other.new_entry_access_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FileIdentity, int> detail::identity_of_fd(int fd) {
  struct statx sx;
  if (int err = detail::statx_at(fd, "", AT_EMPTY_PATH, &sx); err != 0) return unexpected(err);
  return detail::identity_from_statx(sx);
}

namespace {

// Opens an absolute path as a directory in one walk that follows no link at all, so the folder
// the descriptor holds is the folder the path names: openat2 with RESOLVE_NO_SYMLINKS from "/",
// or one openat(O_NOFOLLOW) per component where the kernel lacks openat2. -1 and errno on
// failure.
int open_directory_without_links(const std::string& absolute) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = detail::open_without_links(AT_FDCWD, absolute, flags);
  if (fd >= 0 || errno != ENOSYS) return fd;
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  UniqueFd current(at);
  std::size_t start = 1;
  while (start < absolute.size()) {
    std::size_t slash = absolute.find('/', start);
    if (slash == std::string::npos) slash = absolute.size();
    const std::string name = absolute.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    const bool last = start >= absolute.size();
    int next = ::openat(current.get(), name.c_str(),
                        (last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW);
    if (next < 0) return -1;
    current = UniqueFd(next);
  }
  if (absolute == "/") return ::open("/", flags);
  return current.release();
}

// Names what made the one-walk open of a resolved path fail: for the path itself and then each
// ancestor, nearest first, an entry that cannot be read ("stat") or that is a link.
std::optional<PlatformError> link_on_resolved_path(const std::string& resolved) {
  std::string at = resolved;
  while (true) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      return PlatformError::from_cause(op::kStat, at, Cause::os(errno));
    }
    if (S_ISLNK(st.st_mode)) return PlatformError::unsafe(platform_texts::is_symbolic_link(at));
    if (at == "/") return std::nullopt;
    std::size_t slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

// Steps shared by root_open and root_verify on an already resolved path: the folder is opened
// in one walk that refuses every link on the path; a refusal is then named by the entry at fault.
Result<UniqueFd, PlatformError> open_resolved(const std::string& resolved) {
  int fd = open_directory_without_links(resolved);
  if (fd < 0) {
    const int err = errno;
    if (auto named = link_on_resolved_path(resolved)) return unexpected(std::move(*named));
    if (err == ENOTDIR || err == ELOOP) {
      return unexpected(
          PlatformError::unsafe(platform_texts::is_symbolic_link_or_not_directory(resolved)));
    }
    return unexpected(PlatformError::from_cause(op::kOpen, resolved, Cause::os(err)));
  }
  UniqueFd handle(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, resolved, Cause::os(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return unexpected(
        PlatformError::unsafe(platform_texts::is_symbolic_link_or_not_directory(resolved)));
  }
  return handle;
}

// Whether the path is written as realpath writes its answers: absolute, with no empty, "." or
// ".." component and no trailing "/".
bool written_in_final_form(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<RootHandle, PlatformError> root_open(std::string_view path) {
  std::string given(path);
  if (given.find('\0') != std::string::npos) {
    return unexpected(PlatformError::io(op::kResolve, given, Cause::os(EINVAL)));
  }
  // A path in final form that opens in one walk refusing every link is the path realpath would
  // give at that moment: the walk found each component a folder and none a link. So the engine's
  // roots, which are stored resolved, are opened without a readlink per component. Any other path,
  // or a failed open, is resolved below, which names what is at fault.
  if (written_in_final_form(given)) {
    if (const int fd = open_directory_without_links(given); fd >= 0) {
      UniqueFd handle(fd);
      auto identity = identity_of_fd(handle.get());
      if (!identity) {
        return unexpected(
            PlatformError::from_cause(op::kIdentity, given, Cause::os(identity.error())));
      }
      return RootHandle(std::move(given), handle.release(), *identity);
    }
  }
  char* resolved_c = ::realpath(given.c_str(), nullptr);
  if (resolved_c == nullptr) {
    return unexpected(PlatformError::from_cause(op::kResolve, given, Cause::os(errno)));
  }
  std::string resolved(resolved_c);
  std::free(resolved_c);

  KESTROM_TRY_ASSIGN(auto handle, open_resolved(resolved));
  auto identity = identity_of_fd(handle.get());
  if (!identity) {
    return unexpected(
        PlatformError::from_cause(op::kIdentity, resolved, Cause::os(identity.error())));
  }
  return RootHandle(std::move(resolved), handle.release(), *identity);
}

Result<RootHandle, PlatformError> root_open_below(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  KESTROM_TRY_ASSIGN(auto dir,
                     detail::open_dir_chain(root, comps, comps.size(), detail::DirAccess::Read));
  // A descriptor for reading is always one of its own, never the root's shared one.
  UniqueFd handle = std::move(dir.owned);
  const std::string below = detail::join_components(comps);
  std::string absolute = below.empty()        ? root.path()
                         : root.path() == "/" ? "/" + below
                                              : root.path() + "/" + below;
  auto identity = identity_of_fd(handle.get());
  if (!identity) {
    return unexpected(
        PlatformError::from_cause(op::kIdentity, absolute, Cause::os(identity.error())));
  }
  RootHandle opened(std::move(absolute), handle.release(), *identity);
  opened.set_new_entry_access(root.new_entry_access());
  return opened;
}

Result<void, PlatformError> root_verify(const RootHandle& root) {
  KESTROM_TRY_ASSIGN(auto fresh, open_resolved(root.path()));
  auto fresh_identity = identity_of_fd(fresh.get());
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
  return unexpected(PlatformError::unsafe(platform_texts::was_replaced_or_moved(root.path())));
}

}  // namespace kestrom::platform

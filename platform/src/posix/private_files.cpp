#include "kestrom/platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform {
namespace {

using detail::identity_of_fd;
using detail::join_components;
using detail::UniqueFd;

struct ParentOfEntry {
  UniqueFd owned;  // empty when the parent is the root itself
  int fd = -1;
  std::string name;
  std::string shown;  // the relative path, for messages
};

// The folder holding the entry, reached from the root one component at a time, never through a
// link.
Result<ParentOfEntry, PlatformError> parent_open(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(std::vector<std::string> components, relative_path_components(path));
  if (components.empty()) return unexpected(PlatformError::unsafe("empty relative path"));
  ParentOfEntry parent;
  parent.fd = root.fd();
  parent.shown = join_components(components);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const int next =
        ::openat(parent.fd, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      const std::string prefix = join_components(components, i + 1);
      if (error == ELOOP || error == ENOTDIR) {
        return unexpected(
            PlatformError::unsafe(platform_texts::is_symbolic_link_or_not_directory(prefix)));
      }
      return unexpected(PlatformError::from_cause(op::kOpen, prefix, Cause::os(error)));
    }
    parent.owned = UniqueFd(next);
    parent.fd = next;
  }
  parent.name = components.back();
  return parent;
}

Result<FileIdentity, PlatformError> identity_or_error(int fd, const std::string& shown) {
  auto identity = identity_of_fd(fd);
  if (!identity) {
    return unexpected(PlatformError::from_cause(op::kIdentity, shown, Cause::os(identity.error())));
  }
  return *identity;
}

}  // namespace

Result<void, PlatformError> private_directories_create(std::string_view path) {
  const std::filesystem::path dir{std::string(path)};
  // The whole path is checked before the first folder is made: a path the system cannot hold
  // would otherwise fail part way down and leave the folders above the failure behind.
  if (!path_within_system_limits(path)) {
    return unexpected(
        PlatformError::from_cause(op::kCreateDirectory, dir.string(), Cause::name_too_long()));
  }
  std::vector<std::filesystem::path> created;
  // What this call made goes again when it fails, the deepest first; a folder someone else
  // filled meanwhile stays, since only an empty one can be removed.
  const auto failed = [&created](std::string_view shown, int error) {
    for (auto made = created.rbegin(); made != created.rend(); ++made) (void)::rmdir(made->c_str());
    return unexpected(
        PlatformError::from_cause(op::kCreateDirectory, std::string(shown), Cause::os(error)));
  };
  // Most calls find every folder above made already: the last one alone is asked first, and
  // only a missing parent (or any other refusal, to report it where the walk meets it) walks
  // down from the root.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created.push_back(dir);
  } else if (errno != EEXIST) {
    std::filesystem::path partial;
    for (const auto& component : dir) {
      partial /= component;
      if (component.empty() || component == "/") continue;
      if (::mkdir(partial.c_str(), 0700) == 0) {
        created.push_back(partial);
      } else if (errno != EEXIST) {
        return failed(partial.string(), errno);
      }
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return failed(dir.string(), errno);
  if (!S_ISDIR(info.st_mode)) return failed(dir.string(), ENOTDIR);
  return {};
}

Result<void, PlatformError> private_dir_create(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(ParentOfEntry parent, parent_open(root, path));
  if (::mkdirat(parent.fd, parent.name.c_str(), 0700) != 0) {
    const int error = errno;
    return unexpected(
        PlatformError::from_cause(op::kCreateDirectory, parent.shown,
                                  error == EEXIST ? Cause::already_exists() : Cause::os(error)));
  }
  return {};
}

Result<FileIdentity, PlatformError> private_file_create(const RootHandle& root,
                                                        std::string_view path) {
  KESTROM_TRY_ASSIGN(ParentOfEntry parent, parent_open(root, path));
  const int fd = ::openat(parent.fd, parent.name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    return unexpected(PlatformError::from_cause(
        op::kCreate, parent.shown, error == EEXIST ? Cause::already_exists() : Cause::os(error)));
  }
  UniqueFd file(fd);
  return identity_or_error(file.get(), parent.shown);
}

Result<FileIdentity, PlatformError> regular_file_flush(const RootHandle& root,
                                                       std::string_view path) {
  KESTROM_TRY_ASSIGN(ParentOfEntry parent, parent_open(root, path));
  const int fd = ::openat(parent.fd, parent.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP)
      return unexpected(PlatformError::unsafe(parent.shown + " is not a regular file"));
    return unexpected(PlatformError::from_cause(op::kOpen, parent.shown, Cause::os(error)));
  }
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, parent.shown, Cause::os(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return unexpected(PlatformError::unsafe(parent.shown + " is not a regular file"));
  }
  if (::fsync(file.get()) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlush, parent.shown, Cause::os(errno)));
  }
  return identity_or_error(file.get(), parent.shown);
}

Result<RootHandle, PlatformError> root_duplicate(const RootHandle& root) {
  const int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return unexpected(PlatformError::from_cause(op::kOpen, root.path(), Cause::os(errno)));
  RootHandle duplicate(root.path(), fd, root.identity());
  duplicate.set_new_entry_access(root.new_entry_access());
  return duplicate;
}

std::optional<std::string> held_entry_path(const RootHandle& root, std::string_view path) {
  const std::string folder = "/proc/self/fd/" + std::to_string(root.fd());
  // The folder reached through the descriptor must be the held one: /proc may be absent.
  struct stat through {};
  struct stat held {};
  if (::stat(folder.c_str(), &through) != 0 || ::fstat(root.fd(), &held) != 0 ||
      through.st_dev != held.st_dev || through.st_ino != held.st_ino) {
    return std::nullopt;
  }
  if (path.empty()) return folder;
  return folder + "/" + std::string(path);
}

}  // namespace kestrom::platform

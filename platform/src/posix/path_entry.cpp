// Whole-path entry operations. Each one opens the parent folder of its path as the system
// resolves it and acts on the final name relative to that descriptor with the no-follow form of
// the call, so the final component is never followed whatever it has become.
#include "kestrom/platform/path_entry.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kestrom/contracts/sha256.hpp"
#include "posix/internal.hpp"
#include "resolution_memo.hpp"

namespace kestrom::platform {

using detail::AttemptFailure;
using detail::UniqueFd;

namespace {

// The parent folder of a path and the final name in it.
struct ParentAndName {
  std::string parent;
  std::string name;
};

// "/a/b" gives ("/a", "b"), "b" gives (".", "b"), "/b" gives ("/", "b"); a trailing slash is
// dropped first. None for a path without a final name ("", "/", "..", ".").
std::optional<ParentAndName> split_path(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.find_last_of('/');
  ParentAndName out;
  if (slash == std::string::npos) {
    out.parent = ".";
    out.name = text;
  } else {
    out.parent = slash == 0 ? "/" : text.substr(0, slash);
    out.name = text.substr(slash + 1);
  }
  if (out.name.empty() || out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

PlatformError no_final_name(std::string_view op_label, std::string_view path) {
  return PlatformError::io(op_label, std::string(path), Cause::os(EINVAL));
}

// Opens the parent folder for *at() calls; its failure is reported for the whole path.
Result<UniqueFd, Cause> open_parent_folder(const std::string& parent) {
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(Cause::os(errno));
  return UniqueFd(fd);
}

// The parent descriptor and name of a path, as one step of an operation labelled `op_label`.
struct OpenedParent {
  UniqueFd fd;
  std::string name;
};

Result<OpenedParent, PlatformError> open_parent_of(std::string_view op_label,
                                                   std::string_view path) {
  auto split = split_path(path);
  if (!split) return unexpected(no_final_name(op_label, path));
  auto fd = open_parent_folder(split->parent);
  if (!fd) {
    return unexpected(PlatformError::from_cause(op_label, std::string(path), fd.error()));
  }
  return OpenedParent{std::move(*fd), std::move(split->name)};
}

// One attempt of a retried operation on a path: the parent is opened anew each time, so a folder
// that was busy or replaced in between is looked up again.
template <typename Act>
std::optional<AttemptFailure> attempt_at(const std::string& path, Act act) {
  auto split = split_path(path);
  if (!split) return Cause::os(EINVAL);
  auto parent = open_parent_folder(split->parent);
  if (!parent) return parent.error();
  if (act(parent->get(), split->name.c_str()) != 0) return Cause::os(errno);
  return std::nullopt;
}

Result<std::optional<PathEntryDetails>, PlatformError> path_entry_details_examined(
    std::string_view path);

}  // namespace

Result<std::optional<PathEntryDetails>, PlatformError> path_entry_details(std::string_view path) {
  // A relative path depends on the working folder: never remembered.
  const bool rememberable = path.starts_with('/');
  if (rememberable) {
    if (auto remembered = detail::memo_details(path)) return std::move(*remembered);
  }
  auto found = path_entry_details_examined(path);
  if (found && rememberable) detail::memo_details_remember(path, *found);
  return found;
}

namespace {

Result<std::optional<PathEntryDetails>, PlatformError> path_entry_details_examined(
    std::string_view path) {
  auto parent = open_parent_of(op::kStat, path);
  if (!parent) {
    const Cause& cause = parent.error().cause();
    if (cause.kind() == Cause::Kind::Os && (cause.code() == ENOENT || cause.code() == ENOTDIR)) {
      return std::optional<PathEntryDetails>();
    }
    return unexpected(std::move(parent.error()));
  }
  struct statx sx;
  if (int err = detail::statx_at(parent->fd.get(), parent->name.c_str(), AT_SYMLINK_NOFOLLOW, &sx);
      err != 0) {
    if (err == ENOENT || err == ENOTDIR) return std::optional<PathEntryDetails>();
    return unexpected(PlatformError::from_cause(op::kStat, std::string(path), Cause::os(err)));
  }
  PathEntryDetails details;
  details.kind = detail::kind_from_mode(sx.stx_mode);
  details.symbolic_link = S_ISLNK(sx.stx_mode);
  details.mode = sx.stx_mode & 07777;
  details.owner = sx.stx_uid;
  details.size = sx.stx_size;
  details.modified_ms = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000 +
                        static_cast<std::int64_t>(sx.stx_mtime.tv_nsec) / 1'000'000;
  return std::optional<PathEntryDetails>(details);
}

}  // namespace

bool path_within_system_limits(std::string_view path) {
  if (path.size() >= PATH_MAX) return false;
  std::size_t name = 0;
  for (char c : path) {
    name = c == '/' ? 0 : name + 1;
    if (name > detail::kMaxNameBytes) return false;
  }
  return true;
}

Result<std::string, PlatformError> path_link_target(std::string_view path) {
  auto parent = open_parent_of(op::kRead, path);
  if (!parent) return unexpected(std::move(parent.error()));
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(parent->fd.get(), parent->name.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      return unexpected(PlatformError::from_cause(op::kRead, std::string(path), Cause::os(errno)));
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() > PATH_MAX) {
      return unexpected(PlatformError::io(op::kRead, std::string(path), Cause::name_too_long()));
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<ReadResult, PlatformError> path_read_file_limited(std::string_view path,
                                                         std::uint64_t limit) {
  if (auto remembered = detail::memo_file_read(path, limit)) return std::move(*remembered);
  detail::FileReadOptions options;
  options.limit = limit;
  const detail::PathText text{"", "", path};
  // A path with a final name opens in one call, reaching the file that the parent folder's
  // descriptor would reach; a failure to open it is reported by the two steps below, in their
  // words. A NUL would end the path's text at another place than the two steps end it.
  if (!path.ends_with('/') && path.find('\0') == std::string_view::npos && split_path(path)) {
    if (auto read = detail::read_file_whole_path(std::string(path), text, options)) {
      if (*read) detail::memo_file_remember(path, **read);
      return std::move(*read);
    }
  }
  auto parent = open_parent_of(op::kOpen, path);
  if (!parent) return unexpected(std::move(parent.error()));
  auto read = detail::read_file_at(parent->fd.get(), parent->name, text, options);
  if (read) detail::memo_file_remember(path, *read);
  return read;
}

Result<std::string, PlatformError> path_file_sha256(std::string_view path, std::uint64_t limit) {
  auto parent = open_parent_of(op::kOpen, path);
  if (!parent) return unexpected(std::move(parent.error()));
  contracts::Sha256 digest;
  detail::FileReadOptions options;
  options.limit = limit;
  options.sink = [&](std::string_view piece) { digest.update(piece); };
  auto read =
      detail::read_file_at(parent->fd.get(), parent->name, detail::PathText{"", "", path}, options);
  if (!read) return unexpected(std::move(read.error()));
  return digest.finish_hex();
}

Result<std::vector<ListEntry>, PlatformError> path_list_dir(std::string_view path) {
  const std::string text(path);
  int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(PlatformError::from_cause(op::kList, text, Cause::os(errno)));
  UniqueFd dir(fd);
  auto entries = detail::read_dir_entries(fd);
  if (!entries) {
    return unexpected(PlatformError::from_cause(op::kList, text, Cause::os(entries.error())));
  }
  detail::sort_entries(*entries);
  return std::move(*entries);
}

Result<std::vector<ListEntry>, PlatformError> path_list_dir_limited(std::string_view path,
                                                                    std::size_t max_entries) {
  const std::string text(path);
  int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(PlatformError::from_cause(op::kList, text, Cause::os(errno)));
  UniqueFd dir(fd);
  auto entries = detail::read_dir_entries(fd, max_entries);
  if (!entries) {
    return unexpected(PlatformError::from_cause(op::kList, text, Cause::os(entries.error())));
  }
  detail::sort_entries(*entries);
  return std::move(*entries);
}

Result<std::string, PlatformError> path_resolve(std::string_view path) {
  if (auto remembered = detail::memo_resolve(path)) {
    if (!*remembered) {
      return unexpected(
          PlatformError::from_cause(op::kResolve, std::string(path), remembered->error()));
    }
    return std::move(**remembered);
  }
  const std::string text(path);
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) {
    return unexpected(PlatformError::from_cause(op::kResolve, text, Cause::os(errno)));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<void, PlatformError> path_create_dir(std::string_view path) {
  auto parent = open_parent_of(op::kCreateDirectory, path);
  if (!parent) return unexpected(std::move(parent.error()));
  if (::mkdirat(parent->fd.get(), parent->name.c_str(), 0777) != 0) {
    return unexpected(
        PlatformError::from_cause(op::kCreateDirectory, std::string(path), Cause::os(errno)));
  }
  return {};
}

Result<void, PlatformError> path_create_dirs(std::string_view path) {
  auto present = path_entry_details(path);
  if (!present) return unexpected(std::move(present.error()));
  if (*present) {
    // An existing folder is accepted; a link to one counts as the folder it leads to.
    if ((*present)->kind == EntryKind::Directory) return {};
    struct stat st;
    const std::string text(path);
    if ((*present)->symbolic_link && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return unexpected(
        PlatformError::io(op::kCreateDirectory, std::string(path), Cause::os(EEXIST)));
  }
  if (auto split = split_path(path); split && split->parent != "." && split->parent != "/") {
    if (auto made = path_create_dirs(split->parent); !made) return made;
  }
  auto made = path_create_dir(path);
  // Made by someone else in between: the folder is there, which is all that was asked.
  if (!made && made.error().cause() == Cause::os(EEXIST)) {
    auto now = path_entry_details(path);
    if (now && *now && (*now)->kind == EntryKind::Directory) return {};
  }
  return made;
}

Result<void, PlatformError> path_remove_file(std::string_view path) {
  const std::string text(path);
  return detail::retry_busy(op::kRemove, text, [&]() {
    return attempt_at(text, [](int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0); });
  });
}

Result<void, PlatformError> path_remove_dir(std::string_view path) {
  const std::string text(path);
  return detail::retry_busy(op::kRemoveDirectory, text, [&]() {
    return attempt_at(
        text, [](int dirfd, const char* name) { return ::unlinkat(dirfd, name, AT_REMOVEDIR); });
  });
}

Result<void, PlatformError> path_remove_tree(std::string_view path) {
  auto split = split_path(path);
  if (!split) return unexpected(no_final_name(op::kRemove, path));
  auto present = path_entry_details(path);
  if (!present) return unexpected(std::move(present.error()));
  if (!*present) return {};
  // The parent as a root, so the one tree removal of the layer does the work: descriptor-based,
  // links removed as links.
  auto root = root_open(split->parent);
  if (!root) return unexpected(std::move(root.error()));
  return remove_tree(*root, split->name);
}

Result<void, PlatformError> path_move_entry(std::string_view from, std::string_view to) {
  const std::string from_text(from);
  const std::string to_text(to);
  auto to_split = split_path(to);
  if (!to_split) return unexpected(no_final_name(op::kRename, to));
  return detail::retry_busy(op::kRename, from_text + " -> " + to_text, [&]() {
    auto target = open_parent_folder(to_split->parent);
    if (!target) return std::optional<AttemptFailure>(target.error());
    return attempt_at(from_text, [&](int dirfd, const char* name) {
      // RENAME_NOREPLACE: the kernel refuses a taken name atomically; never check-then-rename.
      return ::renameat2(dirfd, name, target->get(), to_split->name.c_str(), RENAME_NOREPLACE);
    });
  });
}

Result<void, PlatformError> path_replace_file(std::string_view from, std::string_view to) {
  const std::string from_text(from);
  const std::string to_text(to);
  auto to_split = split_path(to);
  if (!to_split) return unexpected(no_final_name(op::kReplace, to));
  return detail::retry_busy(op::kReplace, from_text + " -> " + to_text, [&]() {
    auto target = open_parent_folder(to_split->parent);
    if (!target) return std::optional<AttemptFailure>(target.error());
    return attempt_at(from_text, [&](int dirfd, const char* name) {
      return ::renameat(dirfd, name, target->get(), to_split->name.c_str());
    });
  });
}

Result<void, PlatformError> path_make_link(std::string_view target, std::string_view link) {
  auto parent = open_parent_of(op::kCreate, link);
  if (!parent) return unexpected(std::move(parent.error()));
  const std::string target_text(target);
  if (::symlinkat(target_text.c_str(), parent->fd.get(), parent->name.c_str()) != 0) {
    return unexpected(PlatformError::from_cause(op::kCreate, std::string(link), Cause::os(errno)));
  }
  return {};
}

Result<void, PlatformError> path_set_mode(std::string_view path, std::uint32_t mode) {
  auto parent = open_parent_of(op::kSetAccess, path);
  if (!parent) return unexpected(std::move(parent.error()));
  if (::fchmodat(parent->fd.get(), parent->name.c_str(), static_cast<mode_t>(mode & 07777),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(
        PlatformError::from_cause(op::kSetAccess, std::string(path), Cause::os(errno)));
  }
  return {};
}

Result<void, PlatformError> path_flush_dir(std::string_view path) {
  const std::string text(path);
  int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return unexpected(PlatformError::from_cause(op::kFlushDirectory, text, Cause::os(errno)));
  }
  UniqueFd dir(fd);
  if (::fsync(fd) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlushDirectory, text, Cause::os(errno)));
  }
  return {};
}

Result<void, PlatformError> path_write_new_file(std::string_view path, std::string_view bytes,
                                                std::uint32_t mode) {
  auto parent = open_parent_of(op::kCreate, path);
  if (!parent) return unexpected(std::move(parent.error()));
  const std::string text(path);
  int fd = ::openat(parent->fd.get(), parent->name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 07777));
  if (fd < 0) return unexpected(PlatformError::from_cause(op::kCreate, text, Cause::os(errno)));
  UniqueFd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return unexpected(
          PlatformError::from_cause(op::kWrite, text, Cause::os(n < 0 ? errno : EIO)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before it is renamed anywhere: a later rename must never expose an empty file.
  if (::fsync(fd) != 0) {
    return unexpected(PlatformError::from_cause(op::kFlush, text, Cause::os(errno)));
  }
  return {};
}

}  // namespace kestrom::platform

/*
 * Wraps Linux file calls so that each failure comes back as a SysError value built by
 * io_error_from_code instead of an exception. Both whole-file readers go through open_regular,
 * which settles what kind of entry is there before they read from the descriptor. remove_tree
 * combines entry_info and list_names to walk a folder from the leaves up. Nothing is shared
 * between calls except errno, which has to be read before another system call can change it.
 */
#include "journal/path_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "kestrom/contracts/sha256.hpp"

namespace kestrom::core {

// The journals' own codes are matched first; any other number is taken as an errno value. ENOENT,
// which is 2 on Linux, becomes "No such file or directory (os error 2)".
IoError io_error_from_code(int code) {
  switch (code) {
    case kIoNotRegularFile:
      return {code, "not a regular file or folder (it is never read)"};
    case kIoTooLarge:
      return {code, "file is larger than " + std::to_string(kJournalReadLimit) + " bytes"};
    case kIoTooDeep:
      return {code, "folder tree is nested too deeply"};
    default:
      return {code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
  }
}

}  // namespace kestrom::core

namespace kestrom::core::journal_fs {

namespace {

Unexpected<SysError> fail(int code) { return unexpected(sys_error(code)); }
// Call this directly after the failed call. Where a close has to come first, the callers save
// errno in a local and use fail instead.
Unexpected<SysError> fail_errno() { return fail(errno); }

// A closed-on-scope descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second close that number could belong to
  // another open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Lends the descriptor; the Fd still closes it.
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading: O_NOFOLLOW refuses a final link, O_NONBLOCK keeps a fifo from
// blocking the open, and fstat refuses anything that is not a regular file before a byte is read.
SysResult<int> open_regular(const fs::path& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // With O_NOFOLLOW a final link makes open fail with ELOOP, which is reported like any other
    // entry that is not a regular file.
    if (errno == ELOOP) return fail(kNotRegularFile);
    return fail_errno();
  }
  // Asks about the open descriptor, not the path, so the type checked belongs to the very file
  // that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return fail(kNotRegularFile);
  }
  // The caller now owns the descriptor; both callers put it in an Fd at once.
  return fd;
}

}  // namespace

SysResult<EntryInfo> entry_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it:
    // "a/file/x" counts as Missing when "a/file" is a file.
    if (errno == ENOENT || errno == ENOTDIR) return EntryInfo{};
    return fail_errno();
  }
  EntryInfo info;
  // Drops the type bits and keeps the permissions with setuid, setgid and sticky: 0100644 becomes
  // 0644.
  info.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    info.type = EntryType::Link;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = EntryType::Directory;
  } else if (S_ISREG(st.st_mode)) {
    info.type = EntryType::File;
  } else {
    info.type = EntryType::Special;
  }
  return info;
}

SysResult<std::string> read_link(const fs::path& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail_errno();
    // readlink cuts a long target silently and adds no terminator, so a full buffer may hold a cut
    // text. Only a shorter result is accepted: a 256-byte target fills the first buffer and is
    // read again with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() > 65536) return fail(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

SysResult<std::string> read_regular_file(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  auto fd_result = open_regular(path, &st);
  if (!fd_result) return unexpected(fd_result.error());
  Fd fd(*fd_result);
  // Refuses by the reported size before allocating; the loop checks again because that size may be
  // out of date.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(kTooLarge);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // The file may grow while it is read: read past the size seen, up to one byte over the limit.
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > limit) return fail(kTooLarge);
      // Going to limit + 1 leaves room for one byte too many. With a limit of 100 and a 100-byte
      // file, the next read asks for one byte: end of file accepts the file, a byte fills the
      // buffer and the size check above refuses it.
      bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() + 65536));
      if (done == bytes.size()) return fail(kTooLarge);
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) return fail(kTooLarge);
  // Cuts off the unread tail, which also covers a file that shrank after fstat.
  bytes.resize(done);
  return bytes;
}

SysResult<std::string> sha256_regular_file(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  auto fd_result = open_regular(path, &st);
  if (!fd_result) return unexpected(fd_result.error());
  Fd fd(*fd_result);
  contracts::Sha256 digest;
  std::array<char, 65536> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked before the piece is hashed. The count of bytes read decides here, not the size fstat
    // reported.
    if (total > limit) return fail(kTooLarge);
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

SysResult<std::vector<std::string>> list_names(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // only a zero set beforehand tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return fail(e);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

SysResult<void> make_dir(const fs::path& path) {
  // The umask narrows 0777. An existing entry or a missing parent is an error here, while
  // make_dir_all creates parents and accepts folders already there.
  if (::mkdir(path.c_str(), 0777) != 0) return fail_errno();
  return {};
}

SysResult<void> make_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.value());
  return {};
}

SysResult<void> remove_file(const fs::path& path) {
  // Removes a link itself, not its target. A missing file is an error, unlike in remove_tree.
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

SysResult<void> remove_empty_dir(const fs::path& path) {
  // rmdir refuses a folder that still has entries, so contents can't be lost through this call.
  if (::rmdir(path.c_str()) != 0) return fail_errno();
  return {};
}

namespace {

SysResult<void> remove_tree_at(const fs::path& path, int depth) {
  // The root is depth 0, so depth 256 is still handled and 257 is refused. Entries removed before
  // the refusal stay removed.
  if (depth > kDepthLimit) return fail(kTooDeep);
  auto info = entry_info(path);
  if (!info) return unexpected(info.error());
  switch (info->type) {
    case EntryType::Missing:
      return {};
    case EntryType::Directory: {
      auto names = list_names(path);
      if (!names) return unexpected(names.error());
      for (const auto& name : *names) {
        auto r = remove_tree_at(path / name, depth + 1);
        if (!r) return r;
      }
      // ENOENT means something else removed the folder first, which is the wanted result.
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
      return {};
    }
    default:
      // Files, links and special entries end here. A link to a folder is unlinked and never
      // listed, so the walk stays inside the tree.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
      return {};
  }
}

}  // namespace

SysResult<void> remove_tree(const fs::path& path) { return remove_tree_at(path, 0); }

SysResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  // Never a check followed by a rename: a file system without RENAME_NOREPLACE refuses instead.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail_errno();
  }
  return {};
}

SysResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  // rename swaps the name in one step, so others see the old file or the new one, with no gap
  // between. Both paths must be on one file system.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  return {};
}

SysResult<void> make_symlink(std::string_view target, const fs::path& link) {
  // The view may lack a terminating zero, which symlink needs. The text is stored as given and
  // need not name anything that exists.
  std::string text(target);
  if (::symlink(text.c_str(), link.c_str()) != 0) return fail_errno();
  return {};
}

SysResult<void> set_mode(const fs::path& path, std::uint32_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), 0) != 0) return fail_errno();
  return {};
}

SysResult<void> sync_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Fd guard(fd);
  // Flushing a file does not ensure that its name in the folder is on disk; syncing the folder
  // after a create or rename does.
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

SysResult<void> write_new_file(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  // O_EXCL makes the existence check and the creation one step, and a dangling link at the path
  // also counts as existing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return fail_errno();
  Fd guard(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // write may take only part of the bytes, so the next round continues from there. Empty input
    // skips the loop and creates an empty file.
    done += static_cast<std::size_t>(n);
  }
  // Success is reported only after the contents are flushed; the new name itself is sync_dir's
  // part.
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

}  // namespace kestrom::core::journal_fs

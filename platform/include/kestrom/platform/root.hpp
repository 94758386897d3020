// RootHandle: an opened folder through which every file operation of the engine is made.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"

namespace kestrom::platform {

// Whom the entries made through a root are for. A person's folders get the modes every program
// makes (folders 0777, files 0644 or 0755, before the umask); the engine's own state is for the
// current user alone from each entry's first moment (folders 0700, files 0600, 0700 executable).
enum class NewEntryAccess { Usual, UserOnly };

class RootHandle {
 public:
  RootHandle(std::string path, int fd, FileIdentity identity)
      : path_(std::move(path)), fd_(fd), identity_(identity) {}
  ~RootHandle();
  RootHandle(RootHandle&& other) noexcept;
  RootHandle& operator=(RootHandle&& other) noexcept;
  RootHandle(const RootHandle&) = delete;
  RootHandle& operator=(const RootHandle&) = delete;

  // The folder's final absolute path, every link of the given path resolved.
  const std::string& path() const { return path_; }
  // The open directory descriptor every entry operation starts from (owned by the handle).
  int fd() const { return fd_; }
  // The folder's identity, read from the descriptor right after it was opened.
  const FileIdentity& identity() const { return identity_; }
  // The modes of the folders and files made through this root (and its duplicates).
  NewEntryAccess new_entry_access() const { return new_entry_access_; }
  void set_new_entry_access(NewEntryAccess access) { new_entry_access_ = access; }

 private:
  std::string path_;
  int fd_ = -1;
  FileIdentity identity_;
  NewEntryAccess new_entry_access_ = NewEntryAccess::Usual;
};

// Resolves the path (links included) to its final form, refuses a link left on the way, and
// opens the folder without following a link.
Result<RootHandle, PlatformError> root_open(std::string_view path);

// Opens the folder `path` below `root` (no link followed on the way, nothing outside the root) as
// a root of its own, with the root's new-entry access. Many operations in one folder then start
// from its descriptor instead of walking to it again each time.
Result<RootHandle, PlatformError> root_open_below(const RootHandle& root, std::string_view path);

// Succeeds while the root's path still leads to the very folder the handle holds; else Unsafe
// "<path> was replaced or moved".
Result<void, PlatformError> root_verify(const RootHandle& root);

}  // namespace kestrom::platform

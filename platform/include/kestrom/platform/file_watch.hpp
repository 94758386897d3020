// The file-system change watcher: folders observed alone or with everything below them, events
// delivered on the watcher's own thread. On Linux it is inotify, one watch per folder; a folder
// created inside a recursive folder is watched as it appears.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/result.hpp"

namespace kestrom::platform {

enum class WatchDepth { Recursive, FolderOnly };

enum class FileWatchKind {
  Access,  // read or opened: nothing changed
  Create,
  Modify,  // contents or metadata
  Remove,
  Rename,
  Other,
};

struct FileWatchEvent {
  FileWatchKind kind = FileWatchKind::Other;
  std::vector<std::string> paths;
  // Events were lost (the kernel's queue overflowed): what is watched must be read again.
  bool rescan = false;
};

// A failure of the watcher: the kind name of its cause ("NotFound", "StorageFull", ...; "Other"
// without one) and its text ("No space left on device (os error 28)").
struct FileWatchError {
  std::string kind;
  std::string text;
};

using FileWatchMessage = std::variant<FileWatchEvent, FileWatchError>;
// Called on the watcher's thread, with none of the watcher's own locks held.
using FileWatchCallback = std::function<void(const FileWatchMessage&)>;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Observes the folder (and with Recursive every folder below it, links not followed).
  virtual Result<void, FileWatchError> watch(std::string_view folder, WatchDepth depth) = 0;
  // Stops observing a folder given to watch; a folder not watched is a failure.
  virtual Result<void, FileWatchError> unwatch(std::string_view folder) = 0;
  // The system watches in use (one per folder observed).
  virtual std::size_t system_watch_count() const = 0;
  // Returns once every event the system had queued when it was called has been handed to the
  // callback and the callback has returned, so a caller that asks after a change it saw made
  // finds the callback's record of it. Must not be called from the callback, nor while holding
  // a lock the callback takes. A watcher that cannot tell, or that does not settle within
  // `longest`, fails ("TimedOut" when the wait was too long).
  virtual Result<void, FileWatchError> settle(std::chrono::milliseconds longest);
};

// A watcher with its thread running; it ends the thread when it is destroyed.
Result<std::unique_ptr<FileWatcher>, FileWatchError> file_watcher_create(
    FileWatchCallback callback);

// The fixed name of an operating-system error code: "NotFound", "PermissionDenied",
// "StorageFull", "ConnectionRefused", ...; "Other" for a code without a name of its own.
std::string_view os_error_kind_name(int os_code);

}  // namespace kestrom::platform

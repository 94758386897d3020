// Lock files: `engine.lock`, `host.lock`, `config.lock`, the claims and the pull lock. Locks are
// exclusive, except the shared ones that a folder claim takes on the folders around it.
//
// A lock is flock(LOCK_EX | LOCK_NB) on a close-on-exec descriptor of the lock file, never an
// fcntl record lock: fcntl locks do not conflict inside one process and vanish when any other
// descriptor of the file is closed, and a child process must never carry a lock on.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform {

namespace op {
inline constexpr std::string_view kLock = "lock";
}  // namespace op

// An open lock file. The lock, once taken, belongs to this descriptor and ends when it closes
// (or when the process ends, so a crashed holder never blocks the next one).
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  friend Result<LockFile, PlatformError> lock_file_open(const RootHandle&, std::string_view);
  friend Result<bool, PlatformError> lock_try_exclusive(LockFile&);
  friend Result<bool, PlatformError> lock_try_shared(LockFile&);
  friend Result<FileIdentity, PlatformError> lock_file_identity(const LockFile&);
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens the lock file `name` directly inside the root for reading and writing, creating it 0600
// when absent and never truncating it; a link or anything but a regular file there is refused.
Result<LockFile, PlatformError> lock_file_open(const RootHandle& root, std::string_view name);

// One attempt at the exclusive lock, without waiting: true when it is now held through this
// file, false when another descriptor holds it.
Result<bool, PlatformError> lock_try_exclusive(LockFile& file);

// One attempt at a shared lock, without waiting: true when it is now held through this file
// (other shared holders may hold it too), false when an exclusive holder has it.
Result<bool, PlatformError> lock_try_shared(LockFile& file);

// The identity of the file the descriptor holds, so a caller can tell whether the name still
// leads to it (a lock file that was unlinked or replaced no longer guards anything).
Result<FileIdentity, PlatformError> lock_file_identity(const LockFile& file);

struct LockWait {
  std::chrono::milliseconds wait{0};    // how long a held lock is waited for in all
  std::chrono::milliseconds retry{25};  // the pause between attempts
};

// Opens the lock file and takes the lock: the first attempt at once, then one every `retry` until
// `wait` is over. Nothing when another holder still has it at the end.
Result<std::optional<LockFile>, PlatformError> lock_take_exclusive(const RootHandle& root,
                                                                   std::string_view name,
                                                                   const LockWait& wait);

// Whether another descriptor holds the exclusive lock of the existing lock file at `path`, tested
// without waiting and released at once when it was free. Never creates the file or a folder: a
// missing or unopenable file, or any failure of the attempt, answers false.
bool lock_is_held_elsewhere(std::string_view path);

}  // namespace kestrom::platform

#include "kestrom/core/state/engine_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "state/messages.hpp"

namespace kestrom::core {
namespace {

constexpr auto kLeaseRetry = std::chrono::milliseconds(25);

std::string errno_text(int error) { return std::strerror(error); }

// mkdir -p with every created folder 0700 from the start, so the state is never readable by
// others, not even for a moment.
int make_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (component == "/" || component.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  return 0;
}

}  // namespace

// The open `engine.lock`: the exclusive flock belongs to this descriptor, which is close-on-exec
// so that no child process ever carries the lease.
class EngineLease {
 public:
  explicit EngineLease(int fd) : fd_(fd) {}
  ~EngineLease() {
    if (fd_ >= 0) ::close(fd_);
  }
  EngineLease(const EngineLease&) = delete;
  EngineLease& operator=(const EngineLease&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// Takes the lease inside the opened folder: the first attempt at once, then every 25 ms until the
// wait is over.
Result<std::unique_ptr<EngineLease>, LibraryError> lease_take(const platform::RootHandle& root,
                                                              std::chrono::milliseconds wait,
                                                              const std::string& shown) {
  const int fd = ::openat(root.fd(), std::string(kEngineLockFile).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(LibraryError::internal(messages::state_lease(errno_text(errno))));
  auto lease = std::make_unique<EngineLease>(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      return unexpected(LibraryError::internal(messages::state_lease(errno_text(error))));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(LibraryError::busy(messages::lease_held(shown)));
    }
    std::this_thread::sleep_for(kLeaseRetry);
  }
  return lease;
}

}  // namespace

EngineState::EngineState(std::unique_ptr<EngineLease> lease, platform::RootHandle root,
                         StateStore store)
    : lease_(std::move(lease)),
      root_(std::move(root)),
      path_(root_.path()),
      store_(std::move(store)) {}
EngineState::EngineState(EngineState&&) noexcept = default;
EngineState& EngineState::operator=(EngineState&&) noexcept = default;
EngineState::~EngineState() = default;

Result<EngineState, LibraryError> engine_state_open(const std::filesystem::path& dir,
                                                    const EngineOpenOptions& options) {
  const std::string shown = dir.string();
  if (const int error = make_private_directories(dir); error != 0) {
    return unexpected(
        LibraryError::input(messages::cannot_create_state_dir(shown, errno_text(error))));
  }

  // The folder is opened (links resolved) before anything inside it is touched: the lease, the
  // database and the folders below all belong to this one opened folder, so a link changed
  // meanwhile cannot hand two processes one database.
  auto root = platform::root_open(shown);
  if (!root) return unexpected(library_error_from_platform(root.error()));
  if (auto restricted = platform::restrict_access_to_user(root->path()); !restricted) {
    return unexpected(
        LibraryError::internal(messages::state_permissions(restricted.error().message())));
  }

  auto lease = lease_take(*root, options.lease_wait, shown);
  if (!lease) return unexpected(std::move(lease).error());

  for (std::string_view name : {kSnapshotsFolder, kRecoveryFolder}) {
    auto existing = platform::entry_identity(*root, name);
    if (!existing) return unexpected(library_error_from_platform(existing.error()));
    if (*existing) continue;  // whatever is there already stays as it is
    if (auto made = platform::create_dir(*root, name); !made) {
      return unexpected(library_error_from_platform(made.error()));
    }
  }
  if (auto flushed = platform::flush_dir(*root, ""); !flushed) {
    return unexpected(library_error_from_platform(flushed.error()));
  }

  // The database file is made private before SQLite first writes to it.
  const std::string database(kStateDatabaseFile);
  const int created = ::openat(root->fd(), database.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (created >= 0) ::close(created);

  StateStoreOptions store_options;
  store_options.clock = options.clock;
  store_options.random = options.random;
  auto store = state_store_open(std::filesystem::path(root->path()) / database, store_options);
  if (!store) return unexpected(std::move(store).error());
  return EngineState(std::move(*lease), std::move(*root), std::move(*store));
}

}  // namespace kestrom::core

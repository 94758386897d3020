#include "kestrom/core/state/engine_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "state/messages.hpp"

namespace kestrom::core {
namespace {

constexpr auto kLeaseRetry = std::chrono::milliseconds(25);

std::string errno_text(int error) { return std::strerror(error); }

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// mkdir -p, every created folder 0700 from the start.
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

// The final path of an open descriptor, links resolved.
Result<std::filesystem::path, int> final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t size = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (size < 0) return unexpected(errno);
  buffer.resize(static_cast<std::size_t>(size));
  return std::filesystem::path(buffer);
}

}  // namespace

struct EngineState::Held {
  Fd lease;      // engine.lock, flock()ed for as long as the state lives
  Fd directory;  // the opened state directory
};

EngineState::EngineState(std::unique_ptr<Held> held, std::filesystem::path path, StateStore store)
    : held_(std::move(held)), path_(std::move(path)), store_(std::move(store)) {}
EngineState::EngineState(EngineState&&) noexcept = default;
EngineState& EngineState::operator=(EngineState&&) noexcept = default;
EngineState::~EngineState() = default;

int EngineState::directory_fd() const { return held_ ? held_->directory.get() : -1; }

Result<EngineState, LibraryError> engine_state_open(const std::filesystem::path& dir,
                                                    const EngineOpenOptions& options) {
  const std::string shown = dir.string();
  if (const int error = make_private_directories(dir); error != 0) {
    return unexpected(
        LibraryError::input(messages::cannot_create_state_dir(shown, errno_text(error))));
  }

  auto held = std::make_unique<EngineState::Held>();
  held->directory = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held->directory.get() < 0) {
    return unexpected(
        LibraryError::input(messages::cannot_create_state_dir(shown, errno_text(errno))));
  }
  const int dirfd = held->directory.get();

  // Only the owner may enter the state directory.
  struct stat info {};
  if (::fstat(dirfd, &info) != 0) {
    return unexpected(LibraryError::internal(messages::state_permissions(errno_text(errno))));
  }
  if (info.st_uid != ::geteuid()) {
    return unexpected(
        LibraryError::internal(messages::state_permissions("the folder belongs to another user")));
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(dirfd, 0700) != 0) {
    return unexpected(LibraryError::internal(messages::state_permissions(errno_text(errno))));
  }

  auto resolved = final_path(dirfd);
  if (!resolved) {
    return unexpected(
        LibraryError::internal("cannot resolve " + shown + ": " + errno_text(resolved.error())));
  }

  // The lease is taken inside the folder as opened, so a link changed meanwhile cannot hand two
  // processes one database.
  held->lease = Fd(::openat(dirfd, std::string(kEngineLockFile).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (held->lease.get() < 0) {
    return unexpected(LibraryError::internal(messages::state_lease(errno_text(errno))));
  }
  const auto deadline = std::chrono::steady_clock::now() + options.lease_wait;
  while (::flock(held->lease.get(), LOCK_EX | LOCK_NB) != 0) {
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

  for (std::string_view name : {kSnapshotsFolder, kRecoveryFolder}) {
    const std::string entry(name);
    struct stat existing {};
    if (::fstatat(dirfd, entry.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT || ::mkdirat(dirfd, entry.c_str(), 0700) != 0) {
      return unexpected(
          LibraryError::internal((*resolved / entry).string() + ": " + errno_text(errno)));
    }
  }
  if (::fsync(dirfd) != 0) {
    return unexpected(LibraryError::internal(resolved->string() + ": " + errno_text(errno)));
  }

  // The database file is made private before SQLite first writes it.
  const std::string database(kStateDatabaseFile);
  const int created =
      ::openat(dirfd, database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (created >= 0) ::close(created);

  StateStoreOptions store_options;
  store_options.clock = options.clock;
  store_options.random = options.random;
  auto store = state_store_open(*resolved / database, store_options);
  if (!store) return unexpected(std::move(store).error());
  return EngineState(std::move(held), std::move(*resolved), std::move(*store));
}

}  // namespace kestrom::core

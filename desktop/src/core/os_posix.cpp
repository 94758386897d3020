/*
 * Wraps the system calls so that a failure comes back as an OsError, whose kind callers can branch
 * on. Descriptors belong to Fd within a function and to SocketStream when handed out, so early
 * returns close them. The pids of detached children share one locked list, swept at the next
 * detached start or connection. For the stop signals, stop_signals_block_and_route_here has to run
 * first, on the thread that later calls stop_signal_wait.
 */
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "core/os.hpp"
#include "core/texts.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace kestrom::desktop::os {
namespace {

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno. ECONNREFUSED joins NotFound: a socket file with no listener behind it is as good as no
// socket.
OsError error_of(int err, std::string_view what) {
  OsErrorKind kind = OsErrorKind::Other;
  if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) kind = OsErrorKind::NotFound;
  if (err == EACCES || err == EPERM) kind = OsErrorKind::AccessDenied;
  if (err == ETIMEDOUT || err == EAGAIN) kind = OsErrorKind::TimedOut;
  return OsError{kind, std::string(what) + ": " + std::strerror(err)};
}

// Sole owner of a descriptor. A copy would close the same number twice, and the second close could
// hit a file opened in between. A failed open may be stored as it is: the negative value is never
// closed, and callers test get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The pointers borrow from program and arguments, so both must outlive the spawn call. The null at
// the end marks where the vector stops.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied to gain its terminating null, and the value is copied out because a later
    // change of the environment may overwrite what getenv points to.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string temporary_folder(const Environment& environment) {
  if (environment) {
    if (auto tmp = environment("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') return *tmp;
  }
  return "/tmp";
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

// "/a" and "/a/" both give "/a/x" for the name "x"; an empty folder gives "/x".
std::string path_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void, OsError> folder_create_all(const std::string& folder) {
  if (folder.empty()) return unexpected(OsError{OsErrorKind::NotFound, "empty folder path"});
  std::string partial;
  std::size_t at = 0;
  while (at <= folder.size()) {
    // Each slash ends one prefix to create. "/a/b" gives an empty prefix (skipped), then "/a",
    // then "/a/b"; at becomes 5, past the length of 4, and the loop ends.
    std::size_t next = folder.find('/', at);
    if (next == std::string::npos) next = folder.size();
    partial = folder.substr(0, next);
    at = next + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted, so another process creating the same folder does no harm. A plain file
    // of that name gives EEXIST too, which is why the whole path is checked after the loop.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(error_of(errno, partial));
    }
  }
  if (!is_folder(folder)) return unexpected(OsError{OsErrorKind::Other, folder + ": not a folder"});
  return {};
}

Result<std::string, OsError> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here. The path has to
  // exist, or the call fails.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return unexpected(error_of(errno, path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<void, OsError> private_folder_ensure(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(error_of(errno, folder));
  }
  // Judged through a descriptor opened without following a link: in a shared /tmp another user
  // may have made the name first.
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(error_of(errno, folder));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(error_of(errno, folder));
  if (st.st_uid != ::geteuid()) {
    return unexpected(OsError{OsErrorKind::AccessDenied, folder + ": owned by another user"});
  }
  // The mask covers the set-id and sticky bits too, so 02700 is reset just as 0755 is. The change
  // goes through the descriptor and so reaches the folder whose owner was checked.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return unexpected(error_of(errno, folder));
  }
  return {};
}

// Any failure of stat reads as false, including a dangling link or a parent folder that may not be
// searched.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> own_executable_folder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating null, so the length comes from its result. "/opt/k/app" gives
  // "/opt/k", and a program directly under the root gives "/".
  std::string path(buffer, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The answer holds only for the moment of the call: another process may take the lock right after
// Free. A lock held through another open of the file in this same process also reads as Held.
LockProbe lock_probe(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return LockProbe::Failed;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? LockProbe::Held : LockProbe::Failed;
  }
  // Closing the descriptor releases the lock: the started host takes it for its whole life.
  return LockProbe::Free;
}

namespace {

// Engines started detached are never waited for; the ones that ended are reaped at the next
// start or connection attempt, so none stays a zombie for long.
std::mutex detached_lock;
// Touched only with detached_lock held.
std::vector<pid_t> detached_children;

void detached_children_reap() {
  const std::lock_guard guard(detached_lock);
  // Zero means still running and keeps the pid; a reaped child or an error drops it. Asking for
  // exact pids, not for any child, leaves the exit status that process_run_waiting is waiting for
  // alone.
  std::erase_if(detached_children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

Result<int, OsError> spawn_detached(const std::string& program,
                                    const std::vector<std::string>& arguments, char** envp) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own: the engine outlives the tray and takes no signal meant for it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  auto argv = argv_of(program, arguments);
  pid_t pid = 0;
  // The program is taken as a path, with no search along PATH. The result is itself the error
  // number, and errno is not consulted.
  const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return unexpected(error_of(result, program));
  detached_children_reap();
  {
    // Locked only after the reaping has returned: that function takes the same mutex, which cannot
    // be locked twice by one thread.
    const std::lock_guard guard(detached_lock);
    detached_children.push_back(pid);
  }
  return static_cast<int>(pid);
}

}  // namespace

Result<int, OsError> process_spawn_detached(const std::string& program,
                                            const std::vector<std::string>& arguments) {
  return spawn_detached(program, arguments, environ);
}

Result<int, OsError> process_spawn_detached_with_environment(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment) {
  // These pointers borrow from environment, which lasts until the spawn has returned.
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return spawn_detached(program, arguments, envp.data());
}

Result<int, OsError> process_run_waiting(const std::string& program,
                                         const std::vector<std::string>& arguments) {
  auto argv = argv_of(program, arguments);
  pid_t pid = 0;
  const int result = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (result != 0) return unexpected(error_of(result, program));
  int status = 0;
  // A signal handler can interrupt the wait; giving up then would leave the child unreaped and its
  // status lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(error_of(errno, program));
  }
  // A child ended by SIGTERM (15) gives 143, while one that exits with 3 gives 3.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Result<std::string, OsError> file_read_limited(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the type check below
  // then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(error_of(errno, path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(error_of(errno, path));
  if (!S_ISREG(st.st_mode)) return unexpected(OsError{OsErrorKind::Other, path + ": not a file"});
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return unexpected(OsError{OsErrorKind::Other, path + ": too large"});
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(error_of(errno, path));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, since a file can grow after fstat or report a size of 0 while
    // still having content. Exactly limit bytes are accepted.
    if (out.size() > limit) return unexpected(OsError{OsErrorKind::Other, path + ": too large"});
  }
  return out;
}

// The temporary file sits in the same folder because rename works only within one file system. The
// rename puts a new file in place, so the old file's mode is not kept, and a link at the path is
// replaced, not followed.
Result<void, OsError> file_replace(const std::string& path, std::string_view bytes, unsigned mode) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::random_device random;
  const std::string temporary =
      path_join(folder, std::string(texts::kTemporaryPrefix) + std::to_string(random()));
  {
    // O_EXCL makes a name already taken fail, even if it is a link, so no other file is written
    // over. The umask may narrow the mode.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return unexpected(error_of(errno, temporary));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The error is built before unlink, which can change errno.
        const OsError error = error_of(errno, temporary);
        ::unlink(temporary.c_str());
        return unexpected(error);
      }
      // A write may take only part of the bytes; the next round goes on from there.
      done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename: a crash never leaves the name holding a torn file.
    if (::fsync(fd.get()) != 0) {
      const OsError error = error_of(errno, temporary);
      ::unlink(temporary.c_str());
      return unexpected(error);
    }
  }
  // Until this succeeds the old file stays whole under its name.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const OsError error = error_of(errno, path);
    ::unlink(temporary.c_str());
    return unexpected(error);
  }
  // The folder flushed, so the rename itself survives a crash.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place, so a failed flush here is not reported.
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

Result<void, OsError> file_remove(const std::string& path) {
  // Removes a link itself, not its target. A missing file gives ENOENT, which error_of turns into
  // NotFound.
  if (::unlink(path.c_str()) != 0) return unexpected(error_of(errno, path));
  return {};
}

SocketStream& SocketStream::operator=(SocketStream&& other) noexcept {
  if (this != &other) {
    // The socket held until now is closed first, or its descriptor would leak. The source is left
    // at -1, so its destructor closes nothing.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SocketStream::~SocketStream() { close(); }

void SocketStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless: the destructor runs this again, and by then the number could
  // belong to another open file.
  fd_ = -1;
}

Result<std::size_t, OsError> SocketStream::read_some(char* data, std::size_t size,
                                                     std::chrono::milliseconds deadline) {
  // The wait becomes a fixed point in time, so retries after a signal do not extend it. A deadline
  // of zero times out without looking for bytes. The size must be above zero, as a zero-byte recv
  // returns 0, which reads as the end of the stream.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Rounded up, so the wait never ends before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return unexpected(OsError{OsErrorKind::TimedOut, std::string(texts::kHostDidNotAnswer)});
    }
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int, so a very long wait is cut to INT_MAX milliseconds and continued by the
    // loop.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(error_of(errno, "poll"));
    }
    // Not yet a timeout: the top of the loop decides that from the clock.
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset connection is the host gone: the end of the stream.
      if (errno == ECONNRESET) return std::size_t{0};
      return unexpected(error_of(errno, "read"));
    }
    return static_cast<std::size_t>(n);
  }
}

// A hang-up or socket error also counts as readable, so the next read reports it. A failed or
// interrupted poll gives false. The wait must not be negative, which poll takes as no limit.
bool SocketStream::wait_readable(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait.count(), INT_MAX)));
  return ready > 0;
}

Result<void, OsError> SocketStream::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives an EPIPE error; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      OsError error = error_of(errno, "write");
      // NotFound is kept for having nothing to connect to; a failure on a stream already connected
      // is reported as Other.
      if (error.kind == OsErrorKind::NotFound) error.kind = OsErrorKind::Other;
      return unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
// One set serves the blocking, the handler's mask and the wait. They must agree, because sigwait
// needs its signals blocked in the calling thread.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

namespace {
// The thread that waits for the stop signals; written once, before the handler is installed.
pthread_t stop_signal_waiter;

// Runs only on a thread that does not block the signal: one started before the block. The
// waiter blocks it, so it stays pending there until stop_signal_wait takes it.
void stop_signal_route_to_waiter(int number) { pthread_kill(stop_signal_waiter, number); }
}  // namespace

void stop_signals_block_and_route_here() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Stored before the handlers go in, since the handler reads it and may run at once on another
  // thread.
  stop_signal_waiter = pthread_self();
  struct sigaction route {};
  route.sa_handler = stop_signal_route_to_waiter;
  route.sa_mask = set;
  // Lets system calls that can be restarted resume on the thread the handler interrupted.
  route.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &route, nullptr);
}

void process_end_now(int status) {
  // _exit flushes no streams and runs no exit handlers or static destructors, so buffered output
  // has to go out here. Skipping the destructors keeps them from tearing down data that running
  // threads still use.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void heap_free_pages_return() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

int stop_signal_wait() {
  const sigset_t set = stop_signal_set();
  int number = 0;
  // A non-zero result is an error, not a signal, so the wait is tried again. Each call takes one
  // pending signal.
  while (sigwait(&set, &number) != 0) {
  }
  return number;
}

Result<SocketStream, OsError> socket_connect(const std::string& path) {
  detached_children_reap();
  sockaddr_un address{};
  // The comparison leaves a byte for the terminating null, already there because address starts
  // zeroed. With Linux's 108-byte sun_path the longest path accepted is 107 bytes.
  if (path.size() >= sizeof address.sun_path) {
    return unexpected(OsError{OsErrorKind::Other, std::string(texts::kSocketPathTooLong)});
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(error_of(errno, "socket"));
  // Owns the descriptor from here on, so each failure below closes it.
  SocketStream owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unexpected(error_of(errno, path));
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return unexpected(error_of(errno, path));
  }
  // Compared before the stream is handed out, so no byte is exchanged with another user's
  // listener.
  if (peer.uid != ::geteuid()) {
    return unexpected(OsError{OsErrorKind::AccessDenied, std::string(texts::kPeerDifferentUser)});
  }
  return owned;
}

}  // namespace kestrom::desktop::os

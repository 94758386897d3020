// Programs started with posix_spawn, never through a shell.
//
// Order of a captured run:
// 1. Both pipes are created close-on-exec, so no other program started meanwhile inherits them.
// 2. The child gets the write ends as its descriptors 1 and 2, the null device as 0, and every
//    other descriptor closed; it runs in a new process group with default signal actions.
// 3. The parent closes its copies of the write ends (else it would never see end of file), then
//    polls both read ends until both reach end of file or the time limit passes.
// 4. At the time limit (or when the pipes can no longer be watched) the whole process group is
//    killed, so a hung program's helpers go too.
// 5. Only then is the child waited for; its status is the exit code, or 128 + the signal.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "kestrom/platform/process.hpp"
#include "posix/internal.hpp"

extern char** environ;

namespace kestrom::platform {
namespace {

using detail::UniqueFd;

constexpr const char* kNullDevice = "/dev/null";

ProcessRunError process_error_from_errno(int code) {
  const auto kind =
      code == ENOENT ? ProcessRunError::Kind::NotFound : ProcessRunError::Kind::StartFailed;
  return ProcessRunError{kind, Cause::os(code)};
}

// A program name without a slash is looked up on PATH, as a shell would; a path is used as is.
bool program_is_bare_name(std::string_view program) {
  return program.find('/') == std::string_view::npos;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

  // The child starts with no blocked signal and the default action for every signal this
  // process may ignore (SIGPIPE above all), whatever the parent changed.
  int reset_signals(short extra_flags) {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    int rc = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(
          &attributes_,
          static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    return rc;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::vector<char*> spawn_argv(std::string_view program, const std::vector<std::string>& arguments,
                              std::string& program_text) {
  program_text.assign(program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(program_text.data());
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int spawn_program(pid_t& pid, std::string_view program, const std::vector<std::string>& arguments,
                  SpawnSetup& setup, char** environment = environ) {
  std::string program_text;
  std::vector<char*> argv = spawn_argv(program, arguments, program_text);
  if (program_is_bare_name(program)) {
    return ::posix_spawnp(&pid, program_text.c_str(), setup.actions(), setup.attributes(),
                          argv.data(), environment);
  }
  return ::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attributes(), argv.data(),
                       environment);
}

std::vector<char*> spawn_envp(const std::vector<std::string>& entries) {
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

int exit_status_from_wait(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + SIGKILL;
}

Result<int, ProcessRunError> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(process_error_from_errno(errno));
  }
  return exit_status_from_wait(status);
}

// Reads what is there; false at end of file (or a failed read, which ends the stream too).
bool drain_available(int fd, std::string& into, std::size_t cap) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = cap - std::min(cap, into.size());
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string, Cause> current_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return unexpected(Cause::os(errno));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

Result<std::string, Cause> current_executable_start_path() {
  KESTROM_TRY_ASSIGN(std::string path, current_executable_path());
  constexpr std::string_view kReplaced = " (deleted)";
  // A file whose own name ends so is still a file that exists under that name.
  if (path.ends_with(kReplaced) && ::access(path.c_str(), F_OK) != 0) {
    path.resize(path.size() - kReplaced.size());
  }
  return path;
}

Result<std::string, Cause> current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return unexpected(Cause::os(errno));
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

Result<void, Cause> current_directory_set(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return unexpected(Cause::os(errno));
  return {};
}

Result<ProcessOutput, ProcessRunError> process_run_captured(
    std::string_view program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds time_limit) {
  return process_run_captured_limited(program, arguments, ProcessRunLimits{time_limit, {}});
}

Result<ProcessOutput, ProcessRunError> process_run_captured_limited(
    std::string_view program, const std::vector<std::string>& arguments,
    const ProcessRunLimits& limits) {
  const auto time_limit = limits.time_limit;
  // (1) Pipes close-on-exec.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(process_error_from_errno(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return unexpected(process_error_from_errno(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // (2) The child's descriptors, its own process group (group id = its pid), default signals.
  SpawnSetup setup;
  int rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, kNullDevice, O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attributes(), 0);
  if (rc == 0) rc = setup.reset_signals(POSIX_SPAWN_SETPGROUP);
  if (rc != 0) return unexpected(process_error_from_errno(rc));

  pid_t pid = -1;
  std::vector<char*> envp;
  if (limits.environment) envp = spawn_envp(*limits.environment);
  rc = spawn_program(pid, program, arguments, setup, limits.environment ? envp.data() : environ);
  if (rc != 0) return unexpected(process_error_from_errno(rc));

  // (3) Only the child holds the write ends now.
  out_write.reset();
  err_write.reset();
  for (int fd : {out_read.get(), err_read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ProcessOutput output;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool out_open = true;
  bool err_open = true;
  std::optional<ProcessRunError> failure;
  while ((out_open || err_open) && !failure) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = ProcessRunError{ProcessRunError::Kind::TimedOut, Cause::os(ETIMEDOUT)};
      break;
    }
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      // The pipes can no longer be watched: stop the program rather than hang on it.
      failure = process_error_from_errno(errno);
      failure->kind = ProcessRunError::Kind::StartFailed;
      break;
    }
    if (ready <= 0) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      out_open = drain_available(out_read.get(), output.out, limits.output_cap);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      err_open = drain_available(err_read.get(), output.err, limits.output_cap);
    }
  }

  if (failure) {
    // (4) The whole group: the program's own helpers would otherwise keep running.
    ::kill(-pid, SIGKILL);
    (void)wait_for_child(pid);
    return unexpected(*failure);
  }
  // (5) Both pipes are at end of file; the program has closed its output.
  KESTROM_TRY_ASSIGN(output.exit_status, wait_for_child(pid));
  return output;
}

Result<std::uint32_t, ProcessRunError> process_spawn_detached(
    std::string_view program, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = ::posix_spawn_file_actions_addopen(setup.actions(), fd, kNullDevice,
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc == 0) rc = setup.reset_signals(POSIX_SPAWN_SETSID);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  pid_t pid = -1;
  rc = spawn_program(pid, program, arguments, setup);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  return static_cast<std::uint32_t>(pid);
}

namespace {

// A detached child reads nothing and writes its standard output nowhere; its standard error goes
// to the log when that opened, else nowhere too.
int detached_output_actions_add(SpawnSetup& setup, int log_fd) {
  int rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, kNullDevice, O_RDONLY, 0);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addopen(setup.actions(), 1, kNullDevice, O_WRONLY, 0);
  if (rc == 0) {
    rc = log_fd >= 0
             ? ::posix_spawn_file_actions_adddup2(setup.actions(), log_fd, 2)
             : ::posix_spawn_file_actions_addopen(setup.actions(), 2, kNullDevice, O_WRONLY, 0);
  }
  return rc;
}

}  // namespace

Result<std::uint32_t, ProcessRunError> process_spawn_detached_logging(
    std::string_view program, const std::vector<std::string>& arguments,
    const std::string& error_log) {
  // Opened here, not by the spawn: a log that cannot be opened must not stop the start.
  UniqueFd log(
      ::open(error_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  SpawnSetup setup;
  int rc = detached_output_actions_add(setup, log.get());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc == 0) rc = setup.reset_signals(POSIX_SPAWN_SETSID);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  pid_t pid = -1;
  rc = spawn_program(pid, program, arguments, setup);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  return static_cast<std::uint32_t>(pid);
}

StartSignal::~StartSignal() { close(); }

StartSignal& StartSignal::operator=(StartSignal&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StartSignal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StartSignalSeen start_signal_wait(StartSignal& signal, std::chrono::milliseconds limit) {
  if (!signal.pending()) return StartSignalSeen::Ended;
  struct pollfd watched {};
  watched.fd = signal.fd();
  watched.events = POLLIN;
  const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(0, limit.count())));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return StartSignalSeen::StillWaiting;
  char byte = 0;
  ssize_t got = ready > 0 ? ::read(signal.fd(), &byte, 1) : -1;
  while (got < 0 && errno == EINTR) got = ::read(signal.fd(), &byte, 1);
  signal.close();
  return got == 1 ? StartSignalSeen::Ready : StartSignalSeen::Ended;
}

Result<SignallingStart, ProcessRunError> process_spawn_detached_signalling(
    std::string_view program, const std::vector<std::string>& arguments,
    const std::string& error_log, std::string_view variable) {
  // Both ends close-on-exec, so no program started meanwhile inherits them; the child gets the
  // writing end by the dup2 below, which clears that flag on its copy alone.
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(process_error_from_errno(errno));
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  UniqueFd log(
      ::open(error_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  constexpr int kSignalDescriptor = 3;
  std::vector<std::string> entries;
  const std::string assignment = std::string(variable) + "=" + std::to_string(kSignalDescriptor);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')) != variable) entries.emplace_back(entry);
  }
  entries.push_back(assignment);
  std::vector<char*> envp = spawn_envp(entries);
  SpawnSetup setup;
  int rc = detached_output_actions_add(setup, log.get());
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(setup.actions(), writing.get(), kSignalDescriptor);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 4);
  if (rc == 0) rc = setup.reset_signals(POSIX_SPAWN_SETSID);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  pid_t pid = -1;
  rc = spawn_program(pid, program, arguments, setup, envp.data());
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  // Closed here, so the child's exit alone ends the pipe.
  writing.reset();
  return SignallingStart{static_cast<std::uint32_t>(pid), StartSignal(reading.release())};
}

StartSignalSender::~StartSignalSender() {
  if (fd_ >= 0) ::close(fd_);
}

StartSignalSender& StartSignalSender::operator=(StartSignalSender&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StartSignalSender::send() {
  if (fd_ < 0) return;
  // A failed write leaves the starter to its own time-out; nothing here waits on it.
  const char byte = 1;
  ssize_t wrote = ::write(fd_, &byte, 1);
  while (wrote < 0 && errno == EINTR) wrote = ::write(fd_, &byte, 1);
  ::close(fd_);
  fd_ = -1;
}

StartSignalSender start_signal_take(std::string_view variable) {
  const std::string name(variable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return StartSignalSender();
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  const bool named = end != value && *end == '\0' && fd >= 3 && fd <= INT_MAX;
  ::unsetenv(name.c_str());
  // Only a pipe is taken: a number that names some other descriptor is left alone.
  struct stat st;
  if (!named || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return StartSignalSender();
  }
  (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return StartSignalSender(static_cast<int>(fd));
}

namespace {

// What the child of process_run_attached reports on its pipe when it does not reach the program:
// one tag byte, then the errno.
constexpr char kTieFailed = 't';
constexpr char kExecFailed = 'e';

// The forked child's report of why it did not reach the program, and its end.
[[noreturn]] void attached_child_fail(int report, char tag) {
  const int code = errno;
  char message[1 + sizeof code];
  message[0] = tag;
  std::memcpy(message + 1, &code, sizeof code);
  (void)!::write(report, message, sizeof message);
  ::_exit(127);
}

// In the forked child, where only async-signal-safe calls may run: the tie, then the program.
[[noreturn]] void attached_child_exec(pid_t parent, int report, const char* program, char** argv,
                                      char** envp) {
  // The kernel kills the child when the parent ends. A parent that ended before the tie was made
  // has already gone: the child must not run on without it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) attached_child_fail(report, kTieFailed);
  if (::getppid() != parent) ::_exit(128 + SIGKILL);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      (void)::sigaction(signal_number, &standard, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  attached_child_fail(report, kExecFailed);
}

}  // namespace

Result<int, ProcessRunError> process_run_attached(
    std::string_view program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& extra_environment) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(
        extra_environment.begin(), extra_environment.end(),
        [&](const std::string& extra) { return extra.substr(0, extra.find('=')) == name; });
    if (!replaced) entries.emplace_back(entry);
  }
  entries.insert(entries.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> envp = spawn_envp(entries);
  std::string program_text;
  std::vector<char*> argv = spawn_argv(program, arguments, program_text);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return unexpected(process_error_from_errno(errno));
  UniqueFd reading(pipe_fds[0]);
  UniqueFd writing(pipe_fds[1]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_hup {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    attached_child_exec(parent, writing.get(), program_text.c_str(), argv.data(), envp.data());
  Result<int, ProcessRunError> status = unexpected(process_error_from_errno(errno));
  if (pid > 0) {
    // Closed here, so the pipe ends when the program starts (its copy is close-on-exec) or the
    // child reports why it did not.
    writing.reset();
    char message[1 + sizeof(int)] = {};
    ssize_t got = ::read(reading.get(), message, sizeof message);
    while (got < 0 && errno == EINTR) got = ::read(reading.get(), message, sizeof message);
    status = wait_for_child(pid);
    if (got == static_cast<ssize_t>(sizeof message)) {
      int code = 0;
      std::memcpy(&code, message + 1, sizeof code);
      ProcessRunError failure = process_error_from_errno(code);
      if (message[0] == kTieFailed) failure.kind = ProcessRunError::Kind::NotTied;
      status = unexpected(failure);
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  return status;
}

namespace {
std::atomic<void (*)()> g_stop_signal_target{nullptr};

extern "C" void stop_signal_trampoline(int) {
  if (auto* target = g_stop_signal_target.load()) target();
}
}  // namespace

void stop_signals_install(void (*on_signal)()) {
  g_stop_signal_target.store(on_signal);
  struct sigaction action {};
  action.sa_handler = stop_signal_trampoline;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

void stop_signals_install_interrupting(void (*on_signal)()) {
  g_stop_signal_target.store(on_signal);
  struct sigaction action {};
  action.sa_handler = stop_signal_trampoline;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the interrupted read returns, and its caller sees the stop.
  action.sa_flags = 0;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

void stop_signals_restore_default() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }
  g_stop_signal_target.store(nullptr);
}

void process_exit_now(int status) { ::_exit(status); }

void descriptor_table_reserve() {
  constexpr rlim_t kSlots = 1024;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t slots = std::min(kSlots, limit.rlim_cur);
  // The kernel starts a table with 64 slots: below that there is nothing to grow.
  if (slots <= 64) return;
  // A copy at the first free descriptor from the last slot on (never replacing one that is open)
  // makes the kernel size the table for it; closed again at once, it leaves the table grown.
  // Only a hint: a failure changes nothing but the speed.
  const UniqueFd held(::open("/", O_PATH | O_CLOEXEC));
  if (held.get() < 0) return;
  const UniqueFd placed(::fcntl(held.get(), F_DUPFD_CLOEXEC, static_cast<int>(slots - 1)));
}

std::optional<std::uint64_t> descriptor_limit_raise_to_hard() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Under a sanitizer the heap is the sanitizer's, and glibc's allocator holds nothing of ours to
// trim or split. Its tuning calls are then left out: no allocation ever sets that allocator up,
// so its first tuning call does, without a lock, and two threads making theirs at once race. A
// host test under AddressSanitizer aborted at a thread's end ("a->attached_threads > 0"), and
// threads calling malloc_trim and mallopt at once crashed in malloc_trim in 3 of 300 runs there
// (none of 300 with glibc's own heap, which the program's first allocation sets up).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROM_HEAP_OF_A_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROM_HEAP_OF_A_SANITIZER 1
#endif
#endif

void memory_return_to_system() {
  detail::memo_kept_blocks_release();
#ifndef KESTROM_HEAP_OF_A_SANITIZER
  ::malloc_trim(0);
#endif
}

void memory_arenas_limit([[maybe_unused]] int arenas) {
#ifndef KESTROM_HEAP_OF_A_SANITIZER
  (void)::mallopt(M_ARENA_MAX, arenas);
#endif
}

void memory_trim_threshold_keep([[maybe_unused]] std::size_t bytes) {
#ifndef KESTROM_HEAP_OF_A_SANITIZER
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
#endif
}

void current_thread_name_set(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::move(other.ended_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  ended_ = std::move(other.ended_);
  return *this;
}

Result<std::optional<ChildExit>, Cause> ChildProcess::exit_poll() {
  if (ended_ || pid_ < 0) return ended_;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return unexpected(Cause::os(errno));
  if (got == 0) return std::optional<ChildExit>();
  ChildExit exit;
  if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
    exit.by_termination = WTERMSIG(status) == SIGTERM;
  } else {
    exit.code = WEXITSTATUS(status);
  }
  ended_ = exit;
  return ended_;
}

void ChildProcess::kill_forcibly() {
  // Only while the child is unreaped: its pid cannot have been given to another process yet.
  if (!ended_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<ChildProcess, ProcessRunError> process_start_inheriting(
    std::string_view program, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc == 0) rc = setup.reset_signals(0);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  pid_t pid = -1;
  rc = spawn_program(pid, program, arguments, setup);
  if (rc != 0) return unexpected(process_error_from_errno(rc));
  return ChildProcess(pid);
}

}  // namespace kestrom::platform

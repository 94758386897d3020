#include "binary_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "exec_image.hpp"

namespace kestrom::tests {
namespace {

std::atomic<int> next_home{0};

// The binary with `arguments` in the home's environment, made before any fork.
ExecImage image_of(const BinaryHome& home, const std::vector<std::string>& arguments,
                   const BinaryEnvironment& extra) {
  std::map<std::string, std::string> variables = {
      {"HOME", home.root().string()},
      {"LOCALAPPDATA", home.local_app_data().string()},
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"TERM", "xterm"},
      // Each home has its own runtime folder, so hosts of different tests never meet.
      {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
      // Every sync commit that compares only the entries its steps noted checks them against
      // every entry, so a change left unnoted fails the test instead of going unwritten.
      {"KESTROM_CHECK_PARTITION_NOTES", "1"},
  };
  for (const auto& [name, value] : extra.set) variables[name] = value;
  for (const auto& name : extra.unset) variables.erase(name);
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return ExecImage(KESTROM_CLI_BINARY, arguments, std::move(environment));
}

// Only calls that are safe after a fork: the image was made before it.
[[noreturn]] void exec_binary(const ExecImage& image) {
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(image.program(), image.argv(), image.envp());
  ::_exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Reads both descriptors to their end (either may be -1).
void read_both(int a, std::string& into_a, int b, std::string& into_b) {
  bool a_open = a >= 0;
  bool b_open = b >= 0;
  char buffer[4096];
  while (a_open || b_open) {
    pollfd fds[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
    // A slow child (a sanitizer build on a busy machine) is waited for; only a failing poll ends
    // the reading early.
    const int ready = ::poll(fds, 2, 10000);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? into_a : into_b).append(buffer, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? a_open : b_open) = false;
      }
    }
  }
}

}  // namespace

int binary_wait(int pid) { return wait_status(pid); }

bool host_lock_wait_free(const std::filesystem::path& profile_folder, int limit_ms) {
  const std::string path = (profile_folder / "host.lock").string();
  for (int waited = 0; waited <= limit_ms; waited += 10) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no lock file: no host ever held it
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

int BinaryHome::start(const std::vector<std::string>& arguments, const BinaryEnvironment& extra,
                      std::optional<unsigned> descriptor_limit) const {
  const ExecImage image = image_of(*this, arguments, extra);
  // What a started program says on stderr is kept beside its home: a host that exits badly under
  // a sanitizer tells why only there.
  const std::string said_path = (root() / "started.stderr").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_device = ::open("/dev/null", O_RDWR);
    const int said = ::open(said_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(null_device, 0);
    ::dup2(null_device, 1);
    ::dup2(said >= 0 ? said : null_device, 2);
    if (descriptor_limit) {
      const struct rlimit limit { *descriptor_limit, *descriptor_limit };
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    exec_binary(image);
  }
  return pid;
}

std::string BinaryHome::started_stderr() const {
  std::ifstream in(root() / "started.stderr", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<TerminalSession> BinaryHome::start_on_terminal(
    const std::vector<std::string>& arguments, const BinaryEnvironment& extra) const {
  const ExecImage image = image_of(*this, arguments, extra);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_binary(image);
  return std::make_unique<TerminalSession>(pid, master);
}

TerminalSession::~TerminalSession() {
  if (!finished_) {
    ::kill(pid_, SIGKILL);
    (void)finish();
  }
}

bool TerminalSession::wait_for(const std::string& text, int limit_ms) {
  char buffer[4096];
  for (int waited = 0; waited < limit_ms;) {
    if (screen_.find(text) != std::string::npos) return true;
    pollfd fd{master_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 50);
    waited += 50;
    if (ready <= 0) continue;
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    screen_.append(buffer, static_cast<std::size_t>(n));
  }
  return screen_.find(text) != std::string::npos;
}

void TerminalSession::type(const std::string& text) {
  (void)!::write(master_, text.data(), text.size());
}

void TerminalSession::signal(int signal_number) { ::kill(pid_, signal_number); }

int TerminalSession::finish() {
  std::string ignored;
  read_both(master_, screen_, -1, ignored);  // ends with EIO once the child has gone
  ::close(master_);
  finished_ = true;
  return wait_status(pid_);
}

BinaryHome::BinaryHome() {
  root_ = std::filesystem::temp_directory_path() /
          ("kestrom-cli-" + std::to_string(::getpid()) + "-" + std::to_string(next_home++));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(local_app_data());
  std::filesystem::create_directories(root_ / "run");
}

namespace {

// Hosts a test left running (a temporary host with an unlocked vault idles for 15 minutes) are
// stopped with their home: each is found by the home its environment names, and only a process
// that still runs this binary is signalled. The home is removed only once they have ended: a
// stopping host still writes its log, and a file made during the removal stops it, which left whole
// homes behind.
void hosts_of_home_stop(const std::filesystem::path& home) {
  std::error_code binary_ec;
  const auto binary = std::filesystem::canonical(KESTROM_CLI_BINARY, binary_ec);
  if (binary_ec) return;
  const auto runs_binary = [&](long pid) {
    std::error_code exe_ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", exe_ec);
    return !exe_ec && exe == binary;
  };
  // Found by the folders they were started with, not by their endpoint records: a test that
  // mounted a small disk over the profile folder has unmounted it, records and all, by the time
  // its home goes.
  const std::string inside = home.string() + "/";
  const auto started_in_home = [&](long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      for (const std::string_view name : {"HOME=", "LOCALAPPDATA=", "XDG_RUNTIME_DIR="}) {
        if (!entry.starts_with(name)) continue;
        const std::string_view value = std::string_view(entry).substr(name.size());
        if (value == home.string() || value.starts_with(inside)) return true;
      }
    }
    return false;
  };
  std::vector<long> stopped;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    if (pid <= 1 || pid == ::getpid() || !runs_binary(pid) || !started_in_home(pid)) continue;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    stopped.push_back(pid);
  }
  // Not our children, so they are watched rather than waited for; a few seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const long pid : stopped) {
    while (runs_binary(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

BinaryHome::~BinaryHome() {
  hosts_of_home_stop(root_);
  // A host that left no endpoint record may still be writing as it stops: try again a moment later.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code failed;
    std::filesystem::remove_all(root_, failed);
    if (!failed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

BinaryRun BinaryHome::run(const std::vector<std::string>& arguments, OutputTarget target,
                          const BinaryEnvironment& extra) const {
  return run_from(nullptr, arguments, target, extra);
}

BinaryRun BinaryHome::run_in_folder(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments) const {
  return run_from(&folder, arguments, OutputTarget::Pipes, {});
}

BinaryRun BinaryHome::run_from(const std::filesystem::path* folder,
                               const std::vector<std::string>& arguments, OutputTarget target,
                               const BinaryEnvironment& extra) const {
  const ExecImage image = image_of(*this, arguments, extra);
  BinaryRun result;
  if (target == OutputTarget::Terminal) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_binary(image);
    std::string ignored;
    read_both(master, result.out, -1, ignored);  // ends with EIO once the child has gone
    ::close(master);
    result.status = wait_status(pid);
    return result;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  // Small inputs, written whole before the start: a pipe holds 64 KiB.
  const auto filled_pipe = [](const std::optional<std::string>& bytes) {
    if (!bytes) return -1;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    if (::write(fds[1], bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
      throw std::runtime_error("input too large");
    }
    ::close(fds[1]);
    return fds[0];
  };
  const int input_read = filled_pipe(extra.input);
  const int three_read = filled_pipe(extra.descriptor_three);
  if (target == OutputTarget::ClosedPipe) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A session of its own, without a controlling terminal: a run through pipes must not reach
    // the terminal the tests were started from (a passphrase prompt reads /dev/tty).
    ::setsid();
    const int null_input = ::open("/dev/null", O_RDONLY);
    ::dup2(input_read >= 0 ? input_read : null_input, 0);
    if (three_read >= 0) ::dup2(three_read, 3);
    if (target == OutputTarget::FullDevice) {
      ::dup2(::open("/dev/full", O_WRONLY), 1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    if (folder != nullptr && ::chdir(folder->c_str()) != 0) ::_exit(127);
    exec_binary(image);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input_read >= 0) ::close(input_read);
  if (three_read >= 0) ::close(three_read);
  read_both(out_pipe[0], result.out, err_pipe[0], result.err);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  result.status = wait_status(pid);
  return result;
}

}  // namespace kestrom::tests

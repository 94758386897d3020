// Runs the real `kestrom` binary with a controlled environment, its output on pipes, on a full
// device, on a pipe whose reader is gone, or on a pseudo-terminal.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::tests {

// The issuer of the profiles these tests make; nothing is ever sent to it.
inline const std::string kTestIssuer = "https://example.test";

enum class OutputTarget {
  Pipes,       // standard output and standard error on separate pipes
  ClosedPipe,  // standard output on a pipe whose reader has already gone
  FullDevice,  // standard output on /dev/full (every write fails with ENOSPC)
  Terminal,    // standard input, output and error on one pseudo-terminal
};

struct BinaryRun {
  std::string out;  // standard output (with Terminal: everything the terminal showed)
  std::string err;  // standard error (empty with Terminal)
  int status = -1;  // the exit status, or 128 + the signal
};

struct BinaryEnvironment {
  // Variables set on top of the fixed base (HOME, LOCALAPPDATA, PATH, TERM=xterm).
  std::map<std::string, std::string> set = {};
  std::vector<std::string> unset = {};
  // With Pipes: standard input (else /dev/null), and the bytes readable on descriptor 3.
  std::optional<std::string> input = std::nullopt;
  std::optional<std::string> descriptor_three = std::nullopt;
};

// A binary started on a pseudo-terminal of its own, driven by the test: what it showed so far,
// text typed into it, a signal, and its end.
class TerminalSession {
 public:
  TerminalSession(int pid, int master) : pid_(pid), master_(master) {}
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads until the screen holds `text` (true) or `limit_ms` passed (false).
  bool wait_for(const std::string& text, int limit_ms = 20000);
  void type(const std::string& text);
  void signal(int signal_number);
  // Reads to the end and waits for the exit status.
  int finish();
  const std::string& screen() const { return screen_; }

 private:
  int pid_;
  int master_;
  std::string screen_;
  bool finished_ = false;
};

// The exit status of a started binary, or 128 + the signal that ended it.
int binary_wait(int pid);

// Waits until no process holds `profile_folder`/host.lock: a host answers service.stop before it
// has ended, and a command run at once may still meet it. False when one still holds it after
// `limit_ms`.
bool host_lock_wait_free(const std::filesystem::path& profile_folder, int limit_ms = 10000);

class BinaryHome {
 public:
  BinaryHome();
  ~BinaryHome();
  BinaryHome(const BinaryHome&) = delete;
  BinaryHome& operator=(const BinaryHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // LOCALAPPDATA of the runs: the profile folders of any host would appear here.
  std::filesystem::path local_app_data() const { return root_ / "local"; }

  BinaryRun run(const std::vector<std::string>& arguments,
                OutputTarget target = OutputTarget::Pipes,
                const BinaryEnvironment& environment = {}) const;
  // As run, with the binary started in `folder` instead of the test's own working folder.
  BinaryRun run_in_folder(const std::filesystem::path& folder,
                          const std::vector<std::string>& arguments) const;
  // Starts the binary without waiting: its standard output goes nowhere, its stderr to
  // started_stderr(). The caller waits for it (or kills it) with binary_wait.
  // `descriptor_limit` is the binary's descriptor limit, soft and hard, as `prlimit --nofile=N`
  // sets it.
  int start(const std::vector<std::string>& arguments, const BinaryEnvironment& environment = {},
            std::optional<unsigned> descriptor_limit = std::nullopt) const;
  // Everything the binaries begun with start said on stderr, in order.
  std::string started_stderr() const;
  std::unique_ptr<TerminalSession> start_on_terminal(
      const std::vector<std::string>& arguments, const BinaryEnvironment& environment = {}) const;

 private:
  BinaryRun run_from(const std::filesystem::path* folder, const std::vector<std::string>& arguments,
                     OutputTarget target, const BinaryEnvironment& environment) const;
  std::filesystem::path root_;
};

}  // namespace kestrom::tests

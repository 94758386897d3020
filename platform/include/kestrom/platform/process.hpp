// The process itself and the programs it starts: its environment, its executable and working
// folder, running a program to its end with both output pipes captured, and starting one detached.
//
// No shell is ever involved: a program receives exactly the arguments given, each as one argument.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// The value of an environment variable of this process; none when it is not set. A variable set
// to the empty text is set.
std::optional<std::string> environment_variable(std::string_view name);

// The path of the running program's own file.
Result<std::string, Cause> current_executable_path();
// The path the running program was started from, also once that file has been replaced or
// removed (Linux then names the old file "<path> (deleted)"): what lies there now may be
// another file.
Result<std::string, Cause> current_executable_start_path();
// The process's current working folder.
Result<std::string, Cause> current_directory();
// Makes `path` the process's current working folder.
Result<void, Cause> current_directory_set(const std::string& path);

// Why a program run did not give a finished program's output.
struct ProcessRunError {
  enum class Kind : std::uint8_t {
    NotFound,     // no such program (by path, or nowhere on PATH)
    StartFailed,  // the program exists but could not be started, or a pipe or wait failed
    TimedOut,     // the program outlived its time limit; its whole process group was killed
    NotTied,      // the child could not be tied to this process's life, and ended unrun
  };
  Kind kind;
  // The operating system's cause for NotFound and StartFailed.
  Cause cause;
};

struct ProcessOutput {
  std::string out;  // the bytes written to standard output
  std::string err;  // the bytes written to standard error
  // The exit code, or 128 + the signal number for a program ended by a signal.
  int exit_status = 0;
};

// Runs `program` (a path, or a bare name looked up on PATH) with `arguments`, standard input on
// the null device and both output streams on pipes that are read at the same time, so a program
// that fills one while the other is read never stalls. The program runs in a process group of
// its own; when it is still running after `time_limit`, the whole group is killed and the run
// fails with TimedOut. The caller's environment and working folder are the program's.
Result<ProcessOutput, ProcessRunError> process_run_captured(
    std::string_view program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds time_limit);

struct ProcessRunLimits {
  std::chrono::milliseconds time_limit{0};
  // The program's whole environment as "NAME=value" entries; the caller's own when none, so a
  // program that is not trusted sees only what is handed to it.
  std::optional<std::vector<std::string>> environment;
  // Each output stream keeps at most this many bytes; the rest is read and dropped, so a program
  // that writes without end costs no memory and still cannot stall on a full pipe.
  std::size_t output_cap = std::numeric_limits<std::size_t>::max();
};

// process_run_captured with an explicit environment and an output cap.
Result<ProcessOutput, ProcessRunError> process_run_captured_limited(
    std::string_view program, const std::vector<std::string>& arguments,
    const ProcessRunLimits& limits);

// process_spawn_detached, with standard error appended to `error_log` (created 0600 when
// missing, never truncated); when that file cannot be opened, standard error is the null device
// too and the program starts anyway.
Result<std::uint32_t, ProcessRunError> process_spawn_detached_logging(
    std::string_view program, const std::vector<std::string>& arguments,
    const std::string& error_log);

// The reading end of a started program's readiness signal: a pipe whose other end only that
// program holds. It writes one byte once it is ready; its exit without that byte closes the pipe.
class StartSignal {
 public:
  StartSignal() = default;
  explicit StartSignal(int fd) : fd_(fd) {}
  ~StartSignal();
  StartSignal(StartSignal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StartSignal& operator=(StartSignal&& other) noexcept;
  StartSignal(const StartSignal&) = delete;
  StartSignal& operator=(const StartSignal&) = delete;
  // Whether the signal can still come: false once it came, the program ended, or never started.
  bool pending() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// What a wait on a start signal saw.
enum class StartSignalSeen { Ready, Ended, StillWaiting };

// Waits at most `limit` for the signal; Ready and Ended close it. A signal no longer pending is
// Ended at once.
StartSignalSeen start_signal_wait(StartSignal& signal, std::chrono::milliseconds limit);

// process_spawn_detached_logging, with a start signal: the program gets the pipe's writing end as
// its descriptor 3 and `variable` set to "3" in its environment.
struct SignallingStart {
  std::uint32_t process_id = 0;
  StartSignal signal;
};
Result<SignallingStart, ProcessRunError> process_spawn_detached_signalling(
    std::string_view program, const std::vector<std::string>& arguments,
    const std::string& error_log, std::string_view variable);

// The started program's half of a start signal. start_signal_take reads and removes `variable`
// (so the programs this one starts never see it) and keeps the descriptor it names, close-on-exec;
// call it before any thread starts, as the environment is not safe to change beside them. send()
// writes the one byte and closes it; dropping the sender unsent closes it, which the starter sees
// as an exit. Without the variable the sender does nothing.
class StartSignalSender {
 public:
  StartSignalSender() = default;
  explicit StartSignalSender(int fd) : fd_(fd) {}
  ~StartSignalSender();
  StartSignalSender(StartSignalSender&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StartSignalSender& operator=(StartSignalSender&& other) noexcept;
  StartSignalSender(const StartSignalSender&) = delete;
  StartSignalSender& operator=(const StartSignalSender&) = delete;
  void send();

 private:
  int fd_ = -1;
};
StartSignalSender start_signal_take(std::string_view variable);

// Runs `program` (a path, not looked up on PATH) in this process's session with this process's
// environment plus `extra_environment` ("NAME=value" entries, replacing a variable of the same
// name) and its standard streams, and waits for it. The child cannot outlive this process: the
// kernel kills it when this process ends, however it ends (the form here of a job object that
// kills on close). Interrupt and hang-up are ignored here meanwhile, so the child alone decides
// how to react to them. The exit status, or 128 + the signal.
Result<int, ProcessRunError> process_run_attached(
    std::string_view program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& extra_environment);

// Makes SIGINT, SIGTERM and SIGHUP call `on_signal`, which may do only what a signal handler may
// (set an atomic flag). The handler stays installed for the life of the process.
void stop_signals_install(void (*on_signal)());
// As stop_signals_install, but a read or wait that a stop signal interrupts is not resumed: it
// ends with EINTR, so a command blocked on a person's answer can look at its stop flag.
void stop_signals_install_interrupting(void (*on_signal)());
// Gives SIGINT, SIGTERM and SIGHUP their default action back, so that Ctrl-C ends the process
// again once a command no longer waits on something it must cancel.
void stop_signals_restore_default();

// Grows this process's descriptor table at once to about a thousand slots (less under a lower
// descriptor limit), for a program to call before it starts any thread. The table only grows,
// and growing it while threads share it waits each time for every processor to pass a quiescent
// point, tens of milliseconds on a busy machine; a command that holds a few hundred files open
// on its workers would otherwise wait for three such doublings.
void descriptor_table_reserve();

// Raises this process's soft descriptor limit to its hard one (a long-running host holds one
// descriptor per client); returns the soft limit in effect afterwards, none when it has none.
std::optional<std::uint64_t> descriptor_limit_raise_to_hard();

// Gives free memory back to the system: the allocator's, from every arena, and the blocks the
// memos keep for their next scope. After a burst of large replies a host's threads would
// otherwise keep the pages they freed.
void memory_return_to_system();

// Lets the allocator keep at most `arenas` arenas. By default each of a host's many connection
// threads gets one of its own (up to eight per core): after a burst every one of them keeps
// what its thread's last replies left split across its pages, which no trim gives back.
void memory_arenas_limit(int arenas);

// Lets the allocator keep up to `bytes` of freed memory at the top of its heap before it gives
// any back, so that a program that frees and allocates large buffers in turn does not shrink
// and grow the heap each time.
void memory_trim_threshold_keep(std::size_t bytes);

// Names the calling thread as process listings show it (cut to the system's 15 bytes); a
// failure is ignored.
void current_thread_name_set(std::string_view name);

// Ends the process at once with `status`, running no destructor and no exit handler, for a
// process whose other threads may still be inside their work.
[[noreturn]] void process_exit_now(int status);

// Starts `program` detached: a new session (so a new process group, and no controlling
// terminal), standard input, output and error on the null device, no other descriptor inherited.
// Returns the child's process id without waiting for it.
Result<std::uint32_t, ProcessRunError> process_spawn_detached(
    std::string_view program, const std::vector<std::string>& arguments);

// How a watched child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  // The signal was the polite termination (SIGTERM), as a stop request sends it.
  bool by_termination = false;
};

// A program started in this process's session, process group and environment, with this
// process's standard streams, that the caller watches and may end. Dropping it neither waits for
// nor ends the child.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether the child has ended, without waiting; once it has, every later call gives the same.
  Result<std::optional<ChildExit>, Cause> exit_poll();
  // SIGKILL; a child that has already ended is left alone.
  void kill_forcibly();

 private:
  friend Result<ChildProcess, ProcessRunError> process_start_inheriting(
      std::string_view program, const std::vector<std::string>& arguments);
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<ChildExit> ended_;
};

// Starts `program` with `arguments`, sharing this process's standard streams and environment; no
// other descriptor is inherited, and the child starts with default signal actions.
Result<ChildProcess, ProcessRunError> process_start_inheriting(
    std::string_view program, const std::vector<std::string>& arguments);

}  // namespace kestrom::platform

// The desktop's one door to the operating system: everything that makes a system call goes
// through here (and errno is read only in os_posix.cpp), so the rest of the core is plain logic
// that the tests drive with real folders, sockets and processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop::os {

enum class OsErrorKind { NotFound, AccessDenied, TimedOut, InvalidData, EndOfStream, Other };

struct OsError {
  OsErrorKind kind = OsErrorKind::Other;
  std::string message;
};

// The value of an environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// TMPDIR when it is an absolute path, else "/tmp".
std::string temporary_folder(const Environment& environment);
std::uint32_t current_user_id();

// Joins with one "/" between the parts.
std::string path_join(std::string_view folder, std::string_view name);

Result<void, OsError> folder_create_all(const std::string& folder);
Result<std::string, OsError> canonical_path(const std::string& path);
// Creates the folder 0700 when missing; an existing one must be a folder (not a link) owned by
// the user, and is made 0700.
Result<void, OsError> private_folder_ensure(const std::string& folder);

// Links followed.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_folder(const std::string& path);
// The folder of this program's own executable.
std::optional<std::string> own_executable_folder();

enum class LockProbe { Free, Held, Failed };
// Opens (creating) the file and tries an exclusive flock without waiting; a lock taken is
// released at once.
LockProbe lock_probe(const std::string& path);

// A detached child: its own session, standard streams on /dev/null, this environment.
Result<int, OsError> process_spawn_detached(const std::string& program,
                                            const std::vector<std::string>& arguments);
// The same with this environment ("NAME=value" entries) in place of the process's own.
Result<int, OsError> process_spawn_detached_with_environment(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment);
// A child looked up on PATH with these standard streams, waited for: its exit status, or
// 128 + the signal that ended it.
Result<int, OsError> process_run_waiting(const std::string& program,
                                         const std::vector<std::string>& arguments);

Result<std::string, OsError> file_read_limited(const std::string& path, std::size_t limit);
// Written to a temporary sibling, flushed, renamed over the path, and the folder flushed.
Result<void, OsError> file_replace(const std::string& path, std::string_view bytes, unsigned mode);
// NotFound for a file that is not there.
Result<void, OsError> file_remove(const std::string& path);

// A connected Unix-socket stream whose peer runs as this user.
class SocketStream {
 public:
  SocketStream() = default;
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(SocketStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketStream& operator=(SocketStream&& other) noexcept;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream();

  // Up to `size` bytes once some are there; 0 at the end of the stream; TimedOut "the host did
  // not answer in time" when nothing came before the deadline.
  Result<std::size_t, OsError> read_some(char* data, std::size_t size,
                                         std::chrono::milliseconds deadline);
  Result<void, OsError> write_all(std::string_view bytes);
  // Whether bytes (or the end of the stream) are there within the wait.
  bool wait_readable(std::chrono::milliseconds wait);
  void close();

 private:
  int fd_ = -1;
};

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started after it, and sends
// one that reaches a thread started before it on to this thread, so only stop_signal_wait
// receives them: a library's constructor can start a thread before main (WebKit's allocator
// does), and that thread's default action would end the process by the signal.
void stop_signals_block_and_route_here();
// Waits for one of them; its number.
int stop_signal_wait();

// Ends the process at once with this status, after flushing the standard streams: threads still
// waiting on the engine or the network end with it, as quitting the application asks.
[[noreturn]] void process_end_now(int status);

// Gives the allocator's free pages back to the system (glibc keeps freed memory in its arenas);
// nothing where the C library has no such call.
void heap_free_pages_return();

// Connects; AccessDenied "endpoint peer is a different user" when the listener runs as
// another user.
Result<SocketStream, OsError> socket_connect(const std::string& path);

}  // namespace kestrom::desktop::os

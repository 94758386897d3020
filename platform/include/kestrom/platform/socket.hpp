// Local stream sockets: a connected stream (whole-count reads and writes, a read time-out and the
// peer's credentials), the listening socket of a host bound at a path, and the client's connect.
// The host's pipe connections, its listener and the tests that drive them use these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"

namespace kestrom::platform {

enum class StreamErrorKind : std::uint8_t {
  UnexpectedEof,     // the peer closed the stream before every byte arrived
  TimedOut,          // no byte arrived within the read time-out
  InvalidData,       // the bytes that arrived break the caller's format
  InvalidInput,      // the caller asked to write something it may not
  Os,                // any other failed system call
  Other,             // a refusal the caller reports in its own words
  Absent,            // nothing listens at the path: no socket file, or nobody accepts on it
  InUse,             // a live listener already serves the path
  Closed,            // the listener was shut down
  PermissionDenied,  // the peer may not be spoken to (another user's process)
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Os;
  std::string message;
  int os_code = 0;

  static StreamError of_kind(StreamErrorKind kind, std::string message) {
    return StreamError{kind, std::move(message), 0};
  }
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class SocketStream;
struct SocketStreamPair;
class SocketListener;
class SocketWake;
struct SocketReadiness;
Result<SocketStream, StreamError> socket_connect(std::string_view path);

class SocketStream {
 public:
  SocketStream() = default;
  ~SocketStream();
  SocketStream(SocketStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketStream& operator=(SocketStream&& other) noexcept;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Two connected ends of a Unix stream socket, both close-on-exec.
  static Result<SocketStreamPair, StreamError> connected_pair();

  bool is_open() const { return fd_ >= 0; }
  // Reads exactly `size` bytes; a peer that closes first gives UnexpectedEof.
  Result<void, StreamError> read_exact(char* data, std::size_t size);
  // Writes every byte, repeating short writes; never raises SIGPIPE.
  Result<void, StreamError> write_all(std::string_view bytes);
  // write_all of each piece in turn, in as few system calls as the stream takes them: a frame's
  // header and its body reach the reader together, and a text put together from many pieces goes
  // out without being copied into one first.
  Result<void, StreamError> write_all_gathered(std::span<const std::string_view> pieces);
  // Limits how long one read waits for a byte; none waits without limit.
  Result<void, StreamError> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  // Limits how long one write waits for room in the stream while the peer takes nothing; the
  // write then fails. None waits without limit.
  Result<void, StreamError> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
  // Who is at the other end (SO_PEERCRED).
  Result<PeerCredentials, StreamError> peer_credentials() const;
  // Ends both directions, so a thread blocked in a read of either end returns.
  void shutdown_both();
  // Ends this end's reading only: a blocked read returns, a write under way still completes.
  void shutdown_read();
  void close();

 private:
  friend class SocketListener;
  friend Result<SocketStream, StreamError> socket_connect(std::string_view path);
  friend Result<bool, StreamError> socket_wait_peer_closed(const SocketStream& stream,
                                                           std::chrono::milliseconds wait);
  friend Result<SocketReadiness, StreamError> socket_wait_readable(
      const SocketListener* listener, const std::vector<const SocketStream*>& streams,
      std::chrono::milliseconds wait, const SocketWake* wake);
  explicit SocketStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct SocketStreamPair {
  SocketStream first;
  SocketStream second;
};

// A listening Unix stream socket bound at a path. Dropping it closes the socket and removes the
// socket file, but only while the file is still the one this listener bound: a later host's
// socket at the same path is never touched.
class SocketListener {
 public:
  SocketListener() = default;
  ~SocketListener();
  SocketListener(SocketListener&& other) noexcept;
  SocketListener& operator=(SocketListener&& other) noexcept;
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Waits for the next client; Closed once shutdown() was called.
  Result<SocketStream, StreamError> accept();
  // The next client if one waits, at once; none when nobody waits. Closed once shutdown() was
  // called.
  Result<std::optional<SocketStream>, StreamError> accept_waiting();
  // Wakes a thread blocked in accept(); every later accept() gives Closed.
  void shutdown();
  const std::string& path() const { return path_; }

 private:
  friend Result<SocketListener, StreamError> socket_listen_replacing_stale(std::string_view);
  friend Result<SocketReadiness, StreamError> socket_wait_readable(
      const SocketListener* listener, const std::vector<const SocketStream*>& streams,
      std::chrono::milliseconds wait, const SocketWake* wake);
  int fd_ = -1;
  std::string path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Binds and listens at `path` (the socket file 0600). A socket file already there is probed with
// a connect: a live listener gives InUse and nothing changes; a dead one (its host crashed) is
// removed and replaced. Only the holder of the lock that makes it the path's one host may call
// this, so no two processes replace each other's files.
Result<SocketListener, StreamError> socket_listen_replacing_stale(std::string_view path);

// A one-way wake-up for a thread waiting in socket_wait_readable: once raised it stays raised.
// raise() only writes to a descriptor, so a signal handler may call it.
class SocketWake {
 public:
  SocketWake();
  ~SocketWake();
  SocketWake(const SocketWake&) = delete;
  SocketWake& operator=(const SocketWake&) = delete;

  void raise() const noexcept;

 private:
  friend Result<SocketReadiness, StreamError> socket_wait_readable(
      const SocketListener* listener, const std::vector<const SocketStream*>& streams,
      std::chrono::milliseconds wait, const SocketWake* wake);
  int fd_ = -1;
};

// What socket_wait_readable found: whether a client waits at the listener, and the positions of
// the streams that have bytes to read or whose peer has gone, in ascending order.
struct SocketReadiness {
  bool listener = false;
  bool woken = false;
  std::vector<std::size_t> streams;
};

// Waits at most `wait` until a client waits at `listener` (when given) or one of `streams` can
// be read without blocking (bytes, or the peer's end), or `wake` (when given) is raised; a
// shut-down listener counts as ready.
Result<SocketReadiness, StreamError> socket_wait_readable(
    const SocketListener* listener, const std::vector<const SocketStream*>& streams,
    std::chrono::milliseconds wait, const SocketWake* wake = nullptr);

// Waits at most `wait` until the peer of `stream` has closed its end (bytes it sends do not end
// the wait); true when it has.
Result<bool, StreamError> socket_wait_peer_closed(const SocketStream& stream,
                                                  std::chrono::milliseconds wait);

// Whether an accept failed because this process or the system has no descriptor left
// (EMFILE, ENFILE): a passing state, not a broken listener.
bool stream_error_is_descriptor_exhaustion(const StreamError& error);
// Whether a write failed because the other end had closed its reading (EPIPE, ECONNRESET): what
// was being written never reached a reader.
bool stream_error_is_peer_gone(const StreamError& error);

// Connects to the listener at `path`; Absent when none listens there.
Result<SocketStream, StreamError> socket_connect(std::string_view path);

// The user id this process runs as, to compare with a peer's.
std::uint32_t current_user_id();
// This process's id, as peers see it.
std::int32_t current_process_id();

}  // namespace kestrom::platform

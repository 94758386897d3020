// Local stream sockets on Unix domain sockets.
//
// Order of binding a host's socket (only the holder of the host's lock does this):
// 1. A socket file already at the path is probed with a connect; one that answers is a live host,
//    and nothing is changed.
// 2. One that refuses is the leftover of a crashed host and is removed; anything that is not a
//    socket is never removed.
// 3. The new socket is bound, made 0600 and only then listens (no client can connect before);
//    its identity is kept so the file is removed at the end only while it is ours.
#include "kestrom/platform/socket.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "posix/socket_texts.hpp"

namespace kestrom::platform {
namespace {

StreamError stream_error_from_errno(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) {
    return StreamError::of_kind(StreamErrorKind::TimedOut,
                                std::string(platform_texts::kSocketReadTimedOut));
  }
  return StreamError{StreamErrorKind::Os, std::strerror(code), code};
}

// What one end may have queued towards the other: a whole frame of the host's protocol (1 MiB
// and its header; the kernel doubles the figure for its own bookkeeping). With the default of
// about 200 KiB, a writer of a large frame blocks every 200 KiB until the reader has drained
// the queue, and the two threads take turns at each wake-up instead of one writing its next
// bytes while the other reads. A kernel limit below the figure only leaves the queue smaller.
constexpr int kSendQueueBytes = 1024 * 1024 + 4;

int send_queue_enlarged(int fd) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendQueueBytes, sizeof kSendQueueBytes);
  return fd;
}

StreamError stream_error_with(StreamErrorKind kind, std::string_view text, std::string_view path) {
  return StreamError::of_kind(kind, fmt::format(fmt::runtime(text), fmt::arg("path", path)));
}

Result<sockaddr_un, StreamError> socket_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return unexpected(
        stream_error_with(StreamErrorKind::InvalidInput, platform_texts::kSocketPathTooLong, path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A connect to `address`: the connected descriptor, or the errno of the failure.
Result<int, int> connect_once(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(errno);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return unexpected(code);
  }
  return fd;
}

bool connect_error_means_absent(int code) {
  // No file, a file nobody accepts on, or a file that is not a socket at all.
  return code == ENOENT || code == ECONNREFUSED || code == ENOTSOCK || code == ENOTDIR;
}

}  // namespace

SocketStream::~SocketStream() { close(); }

SocketStream& SocketStream::operator=(SocketStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<SocketStreamPair, StreamError> SocketStream::connected_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return unexpected(stream_error_from_errno(errno));
  }
  return SocketStreamPair{SocketStream(send_queue_enlarged(fds[0])),
                          SocketStream(send_queue_enlarged(fds[1]))};
}

Result<void, StreamError> SocketStream::read_exact(char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd_, data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      return unexpected(StreamError::of_kind(StreamErrorKind::UnexpectedEof,
                                             std::string(platform_texts::kSocketShortRead)));
    }
    if (errno == EINTR) continue;
    return unexpected(stream_error_from_errno(errno));
  }
  return {};
}

Result<void, StreamError> SocketStream::write_all(std::string_view bytes) {
  const std::array<std::string_view, 1> pieces{bytes};
  return write_all_gathered(pieces);
}

Result<void, StreamError> SocketStream::write_all_gathered(
    std::span<const std::string_view> pieces) {
  // The most pieces one call takes (the kernel's IOV_MAX is 1024).
  constexpr std::size_t kPiecesPerCall = 1024;
  std::array<iovec, kPiecesPerCall> vectors{};
  // The first piece not yet written whole, and how much of it is.
  std::size_t piece = 0;
  std::size_t done = 0;
  for (;;) {
    while (piece < pieces.size() && done == pieces[piece].size()) {
      ++piece;
      done = 0;
    }
    if (piece == pieces.size()) return {};
    std::size_t count = 0;
    for (std::size_t at = piece; at < pieces.size() && count < vectors.size(); ++at) {
      const std::size_t skip = at == piece ? done : 0;
      if (pieces[at].size() == skip) continue;
      vectors[count++] = {const_cast<char*>(pieces[at].data() + skip), pieces[at].size() - skip};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL: a vanished peer is an error value, not a signal that ends the process.
    const ssize_t put = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return unexpected(StreamError{StreamErrorKind::Os, std::strerror(errno), errno});
    }
    // Past the pieces the call took whole, into the one it stopped in.
    auto left = static_cast<std::size_t>(put);
    while (left > 0) {
      const std::size_t rest = pieces[piece].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++piece;
      done = 0;
    }
  }
}

namespace {

// SO_RCVTIMEO or SO_SNDTIMEO; no time-out means no limit.
Result<void, StreamError> socket_timeout_set(int fd, int option,
                                             std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    // A zero time-out would mean "no limit" to the kernel; the shortest real wait is 1 ms.
    const auto ms = std::max<std::int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return unexpected(stream_error_from_errno(errno));
  }
  return {};
}

}  // namespace

Result<void, StreamError> SocketStream::set_read_timeout(
    std::optional<std::chrono::milliseconds> timeout) {
  return socket_timeout_set(fd_, SO_RCVTIMEO, timeout);
}

Result<void, StreamError> SocketStream::set_write_timeout(
    std::optional<std::chrono::milliseconds> timeout) {
  return socket_timeout_set(fd_, SO_SNDTIMEO, timeout);
}

Result<PeerCredentials, StreamError> SocketStream::peer_credentials() const {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return unexpected(stream_error_from_errno(errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void SocketStream::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketStream::shutdown_read() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void SocketStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SocketListener::~SocketListener() {
  if (fd_ < 0) return;
  ::close(fd_);
  struct stat st {};
  // Removed only while the file is still the socket this listener bound.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_dev) == device_ &&
      static_cast<std::uint64_t>(st.st_ino) == inode_) {
    ::unlink(path_.c_str());
  }
}

SocketListener::SocketListener(SocketListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

SocketListener& SocketListener::operator=(SocketListener&& other) noexcept {
  if (this != &other) {
    SocketListener dropped(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

Result<std::optional<SocketStream>, StreamError> SocketListener::accept_waiting() {
  for (;;) {
    // The listening descriptor does not block (see socket_listen_replacing_stale); the accepted
    // one does.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<SocketStream>(SocketStream(send_queue_enlarged(fd)));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<SocketStream>();
    // shutdown() makes some accepts return EINVAL (others find nobody waiting: see accept()).
    if (errno == EINVAL || errno == EBADF) {
      return unexpected(StreamError::of_kind(StreamErrorKind::Closed,
                                             std::string(platform_texts::kListenerClosed)));
    }
    return unexpected(StreamError{StreamErrorKind::Os, std::strerror(errno), errno});
  }
}

Result<SocketStream, StreamError> SocketListener::accept() {
  for (;;) {
    KESTROM_TRY_ASSIGN(auto accepted, accept_waiting());
    if (accepted) return std::move(*accepted);
    pollfd one{fd_, POLLIN, 0};
    if (::poll(&one, 1, -1) < 0 && errno != EINTR) {
      return unexpected(stream_error_from_errno(errno));
    }
    // A shut-down listener wakes the poll with a hang-up and has nobody to accept.
    if ((one.revents & POLLHUP) != 0) {
      KESTROM_TRY_ASSIGN(auto last, accept_waiting());
      if (last) return std::move(*last);
      return unexpected(StreamError::of_kind(StreamErrorKind::Closed,
                                             std::string(platform_texts::kListenerClosed)));
    }
  }
}

SocketWake::SocketWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SocketWake::~SocketWake() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketWake::raise() const noexcept {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter is never read down: it stays readable, which is all a waiter asks of it.
  (void)!::write(fd_, &one, sizeof one);
}

Result<SocketReadiness, StreamError> socket_wait_readable(
    const SocketListener* listener, const std::vector<const SocketStream*>& streams,
    std::chrono::milliseconds wait, const SocketWake* wake) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 2);
  for (const SocketStream* stream : streams) fds.push_back(pollfd{stream->fd_, POLLIN, 0});
  const std::size_t listener_at = fds.size();
  if (listener != nullptr) fds.push_back(pollfd{listener->fd_, POLLIN, 0});
  const std::size_t wake_at = fds.size();
  if (wake != nullptr && wake->fd_ >= 0) fds.push_back(pollfd{wake->fd_, POLLIN, 0});
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  SocketReadiness out;
  if (ready < 0) {
    if (errno == EINTR) return out;
    return unexpected(stream_error_from_errno(errno));
  }
  if (ready == 0) return out;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (fds[i].revents != 0) out.streams.push_back(i);
  }
  if (listener != nullptr) out.listener = fds[listener_at].revents != 0;
  if (wake_at < fds.size()) out.woken = fds[wake_at].revents != 0;
  return out;
}

Result<bool, StreamError> socket_wait_peer_closed(const SocketStream& stream,
                                                  std::chrono::milliseconds wait) {
  // Only the hang-up is asked for: POLLRDHUP, with POLLHUP and POLLERR that poll always reports.
  pollfd fd{stream.fd_, POLLRDHUP, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return unexpected(stream_error_from_errno(errno));
  }
  return ready > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool stream_error_is_descriptor_exhaustion(const StreamError& error) {
  return error.kind == StreamErrorKind::Os && (error.os_code == EMFILE || error.os_code == ENFILE);
}

bool stream_error_is_peer_gone(const StreamError& error) {
  return error.kind == StreamErrorKind::Os &&
         (error.os_code == EPIPE || error.os_code == ECONNRESET);
}

void SocketListener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<SocketListener, StreamError> socket_listen_replacing_stale(std::string_view path) {
  KESTROM_TRY_ASSIGN(const sockaddr_un address, socket_address(path));
  const std::string path_text(path);
  struct stat existing {};
  if (::lstat(path_text.c_str(), &existing) == 0) {
    // (1) and (2) of the order above.
    if (!S_ISSOCK(existing.st_mode)) {
      return unexpected(
          stream_error_with(StreamErrorKind::InUse, platform_texts::kSocketNotASocket, path));
    }
    auto probe = connect_once(address);
    if (probe) {
      ::close(*probe);
      return unexpected(
          stream_error_with(StreamErrorKind::InUse, platform_texts::kSocketServed, path));
    }
    if (probe.error() != ECONNREFUSED) return unexpected(stream_error_from_errno(probe.error()));
    if (::unlink(path_text.c_str()) != 0 && errno != ENOENT) {
      return unexpected(stream_error_from_errno(errno));
    }
  }
  // Not blocking: the host's accept thread waits for clients and its waiting clients in one
  // poll, and takes every client that waits without ever blocking in accept.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(stream_error_from_errno(errno));
  SocketListener listener;
  listener.fd_ = fd;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EADDRINUSE) {
      return unexpected(
          stream_error_with(StreamErrorKind::InUse, platform_texts::kSocketServed, path));
    }
    return unexpected(stream_error_from_errno(errno));
  }
  // Before listen() nobody can connect, so the mode is set before the first client can come.
  if (::chmod(path_text.c_str(), 0600) != 0) return unexpected(stream_error_from_errno(errno));
  struct stat st {};
  if (::lstat(path_text.c_str(), &st) != 0) return unexpected(stream_error_from_errno(errno));
  listener.path_ = path_text;
  listener.device_ = static_cast<std::uint64_t>(st.st_dev);
  listener.inode_ = static_cast<std::uint64_t>(st.st_ino);
  if (::listen(fd, SOMAXCONN) != 0) return unexpected(stream_error_from_errno(errno));
  return listener;
}

Result<SocketStream, StreamError> socket_connect(std::string_view path) {
  KESTROM_TRY_ASSIGN(const sockaddr_un address, socket_address(path));
  auto fd = connect_once(address);
  if (fd) return SocketStream(send_queue_enlarged(*fd));
  if (connect_error_means_absent(fd.error())) {
    return unexpected(
        stream_error_with(StreamErrorKind::Absent, platform_texts::kSocketNobodyListens, path));
  }
  return unexpected(stream_error_from_errno(fd.error()));
}

std::uint32_t current_user_id() { return ::getuid(); }

std::int32_t current_process_id() { return ::getpid(); }

}  // namespace kestrom::platform

#include "kestrom/platform/socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  return SocketStreamPair{SocketStream(fds[0]), SocketStream(fds[1])};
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
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a vanished peer is an error value, not a signal that ends the process.
    const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put >= 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    return unexpected(StreamError{StreamErrorKind::Os, std::strerror(errno), errno});
  }
  return {};
}

Result<void, StreamError> SocketStream::set_read_timeout(
    std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    // A zero time-out would mean "no limit" to the kernel; the shortest real wait is 1 ms.
    const auto ms = std::max<std::int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return unexpected(stream_error_from_errno(errno));
  }
  return {};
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

void SocketStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint32_t current_user_id() { return ::getuid(); }

std::int32_t current_process_id() { return ::getpid(); }

}  // namespace kestrom::platform

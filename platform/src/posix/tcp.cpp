// Loopback TCP on POSIX sockets.
#include "kestrom/platform/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrom::platform {
namespace {

StreamError tcp_error(int code) {
  return StreamError{StreamErrorKind::Os, std::strerror(code), code};
}

// Takes the descriptor by reference and leaves -1 behind, so a second call does nothing.
void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TcpConnection::~TcpConnection() { close_if_open(fd_); }

// The exchange leaves -1 in the source, so its destructor closes nothing. Without the self check,
// a self-move would close the live descriptor.
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Stops at a blank line, the limit, an idle timeout, end of stream or an error, and returns what
// arrived in each case; only the text tells them apart. Bytes after the blank line may be
// included. The idle time applies to each wait, not to the whole read.
std::string TcpConnection::read_head(std::size_t limit, std::chrono::milliseconds idle) {
  std::string got;
  char buffer[4096];
  while (got.size() < limit && got.find("\r\n\r\n") == std::string::npos) {
    pollfd one{fd_, POLLIN, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(idle.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Keeps the result within the limit: with limit 5000 and 4096 bytes held, at most 904 are
    // asked for.
    const std::size_t room = std::min(sizeof buffer, limit - got.size());
    const ssize_t n = ::recv(fd_, buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

Result<void, StreamError> TcpConnection::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process.
    const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return unexpected(tcp_error(put < 0 ? errno : EPIPE));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

TcpListener::~TcpListener() { close_if_open(fd_); }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

// An empty optional means no connection this time: the wait ran out, a signal came, or the client
// left. Other failures are errors.
Result<std::optional<TcpConnection>, StreamError> TcpListener::accept_within(
    std::chrono::milliseconds wait) {
  pollfd one{fd_, POLLIN, 0};
  const int ready = ::poll(&one, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::optional<TcpConnection>();
    return unexpected(tcp_error(errno));
  }
  if (ready == 0) return std::optional<TcpConnection>();
  // On Linux the accepted socket does not inherit the listener's SOCK_NONBLOCK, so sends on it
  // block.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The client may have gone between the poll and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return std::optional<TcpConnection>();
    }
    return unexpected(tcp_error(errno));
  }
  return std::optional<TcpConnection>(TcpConnection(fd));
}

Result<TcpListener, StreamError> tcp_listen_loopback() {
  TcpListener listener;
  // Non-blocking, so an accept after the client has vanished returns EAGAIN instead of hanging.
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.fd_ < 0) return unexpected(tcp_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  address.sin_port = 0;
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd_, 8) != 0) {
    return unexpected(tcp_error(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return unexpected(tcp_error(errno));
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

}  // namespace kestrom::platform

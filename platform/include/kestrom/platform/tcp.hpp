// Loopback TCP: a listener bound to 127.0.0.1 on a port the system picks, its accept with a time
// limit, and the accepted connection's bounded read and whole write. The sign-in's one-shot
// redirect listener is its only user; nothing here listens beyond the loopback address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/socket.hpp"

namespace kestrom::platform {

class TcpConnection {
 public:
  TcpConnection() = default;
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Reads until the bytes hold an empty line ("\r\n\r\n"), the peer closes, `limit` bytes came,
  // or no byte came for `idle`; what came by then (a failed read ends the reading, not the
  // answer).
  std::string read_head(std::size_t limit, std::chrono::milliseconds idle);
  // Writes every byte; a failure is reported, never raised as SIGPIPE.
  Result<void, StreamError> write_all(std::string_view bytes);

 private:
  friend class TcpListener;
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection if one comes within `wait`; none otherwise.
  Result<std::optional<TcpConnection>, StreamError> accept_within(std::chrono::milliseconds wait);

 private:
  friend Result<TcpListener, StreamError> tcp_listen_loopback();
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds 127.0.0.1 on a port the system chooses and listens; the message of a failure is the
// system's text.
Result<TcpListener, StreamError> tcp_listen_loopback();

}  // namespace kestrom::platform

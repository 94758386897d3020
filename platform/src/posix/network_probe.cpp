/*
 * Resolves a host into socket addresses and tests whether one of them accepts a TCP connection.
 * The resolver copies each sockaddr as raw bytes beside its family, and the probe hands those
 * bytes back to connect, so callers can try addresses one by one after the resolver's list is
 * freed.
 */
#include "kestrom/platform/network_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrom::platform {

Result<std::vector<ProbeAddress>, Cause> host_addresses_resolve(std::string_view host,
                                                                std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM leaves the reason in errno; other statuses are resolver codes with a text of
    // their own.
    if (status == EAI_SYSTEM) return unexpected(Cause::os(errno));
    return unexpected(Cause::message(::gai_strerror(status)));
  }
  std::vector<ProbeAddress> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    addresses.push_back(ProbeAddress{
        at->ai_family, std::string(reinterpret_cast<const char*>(at->ai_addr), at->ai_addrlen)});
  }
  ::freeaddrinfo(found);
  return addresses;
}

Result<void, Cause> tcp_connect_probe(const ProbeAddress& address,
                                      std::chrono::milliseconds limit) {
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(Cause::os(errno));
  int failure = 0;
  const auto* sockaddr_bytes = reinterpret_cast<const sockaddr*>(address.socket_address.data());
  if (::connect(fd, sockaddr_bytes, static_cast<socklen_t>(address.socket_address.size())) != 0) {
    failure = errno;
    if (failure == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        failure = ETIMEDOUT;
      } else if (ready < 0) {
        failure = errno;
      } else {
        socklen_t length = sizeof failure;
        // Poll returning means the attempt has ended, not that it succeeded. SO_ERROR replaces
        // EINPROGRESS with the outcome: 0 when connected, or a code such as ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
      }
    }
  }
  ::close(fd);
  if (failure != 0) return unexpected(Cause::os(failure));
  return {};
}

}  // namespace kestrom::platform

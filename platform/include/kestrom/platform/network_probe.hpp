// A direct reachability probe of a host name: the system resolver's addresses for a port, and a
// TCP connection to one of them that is opened and closed at once. No proxy, nothing sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// One resolved address, opaque to callers: the bytes of the system's socket address.
struct ProbeAddress {
  int family = 0;
  std::string socket_address;
};

// All addresses of the name for the TCP port, in the resolver's order; the resolver's own
// description of a failed lookup as the cause's message.
Result<std::vector<ProbeAddress>, Cause> host_addresses_resolve(std::string_view host,
                                                                std::uint16_t port);

// Opens a TCP connection within `limit` and closes it again at once.
Result<void, Cause> tcp_connect_probe(const ProbeAddress& address, std::chrono::milliseconds limit);

}  // namespace kestrom::platform

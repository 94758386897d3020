/*
 * Turns the errno value of a failed network call into a category name by searching a small
 * constant table.
 */
#include "kestrom/platform/network_error.hpp"

#include <cerrno>
#include <utility>

namespace kestrom::platform {

// The returned views point at string literals, so they stay valid for the whole run. EHOSTDOWN
// shares its name with EHOSTUNREACH, and a code outside the table, 0 included, gives "Other".
std::string_view network_error_category(int os_code) {
  static constexpr std::pair<int, std::string_view> kNetworkErrorNames[] = {
      {ECONNREFUSED, "ConnectionRefused"},
      {EHOSTUNREACH, "HostUnreachable"},
      {ENETUNREACH, "NetworkUnreachable"},
      {EADDRNOTAVAIL, "AddrNotAvailable"},
      {ENETDOWN, "NetworkDown"},
      {ECONNRESET, "ConnectionReset"},
      {ECONNABORTED, "ConnectionAborted"},
      {ENOTCONN, "NotConnected"},
      {EADDRINUSE, "AddrInUse"},
      {ETIMEDOUT, "TimedOut"},
      {EPIPE, "BrokenPipe"},
      {EHOSTDOWN, "HostUnreachable"},
      {EACCES, "PermissionDenied"},
      {EINTR, "Interrupted"},
  };
  for (const auto& [code, name] : kNetworkErrorNames) {
    if (code == os_code) return name;
  }
  return "Other";
}

}  // namespace kestrom::platform

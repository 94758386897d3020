// Names of the operating system's network error codes, for the hosted request builder's
// transport failures: libcurl hands over the code of a failed connect, send or receive.
#pragma once

#include <string_view>

namespace kestrom::platform {

// "ConnectionRefused", "HostUnreachable", "NetworkUnreachable", "AddrNotAvailable",
// "NetworkDown", "ConnectionReset", "ConnectionAborted", "NotConnected", "AddrInUse",
// "TimedOut", ...; "Other" for a code without a name of its own.
std::string_view network_error_category(int os_code);

}  // namespace kestrom::platform

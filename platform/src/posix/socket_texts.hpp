// Fixed texts of the socket stream.
#pragma once

#include <string_view>

namespace kestrom::platform::platform_texts {

// This text and the next hold no placeholder, so they can be shown as they stand.
inline constexpr std::string_view kSocketShortRead = "failed to fill whole buffer";
inline constexpr std::string_view kSocketReadTimedOut = "the host did not answer in time";

}  // namespace kestrom::platform::platform_texts

namespace kestrom::platform::platform_texts {

// The characters {path} are stored literally. A string_view does no formatting, so the path has to
// be put in where the message is built; the next three texts work the same way.
inline constexpr std::string_view kSocketPathTooLong = "the socket path is too long: {path}";
inline constexpr std::string_view kSocketServed = "another process already serves {path}";
inline constexpr std::string_view kSocketNotASocket = "{path} exists and is not a socket";
inline constexpr std::string_view kSocketNobodyListens = "no host listens at {path}";
inline constexpr std::string_view kListenerClosed = "the listener was shut down";

}  // namespace kestrom::platform::platform_texts

// Fixed texts of the socket stream.
#pragma once

#include <string_view>

namespace kestrom::platform::platform_texts {

inline constexpr std::string_view kSocketShortRead = "failed to fill whole buffer";
inline constexpr std::string_view kSocketReadTimedOut = "the host did not answer in time";

}  // namespace kestrom::platform::platform_texts

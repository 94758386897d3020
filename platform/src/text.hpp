// UTF-8 helpers of the layer: names on disk are bytes, messages and digests need code points
// (decoded and encoded by contracts/utf8.hpp).
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/utf8.hpp"

namespace kestrom::platform::detail {

using contracts::is_valid_utf8;
// The bytes with every invalid sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return contracts::utf8_lossy(bytes); }

}  // namespace kestrom::platform::detail

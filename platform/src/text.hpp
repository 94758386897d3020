// UTF-8 helpers of the layer: names on disk are bytes, messages and digests need code points.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/utf8.hpp"

namespace kestrom::platform::detail {

// Decodes one UTF-8 sequence at `at` and advances past it; an invalid sequence gives U+FFFD and
// advances one byte.
char32_t decode_utf8(std::string_view text, std::size_t& at, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t cp);
using contracts::is_valid_utf8;
// The bytes with every invalid sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return contracts::utf8_lossy(bytes); }

}  // namespace kestrom::platform::detail

// Strict UTF-8 check shared by the bundle and metadata code.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrom::contracts::detail {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The number of Unicode scalar values, or none when the text is not well-formed UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view bytes);

}  // namespace kestrom::contracts::detail

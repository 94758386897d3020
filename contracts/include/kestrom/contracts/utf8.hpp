// Strict UTF-8 checks shared by every library: names on disk are bytes, records and messages are
// text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrom::contracts {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The number of Unicode scalar values, or none when the text is not well-formed UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view bytes);

// The bytes with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The scalar value of the sequence at `at` (below text.size()), advancing past it. A byte that
// starts no well-formed sequence gives U+FFFD and advances one byte; `valid`, when given, says
// which of the two happened.
char32_t utf8_decode_at(std::string_view text, std::size_t& at, bool* valid = nullptr);

// Appends the UTF-8 form of a scalar value (below U+110000, not a surrogate).
void utf8_append(std::string& out, char32_t cp);

}  // namespace kestrom::contracts

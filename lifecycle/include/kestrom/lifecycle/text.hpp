// Unicode scalar values of UTF-8 text, for the texts that are cut or escaped by character.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::lifecycle {

// The scalar values of `text`; each byte that starts no well-formed sequence gives U+FFFD.
// (contracts/utf8.hpp's utf8_append writes one back.)
std::u32string text_scalars(std::string_view text);
// White space by Unicode's White_Space property.
bool is_unicode_white_space(char32_t scalar);
// `text` without Unicode white space at either end.
std::string text_trim_white_space(std::string_view text);
// Unicode's full lower-case mapping of UTF-8 text.
std::string text_lower_case(std::string_view text);
// `text` with every `from` replaced by `to`, left to right; a replacement is not searched again.
std::string text_replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace kestrom::lifecycle

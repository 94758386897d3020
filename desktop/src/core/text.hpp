// Small text helpers over UTF-8: Unicode white space, scalar values, ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::desktop {

// The scalar values of UTF-8 text; an invalid byte counts as U+FFFD.
std::vector<char32_t> utf8_scalars(std::string_view text);
std::string utf8_from_scalars(const std::vector<char32_t>& scalars);
bool unicode_white_space(char32_t c);
// Unicode white space removed from both ends.
std::string unicode_trim(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace kestrom::desktop

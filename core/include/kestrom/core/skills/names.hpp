// Text helpers of the SKILL.md reader that other parts of the skills area share.
#pragma once

#include <string_view>
#include <vector>

namespace kestrom::core::detail {

// Removes the characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

// Splits at every LF; a text ending with LF gets a last empty line, an empty text is one line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kestrom::core::detail

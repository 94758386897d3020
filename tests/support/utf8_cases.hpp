// The UTF-8 cases every JSON reader of the system is held to, the engine's and the desktop's:
// the bytes of one string's content, and whether a reader takes them. The readers' fuzz programs
// start from the same bytes (fuzz/corpus/value_reader, which fuzz/corpus/desktop_json names).
#pragma once

#include <string_view>

namespace kestrom::testing {

struct Utf8Case {
  std::string_view bytes;
  bool well_formed;
  std::string_view what;
};

inline constexpr Utf8Case kUtf8Cases[] = {
    {"caf\xC3\xA9", true, "two bytes"},
    {"\xE4\xB8\xAD", true, "three bytes"},
    {"\xF0\x9F\x98\x80", true, "four bytes"},
    {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "the last of three and of four bytes"},
    {"\xED\x9F\xBF\xEE\x80\x80", true, "either side of the surrogates"},
    {"\xFF", false, "a byte no sequence starts with"},
    {"\x80", false, "a stray continuation byte"},
    {"\xC3", false, "a sequence cut at the string's end"},
    {"\xE4\xB8x", false, "a sequence cut by an ASCII byte"},
    {"\xC0\xAF", false, "an overlong two-byte form"},
    {"\xC1\xBF", false, "the last overlong two-byte form"},
    {"\xE0\x80\xAF", false, "an overlong three-byte form"},
    {"\xF0\x80\x80\xAF", false, "an overlong four-byte form"},
    {"\xED\xA0\x80", false, "a high surrogate"},
    {"\xED\xBF\xBF", false, "a low surrogate"},
    {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
    {"\xF5\x80\x80\x80", false, "a byte above F4"},
    {"ok \xC3\xA9 then \xFE", false, "good bytes before a bad one"},
};

}  // namespace kestrom::testing

// Character classes of the sensitive-content scan: ASCII tests by table, and the Unicode
// Alphabetic, Nd/Nl/No and White_Space classes through ICU for characters beyond ASCII.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrom::core::scan {

enum CharClass : std::uint8_t {
  kLetter = 1,       // A-Z a-z
  kDigit = 2,        // 0-9
  kWordExtra = 4,    // '-' '_': with letters and digits, the bytes of a token word
  kBase64Extra = 8,  // '+' '/' '='
  kSpace = 16,       // ASCII White_Space: tab, line feed, vertical tab, form feed, return, space
};

struct CharTable {
  std::array<std::uint8_t, 256> bits{};
  constexpr CharTable() {
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= kLetter;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] |= kLetter;
    for (int c = '0'; c <= '9'; ++c) bits[c] |= kDigit;
    bits['-'] |= kWordExtra;
    bits['_'] |= kWordExtra;
    bits['+'] |= kBase64Extra;
    bits['/'] |= kBase64Extra;
    bits['='] |= kBase64Extra;
    for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) bits[c] |= kSpace;
  }
};
inline constexpr CharTable kChars;

constexpr bool has_class(char c, std::uint8_t classes) {
  return (kChars.bits[static_cast<unsigned char>(c)] & classes) != 0;
}
constexpr bool ascii_letter(char c) { return has_class(c, kLetter); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alnum(char c) { return has_class(c, kLetter | kDigit); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A character with the Alphabetic property or of category Nd, Nl or No.
bool alphanumeric(char32_t c);
// A character with the White_Space property.
bool white_space(char32_t c);

inline constexpr char32_t kNoChar = 0xFFFFFFFF;
// The character that ends just before byte `pos` / starts at byte `pos` of valid UTF-8 text;
// kNoChar at the start / end.
char32_t char_before(std::string_view text, std::size_t pos);
char32_t char_at(std::string_view text, std::size_t pos);

inline bool alphanumeric_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  const char c = text[pos - 1];
  if (static_cast<unsigned char>(c) < 0x80) return ascii_alnum(c);
  return alphanumeric(char_before(text, pos));
}

// Removes White_Space characters at the start / at both ends.
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);
// The number of bytes of White_Space characters at `pos`.
std::size_t white_space_length_at(std::string_view text, std::size_t pos);

// `text` holds the byte or its ASCII upper-case form (`lower` is a lower-case letter). A plain
// loop: find_first_of would call memchr once per byte of the text.
inline bool contains_letter_ignoring_case(std::string_view text, char lower) {
  const char upper = static_cast<char>(lower - 32);
  for (char c : text) {
    if (c == lower || c == upper) return true;
  }
  return false;
}

// The first place at or after `from` that holds byte `a` or byte `b`, or the text's size.
std::size_t find_either_byte(std::string_view text, std::size_t from, char a, char b);

// `text` lower-cased (ASCII) contains `lower_word`, which is in lower case.
bool contains_ignoring_case(std::string_view text, std::string_view lower_word);
// `text` has `count` consecutive equal bytes.
bool has_run_of_equal_bytes(std::string_view text, std::size_t count);

}  // namespace kestrom::core::scan

/*
 * Converts between UTF-8 bytes and code points one at a time; the decoder moves the caller's
 * offset by at least one byte, so a loop over a text ends even on bad input.
 */
#include "text.hpp"

namespace kestrom::platform::detail {

// Decodes one UTF-8 sequence at `at`; returns the code point and advances, or U+FFFD and one
// byte for an invalid sequence.
char32_t decode_utf8(std::string_view text, std::size_t& at, bool* valid) {
  if (valid != nullptr) *valid = true;
  // The offset must be below text.size(); it is not checked here.
  const auto b0 = static_cast<unsigned char>(text[at]);
  auto cont = [&](std::size_t i) -> int {
    if (at + i >= text.size()) return -1;
    auto b = static_cast<unsigned char>(text[at + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    at += 1;
    return b0;
  }
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the invalid
  // case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) {
      at += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      // Refuses overlong forms and UTF-16 surrogates.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        at += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        at += 4;
        return cp;
      }
    }
  }
  // Skips only the lead byte, so what follows is decoded afresh: E2 41 gives U+FFFD, then 'A'.
  at += 1;
  if (valid != nullptr) *valid = false;
  return 0xFFFD;
}

// The range is not checked, so cp must not exceed 0x10FFFF. 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kestrom::platform::detail

// The one rule of a well-formed UTF-8 sequence, for every reader of JSON text: header-only, so
// the desktop's reader, which links no library of ours, applies the same rule as the engine's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrom::contracts {

// The length of the UTF-8 sequence at `s`, whose first byte is 0x80 or more and which has `left`
// bytes to the end, or 0 when it is not a whole and shortest form of a code point.
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t left) {
  const unsigned char c = *s;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates and values above the last code point.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace kestrom::contracts

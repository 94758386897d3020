// Byte scanning shared by the strict gate and the record reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/utf8_sequence.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scanners sit in the innermost loops of the gate and the readers; a call costs more than
// a short string's scan.
#if defined(__GNUC__) || defined(__clang__)
#define KESTROM_JSON_SCAN_INLINE inline __attribute__((always_inline))
#else
#define KESTROM_JSON_SCAN_INLINE inline
#endif

namespace kestrom::contracts::json::scan {

#if defined(__SSE2__)
// The bytes of `x` that are a quotation mark, a backslash or below 0x20.
KESTROM_JSON_SCAN_INLINE __m128i string_special_bytes(__m128i x) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                      _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
}
#endif

// From `p`, the first byte that is a quotation mark, a backslash or a control character (below
// 0x20), or `end`. Sets `high` when a byte of 0x80 or more was passed over.
KESTROM_JSON_SCAN_INLINE const char* to_string_special(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(string_special_bytes(x));
    if (mask != 0) {
      const int at = __builtin_ctz(static_cast<unsigned>(mask));
      // High bytes before the special one.
      if ((_mm_movemask_epi8(x) & ((1 << at) - 1)) != 0) high = true;
      return p + at;
    }
    if (_mm_movemask_epi8(x) != 0) high = true;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) high = true;
  }
  return end;
}

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether `c` after a backslash makes a one-letter escape.
inline bool one_letter_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `p` as a number, or -1.
inline int hex4(const char* p) {
  const int a = hex_digit(p[0]), b = hex_digit(p[1]), c = hex_digit(p[2]), d = hex_digit(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

using contracts::utf8_sequence_length;

bool valid_utf8(const char* p, std::size_t n);

}  // namespace kestrom::contracts::json::scan

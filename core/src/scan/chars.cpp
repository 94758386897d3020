// Character classes of the sensitive-content scan: the Unicode ones through ICU, and the small
// text helpers built on them.
#include "scan/chars.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrom::core::scan {

// Classifies characters and searches text for the scan, settling ASCII by table and leaving other
// characters to ICU. char_before and char_at decode one character at a byte position and give
// kNoChar at an edge and for malformed bytes alike. trim joins the two directions: trim_start
// measures the white space forwards, then char_before steps back from the end. The searches at the
// end of the namespace work on single bytes and fold ASCII case at most.
bool alphanumeric(char32_t c) {
  if (c < 0x80) return ascii_alnum(static_cast<char>(c));
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool white_space(char32_t c) {
  if (c < 0x80) return has_class(static_cast<char>(c), kSpace);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

char32_t char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return kNoChar;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  // U8_PREV moves `i` itself and sets `c` negative when the bytes before it are malformed.
  U8_PREV(bytes, 0, i, c);
  return c < 0 ? kNoChar : static_cast<char32_t>(c);
}

char32_t char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return kNoChar;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? kNoChar : static_cast<char32_t>(c);
}

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size()) {
    const char byte = text[end];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (!has_class(byte, kSpace)) break;
      ++end;
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    // `end` has not moved yet, so a character that is malformed or not white space stays out of
    // the count.
    if (c < 0 || !white_space(static_cast<char32_t>(c))) break;
    end = static_cast<std::size_t>(i);
  }
  return end - pos;
}

std::string_view trim_start(std::string_view text) {
  text.remove_prefix(white_space_length_at(text, 0));
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty()) {
    const char32_t c = char_before(text, text.size());
    if (c == kNoChar || !white_space(c)) break;
    std::size_t width = 1;
    // Recovers the character's UTF-8 length from its value: U+00A0 takes 2 bytes and U+3000 takes
    // 3.
    if (c >= 0x80) width = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    text.remove_suffix(width);
  }
  return text;
}

std::size_t find_either_byte(std::string_view text, std::size_t from, char a, char b) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: the bytes looked for are few between long stretches of others.
  const __m128i first = _mm_set1_epi8(a);
  const __m128i second = _mm_set1_epi8(b);
  // A block is loaded only when all 16 bytes lie inside the text; the plain loop below handles the
  // remainder.
  for (; from + 16 <= size; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, first), _mm_cmpeq_epi8(v, second)));
    if (hits != 0) {
      // Bit k of the mask stands for byte k, so the lowest set bit is the earliest hit: a mask of
      // binary 100100 gives from + 2.
      return from + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits)));
    }
  }
#endif
  while (from < size && text[from] != a && text[from] != b) ++from;
  // A `from` beyond the end comes back unchanged, so callers test the result by order and not by
  // equality with the size.
  return from;
}

bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (lower_word.empty()) return true;
  // Without this the unsigned subtraction below would wrap around for a text shorter than the
  // word.
  if (text.size() < lower_word.size()) return false;
  const char first = lower_word[0];
  const std::size_t last_start = text.size() - lower_word.size();
  for (std::size_t i = 0; i <= last_start; ++i) {
    if (ascii_lower(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < lower_word.size() && ascii_lower(text[i + k]) == lower_word[k]) ++k;
    if (k == lower_word.size()) return true;
  }
  return false;
}

bool has_run_of_equal_bytes(std::string_view text, std::size_t count) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "xaaaa" the run goes 1, 1, 2, 3, 4, so a count of 4 is met at the last byte.
    run = i > 0 && text[i] == text[i - 1] ? run + 1 : 1;
    if (run >= count) return true;
  }
  return false;
}

}  // namespace kestrom::core::scan

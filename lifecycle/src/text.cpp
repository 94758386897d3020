// Texts by scalar value: decoding, Unicode white space and trimming.
#include "kestrom/lifecycle/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "kestrom/contracts/utf8.hpp"

namespace kestrom::lifecycle {

// Decodes UTF-8 into scalar values so that white space is judged per character and not per byte.
// Trimming decodes the text, narrows a range from both ends and encodes what is left again.
// Lower-casing goes through ICU instead, and replacement works on the bytes directly; the
// functions share no state.
std::u32string text_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // The header has no increment: utf8_decode_at moves at past the bytes it consumed, and that ends
  // the loop.
  for (std::size_t at = 0; at < text.size();) out.push_back(contracts::utf8_decode_at(text, at));
  return out;
}

bool is_unicode_white_space(char32_t c) {
  constexpr std::array kSingles = {U'\u0020', U'\u0085', U'\u00A0', U'\u1680', U'\u2028',
                                   U'\u2029', U'\u202F', U'\u205F', U'\u3000'};
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (char32_t s : kSingles) {
    if (c == s) return true;
  }
  return false;
}

std::string text_trim_white_space(std::string_view text) {
  const std::u32string scalars = text_scalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && is_unicode_white_space(scalars[begin])) ++begin;
  while (end > begin && is_unicode_white_space(scalars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) contracts::utf8_append(out, scalars[i]);
  return out;
}

std::string text_lower_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string text_replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;  // an empty text is found everywhere and replacing never ends
  // The search resumes after the inserted text, so a replacement containing from is not replaced
  // again: a to aa turns aba into aabaa.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace kestrom::lifecycle

#include "kestrom/lifecycle/text.hpp"

#include <array>

namespace kestrom::lifecycle {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the well-formed sequence at `at` (shortest form, no surrogate, at most U+10FFFF) and
// moves past it; anything else gives U+FFFD and moves one byte.
char32_t text_decode_one(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return scalar;
}

}  // namespace

std::u32string text_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(text_decode_one(text, at));
  return out;
}

void text_append_scalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
  for (std::size_t i = begin; i < end; ++i) text_append_scalar(out, scalars[i]);
  return out;
}

}  // namespace kestrom::lifecycle

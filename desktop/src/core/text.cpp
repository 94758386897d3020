/*
 * Decodes UTF-8 to scalar values and back, and builds trimming and ASCII lowering on top.
 * unicode_trim cuts the text into pieces by lead byte, decodes each with utf8_scalars and asks
 * unicode_white_space about the result, so the kept part is a byte-for-byte slice of the input.
 */
#include "core/text.hpp"

namespace kestrom::desktop {

std::vector<char32_t> utf8_scalars(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t code = 0;
    if (b < 0x80) {
      length = 1;
      code = b;
    } else if ((b & 0xe0) == 0xc0) {
      length = 2;
      code = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      length = 3;
      code = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      length = 4;
      code = b & 0x07;
    }
    // Length is still 0 for a stray continuation byte or one from 0xf8 up; a sequence cut off by
    // the end of the text fails too.
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xc0) != 0x80) valid = false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      code = (code << 6) | (c & 0x3f);
    }
    if (!valid) {
      out.push_back(0xfffd);
      // Steps over one byte only, so e2 followed by "A" gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.push_back(code);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string utf8_from_scalars(const std::vector<char32_t>& scalars) {
  std::string out;
  for (char32_t code : scalars) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // 0xe9 becomes c3 a9: the top bits go in the lead byte, the low six in the next.
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  return out;
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string unicode_trim(std::string_view text) {
  // Byte offsets of the first and past the last scalar that is not white space.
  std::size_t begin = text.size();
  // Begin at the end and end at 0 mean nothing found yet; text of white space alone leaves them so
  // and returns empty.
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t length = b < 0x80             ? 1
                               : (b & 0xe0) == 0xc0 ? 2
                               : (b & 0xf0) == 0xe0 ? 3
                               : (b & 0xf8) == 0xf0 ? 4
                                                    : 1;
    at = std::min(text.size(), at + length);
    const auto scalars = utf8_scalars(text.substr(start, at - start));
    // A broken sequence may decode to several scalars, which counts as not space.
    const bool space = scalars.size() == 1 && unicode_white_space(scalars.front());
    if (!space) {
      if (begin == text.size()) begin = start;
      end = at;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or more and stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kestrom::desktop

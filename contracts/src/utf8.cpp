// Strict UTF-8: the well-formedness check, the scalar count, the lossy form, and the one decoder
// and encoder of code points.
#include "kestrom/contracts/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kestrom::contracts {

namespace {
// Length of the well-formed sequence starting at `i`, or 0 when it is not one.
std::size_t sequence_length(const unsigned char* p, std::size_t remaining) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto continuation = [&](std::size_t k) { return k < remaining && (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (remaining < 3 || !continuation(1) || !continuation(2)) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (remaining < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace

std::optional<std::size_t> utf8_scalar_count(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time: skill text is mostly ASCII.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
      count += 8;
    }
    if (i >= n) break;
    const std::size_t length = sequence_length(p + i, n - i);
    if (length == 0) return std::nullopt;
    i += length;
    ++count;
  }
  return count;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_scalar_count(bytes).has_value(); }

char32_t utf8_decode_at(std::string_view text, std::size_t& at, bool* valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t length = sequence_length(p, text.size() - at);
  if (valid != nullptr) *valid = length != 0;
  if (length == 0) {
    ++at;
    return 0xFFFD;
  }
  // The lead byte's payload bits, then six bits from each continuation byte.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = p[0] & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  at += length;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  // Valid bytes are copied a whole run at a time, up to each invalid byte that is replaced.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequence_length(p + i, bytes.size() - i);
    if (length == 0) {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      ++i;
      run = i;
    } else {
      i += length;
    }
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace kestrom::contracts

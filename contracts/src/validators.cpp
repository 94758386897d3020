/*
 * Checks the textual form of ids, decimal numbers and page cursors, character by character,
 * without converting or looking anything up.
 */
#include "kestrom/contracts/validators.hpp"

#include <array>
#include <cstdint>

namespace kestrom::contracts {

// The length test comes first because the fixed indexes below rely on 36 characters. Uppercase hex
// is refused, so each id has one accepted spelling.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  const char version = text[14];
  if (version < '1' || version > '5') return false;  // versions 1 to 5
  const char variant = text[19];
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b')
    return false;  // RFC 4122
  // The other 30 places are lower hex, one table lookup each: an idle follows run asks this of
  // every followed group's id.
  static constexpr std::array<bool, 256> kLowerHex = [] {
    std::array<bool, 256> hex{};
    for (int c = 0; c < 256; ++c) hex[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    return hex;
  }();
  // Of the 36 places, four hold dashes and two hold the version and variant checked above, which
  // leaves 30. Changing the skipped places means changing the array size too.
  static constexpr std::array<std::uint8_t, 30> kHexPlaces = [] {
    std::array<std::uint8_t, 30> places{};
    std::size_t n = 0;
    for (std::uint8_t at = 0; at < 36; ++at) {
      if (at != 8 && at != 13 && at != 14 && at != 18 && at != 19 && at != 23) places[n++] = at;
    }
    return places;
  }();
  bool hex = true;
  // The cast keeps a byte of 0x80 or above from becoming a negative index where char is signed.
  for (const std::uint8_t at : kHexPlaces) hex &= kLowerHex[static_cast<unsigned char>(text[at])];
  return hex;
}

// Only the length is bounded, not the value: 99999999999999999999 has 20 digits and passes, though
// it doesn't fit in 64 bits.
bool is_canonical_positive_integer(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Length must be 32 to 2048, both included. Base64 padding '=' is not allowed.
bool is_page_cursor(std::string_view text) {
  if (text.size() < 32 || text.size() > 2048) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace kestrom::contracts

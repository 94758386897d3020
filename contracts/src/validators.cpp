#include "kestrom/contracts/validators.hpp"

#include <array>
#include <cstdint>

namespace kestrom::contracts {

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  // What each of the 36 places takes: an idle follows run asks this of every followed group's
  // id, so each character costs one lookup.
  enum Place : std::uint8_t { Hex, Dash, Version, Variant };
  static constexpr std::array<Place, 36> kPlaces = [] {
    std::array<Place, 36> places{};
    places.fill(Hex);
    for (std::size_t at : {8, 13, 18, 23}) places[at] = Dash;
    places[14] = Version;
    places[19] = Variant;
    return places;
  }();
  static constexpr std::array<std::uint8_t, 256> kTakes = [] {
    std::array<std::uint8_t, 256> takes{};
    for (int c = 0; c < 256; ++c) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      takes[c] = static_cast<std::uint8_t>(
          (hex ? 1U << Hex : 0U) | (c == '-' ? 1U << Dash : 0U) |
          (c >= '1' && c <= '5' ? 1U << Version : 0U) |                          // versions 1 to 5
          (c == '8' || c == '9' || c == 'a' || c == 'b' ? 1U << Variant : 0U));  // RFC 4122
    }
    return takes;
  }();
  unsigned refused = 0;
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    refused |= (kTakes[static_cast<unsigned char>(text[i])] >> kPlaces[i] & 1U) ^ 1U;
  }
  return refused == 0;
}

bool is_canonical_positive_integer(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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

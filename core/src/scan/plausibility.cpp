// The plausibility tests that the detectors share: is a candidate secret real, or a digit
// string a placeholder.
#include <algorithm>
#include <array>

#include "scan/chars.hpp"
#include "scan/detectors.hpp"
#include "scan/tables.hpp"

namespace kestrom::core::scan {

bool looks_like_secret(std::string_view s) {
  if (s.empty()) return false;
  // The cheap structural tests first; the placeholder search only for what passes them.
  bool letter = false;
  bool digit = false;
  std::array<bool, 256> seen{};
  std::size_t distinct = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    run = i > 0 && s[i] == s[i - 1] ? run + 1 : 1;
    if (run >= 4) return false;
    letter = letter || ascii_letter(s[i]);
    digit = digit || ascii_digit(s[i]);
    if (!seen[byte]) {
      seen[byte] = true;
      ++distinct;
    }
  }
  if (!letter || !digit) return false;
  const std::size_t wanted = std::min<std::size_t>(20, std::max<std::size_t>(8, s.size() / 3));
  if (distinct < wanted) return false;
  for (std::string_view word : placeholder_words()) {
    if (contains_ignoring_case(s, word)) return false;
  }
  return true;
}

bool is_placeholder_digits(std::string_view s) {
  if (has_run_of_equal_bytes(s, 5)) return true;
  if (s.find("12345") != std::string_view::npos || s.find("98765") != std::string_view::npos) {
    return true;
  }
  // Pieces of two bytes from the start; a one-byte last piece never equals a two-byte one.
  const std::size_t whole_pieces = s.size() / 2;
  std::size_t equal_run = 1;
  for (std::size_t k = 1; k < whole_pieces; ++k) {
    equal_run = s.substr(2 * k, 2) == s.substr(2 * (k - 1), 2) ? equal_run + 1 : 1;
    if (equal_run >= 4) return true;
  }
  return false;
}

bool value_has_symbol(std::string_view s) {
  for (char c : s) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return true;
  }
  return false;
}

}  // namespace kestrom::core::scan

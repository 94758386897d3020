#include "kestrom/contracts/validators.hpp"

namespace kestrom::contracts {

namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '5') return false;  // versions 1 to 5
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;  // RFC 4122 variant
    } else if (!is_lower_hex(c)) {
      return false;
    }
  }
  return true;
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

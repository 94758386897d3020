#include "kestrom/core/library.hpp"

#include <algorithm>
#include <string_view>

namespace kestrom::core {
namespace {

// Characters no POSIX shell gives a meaning to inside a word: a word of only these is pasted as
// it stands.
bool character_is_shell_inert(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/._-+@:,~").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return character_is_shell_inert(c); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kestrom::core

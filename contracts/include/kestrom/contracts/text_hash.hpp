// A hash of text by its view: an unordered map of strings that hashes with it (and compares with
// std::equal_to<>) is asked with a std::string_view, and makes no string to find a key.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kestrom::contracts {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace kestrom::contracts

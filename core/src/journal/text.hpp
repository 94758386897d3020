// Text forms of paths for documents and messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrom::core {

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// A path as messages show it.
inline std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace kestrom::core

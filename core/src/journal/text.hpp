// Text forms of paths for documents and messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrom/contracts/utf8.hpp"

namespace kestrom::core {

using contracts::is_valid_utf8;
using contracts::utf8_lossy;

// A path as messages show it.
inline std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace kestrom::core

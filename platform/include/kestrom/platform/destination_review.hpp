// The measured state of an install destination, apart from the tree reads that measure it, so
// that headers which only carry a review stay light.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrom/platform/identity.hpp"

namespace kestrom::platform {

struct DestinationReview {
  FileIdentity identity;
  std::string digest;                // 64 lower-case hexadecimal characters
  std::vector<std::string> skipped;  // paths left out by name, sorted by bytes
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

}  // namespace kestrom::platform

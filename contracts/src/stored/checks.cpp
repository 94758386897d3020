/*
 * Tests the full 64-bit value, so numbers beyond 32 bits are refused, not truncated.
 */
#include "stored/checks.hpp"

#include <limits>

namespace kestrom::contracts::detail {

bool stored_version_in_range(std::int64_t value) {
  return value >= 1 && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace kestrom::contracts::detail

#include "protocol/method_rows.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrom::host::methods {

namespace {

static_assert(kMethodCount <= UINT16_MAX);

// The rows' places in byte order of their names (a name's first row first), sorted when the
// program is compiled: a command that looks up a method or two builds no index of them all at
// its start, and the host's lookups stay a binary search.
constexpr auto kRowsByName = [] {
  std::array<std::uint16_t, kMethodCount> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  std::sort(order.begin(), order.end(), [](std::uint16_t a, std::uint16_t b) {
    return kMethodRows[a].name != kMethodRows[b].name ? kMethodRows[a].name < kMethodRows[b].name
                                                      : a < b;
  });
  return order;
}();
}  // namespace

const MethodRow* method_row(std::string_view name) {
  const auto* const found = std::lower_bound(
      kRowsByName.begin(), kRowsByName.end(), name,
      [](std::uint16_t row, std::string_view wanted) { return kMethodRows[row].name < wanted; });
  if (found == kRowsByName.end() || kMethodRows[*found].name != name) return nullptr;
  return &kMethodRows[*found];
}

}  // namespace kestrom::host::methods

#include "protocol/method_rows.hpp"

#include <unordered_map>

namespace kestrom::host::methods {

const MethodRow* method_row(std::string_view name) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const MethodRow*>();
    for (const auto& row : kMethodRows) map->emplace(row.name, &row);
    return map;
  }();
  const auto found = index->find(name);
  return found == index->end() ? nullptr : found->second;
}

}  // namespace kestrom::host::methods

// The walk of the passes that visit every synced skill of a library where, most runs, one or
// none needs anything: the mappings and cloud records are walked in step, both ordered by skill
// id, so each skill passed over costs a comparison instead of two lookups and no copy of its id.
#pragma once

#include <optional>
#include <string>

#include "kestrom/contracts/stored/partition.hpp"

namespace kestrom::core {

// The first skill after `after` (from the first with none) that has both a mapping and a cloud
// record and for which `takes(id, mapping, record)` holds. A pass asks again after each skill it
// visits, so each skill is judged on the document as the visit before it left it.
template <typename Takes>
std::optional<std::string> mapped_cloud_skill_next(const contracts::Partition& partition,
                                                   const std::optional<std::string>& after,
                                                   Takes&& takes) {
  auto mapping = after ? partition.mappings.upper_bound(*after) : partition.mappings.begin();
  if (mapping == partition.mappings.end()) return std::nullopt;
  auto cloud = partition.cloud.lower_bound(mapping->first);
  for (; mapping != partition.mappings.end() && cloud != partition.cloud.end(); ++mapping) {
    while (cloud != partition.cloud.end() && cloud->first < mapping->first) ++cloud;
    if (cloud == partition.cloud.end() || cloud->first != mapping->first) continue;
    if (takes(mapping->first, mapping->second, cloud->second)) return mapping->first;
  }
  return std::nullopt;
}

// The last mapped skill as a pass begins: the walk ends there, so a skill mapped after it
// waits for the next pass.
inline std::optional<std::string> mapped_skill_last(const contracts::Partition& partition) {
  if (partition.mappings.empty()) return std::nullopt;
  return partition.mappings.rbegin()->first;
}

}  // namespace kestrom::core

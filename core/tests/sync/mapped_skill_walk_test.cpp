// The step-by-step walk of mappings and cloud records, against the lookup of each mapped skill in
// the cloud records that the passes made before it.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/mapped_skill_walk.hpp"

namespace kestrom::core {
namespace {

contracts::Partition partition_of(const std::vector<std::string>& mapped,
                                  const std::vector<std::string>& recorded) {
  contracts::Partition partition;
  for (const std::string& id : mapped) partition.mappings[id];
  for (const std::string& id : recorded) partition.cloud[id].skill_id = id;
  return partition;
}

// Every skill a pass visits, asking again after each one: the mapped skills with a record that
// `takes` names, in id order.
std::vector<std::string> walked(const contracts::Partition& partition,
                                const std::set<std::string>& takes) {
  std::vector<std::string> visited;
  std::optional<std::string> at;
  while ((at = mapped_cloud_skill_next(partition, at,
                                       [&](const std::string& id, const auto&, const auto& record) {
                                         EXPECT_EQ(record.skill_id, id);
                                         return takes.contains(id);
                                       }))) {
    visited.push_back(*at);
  }
  return visited;
}

std::vector<std::string> looked_up(const contracts::Partition& partition,
                                   const std::set<std::string>& takes) {
  std::vector<std::string> visited;
  for (const auto& [id, mapping] : partition.mappings) {
    if (partition.cloud.contains(id) && takes.contains(id)) visited.push_back(id);
  }
  return visited;
}

TEST(MappedSkillWalk, VisitsWhatALookupOfEachMappedSkillFinds) {
  const struct {
    std::vector<std::string> mapped;
    std::vector<std::string> recorded;
    std::set<std::string> takes;
  } kCases[] = {
      {{}, {"a"}, {"a"}},
      {{"a"}, {}, {"a"}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {"b"}},
      // Records without a mapping and mappings without a record, before, between and after.
      {{"b", "d", "f"}, {"a", "b", "c", "e", "f", "g"}, {"b", "d", "f"}},
      {{"a", "c", "e", "g"}, {"c", "d", "g"}, {"a", "c", "e", "g"}},
      // Ids that share a long prefix, as generated ids of one library do.
      {{"skill-0001", "skill-00010", "skill-0002"},
       {"skill-0001", "skill-00010", "skill-0002"},
       {"skill-00010", "skill-0002"}},
  };
  for (const auto& c : kCases) {
    const contracts::Partition partition = partition_of(c.mapped, c.recorded);
    EXPECT_EQ(walked(partition, c.takes), looked_up(partition, c.takes));
  }
}

// A walk asked again from a skill that is no longer mapped goes on from the next one.
TEST(MappedSkillWalk, GoesOnAfterASkillItsVisitDropped) {
  contracts::Partition partition = partition_of({"a", "b", "c"}, {"a", "b", "c"});
  const auto all = [](const std::string&, const auto&, const auto&) { return true; };
  const std::optional<std::string> first = mapped_cloud_skill_next(partition, std::nullopt, all);
  ASSERT_EQ(first, "a");
  partition.mappings.erase("a");
  EXPECT_EQ(mapped_cloud_skill_next(partition, first, all), "b");
  EXPECT_EQ(mapped_skill_last(partition), "c");
  EXPECT_EQ(mapped_skill_last(contracts::Partition{}), std::nullopt);
}

}  // namespace
}  // namespace kestrom::core

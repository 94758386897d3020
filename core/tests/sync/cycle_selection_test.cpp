// The sync run's selection rules over hand-built partitions: each rule's conditions one by one.
#include <gtest/gtest.h>

#include "sync/cycle_selection.hpp"

namespace kestrom::core {
namespace {

contracts::CloudSkill selection_skill(std::string id, std::string state = "active") {
  contracts::CloudSkill skill;
  skill.skill_id = std::move(id);
  skill.state = std::move(state);
  return skill;
}

TEST(CycleSelection, AvailableAccountSkillsTestEachCondition) {
  contracts::Partition p;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) p.cloud[id] = selection_skill(id);
  p.cloud["b"].state = "deleted";
  p.mappings["c"] = {};
  contracts::PendingOperation queued;
  queued.skill_id = "d";
  p.queue.push_back(queued);
  contracts::PendingOperation retained_bare;
  retained_bare.skill_id = "e";
  p.retained.push_back(retained_bare);
  contracts::PendingOperation retained_bundle;
  retained_bundle.skill_id = "f";
  retained_bundle.bundle_hash = "h1";
  p.retained.push_back(retained_bundle);
  p.receive_issues["h"] = {};
  p.receive_issues["zz"] = {};
  const std::set<std::string> excluded = {"g"};

  std::vector<std::string> ids;
  const auto available = available_account_skills(p, excluded);
  for (const auto& skill : available) ids.push_back(skill.skill_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "e", "h"}));
  EXPECT_EQ(receivable_skill_ids(p, excluded), (std::vector<std::string>{"a", "e"}));
  receive_issues_prune(p.receive_issues, available);
  EXPECT_EQ(p.receive_issues.size(), 1u);
  EXPECT_TRUE(p.receive_issues.contains("h"));
}

TEST(CycleSelection, RemovedRevisionCountsAndTheirPruning) {
  std::map<std::string, contracts::CloudSkill> cloud;
  cloud["s0"] = selection_skill("s0");
  cloud["s1"] = selection_skill("s1");
  cloud["s1"].removed_revisions = 1;
  cloud["s2"] = selection_skill("s2");
  cloud["s2"].removed_revisions = 2;
  contracts::RemovalState removals;
  removals.seen = {{"s2", 2}, {"g1", 5}, {"gone", 1}};
  removals.groups = {{"g1", 4}, {"g2", 1}};
  EXPECT_EQ(removed_revision_candidates(cloud, removals),
            (std::vector<std::pair<std::string, std::int64_t>>{{"s1", 1}}));
  EXPECT_EQ(removed_group_candidates(removals),
            (std::vector<std::pair<std::string, std::int64_t>>{{"g2", 1}}));
  contracts::FollowState follows;
  follows.groups["g2"] = {};
  removal_groups_prune(removals, follows);
  removal_seen_prune(removals, cloud);
  EXPECT_EQ(removals.groups.size(), 1u);
  EXPECT_EQ(removals.seen, (std::map<std::string, std::int64_t>{{"s2", 2}}));
}

TEST(CycleSelection, MappingsOfLocalSkills) {
  contracts::Partition p;
  contracts::SkillState idle;
  idle.local = contracts::LocalBinding{"L", "/r", "n"};
  idle.status = contracts::SkillStatus::Stopped;
  p.mappings["a"] = idle;
  p.mappings["b"] = idle;
  p.mappings["b"].base.revision_id = "r";  // version 0 with a revision is not empty
  p.mappings["c"] = idle;
  p.cloud["c"] = selection_skill("c");
  EXPECT_EQ(idle_stopped_mappings_of_local(p, "L"), (std::vector<std::string>{"a"}));

  contracts::SkillState installed = idle;
  installed.enabled = true;
  installed.status = contracts::SkillStatus::Installed;
  p.mappings["d"] = installed;
  p.mappings["e"] = installed;
  p.mappings["e"].pending_apply = contracts::PendingApply{};
  const std::vector<std::string> locals = {"L"};
  EXPECT_EQ(installed_bindings_of_locals(&p, locals).size(), 1u);
  EXPECT_TRUE(installed_bindings_of_locals(nullptr, locals).empty());
  EXPECT_EQ(pending_applies(p.mappings).size(), 1u);
}

TEST(CycleSelection, GroupsAndBundleFiles) {
  contracts::FollowState follows;
  follows.groups["g1"].group_id = "g1";
  follows.groups["g1"].hinted = true;
  follows.groups["g1"].grant = contracts::FollowGrant{};
  follows.groups["g2"].group_id = "g2";
  follows.groups["g2"].hinted = true;
  EXPECT_EQ(hinted_granted_groups(follows), (std::vector<std::string>{"g1"}));

  contracts::FollowedGroup& group = follows.groups["g1"];
  group.skills["s1"].skill_id = "s1";
  group.skills["s1"].base = contracts::GroupHead{};
  group.skills["s2"].skill_id = "s2";
  group.skills["s2"].base = contracts::GroupHead{};
  group.skills["s2"].status = contracts::GroupSkillStatus::Retired;
  group.skills["s3"].skill_id = "s3";
  group.skills["s1"].lost_save = contracts::LostSave{};
  group.skills["s1"].lost_save->conflict.conflict_id = "c1";
  EXPECT_EQ(lost_save_conflicts(group), (std::map<std::string, std::string>{{"s1", "c1"}}));
  contracts::ExclusionSets excluded;
  excluded.groups.insert("g1");
  const auto copies = excluded_group_skills(group, "g1", excluded);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].first, "s1");

  auto bundle = contracts::bundle_from_files({{"SKILL.md", "a", false}, {"b.md", "b", false}});
  ASSERT_TRUE(bundle);
  const std::vector<std::string> paths = {"b.md"};
  EXPECT_EQ(named_bundle_files(*bundle, 0, 2, paths),
            (std::map<std::string, std::string>{{"b.md", "b"}}));
  EXPECT_TRUE(named_bundle_files(*bundle, 0, 2, {}).empty());
}

}  // namespace
}  // namespace kestrom::core

// The sync run's selection rules over hand-built partitions: each rule's conditions one by one.
#include <gtest/gtest.h>

#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "sending_support.hpp"
#include "sync/cycle_selection.hpp"

namespace kestrom::core {
namespace {

// Hand-built partitions, removal states and follow states go straight into the selection
// functions, and most results are compared as whole lists or maps, so order counts as well as
// membership. Fixtures tend to differ from a selected entry in one field, which ties each
// exclusion to one condition. Pruning is checked on the same state the selections have just read.
// The last test is table-driven and needs a real engine, because its selection reads stored
// manifests. The helper here supplies a cloud skill that is active unless told otherwise.
contracts::CloudSkill selection_skill(std::string id, std::string state = "active") {
  contracts::CloudSkill skill;
  skill.skill_id = std::move(id);
  skill.state = std::move(state);
  return skill;
}

TEST(CycleSelection, AvailableAccountSkillsTestEachCondition) {
  contracts::Partition p;
  // Skill a is left untouched as the baseline; the lines below change one thing about each other
  // skill. Deleted b, mapped c, queued d and excluded g drop out of both lists.
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) p.cloud[id] = selection_skill(id);
  p.cloud["b"].state = "deleted";
  p.mappings["c"] = {};
  contracts::PendingOperation queued;
  queued.skill_id = "d";
  p.queue.push_back(queued);
  // Being retained is not enough to hide a skill: e has no bundle hash and stays selectable, while
  // f differs by having one and is dropped.
  contracts::PendingOperation retained_bare;
  retained_bare.skill_id = "e";
  p.retained.push_back(retained_bare);
  contracts::PendingOperation retained_bundle;
  retained_bundle.skill_id = "f";
  retained_bundle.bundle_hash = "h1";
  p.retained.push_back(retained_bundle);
  // An issue on h keeps it out of the receivable list but not the available one. zz matches no
  // cloud skill, so pruning against the available list removes its issue and keeps h's.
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
  // Seen counts for skills and groups share one map. s2 is at 2 with 2 seen and g1 at 4 with 5
  // seen, so neither is a candidate; s1 and g2 have a count of 1 and no seen entry, so both are.
  removals.seen = {{"s2", 2}, {"g1", 5}, {"gone", 1}};
  removals.groups = {{"g1", 4}, {"g2", 1}};
  EXPECT_EQ(removed_revision_candidates(cloud, removals),
            (std::vector<std::pair<std::string, std::int64_t>>{{"s1", 1}}));
  EXPECT_EQ(removed_group_candidates(removals),
            (std::vector<std::pair<std::string, std::int64_t>>{{"g2", 1}}));
  contracts::FollowState follows;
  follows.groups["g2"] = {};
  // Groups are pruned first: g1 is not followed and goes. When the seen counts are pruned next, g1
  // is no longer among the groups and its count goes too, along with that of gone.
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
  // c is otherwise identical to a, so its cloud entry alone keeps it out of the idle selection.
  p.cloud["c"] = selection_skill("c");
  EXPECT_EQ(idle_stopped_mappings_of_local(p, "L"), (std::vector<std::string>{"a"}));

  contracts::SkillState installed = idle;
  installed.enabled = true;
  installed.status = contracts::SkillStatus::Installed;
  p.mappings["d"] = installed;
  p.mappings["e"] = installed;
  // d and e differ only in this pending apply, so a single installed binding below shows that a
  // pending apply rules a mapping out there.
  p.mappings["e"].pending_apply = contracts::PendingApply{};
  const std::vector<std::string> locals = {"L"};
  EXPECT_EQ(installed_bindings_of_locals(&p, locals).size(), 1u);
  // A null partition is accepted and gives an empty result.
  EXPECT_TRUE(installed_bindings_of_locals(nullptr, locals).empty());
  EXPECT_EQ(pending_applies(p.mappings).size(), 1u);
}

TEST(CycleSelection, GroupsAndBundleFiles) {
  contracts::FollowState follows;
  follows.groups["g1"].group_id = "g1";
  follows.groups["g1"].hinted = true;
  follows.groups["g1"].grant = contracts::FollowGrant{};
  follows.groups["g2"].group_id = "g2";
  // g2 is hinted like g1 but has no grant, so it is not selected.
  follows.groups["g2"].hinted = true;
  EXPECT_EQ(hinted_granted_groups(follows), (std::vector<std::string>{"g1"}));

  contracts::FollowedGroup& group = follows.groups["g1"];
  group.skills["s1"].skill_id = "s1";
  group.skills["s1"].base = contracts::GroupHead{};
  group.skills["s2"].skill_id = "s2";
  group.skills["s2"].base = contracts::GroupHead{};
  // s2 has a base like s1 but is retired, and s3 has no base, which leaves s1 as the one excluded
  // copy.
  group.skills["s2"].status = contracts::GroupSkillStatus::Retired;
  group.skills["s3"].skill_id = "s3";
  // The optional must hold a value before the next line reaches through it.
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
  // An empty path list selects no files; it does not mean every file.
  EXPECT_TRUE(named_bundle_files(*bundle, 0, 2, {}).empty());
}

// One listed revision of a table row: its id, base, state and what the store holds of its manifest.
enum class StoredManifest : std::uint8_t { Stored, Missing, Damaged };
struct ListedRevision {
  std::string id;
  std::optional<std::string> base;
  // The defaults come last so that a table row can stop after id and base; the rows initialise by
  // position, so field order matters.
  std::string state = "accepted";
  StoredManifest manifest = StoredManifest::Stored;
};

TEST(CycleSelection, AcceptedDescendantManifestsRowByRow) {
  struct Row {
    const char* name;
    std::vector<ListedRevision> listed;
    std::string candidate;
    std::vector<std::string> selected;  // revision ids, in list order
  };
  // A revision is selected when following bases from it arrives at the candidate. In the first
  // loop row, r1 leads to r2 and back to r1 without meeting r9, so the walk has to stop by itself.
  // State is matched exactly: "Accepted" with a capital is refused.
  const std::vector<Row> rows = {
      {"a chain reaches its root from every revision",
       {{"r3", "r2"}, {"r2", "r1"}, {"r1", std::nullopt}},
       "r1",
       {"r3", "r2", "r1"}},
      {"the candidate itself is selected, its ancestors are not",
       {{"r3", "r2"}, {"r2", "r1"}, {"r1", std::nullopt}},
       "r2",
       {"r3", "r2"}},
      {"a candidate that is only the base of the oldest listed revision",
       {{"r3", "r2"}, {"r2", "r1"}},
       "r1",
       {"r3", "r2"}},
      {"a revision whose base is not listed reaches nothing further",
       {{"r3", "gone"}, {"r2", "r1"}, {"r1", std::nullopt}},
       "r1",
       {"r2", "r1"}},
      {"a loop in the map ends the walk", {{"r1", "r2"}, {"r2", "r1"}}, "r9", {}},
      {"a loop still reaches a candidate on it",
       {{"r1", "r2"}, {"r2", "r1"}, {"r3", "r1"}},
       "r2",
       {"r1", "r2", "r3"}},
      {"only accepted revisions",
       {{"r3", "r2", "conflict"}, {"r2", "r1", "Accepted"}, {"r1", std::nullopt}},
       "r1",
       {"r1"}},
      {"a missing or damaged stored manifest is left out, the walk goes on",
       {{"r4", "r3"},
        {"r3", "r2", "accepted", StoredManifest::Missing},
        {"r2", "r1", "accepted", StoredManifest::Damaged},
        {"r1", std::nullopt}},
       "r1",
       {"r4", "r1"}},
  };
  // One engine serves every row, so snapshots stored for earlier rows are still there for later
  // ones.
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  for (const Row& row : rows) {
    std::vector<contracts::Revision> revisions;
    RevisionMap map;
    std::map<std::string, std::string> hash_of;
    for (const ListedRevision& listed : row.listed) {
      // The row name goes into the bundle text to keep hashes distinct between rows. Otherwise a
      // snapshot stored for r3 in one row could satisfy the r3 that another row declares missing.
      const contracts::Bundle bundle =
          sync_test::skill_bundle(1, std::string(row.name) + " " + listed.id);
      contracts::Revision revision;
      revision.revision_id = listed.id;
      revision.base_revision_id = listed.base;
      revision.state = listed.state;
      revision.bundle_hash = contracts::manifest_digest(bundle.manifest());
      if (listed.manifest != StoredManifest::Missing) {
        ASSERT_TRUE(snapshot_store(engine, bundle)) << row.name;
      }
      if (listed.manifest == StoredManifest::Damaged) {
        // The snapshot is stored first and then overwritten with cut-off JSON, so the row exists
        // under its hash but cannot be parsed. The read below confirms that before the selection
        // relies on it.
        ASSERT_TRUE(engine.store().execute(
            "UPDATE snapshots SET manifest = CAST('{\"files\":' AS BLOB) WHERE bundle_hash = ?1",
            {SqlValue(revision.bundle_hash)}));
        ASSERT_FALSE(snapshot_manifest_read(engine, revision.bundle_hash)) << row.name;
      }
      // The hash is copied out before the revision is moved into the list.
      hash_of[listed.id] = revision.bundle_hash;
      map.emplace(listed.id, listed.base);
      revisions.push_back(std::move(revision));
    }
    std::vector<std::string> expected;
    // A selected id that the row does not list makes at() throw instead of passing unnoticed.
    for (const std::string& id : row.selected) expected.push_back(hash_of.at(id));
    std::vector<std::string> got;
    for (const auto& manifest :
         accepted_descendant_manifests(revisions, map, row.candidate, engine)) {
      // Digesting each returned manifest gives the hash its revision was listed under, so results
      // can be compared by revision and in order.
      got.push_back(contracts::manifest_digest(manifest));
    }
    EXPECT_EQ(got, expected) << row.name;
  }
}

}  // namespace
}  // namespace kestrom::core

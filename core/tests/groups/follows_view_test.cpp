// Tests of the follows view: what it lists, in which order, and what it reads of this computer's
// own group decisions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace follows_view_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

// The skill ids differ in their last digit so that kKept sorts before kGone; the report test
// expects the skills in that order.
const std::string kGroup = "b1c2d3e4-0000-4000-8000-0000000000d1";
const std::string kKept = "b1c2d3e4-0000-4000-8000-0000000000c1";
const std::string kGone = "b1c2d3e4-0000-4000-8000-0000000000c2";

// Builds a write for kGroup with no outcome, block or superseded writes; tests add those
// themselves. The body must be valid JSON, since the parse result is unwrapped unchecked.
contracts::GroupWrite write_of(FollowOperationKind kind, const std::string& body) {
  contracts::GroupWrite write;
  write.id = contracts::new_random_id();
  write.kind = kind;
  write.group_id = kGroup;
  write.body = json::value_from_json(body).value();
  write.keys = {write.id};
  return write;
}

// Returns the member names in the order the object holds them, so one comparison catches a missing
// key, an extra key and a changed order.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& member : object.as_object()) out.push_back(member.name);
  return out;
}

// Inside this namespace the fixture hides the view type of the same name, so the tests below turn
// the loaded view into JSON without naming its type.
class FollowsView : public ::testing::Test, protected sync_test::ReceiveHome {};

// Loading has to work with no partition at all. The lists then come out empty and the unknown
// values null, while "available" follows the flag set on the context.
TEST_F(FollowsView, WithNoPartitionItAnswersTheContextsFlagsAndNothingElse) {
  context.partition.reset();
  context.group_sync_enabled = true;
  const json::Value view = group_local_state_load(context).to_json();
  EXPECT_EQ(json::to_json(view),
            R"({"available":true,"editingPermitted":false,"failureCode":null,"groups":[],)"
            R"("summarizedAt":null,"transferFailure":null,"transfers":[],"writes":[]})");
}

TEST_F(FollowsView, ListsQueuedWritesThenTheFiftyNewestSettledThenRetainedWithKeysInOrder) {
  contracts::FollowState& follows = context.partition->follows;
  follows.queue.push_back(write_of(FollowOperationKind::Follow, R"({"consent":true})"));
  // Writes are appended oldest first, so settled-59 is the newest. With a limit of 50 the view
  // shows settled-59 down to settled-10 and leaves out settled-9 to settled-0.
  for (int i = 0; i < 60; ++i) {
    contracts::GroupWrite settled = write_of(FollowOperationKind::Follow, "{}");
    settled.id = "settled-" + std::to_string(i);
    settled.outcome = "completed";
    follows.settled.push_back(settled);
  }
  contracts::GroupWrite discard = write_of(FollowOperationKind::Discard, R"({"conflictId":"c"})");
  // The entry makes this discard automatic, which the last row of the view has to report.
  discard.supersedes.push_back({});
  follows.retained.push_back({discard, std::nullopt});

  const json::Value view = group_local_state_load(context).to_json();
  EXPECT_EQ(keys_of(view),
            (std::vector<std::string>{"available", "editingPermitted", "failureCode", "groups",
                                      "summarizedAt", "transferFailure", "transfers", "writes"}));
  const auto& writes = view.find("writes")->as_array();
  // One queued, fifty settled and one retained. Index 0 is the queued follow, indexes 1 to 50 are
  // the settled writes and index 51 is the retained discard.
  ASSERT_EQ(writes.size(), 1U + 50U + 1U);
  const json::Value& follow = writes.front();
  // The list is exact: a queued write has neither the localHash of a retained row nor a details
  // member.
  EXPECT_EQ(keys_of(follow),
            (std::vector<std::string>{"authority", "automatic", "blocked", "groupId", "kind",
                                      "operationId", "outcome", "skillId", "uncertain"}));
  // Values that do not apply are present as null, so a reader of the view can count on the keys
  // being there.
  EXPECT_TRUE(follow.find("skillId")->is_null());
  EXPECT_TRUE(follow.find("authority")->is_null());
  EXPECT_EQ(writes[1].find("operationId")->as_string(), "settled-59");
  EXPECT_EQ(writes[50].find("operationId")->as_string(), "settled-10");
  EXPECT_TRUE(writes.back().find("automatic")->as_bool());
  EXPECT_EQ(writes.back().find("kind")->as_string(), "discard");
}

TEST_F(FollowsView, AGroupReportCountsSkillsAndReadsTheLocalDecisions) {
  const fs::path folder = home / "groups-here" / kGroup;
  // Only kKept gets a directory. kGone has a recorded folder path with nothing on disk, which is
  // what separates the two in the cleanup list.
  fs::create_directories(folder / kKept);
  contracts::FollowedGroup group;
  group.group_id = kGroup;
  group.name = "Team";
  group.visibility = "private";
  // The group has a reason but no grant, and the report is expected to show it as not following,
  // with a null follow.
  group.ended_reason = "unfollowed";
  for (const std::string& id : {kKept, kGone}) {
    contracts::GroupSkill skill;
    skill.skill_id = id;
    skill.folder = (folder / id).string();
    skill.status = GroupSkillStatus::Retired;
    skill.latest.current_revision_id = "r";
    group.skills.emplace(id, skill);
  }
  context.partition->follows.groups.emplace(kGroup, group);
  ASSERT_TRUE(sync_commit(context));
  const GroupStateOwner owner{context.issuer, account.account_id};
  // This decision goes to the engine's store under the issuer and account, not through the
  // partition, so the report has to bring both sources together.
  ASSERT_TRUE(group_inactive_set(engine.store(), owner, kGroup, GroupActivity::Inactive));
  // Stops a single skill and not the group. The report therefore says false for the group's own
  // "stopped" and names kGone in stoppedSkills.
  ASSERT_TRUE(sync_exclusions_replace(context, *context.partition, kGroup, kGone,
                                      GroupExclusionChange::Stop));

  const json::Value view = group_local_state_load(context).to_json();
  const json::Value& report = view.find("groups")->as_array().at(0);
  EXPECT_FALSE(report.find("following")->as_bool());
  EXPECT_TRUE(report.find("follow")->is_null());
  EXPECT_EQ(report.find("endedReason")->as_string(), "unfollowed");
  EXPECT_TRUE(report.find("agents")->is_null());
  EXPECT_FALSE(report.find("active")->as_bool());
  EXPECT_FALSE(report.find("stopped")->as_bool());
  // Both skills are retired, with or without a folder, so the count is 2 while the cleanup list
  // below has one entry.
  EXPECT_EQ(json::to_json(*report.find("counts")),
            R"({"gettingReady":0,"installed":0,"needsAttention":0,"retired":2,"savedHere":0})");
  // The retired skill whose folder is gone is counted but has nothing to clean up.
  const auto& cleanup = report.find("cleanupPending")->as_array();
  ASSERT_EQ(cleanup.size(), 1U);
  EXPECT_EQ(cleanup[0].find("skillId")->as_string(), kKept);
  EXPECT_EQ(json::to_json(*report.find("stoppedSkills")), "[\"" + kGone + "\"]");
  const auto& skills = report.find("skills")->as_array();
  ASSERT_EQ(skills.size(), 2U);
  EXPECT_FALSE(skills[0].find("stopped")->as_bool());
  EXPECT_TRUE(skills[1].find("stopped")->as_bool());
  EXPECT_FALSE(skills[0].find("upToDate")->as_bool());
}

// Checks the rows twice: first as built straight from a list of retained writes, then as they
// appear in the loaded view.
TEST_F(FollowsView, RetainedWritesShowTheOutcomeRetainedAndTheirLocalHash) {
  const std::string hash(64, 'a');
  contracts::GroupWrite blocked = write_of(FollowOperationKind::Save, R"({"skillId":"s"})");
  // The row must say "retained" in place of this stored outcome, while the blocked reason passes
  // through unchanged. The second write has no outcome and must read "retained" as well.
  blocked.outcome = "conflict";
  blocked.blocked = "sensitive_content";
  contracts::GroupWrite unsent = write_of(FollowOperationKind::Follow, "{}");
  unsent.blocked = "unverified";
  const std::vector<contracts::RetainedGroupWrite> retained{{blocked, hash},
                                                            {unsent, std::nullopt}};
  const std::vector<json::Value> rows = retained_write_rows(retained);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{
                                  "authority", "automatic", "blocked", "groupId", "kind",
                                  "localHash", "operationId", "outcome", "skillId", "uncertain"}));
  EXPECT_EQ(rows[0].find("operationId")->as_string(), blocked.id);
  EXPECT_EQ(rows[0].find("outcome")->as_string(), "retained");
  EXPECT_EQ(rows[0].find("localHash")->as_string(), hash);
  EXPECT_EQ(rows[0].find("blocked")->as_string(), "sensitive_content");
  EXPECT_EQ(rows[1].find("operationId")->as_string(), unsent.id);
  EXPECT_EQ(rows[1].find("outcome")->as_string(), "retained");
  // A retained write without a hash still has the key, with null as its value.
  EXPECT_TRUE(rows[1].find("localHash")->is_null());

  // The view lists them after the queued and settled writes.
  context.partition->follows.retained = retained;
  const json::Value view = group_local_state_load(context).to_json();
  const auto& writes = view.find("writes")->as_array();
  // Nothing was queued or settled in this test, so the retained rows are the whole list and start
  // at index 0.
  ASSERT_EQ(writes.size(), 2U);
  // Compared as serialized text, so the view must give the same keys, order and values as
  // retained_write_rows.
  EXPECT_EQ(json::to_json(writes[0]), json::to_json(rows[0]));
  EXPECT_EQ(json::to_json(writes[1]), json::to_json(rows[1]));
}

}  // namespace follows_view_test
}  // namespace kestrom::core

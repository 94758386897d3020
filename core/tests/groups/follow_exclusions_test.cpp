// Tests of the groups area: stopping a followed group on this computer and including it again.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kestrom/core/groups.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace {

// Lower-case matters: the test ends by sending kGroup in upper case and expects it to be refused.
// This skill id also serves there as a well-formed id of a group nobody follows.
const std::string kExcludedSkill = "b1c2d3e4-0000-4000-8000-0000000000c1";
const std::string kGroup = "b1c2d3e4-0000-4000-8000-0000000000d1";

class GroupFollowExclusions : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  // A failed query gives -1, which can never pass for a real count.
  std::int64_t rows() {
    auto row = engine.store().query_row("SELECT COUNT(*) FROM sync_exclusions");
    return row && *row ? (*row)->integer(0).value() : -1;
  }
};

TEST_F(GroupFollowExclusions, OneSkillOfAStoppedGroupCannotBeIncludedAlone) {
  contracts::FollowedGroup group;
  group.group_id = kGroup;
  group.name = "Team";
  group.visibility = "private";
  // The group is put straight into the partition because a stop is refused for a group the account
  // does not follow.
  context.partition->follows.groups.emplace(kGroup, group);
  ASSERT_TRUE(sync_commit(context));

  // A skill's stop and its group's stop are separate rows, so the two calls leave 2.
  ASSERT_TRUE(group_follow_stop(context, kGroup, kExcludedSkill));
  ASSERT_TRUE(group_follow_stop(context, kGroup, std::nullopt));
  EXPECT_EQ(rows(), 2);
  ASSERT_TRUE(group_follow_stop(context, kGroup, std::nullopt));  // already stopped: no write
  EXPECT_EQ(rows(), 2);
  auto refused = group_follow_include(context, kGroup, kExcludedSkill);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SyncError::local_conflict(
                "this whole group is stopped on this computer; sync the group here again first"));

  // Including the whole group again keeps the skill stopped one by one.
  ASSERT_TRUE(group_follow_include(context, kGroup, std::nullopt));
  auto left = account_sync_exclusions(context);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->groups.empty());
  EXPECT_EQ(left->skills,
            (std::set<std::pair<std::string, std::string>>{{kGroup, kExcludedSkill}}));
  // Including the group also sets and stores its hinted flag.
  EXPECT_TRUE(stored().follows.groups.at(kGroup).hinted);

  // This is the followed group's id in upper case, so only its form can be at fault. The next id
  // has the right form and gets as far as the follow check.
  auto upper = group_follow_stop(context, "B1C2D3E4-0000-4000-8000-0000000000D1", std::nullopt);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), SyncError::protocol("invalid group or skill"));
  auto unfollowed = group_follow_stop(context, kExcludedSkill, std::nullopt);
  ASSERT_FALSE(unfollowed);
  EXPECT_EQ(unfollowed.error(),
            SyncError::local_conflict("this account does not follow the group"));
}

}  // namespace
}  // namespace kestrom::core

// Tests of the group identifier checks and the rules that pick follow state records.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "groups/selection.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"

namespace kestrom::core {
namespace selection_test {

namespace json = contracts::json;
using contracts::FollowOperationKind;
using contracts::GroupWrite;

// Builds follow states in memory and checks which queued writes, receipts, pending applies,
// counters and stopped skills the selection functions pick from them. Most tests fill a
// FollowState with short readable ids through write_of, run the function under test and compare
// the ids it returns or leaves behind. No home, store or service takes part, so a failure here
// points at a selection rule itself. The two group ids differ only in their last digit, and kGroup
// sorts before kOther, which the test of pending applies relies on.
const std::string kGroup = "b1c2d3e4-0000-4000-8000-0000000000d1";
const std::string kOther = "b1c2d3e4-0000-4000-8000-0000000000d2";

TEST(GroupSelection, IdentifiersMustBeCanonicalUuids) {
  // The first three values are near misses of kGroup: upper case, braces around it, and a last
  // part of 11 digits instead of 12. The parser refuses them rather than bringing them into the
  // canonical form.
  for (const std::string bad :
       {"B1C2D3E4-0000-4000-8000-0000000000D1", "{b1c2d3e4-0000-4000-8000-0000000000d1}",
        "b1c2d3e4-0000-4000-8000-0000000000d", ""}) {
    auto parsed = group_id_parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), SyncError::protocol("invalid group"));
  }
  EXPECT_EQ(group_id_parse(kGroup).value(), kGroup);
  // Both ids are valid on their own, so this error can only come from their being equal: a group
  // and its collection must have different ids.
  auto same = group_collection_ids_check(kGroup, kGroup);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), SyncError::protocol("invalid group or collection"));
  EXPECT_TRUE(group_collection_ids_check(kGroup, kOther));
}

GroupWrite write_of(std::string id, FollowOperationKind kind, const std::string& group) {
  GroupWrite write;
  write.id = id;
  write.kind = kind;
  write.group_id = group;
  // The write's own id is its first key. The receipts test depends on this, since the receipt
  // "queued" is kept through the key of the queued write.
  write.keys = {id};
  return write;
}

TEST(GroupSelection, TheSenderTakesUnblockedWritesOfItsGroupAndKindsThatNoStopHoldsBack) {
  const std::string skill = "b1c2d3e4-0000-4000-8000-0000000000e1";
  // Adds the skill id that write_of leaves unset. The "follow" entry below is built with write_of
  // directly, so a stop on the skill or a search by skill does not reach it.
  const auto of_skill = [&](std::string id, FollowOperationKind kind, const std::string& group) {
    GroupWrite write = write_of(std::move(id), kind, group);
    write.skill_id = skill;
    return write;
  };
  contracts::FollowState follow;
  follow.queue = {of_skill("save", FollowOperationKind::Save, kGroup),
                  of_skill("restore", FollowOperationKind::Restore, kGroup),
                  of_skill("discard", FollowOperationKind::Discard, kGroup),
                  of_skill("superseding", FollowOperationKind::Discard, kGroup),
                  of_skill("blocked", FollowOperationKind::Restore, kGroup),
                  of_skill("other", FollowOperationKind::Save, kOther),
                  write_of("follow", FollowOperationKind::Follow, kGroup)};
  // One conflict, even a default one, is enough to turn a discard into a superseding one. The
  // stops then treat it like a save, while the plain discard before it still passes.
  follow.queue[3].supersedes.push_back(contracts::GroupConflict{});
  follow.queue[4].blocked = "forbidden";
  const std::vector<FollowOperationKind> all = {
      FollowOperationKind::Save, FollowOperationKind::Restore, FollowOperationKind::Discard,
      FollowOperationKind::Follow};
  GroupExclusions none;
  // One exclusion names the whole group and the other a pair of group and skill. The cases show
  // that both hold back the same two writes of kGroup, "save" and "superseding".
  GroupExclusions group_stopped;
  group_stopped.groups.insert(kGroup);
  GroupExclusions skill_stopped;
  skill_stopped.skills.insert({kGroup, skill});
  const auto not_follow = [](const GroupWrite& write) {
    return write.kind != FollowOperationKind::Follow;
  };
  struct Case {
    const char* label;
    // This is a reference, so the exclusion objects declared above must outlive the list of cases.
    const GroupExclusions& exclusions;
    // An empty group id means writes of every group. An empty list of kinds is different: it
    // selects nothing.
    std::string group_id;
    std::vector<FollowOperationKind> kinds;
    // An empty accept adds no condition. One that is set narrows the result further, after the
    // group, kind, blocked and stop rules have had their say.
    GroupWriteAccept accept;
    std::vector<std::string> selected;
  };
  // Take the stopped group: of the seven queued writes, "blocked" is never taken, and "save" and
  // "superseding" are held back. "other" is a save too but belongs to kOther, so four remain:
  // "restore", "discard", "other" and "follow".
  const std::vector<Case> cases = {
      {"every group",
       none,
       "",
       all,
       {},
       {"save", "restore", "discard", "superseding", "other", "follow"}},
      {"one group", none, kGroup, all, {}, {"save", "restore", "discard", "superseding", "follow"}},
      {"no kinds", none, "", {}, {}, {}},
      {"blocked never, whatever the kinds",
       none,
       kGroup,
       {FollowOperationKind::Restore},
       {},
       {"restore"}},
      {"the group stopped: its save and superseding discard held back",
       group_stopped,
       "",
       all,
       {},
       {"restore", "discard", "other", "follow"}},
      {"the skill stopped", skill_stopped, kGroup, all, {}, {"restore", "discard", "follow"}},
      {"the predicate",
       none,
       kGroup,
       all,
       not_follow,
       {"save", "restore", "discard", "superseding"}},
  };
  // The comparison is between vectors, so it also fixes the order: selected ids come out in queue
  // order, not grouped by kind.
  for (const Case& c : cases) {
    EXPECT_EQ(group_writes_select(follow, c.exclusions, c.group_id, c.kinds, c.accept), c.selected)
        << c.label;
  }

  // A skill's own writes come from every group, without the superseding discard.
  std::vector<std::string> of_the_skill;
  // Unlike the sender's selection, this one keeps "blocked", because a blocked write still belongs
  // to the skill. "follow" is missing since it carries no skill id.
  for (const GroupWrite* write : skill_group_writes(follow.queue, skill)) {
    of_the_skill.push_back(write->id);
  }
  EXPECT_EQ(of_the_skill,
            (std::vector<std::string>{"save", "restore", "discard", "blocked", "other"}));
  EXPECT_TRUE(group_skill_has_pending_write(follow, skill));
  // kOther is a group's id that no write carries as its skill, so the answer is false even though
  // a write for that group is queued.
  EXPECT_FALSE(group_skill_has_pending_write(follow, kOther));
}

TEST(GroupSelection, ReceiptsOfTheTenOldestOfSixtySettledWritesAreDropped) {
  contracts::FollowState follow;
  for (int i = 0; i < 60; ++i) {
    // Starting at 100 keeps the numbers three digits wide, from settled-100 to settled-159. Age is
    // given by the place in the settled list, with the oldest at the front.
    const std::string id = "settled-" + std::to_string(100 + i);
    follow.settled.push_back(write_of(id, FollowOperationKind::Save, kGroup));
    follow.receipts.emplace(id, contracts::StoredResponse{});
  }
  // An old settled key that a queued write lists again stays.
  follow.queue.push_back(write_of("queued", FollowOperationKind::Save, kGroup));
  // settled-103 is among the ten oldest and would lose its receipt. Being listed by a write still
  // in the queue is what keeps it.
  follow.queue.back().keys.push_back("settled-103");
  follow.receipts.emplace("queued", contracts::StoredResponse{});
  follow.receipts.emplace("orphan", contracts::StoredResponse{});
  follow_receipts_prune(follow);
  // There are 62 receipts before the call. Those of the 50 newest settled writes, 110 to 159,
  // stay, and so do "queued" and "settled-103", which makes 52. "orphan" goes because no settled
  // or queued write lists it.
  EXPECT_EQ(follow.receipts.size(), 52U);
  EXPECT_TRUE(follow.receipts.contains("settled-103"));
  EXPECT_FALSE(follow.receipts.contains("settled-100"));
  EXPECT_FALSE(follow.receipts.contains("settled-109"));
  EXPECT_TRUE(follow.receipts.contains("settled-110"));
  EXPECT_FALSE(follow.receipts.contains("orphan"));
}

TEST(GroupSelection, AnEndedFollowSettlesOnlyCertainSavesMadeUnderItsGeneration) {
  // The two bodies differ only in followGeneration. A write that carries just a membership version
  // was not made under a follow, so the end of the follow does not settle it.
  const json::Value generation =
      json::value_from_json(R"({"authority":{"followGeneration":3,"membershipVersion":2}})")
          .value();
  const json::Value membership_only =
      json::value_from_json(R"({"authority":{"membershipVersion":2}})").value();
  contracts::FollowState follow;
  // Each entry from here on misses or meets one condition: kind, certainty, generation, group or
  // superseding. Only "save" and "discard" meet them all.
  follow.queue.push_back(write_of("unfollow", FollowOperationKind::Unfollow, kGroup));
  follow.queue.push_back(write_of("save", FollowOperationKind::Save, kGroup));
  follow.queue.back().body = generation;
  follow.queue.push_back(write_of("uncertain", FollowOperationKind::Save, kGroup));
  follow.queue.back().body = generation;
  follow.queue.back().uncertain = true;
  follow.queue.push_back(write_of("no-generation", FollowOperationKind::Save, kGroup));
  follow.queue.back().body = membership_only;
  follow.queue.push_back(write_of("other-group", FollowOperationKind::Save, kOther));
  follow.queue.back().body = generation;
  follow.queue.push_back(write_of("discard", FollowOperationKind::Discard, kGroup));
  follow.queue.back().body = generation;
  // The superseded conflict is the only thing that sets this discard apart from "plain-discard"
  // below, which therefore stays queued.
  follow.queue.back().supersedes.emplace_back();
  follow.queue.push_back(write_of("plain-discard", FollowOperationKind::Discard, kGroup));
  follow.queue.back().body = generation;

  // The call does three things that are checked in turn: it returns the writes it took, removes
  // them from the queue without disturbing the order of the rest, and adds them to the settled
  // list with the outcome "follow_ended".
  const auto taken = follow_ended_writes(follow, kGroup);
  std::vector<std::string> ids;
  for (const GroupWrite& write : taken) ids.push_back(write.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"save", "discard"}));
  ids.clear();
  for (const GroupWrite& write : follow.queue) ids.push_back(write.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"unfollow", "uncertain", "no-generation", "other-group",
                                           "plain-discard"}));
  ASSERT_EQ(follow.settled.size(), 2U);
  EXPECT_EQ(follow.settled.front().outcome, std::optional<std::string>("follow_ended"));
}

// The rules the sync pass, the follows run, the adoption and the status take their records from.
TEST(GroupSelection, HeadsLostSavesPendingAppliesAdoptionCountersAndStoppedSkills) {
  // Two of the three heads name s2, and the set folds them into one.
  std::vector<contracts::GroupHead> heads(3);
  heads[0].skill_id = "s2";
  heads[1].skill_id = "s1";
  heads[2].skill_id = "s2";
  EXPECT_EQ(head_skill_ids(heads), (std::set<std::string>{"s1", "s2"}));

  // The save "a" has the same value on both sides and is left out. "b" changed from c2 to c9 and
  // "new" was not there before, so both are reported.
  const std::map<std::string, std::string> before{{"a", "c1"}, {"b", "c2"}, {"gone", "c3"}};
  const std::map<std::string, std::string> after{{"a", "c1"}, {"b", "c9"}, {"new", "c4"}};
  EXPECT_EQ(lost_save_changes(before, after), (std::set<std::string>{"b", "new"}))
      << "a lost save that went is not listed";

  contracts::FollowState follow;
  // kOther is filled first on purpose: the result must still start with kGroup, so it follows the
  // order of the group ids and not that of insertion.
  follow.groups[kOther].skills["s1"].pending_apply =
      contracts::PendingGroupApply{"r1", {}, "h", std::nullopt};
  follow.groups[kGroup].skills["s2"].pending_apply =
      contracts::PendingGroupApply{"r2", {}, "h", std::nullopt};
  // Creates a skill without a pending apply, which must not show up in the list.
  follow.groups[kGroup].skills["s3"];
  const auto applies = pending_group_applies(follow);
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[0].group_id, kGroup);
  EXPECT_EQ(applies[0].skill_id, "s2");
  EXPECT_EQ(applies[0].apply.review_id, "r2");
  EXPECT_EQ(applies[1].group_id, kOther);

  follow.transfers["pending"].state = contracts::LocalTransferState::Pending;
  follow.transfers["adopted"].state = contracts::LocalTransferState::Adopted;
  // A failure count is kept only while its transfer is pending. "adopted" is past that state and
  // "unknown" has no transfer at all, so both counts go.
  follow.adoption_failures = {{"pending", 2}, {"adopted", 1}, {"unknown", 3}};
  adoption_failures_prune(follow);
  EXPECT_EQ(follow.adoption_failures, (std::map<std::string, std::uint32_t>{{"pending", 2}}));

  GroupExclusions exclusions;
  // The pair of kOther and s2 must not leak into the answer for kGroup, and a group without any
  // pair gives an empty list.
  exclusions.skills = {{kGroup, "s1"}, {kGroup, "s3"}, {kOther, "s2"}};
  EXPECT_EQ(stopped_group_skills(exclusions, kGroup), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_TRUE(stopped_group_skills(exclusions, "none").empty());
}

}  // namespace selection_test
}  // namespace kestrom::core

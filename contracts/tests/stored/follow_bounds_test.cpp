/*
 * Tests the limits on a stored follow state and the two helpers that keep its lists short. A sound
 * state is built once per case, one thing in it is spoiled, and the check must answer with the
 * text of the rule that was broken. The settled list and the receipts are tested by pushing one
 * entry too many and looking at which end was dropped. The last tests cover a freshly made group
 * and the parts read out of a write's JSON body.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::kHashA;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::kUuidC;
using stored_test::kUuidD;

// A distinct canonical UUID per number.
std::string uuid(unsigned n) {
  // The fixed prefix has 24 characters and the padded number 12, so 36 plus the terminator fit in
  // 40. Padding also makes text order follow number order: 50 ends in 32 and 100 in 64, which the
  // receipts test relies on for its expected list.
  char text[40];
  std::snprintf(text, sizeof text, "6f1c2d3e-4a5b-4c6d-8e7f-%012x", n);
  return text;
}

const std::string kGroup(kUuidB);
const std::string kSkill(kUuidC);
// Built from kGroup, which must stay above it because strings at this level are initialised in the
// order they are written. A group folder ends in the group id, and a skill folder adds the skill
// id to that.
const std::string kFolder = "/h/.kestrom/groups/" + std::string(kUuidA) + "/" + kGroup;

GroupWrite follow_write(unsigned n) { return follow_write_new(uuid(n), kGroup, 1); }

// A transfer is stored under its group skill id, so callers pass the same id here that they use as
// the map key. The source skill id differs from kUuidC, so the wrong-key row below cannot pass by
// matching the source instead.
SkillTransfer transfer_to(const std::string& group_skill_id) {
  SkillTransfer t;
  t.operation_id = std::string(kUuidA);
  t.sequence = "1";
  t.group_id = kGroup;
  t.group_skill_id = group_skill_id;
  t.group_revision_id = std::string(kUuidD);
  t.source_skill_id = std::string(kUuidD);
  t.source_revision_id = std::string(kUuidA);
  t.source_version = 1;
  t.bundle_hash = kHashA;
  t.install_name = "lint";
  t.transferred_at = "t";
  return t;
}

// One followed group with one placed skill, a retained write, a queued write and a transfer.
FollowState sound_state() {
  FollowState f;
  FollowedGroup& group = f.groups[kGroup] = followed_group_new(kGroup);
  group.folder = kFolder;
  group.role = "member";
  group.membership_version = 1;
  group.grant = FollowGrant{1, 1, "t"};
  GroupSkill& skill = group.skills[kSkill];
  skill.skill_id = kSkill;
  skill.install_name = "lint";
  skill.generation = 1;
  skill.folder = kFolder + "/" + kSkill;
  skill.latest.skill_id = kSkill;
  skill.local_hash = kHashA;
  // The highest count the check accepts; the row with 6 fails.
  skill.merged_conflicts = 5;
  RetainedGroupWrite retained{follow_write(1), kHashA};
  retained.write.uncertain = true;
  // A retained write needs its block to pass. The row that removes it clears the uncertain mark as
  // well.
  retained.write.blocked = "operation_receipt_requires_review";
  f.retained.push_back(retained);
  f.queue.push_back(follow_write(2));
  f.transfer_after = "7";
  f.transfers[std::string(kUuidC)].transfer = transfer_to(std::string(kUuidC));
  return f;
}

TEST(StoredFollowBounds, EachRuleInOrder) {
  ASSERT_TRUE(follow_state_bounds_check(sound_state()));
  ASSERT_TRUE(follow_state_bounds_check(FollowState{}));
  struct Row {
    const char* label;
    // A plain function pointer, so the lambdas cannot capture anything and use just their argument
    // and the constants at namespace level.
    void (*spoil)(FollowState&);
    // Empty: the state still passes.
    std::string error;
  };
  const std::string bounds = "followed group state: exceeds its bounds";
  // The 1001 retained writes are mostly blank yet give the bounds text, so sizes are tested before
  // entries. The 200 blank settled writes pass although they are all alike, so repeats are not
  // refused in that list.
  const std::vector<Row> rows = {
      {"1000 queued writes",
       [](FollowState& f) {
         // One write is already queued, so this adds 999, numbered 100 to 1098. Starting at 100
         // avoids the ids of writes 1 and 2, which would break the duplicate rule instead of
         // testing the size.
         for (unsigned n = 100; f.queue.size() < 1000; ++n) f.queue.push_back(follow_write(n));
       },
       ""},
      {"1001 queued writes",
       [](FollowState& f) {
         for (unsigned n = 100; f.queue.size() < 1001; ++n) f.queue.push_back(follow_write(n));
       },
       bounds},
      {"200 settled writes", [](FollowState& f) { f.settled.resize(200); }, ""},
      {"201 settled writes", [](FollowState& f) { f.settled.resize(201); }, bounds},
      {"1001 retained writes", [](FollowState& f) { f.retained.resize(1001); }, bounds},
      {"a group stored under another key",
       [](FollowState& f) { f.groups[kGroup].group_id = std::string(kUuidD); },
       "followed group state: group"},
      {"membership version 0", [](FollowState& f) { f.groups[kGroup].membership_version = 0; },
       "followed group state: group"},
      {"membership version 2147483648",
       [](FollowState& f) { f.groups[kGroup].membership_version = 2147483648; },
       "followed group state: group"},
      {"an unknown role", [](FollowState& f) { f.groups[kGroup].role = "admin"; },
       "followed group state: group"},
      {"a negative record version", [](FollowState& f) { f.groups[kGroup].record_version = -1; },
       "followed group state: group"},
      {"a skill in a group without a folder",
       [](FollowState& f) { f.groups[kGroup].folder.reset(); },
       "followed group state: skill placement"},
      {"a skill folder named by its install name",
       [](FollowState& f) { f.groups[kGroup].skills[kSkill].folder = kFolder + "/lint"; },
       "followed group state: skill placement"},
      {"an upper-case local hash",
       [](FollowState& f) { f.groups[kGroup].skills[kSkill].local_hash = std::string(64, 'A'); },
       "followed group state: skill placement"},
      {"six merged conflicts",
       [](FollowState& f) { f.groups[kGroup].skills[kSkill].merged_conflicts = 6; },
       "followed group state: skill merge"},
      {"a pending merge that replaces no UUID",
       [](FollowState& f) {
         // The merge sits inside a pending apply, so both optionals have to be filled before
         // `replaces` can hold a bad id.
         auto& apply = f.groups[kGroup].skills[kSkill].pending_apply.emplace();
         apply.merge.emplace().replaces = "x";
       },
       "followed group state: skill merge"},
      {"a retained write without its block",
       [](FollowState& f) {
         f.retained[0].write.blocked.reset();
         f.retained[0].write.uncertain = false;
       },
       "followed group state: retained write"},
      {"a retained write twice", [](FollowState& f) { f.retained.push_back(f.retained[0]); },
       "followed group state: retained write"},
      {"a queued write also retained",
       [](FollowState& f) { f.queue.push_back(f.retained[0].write); },
       "followed group state: duplicate write"},
      {"a queued write that does not check",
       [](FollowState& f) { f.queue[0].keys.push_back(uuid(9)); },
       "queued group write " + uuid(2) + " cannot be read"},
      {"transfers after 0", [](FollowState& f) { f.transfer_after = "0"; },
       "followed group state: transfers"},
      {"1001 adoption failures",
       [](FollowState& f) {
         // Numbers 0 to 1000 give 1001 different keys; repeated keys would collapse in the map and
         // leave it under the limit.
         for (unsigned n = 0; n < 1001; ++n) f.adoption_failures[uuid(n)] = 1;
       },
       "followed group state: transfers"},
      {"a transfer stored under a wrong key",
       [](FollowState& f) {
         f.transfers[std::string(kUuidD)].transfer = transfer_to(std::string(kUuidC));
       },
       "followed group state: transfer"},
  };
  for (const Row& row : rows) {
    // A fresh state per row keeps one row's damage out of the next.
    FollowState f = sound_state();
    row.spoil(f);
    auto checked = follow_state_bounds_check(f);
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << row.label << ": " << checked.error();
    } else {
      // Stops the test here if the check passed, since there would be no error to read on the next
      // line.
      ASSERT_FALSE(checked) << row.label;
      EXPECT_EQ(checked.error(), row.error) << row.label;
    }
  }
}

TEST(StoredFollowBounds, SettledKeepsTheNewest200) {
  FollowState f;
  // Numbers 0 to 200 are 201 pushes. The last one drops the oldest, so the list runs from 1 to 200
  // and still passes the bounds check.
  for (unsigned n = 0; n < 201; ++n) follow_settled_push(f, follow_write(n));
  ASSERT_EQ(f.settled.size(), 200u);
  EXPECT_EQ(f.settled.front().id, uuid(1));
  EXPECT_EQ(f.settled.back().id, uuid(200));
  EXPECT_TRUE(follow_state_bounds_check(f));
}

TEST(StoredFollowBounds, ReceiptsOfThe50NewestSettledWritesAreKept) {
  FollowState f;
  for (unsigned n = 0; n < 51; ++n) follow_settled_push(f, follow_write(n));
  f.queue.push_back(follow_write(100));
  f.retained.push_back(RetainedGroupWrite{follow_write(101), std::nullopt});
  // Among 51 settled writes the newest 50 are 1 to 50, so 1 and 50 are the two ends of the kept
  // range. 100 is kept because it is queued and 101 because it is retained.
  for (unsigned n : {0u, 1u, 50u, 100u, 101u, 102u}) f.receipts[uuid(n)] = StoredResponse{};
  follow_receipts_prune(f);
  std::vector<std::string> kept;
  for (const auto& [key, response] : f.receipts) kept.push_back(key);
  // The 51st newest settled write (number 0) and a key of no write go.
  EXPECT_EQ(kept, (std::vector<std::string>{uuid(1), uuid(50), uuid(100), uuid(101)}));
}

// Name and visibility start as empty strings, not null, and the record version starts at 0. The
// captureAllowed key is absent from the text.
TEST(StoredFollowBounds, NewGroupHoldsOnlyItsId) {
  const FollowedGroup group = followed_group_new(kGroup);
  EXPECT_EQ(json::to_json(group),
            R"({"groupId":")" + kGroup +
                R"(","name":"","visibility":"","grant":null,"recordVersion":0,)"
                R"("endedReason":null,"role":null,"membershipVersion":null,"headSequence":null,)"
                R"("appliedSequence":null,"appliedGeneration":null,"folder":null,"skills":{},)"
                R"("connection":{"links":[],"codexOff":[],"notConnected":[]},"failureCode":null,)"
                R"("hinted":false})");
}

TEST(StoredGroupWriteParts, AuthorityAndRevision) {
  using K = FollowOperationKind;
  // The body holds both revision keys, so the kind alone decides which one is returned: Restore
  // and Resolve take newRevisionId, while Save, Move and Copy take revisionId.
  const json::Value body = *json::value_from_json(
      R"({"authority":{"membershipVersion":3,"followGeneration":null},"revisionId":"r",)"
      R"("newRevisionId":"n"})");
  struct Row {
    K kind;
    std::optional<std::string> revision;
  };
  const Row rows[] = {{K::Save, "r"},           {K::Move, "r"},    {K::Copy, "r"},
                      {K::Restore, "n"},        {K::Resolve, "n"}, {K::Discard, std::nullopt},
                      {K::Follow, std::nullopt}};
  for (const Row& row : rows) {
    GroupWrite write;
    write.kind = row.kind;
    write.body = body;
    EXPECT_EQ(group_write_revision_id(write), row.revision) << follow_operation_kind_text(row.kind);
  }
  GroupWrite save;
  save.kind = K::Save;
  // A number in place of the revision text gives no revision, and an authority without
  // membershipVersion gives no authority. Neither is reported as an error.
  save.body = *json::value_from_json(R"({"revisionId":5,"authority":{"followGeneration":1}})");
  EXPECT_EQ(group_write_revision_id(save), std::nullopt);
  EXPECT_EQ(group_write_authority(save), std::nullopt);
  save.body = body;
  // A null followGeneration is allowed and becomes an empty optional, unlike a missing
  // membershipVersion.
  EXPECT_EQ(group_write_authority(save), (EditorAuthority{3, std::nullopt}));
  EXPECT_EQ(json::to_json(editor_authority_to_json(EditorAuthority{3, 7})),
            R"({"followGeneration":7,"membershipVersion":3})");
}

}  // namespace
}  // namespace kestrom::contracts

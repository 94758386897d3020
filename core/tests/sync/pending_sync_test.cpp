// What counts as group work pending on a skill, which the personal sync steps (placement, the
// receive and conflict passes, reconcile, apply, the cleanup) leave alone: a group move of the
// skill, or a transfer from it not yet settled here; the skill's own queued changes do not.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "receive_fixture.hpp"
#include "sync/receive_checks.hpp"

namespace kestrom::core {
namespace {

using contracts::FollowOperationKind;
using contracts::json::Value;

// The skill is named only inside the body, as source.skillId. Moves and saves get the same body
// here, so a test can change the kind alone.
contracts::GroupWrite group_write_from(FollowOperationKind kind, const std::string& source_skill) {
  contracts::GroupWrite write;
  write.kind = kind;
  write.group_id = "group-1";
  Value source = Value::object();
  source.set("skillId", Value::string(source_skill));
  write.body = Value::object();
  write.body.set("source", std::move(source));
  return write;
}

// Sets just the source skill and the state; everything else keeps its default.
contracts::LocalTransfer transfer_from(const std::string& source_skill,
                                       contracts::LocalTransferState state) {
  contracts::LocalTransfer transfer;
  transfer.transfer.source_skill_id = source_skill;
  transfer.state = state;
  return transfer;
}

// ReceiveHome supplies the context that the check reads. TEST_F derives each test from this class,
// so protected inheritance is enough to reach it.
class PendingSync : public ::testing::Test, protected sync_test::ReceiveHome {};

TEST_F(PendingSync, OnlyGroupMovesAndUnsettledTransfersOfTheSkillCount) {
  const std::string skill = "skill-1";
  // Each case edits an empty partition through its function and says whether the skill then counts
  // as pending. The name is printed when the expectation fails.
  struct Case {
    const char* name;
    std::function<void(contracts::Partition&)> make;
    bool pending;
  };
  const Case cases[] = {
      {"nothing", [](contracts::Partition&) {}, false},
      {"the skill's own queued change",
       [&](contracts::Partition& p) {
         // The same operation goes into both personal lists, so one case shows that neither of
         // them counts.
         contracts::PendingOperation op;
         op.skill_id = skill;
         p.queue.push_back(op);
         p.retained.push_back(op);
       },
       false},
      {"a queued group move of the skill",
       [&](contracts::Partition& p) {
         p.follows.queue.push_back(group_write_from(FollowOperationKind::Move, skill));
       },
       true},
      {"a queued group move of another skill",
       [&](contracts::Partition& p) {
         p.follows.queue.push_back(group_write_from(FollowOperationKind::Move, "other"));
       },
       false},
      {"a queued group save naming the skill",
       [&](contracts::Partition& p) {
         // The body equals that of the move above; only the kind differs, so the kind must be what
         // decides.
         p.follows.queue.push_back(group_write_from(FollowOperationKind::Save, skill));
       },
       false},
      {"a retained group move of the skill",
       [&](contracts::Partition& p) {
         // Retained entries wrap the write together with a second part, left empty here. A move
         // counts in this list as it does in the queue.
         p.follows.retained.push_back({group_write_from(FollowOperationKind::Move, skill), {}});
       },
       true},
      {"a pending transfer from the skill",
       [&](contracts::Partition& p) {
         // The key t1 says nothing about the skill, so the match has to come from the transfer's
         // source skill id.
         p.follows.transfers["t1"] = transfer_from(skill, contracts::LocalTransferState::Pending);
       },
       true},
      {"an adopted transfer from the skill",
       [&](contracts::Partition& p) {
         // Differs from the previous case in the state alone: once adopted, the transfer no longer
         // holds the skill back.
         p.follows.transfers["t1"] = transfer_from(skill, contracts::LocalTransferState::Adopted);
       },
       false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so nothing queued by an earlier one carries over.
    contracts::Partition partition;
    c.make(partition);
    context.partition = std::move(partition);
    EXPECT_EQ(skill_has_pending_sync(context, skill), c.pending) << c.name;
  }
  // The loop left a partition in place, so it is cleared to show that its absence means nothing is
  // pending.
  context.partition.reset();
  EXPECT_FALSE(skill_has_pending_sync(context, skill)) << "no partition loaded";
}

}  // namespace
}  // namespace kestrom::core

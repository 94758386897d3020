// Tests of following a group and ending the follow, against the fake service.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "groups/write_send.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace follows_test {

namespace json = contracts::json;
using contracts::FollowOperationKind;

// The ids are in lower case on purpose: the first test passes this same id in capitals and expects
// "invalid group".
const std::string kGroup = "b1c2d3e4-0000-4000-8000-0000000000d1";
const std::string kSkill = "b1c2d3e4-0000-4000-8000-0000000000c1";

// Takes the place of the real sender. It notes each call and reports success without touching the
// queue, so a write that follow_group or unfollow_group has queued is still there for the test to
// inspect.
class RecordingSender final : public GroupWriteSender {
 public:
  Result<void, SyncError> group_write_send(SyncContext&, std::string_view group_id,
                                           std::span<const FollowOperationKind> kinds) override {
    // Both arguments are views into the caller's memory, so they are copied to stay readable after
    // the call returns.
    calls.emplace_back(std::string(group_id), std::vector(kinds.begin(), kinds.end()));
    return {};
  }
  std::vector<std::pair<std::string, std::vector<FollowOperationKind>>> calls;
};

// GoogleTest builds a new fixture for each test, so the sender's calls and the changes made to the
// context start afresh. Tests arrange state through context.partition and read back what was
// committed through stored().
class GroupFollows : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  // Without this flag follow_group answers "not available on this service", as the end of the
  // first test shows.
  GroupFollows() { context.group_sync_enabled = true; }

  // Sets up one followed group on both sides: in the local partition and in the fake service's
  // follow record. The folders are only path strings and no directory is created, which the local
  // folder test relies on. An ASSERT here ends only this helper, not the test that called it.
  void followed_with_one_skill() {
    contracts::FollowedGroup group;
    group.group_id = kGroup;
    group.name = "Team";
    group.visibility = "private";
    // The 4 and 2 are repeated in the service's record below, so both sides agree. The 4 comes
    // back as expectedVersion when the group is unfollowed.
    group.grant = contracts::FollowGrant{4, 2, "2024-01-01T00:00:00Z"};
    contracts::GroupSkill skill;
    skill.skill_id = kSkill;
    skill.install_name = "team-skill";
    const auto folder = home / ".kestrom" / "groups" / account.account_id / kGroup;
    group.folder = folder.string();
    skill.folder = (folder / kSkill).string();
    skill.status = contracts::GroupSkillStatus::Installed;
    skill.generation = 1;
    skill.latest.skill_id = kSkill;
    group.skills.emplace(kSkill, skill);
    context.partition->follows.groups.emplace(kGroup, group);
    service.follow_record_set(account.account_id, {kGroup, 4, 2, "following", std::nullopt,
                                                   "2024-01-01T00:00:00Z", std::nullopt});
    ASSERT_TRUE(sync_commit(context));
  }
  // Fills the queue with follows of other groups.
  void queue_filled_to(std::size_t size) {
    // Counts what is already queued, so the queue ends at exactly the given size. A queue that is
    // already that long gets nothing more.
    while (context.partition->follows.queue.size() < size) {
      contracts::GroupWrite write;
      write.id = contracts::new_random_id();
      write.kind = FollowOperationKind::Follow;
      // A new group each time keeps kGroup out of the queue. A pending follow change for kGroup
      // could otherwise be refused as a local conflict, which would hide the busy answer under
      // test.
      write.group_id = contracts::new_random_id();
      write.body = json::value_from_json(R"({"consent":true,"expectedVersion":0})").value();
      write.keys = {write.id};
      context.partition->follows.queue.push_back(std::move(write));
    }
    ASSERT_TRUE(sync_commit(context));
  }

  RecordingSender sender;
};

// The test sets no follow record on the service for kGroup, and the queued body then carries
// expectedVersion 0. One call must both store the write and hand its kind to the sender.
TEST_F(GroupFollows, AFollowIsQueuedWithConsentAndTheServiceVersionThenSent) {
  auto id = follow_group(context, kGroup, sender);
  ASSERT_TRUE(id) << sync_error_display(id.error());
  const auto queue = stored().follows.queue;
  // An ASSERT, because the lines below index queue[0] and must not run on an empty queue.
  ASSERT_EQ(queue.size(), 1U);
  EXPECT_EQ(queue[0].id, *id);
  EXPECT_EQ(queue[0].keys, std::vector<std::string>{*id});
  EXPECT_EQ(json::to_json(queue[0].body), R"({"consent":true,"expectedVersion":0})");
  ASSERT_EQ(sender.calls.size(), 1U);
  EXPECT_EQ(sender.calls[0].second, std::vector{FollowOperationKind::Follow});

  // The unsent follow blocks a second follow change before any request.
  auto again = follow_group(context, kGroup, sender);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            SyncError::local_conflict("a follow change for this group is still being sent"));

  // This is kGroup in capitals, and kGroup still has a follow queued. The answer is a protocol
  // error and not the conflict above, so the capitals are not taken as another spelling of the
  // same group.
  auto bad = follow_group(context, "B1C2D3E4-0000-4000-8000-0000000000D1", sender);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::protocol("invalid group"));
  // The follow of kGroup is still queued, yet the expected answer is now "unavailable" and no
  // longer the conflict: the flag is checked ahead of the queue.
  context.group_sync_enabled = false;
  auto off = follow_group(context, kGroup, sender);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(),
            SyncError::unavailable("following groups is not available on this service"));
}

// An unfollow changes local state as well as queueing a write, so room in the queue has to be
// settled first. Otherwise the group would be ended here with no write to tell the service.
TEST_F(GroupFollows, AFullQueueRefusesAFollowAndAnUnfollowWithNothingEnded) {
  followed_with_one_skill();
  queue_filled_to(kFollowQueueLimit);
  auto follow = follow_group(context, contracts::new_random_id(), sender);
  ASSERT_FALSE(follow);
  EXPECT_EQ(follow.error(), SyncError::busy());

  auto unfollow = unfollow_group(context, kGroup, sender);
  ASSERT_FALSE(unfollow);
  EXPECT_EQ(unfollow.error(), SyncError::busy());
  const auto kept = stored().follows;
  EXPECT_EQ(kept.queue.size(), kFollowQueueLimit);
  // These are the fields a successful unfollow changes, as the next test shows: the grant is
  // cleared, a reason is set and the skill is retired. All must still hold their starting values.
  EXPECT_TRUE(kept.groups.at(kGroup).grant.has_value());
  EXPECT_FALSE(kept.groups.at(kGroup).ended_reason.has_value());
  EXPECT_EQ(kept.groups.at(kGroup).skills.at(kSkill).status,
            contracts::GroupSkillStatus::Installed);
  EXPECT_TRUE(sender.calls.empty());
}

TEST_F(GroupFollows, AnUnfollowEndsTheFollowHereThenQueuesTheWrite) {
  followed_with_one_skill();
  auto id = unfollow_group(context, kGroup, sender);
  ASSERT_TRUE(id) << sync_error_display(id.error());
  const auto follows = stored().follows;
  // Refers into the local copy above, so that copy has to stay a named variable for as long as
  // group is used.
  const auto& group = follows.groups.at(kGroup);
  EXPECT_FALSE(group.grant.has_value());
  EXPECT_EQ(group.ended_reason, std::optional<std::string>("unfollowed"));
  // Ending the follow keeps the skill's record and marks it retired with the reason; at() would
  // throw if the record had been removed.
  EXPECT_EQ(group.skills.at(kSkill).status, contracts::GroupSkillStatus::Retired);
  EXPECT_EQ(group.skills.at(kSkill).failure_code, std::optional<std::string>("unfollowed"));
  ASSERT_EQ(follows.queue.size(), 1U);
  EXPECT_EQ(follows.queue[0].kind, FollowOperationKind::Unfollow);
  // The 4 is the version followed_with_one_skill gave the group. Unlike a follow, the body carries
  // no consent.
  EXPECT_EQ(json::to_json(follows.queue[0].body), R"({"expectedVersion":4})");

  // A group the service says is not followed is refused and nothing changes.
  const std::string other = contracts::new_random_id();
  service.follow_record_set(account.account_id, {other, 3, 1, "not_following", "unfollowed",
                                                 "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"});
  auto refused = unfollow_group(context, other, sender);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::local_conflict("this account does not follow the group"));
  // The one entry is the unfollow of kGroup from the first half, so the refused call added none.
  EXPECT_EQ(stored().follows.queue.size(), 1U);
}

TEST_F(GroupFollows, TheLocalFolderOfASkillOrGroupNotPlacedHereIsRefusedByName) {
  followed_with_one_skill();
  // Returns the error's message, or the word "read" on success, so an unexpected success shows up
  // as a plain text mismatch.
  const auto refused = [&](std::string_view group_id, std::string_view skill_id) {
    auto read = group_skill_local_folder(context, group_id, skill_id);
    return read ? std::string("read") : read.error().message();
  };
  EXPECT_EQ(refused(kGroup, "b1c2d3e4-0000-4000-8000-0000000000c9"), "not placed on this device");
  EXPECT_EQ(refused(contracts::new_random_id(), kSkill), "this group is not placed on this device");
  // A malformed skill id gets the message about the group, although kGroup itself is in the
  // partition.
  EXPECT_EQ(refused(kGroup, "not-a-uuid"), "this group is not placed on this device");
  // Group and skill are both recorded, the skill even as installed, but the fixture never created
  // the directory.
  EXPECT_EQ(refused(kGroup, kSkill), "the folder is missing");
}

TEST_F(GroupFollows, DeferredEventsOfGroupsNoLongerFollowedArePruned) {
  followed_with_one_skill();
  const std::string gone = "b1c2d3e4-0000-4000-8000-0000000000d9";
  const auto event = [](std::string_view kind, std::string_view group) {
    // Doubled braces are fmt's escape for single ones. The group goes in without quotes so that a
    // caller can pass a quoted string or a bare number: "7" gives "groupId":7.
    return json::value_from_json(fmt::format(R"({{"kind":"{}","groupId":{}}})", kind, group))
        .value();
  };
  const std::string here = "\"" + kGroup + "\"", away = "\"" + gone + "\"";
  // Besides the events of the followed group, two others survive: one whose groupId is a number,
  // and an account.changed event, which stays although it names the group that is gone.
  const std::vector<json::Value> kept{event("skill.changed", here), event("group.changed", here),
                                      event("skill.changed", "7"), event("account.changed", away)};
  // Four of the eight are dropped, namely the conflict, skill and group events that name the gone
  // group. The rest must keep their relative order, since the lists are compared whole.
  std::vector<json::Value> deferred{event("skill.changed", here), event("conflict.changed", away),
                                    event("group.changed", here), event("skill.changed", "7"),
                                    event("skill.deleted", away), event("account.changed", away),
                                    event("group.changed", away), event("skill.changed", away)};
  context.partition->deferred = deferred;
  EXPECT_TRUE(deferred_group_events_prune(context));
  EXPECT_EQ(context.partition->deferred, kept);
  // Read after the first prune. The second finds nothing to drop, so it must return false and
  // leave this count as it is.
  const std::uint64_t changes = context.partition.changes();
  EXPECT_FALSE(deferred_group_events_prune(context));
  EXPECT_EQ(context.partition.changes(), changes) << "nothing to drop leaves the document alone";
}

// A write that ended short of completion shows what the service last refused, in the follows
// view's write list.
TEST_F(GroupFollows, AWriteRefusedShowsTheStoredRefusalAsItsDetails) {
  // Compact and with sorted keys, because the details are compared with this string as serialized
  // text.
  const std::string refusal =
      R"({"code":"forbidden","details":{},"message":"no","requestId":"r","retryable":false})";
  struct Case {
    std::optional<std::string> outcome;
    std::uint64_t step;
    std::uint16_t status;
    std::string body;
    bool details;
  };
  // The first row is the one case that shows details. Each later row changes one thing in it: the
  // outcome is completed, the outcome is absent, the step is 1, the status is 409, or the body is
  // not JSON.
  const Case cases[] = {
      {"forbidden", 0, 0, refusal, true},    {"completed", 0, 0, refusal, false},
      {std::nullopt, 0, 0, refusal, false},  {"forbidden", 1, 0, refusal, false},
      {"forbidden", 0, 409, refusal, false}, {"forbidden", 0, 0, "not json", false},
  };
  for (const Case& c : cases) {
    contracts::FollowState follows;
    contracts::GroupWrite write;
    write.id = contracts::new_random_id();
    write.kind = FollowOperationKind::Delete;
    write.group_id = kGroup;
    write.keys = {write.id};
    write.step = c.step;
    write.outcome = c.outcome;
    contracts::StoredResponse stored;
    stored.status = c.status;
    stored.body.bytes = c.body;
    // The receipt is filed under the write's id, which is how the view pairs a write with its
    // stored response.
    follows.receipts.emplace(write.id, stored);
    std::vector<json::Value> list;
    group_write_view_with_details(follows, write, list);
    ASSERT_EQ(list.size(), 1U);
    // A null pointer means the member is absent, which differs from a member holding a JSON null.
    const json::Value* details = list[0].find("details");
    EXPECT_EQ(details != nullptr, c.details) << c.outcome.value_or("none") << " " << c.status;
    if (details != nullptr) {
      EXPECT_EQ(json::to_json(*details), refusal);
    }
    // The write is listed in every case; only its details depend on the conditions above.
    ASSERT_NE(list[0].find("operationId"), nullptr);
    EXPECT_EQ(list[0].find("operationId")->as_string(), write.id);
  }

  // The follows view lists a settled refused write with its details.
  contracts::GroupWrite refused;
  refused.id = contracts::new_random_id();
  refused.kind = FollowOperationKind::Delete;
  refused.group_id = kGroup;
  refused.keys = {refused.id};
  refused.outcome = "forbidden";
  context.partition->follows.settled.push_back(refused);
  contracts::StoredResponse stored;
  stored.status = 0;
  stored.body.bytes = refusal;
  context.partition->follows.receipts.emplace(refused.id, stored);
  const FollowsView view = group_local_state_load(context);
  ASSERT_EQ(view.writes.size(), 1U);
  ASSERT_NE(view.writes[0].find("details"), nullptr);
  EXPECT_EQ(view.writes[0].find("details")->find("code")->as_string(), "forbidden");
}

// Only the person's own discard of that skill and conflict is found; an automatic one, another
// skill's, another kind and a number for the conflict are passed over.
TEST_F(GroupFollows, AQueuedDiscardIsFoundByItsSkillAndConflict) {
  followed_with_one_skill();
  const auto queued = [&](FollowOperationKind kind, std::string skill, const char* body,
                          bool automatic) {
    contracts::GroupWrite write;
    write.id = contracts::new_random_id();
    write.kind = kind;
    write.group_id = kGroup;
    write.skill_id = std::move(skill);
    write.body = json::value_from_json(body).value();
    // A non-empty supersedes list is what marks a write as automatic, so one default entry is
    // enough.
    if (automatic) write.supersedes.push_back({});
    context.partition->follows.queue.push_back(write);
    return write.id;
  };
  queued(FollowOperationKind::Discard, kSkill, R"({"conflictId":"c"})", true);
  queued(FollowOperationKind::Resolve, kSkill, R"({"conflictId":"c"})", false);
  queued(FollowOperationKind::Discard, "other", R"({"conflictId":"c"})", false);
  queued(FollowOperationKind::Discard, kSkill, R"({"conflictId":7})", false);
  // Each of the four writes above misses in a single respect, so a match here means one of the
  // checks is not applied.
  EXPECT_EQ(queued_discard_find(context, kSkill, "c"), std::nullopt);
  const std::string mine =
      queued(FollowOperationKind::Discard, kSkill, R"({"conflictId":"c"})", false);
  queued(FollowOperationKind::Discard, kSkill, R"({"conflictId":"c"})", false);
  EXPECT_EQ(queued_discard_find(context, kSkill, "c"), std::optional<std::string>(mine))
      << "the first in queue order";
}

TEST_F(GroupFollows, ARecordMissingThatAnOperationReadEarlierIsAnInternalErrorNotAStop) {
  followed_with_one_skill();
  // Shows that the lookup succeeds for a recorded skill, so the errors below come from the missing
  // ids alone.
  ASSERT_TRUE(group_skill_get(context, kGroup, kSkill));
  // The two lookups return results around different pointer types. Mapping both values to int
  // gives them one type, which a braced list in a range for needs.
  for (auto missing :
       {group_skill_get(context, kGroup, "b1c2d3e4-0000-4000-8000-0000000000c9")
            .transform([](auto*) { return 0; }),
        followed_group_get(context, "b1c2d3e4-0000-4000-8000-0000000000d9").transform([](auto*) {
          return 0;
        })}) {
    ASSERT_FALSE(missing);
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(missing.error().library_error(), nullptr);
    EXPECT_EQ(missing.error().library_error()->kind(), LibraryErrorKind::Internal);
    EXPECT_EQ(missing.error().library_error()->message(),
              "a record read earlier in this operation is still in the partition");
  }
}

}  // namespace follows_test
}  // namespace kestrom::core

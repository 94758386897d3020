// Tests of the follows step against the fake service: the listing's checks, both passes with
// their ending reasons, the thousand-group cap, the clean-up of groups no longer followed, the
// recording of a group pass's failure, and a follow and unfollow sent through the engine.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "groups/follows_run.hpp"
#include "groups/follows_run_steps.hpp"
#include "groups/sync_pass.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/journal.hpp"
#include "setup/texts.hpp"
#include "sqlite_counting_vfs.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace follows_run_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

// Before any test opens a database, so that every file of the program is counted.
const bool kFlushesCounted = test_support::sqlite_counting_vfs_install();

std::string group_id_of(int n) { return fmt::format("d1c2d3e4-0000-4000-8000-{:012d}", n); }

// The engine's own sends, with the group passes recorded (and failed when asked).
class RecordingSteps final : public FollowsRunSteps {
 public:
  Result<void, SyncError> group_write_send(SyncContext& context, std::string_view group_id,
                                           std::span<const FollowOperationKind> kinds) override {
    if (!sending) return {};
    return engine_follows_run_steps().group_write_send(context, group_id, kinds);
  }
  Result<void, SyncError> group_skill_placement(SyncContext&, std::string_view group_id) override {
    passes.emplace_back(group_id);
    if (group_id == failing) return unexpected(SyncError::unavailable("the group is away"));
    return {};
  }
  Result<void, SyncError> group_merge_complete(SyncContext&, std::string_view, std::string_view,
                                               const contracts::PendingGroupApply&) override {
    return {};
  }
  std::vector<std::string> passes;
  std::string failing;
  bool sending = true;
};

std::string summary_json(const std::string& group_id, std::int64_t generation,
                         const std::string& extra = "") {
  return fmt::format(
      R"({{"groupId":"{}","name":"Team","visibility":"private","follow":{{"version":1,)"
      R"("generation":{},"followedAt":"2026-01-01T00:00:00Z"}},"headSequence":"0",)"
      R"("activeSkills":0{}}})",
      group_id, generation, extra);
}

std::string listing_json(const std::vector<std::string>& entries, bool complete = true) {
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
  return fmt::format(R"({{"follows":[{}],"complete":{}}})", joined, complete ? "true" : "false");
}

contracts::FollowedGroup group_new(const std::string& group_id) {
  contracts::FollowedGroup group;
  group.group_id = group_id;
  return group;
}

class FollowsRun : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  FollowsRun() { context.group_sync_enabled = true; }

  // A followed group with one installed skill, granted at `generation`.
  void followed(const std::string& group_id, std::int64_t generation) {
    contracts::FollowedGroup group = group_new(group_id);
    group.name = "Team";
    group.visibility = "private";
    group.grant = contracts::FollowGrant{1, generation, "2026-01-01T00:00:00Z"};
    contracts::GroupSkill skill;
    skill.skill_id = group_id_of(900);
    skill.install_name = "team-skill";
    skill.generation = 1;
    const fs::path folder = home / ".kestrom" / "groups" / account.account_id / group_id;
    group.folder = folder.string();
    skill.folder = (folder / skill.skill_id).string();
    // On disk, so an ended group stays to be cleaned up.
    fs::create_directories(skill.folder);
    skill.status = GroupSkillStatus::Installed;
    skill.latest.skill_id = skill.skill_id;
    group.skills.emplace(skill.skill_id, skill);
    context.partition->follows.groups.insert_or_assign(group_id, group);
  }
  void listing_answer(const std::string& body) {
    service.fault_body_queue("GET", "/account/follows", 200, body);
  }
  Result<void, SyncError> run() { return follows_run(context, steps); }
  // The stored document, read afresh; a document that does not load fails the test.
  contracts::Partition stored() {
    auto loaded = partition_load_or_new(engine, sync_test::kIssuer, *context.identity,
                                        PartitionStoreDocuments{});
    if (!loaded) {
      ADD_FAILURE() << sync_error_display(loaded.error());
      return {};
    }
    return std::move(*loaded);
  }

  RecordingSteps steps;
};

TEST_F(FollowsRun, AListingThatIsNotCompleteOrTooLongIsRecordedAndChangesNoGroup) {
  std::vector<std::string> many;
  for (int n = 1; n <= 51; ++n) many.push_back(summary_json(group_id_of(n), 1));
  const std::vector<std::string> refused = {
      listing_json({summary_json(group_id_of(1), 1)}, false), listing_json(many),
      // A membership version without a role.
      listing_json({summary_json(group_id_of(1), 1, R"(,"membershipVersion":3)")})};
  for (const std::string& body : refused) {
    followed(group_id_of(7), 2);
    ASSERT_TRUE(sync_commit(context));
    listing_answer(body);
    ASSERT_TRUE(run());
    const contracts::Partition after = stored();
    EXPECT_EQ(after.follows.failure_code, "protocol_violation") << body;
    EXPECT_EQ(after.follows.groups.size(), 1U);
    EXPECT_TRUE(after.follows.groups.at(group_id_of(7)).grant);
    EXPECT_TRUE(steps.passes.empty());
  }
}

TEST_F(FollowsRun, EachEndingReasonComesFromTheListingOrTheFollowRecord) {
  const std::string deleted = group_id_of(1), no_record = group_id_of(2), still = group_id_of(3),
                    changed = group_id_of(4), unfollowing = group_id_of(5);
  for (const std::string& id : {deleted, no_record, still, changed, unfollowing}) followed(id, 2);
  service.follow_record_set(account.account_id, {deleted, 3, 2, "not_following", "group_deleted",
                                                 "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z"});
  service.follow_record_set(account.account_id, {still, 5, 2, "following", std::nullopt,
                                                 "2026-01-01T00:00:00Z", std::nullopt});
  contracts::GroupWrite unfollow;
  unfollow.id = contracts::new_random_id();
  unfollow.kind = FollowOperationKind::Unfollow;
  unfollow.group_id = unfollowing;
  unfollow.body = json::value_from_json(R"({"expectedVersion":1})").value();
  unfollow.keys = {unfollow.id};
  // Not sent in this run, so it stays queued without an outcome.
  steps.sending = false;
  context.partition->follows.queue.push_back(unfollow);
  ASSERT_TRUE(sync_commit(context));
  listing_answer(listing_json({summary_json(changed, 3), summary_json(unfollowing, 2)}));
  steps.failing = changed;
  ASSERT_TRUE(run());

  const contracts::FollowState follows = stored().follows;
  const auto ended = [&](const std::string& id) { return follows.groups.at(id).ended_reason; };
  EXPECT_EQ(ended(deleted), "group_deleted");
  EXPECT_EQ(ended(no_record), "unfollowed");
  EXPECT_EQ(ended(still), "unfollowed");
  EXPECT_EQ(follows.groups.at(still).record_version, 5);
  EXPECT_EQ(ended(unfollowing), "unfollowed");
  EXPECT_FALSE(follows.groups.at(unfollowing).grant);
  // Ended for the new generation and followed again with it in the same run.
  const contracts::FollowedGroup& again = follows.groups.at(changed);
  ASSERT_TRUE(again.grant);
  EXPECT_EQ(again.grant->generation, 3);
  EXPECT_FALSE(again.ended_reason);
  EXPECT_EQ(again.skills.begin()->second.status, GroupSkillStatus::Retired);
  EXPECT_EQ(again.skills.begin()->second.failure_code, "follow_changed");
  EXPECT_EQ(steps.passes, std::vector<std::string>{changed});
  EXPECT_EQ(again.failure_code, "unavailable");
  EXPECT_FALSE(follows.failure_code);
  EXPECT_EQ(follows.summarized_at, clock.millis);
}

TEST_F(FollowsRun, AThousandGroupsRefuseANewOneAndGroupsLeftWithNothingAreDropped) {
  contracts::FollowState& follows = context.partition->follows;
  for (int n = 1; n <= 1000; ++n) {
    contracts::FollowedGroup group = group_new(group_id_of(n));
    group.name = "Old";
    group.visibility = "private";
    group.ended_reason = "unfollowed";
    follows.groups.emplace(group.group_id, group);
  }
  // One ended group keeps a skill folder on disk, another a queued write: both stay.
  const fs::path group_folder = home / ".kestrom" / "groups" / account.account_id / group_id_of(1);
  follows.groups.at(group_id_of(1)).folder = group_folder.string();
  const fs::path kept_folder = group_folder / group_id_of(900);
  fs::create_directories(kept_folder);
  contracts::GroupSkill skill;
  skill.skill_id = group_id_of(900);
  skill.install_name = "kept";
  skill.generation = 1;
  skill.latest.skill_id = skill.skill_id;
  skill.folder = kept_folder.string();
  skill.status = GroupSkillStatus::Retired;
  follows.groups.at(group_id_of(1)).skills.emplace(skill.skill_id, skill);
  contracts::GroupWrite unfollow;
  unfollow.id = contracts::new_random_id();
  unfollow.kind = FollowOperationKind::Unfollow;
  unfollow.group_id = group_id_of(2);
  unfollow.body = json::value_from_json(R"({"expectedVersion":1})").value();
  unfollow.keys = {unfollow.id};
  follows.queue.push_back(unfollow);
  ASSERT_TRUE(sync_commit(context));

  // The listing comes while all thousand are still stored.
  ASSERT_TRUE(follow_summaries_apply(
      context,
      contracts::follow_summary_list_from_json(listing_json({summary_json(group_id_of(5000), 1)}))
          ->follows));
  const contracts::FollowState after = stored().follows;
  EXPECT_EQ(after.failure_code, "local_conflict");
  EXPECT_FALSE(after.groups.contains(group_id_of(5000)));
  EXPECT_EQ(after.groups.size(), 2U);
  EXPECT_TRUE(after.groups.contains(group_id_of(1)));
  EXPECT_TRUE(after.groups.contains(group_id_of(2)));

  // With room again, the next listing takes the new group in and clears the code.
  ASSERT_TRUE(follow_summaries_apply(
      context,
      contracts::follow_summary_list_from_json(listing_json({summary_json(group_id_of(5000), 1)}))
          ->follows));
  EXPECT_TRUE(stored().follows.groups.at(group_id_of(5000)).grant);
  EXPECT_FALSE(stored().follows.failure_code);
}

TEST_F(FollowsRun, AFollowIsSentOnceSettledByTheRunAndEndedByAnUnfollow) {
  const std::string owner = service.account_add("Grace", "desk").account_id;
  const std::string group_id = service.group_create(owner, "Team", "public");
  auto id = follow_group(context, group_id, engine_follows_run_steps());
  ASSERT_TRUE(id) << sync_error_display(id.error());
  contracts::FollowState follows = stored().follows;
  ASSERT_TRUE(follows.queue.empty());
  ASSERT_EQ(follows.settled.size(), 1U);
  EXPECT_EQ(follows.settled[0].outcome, "completed");
  EXPECT_FALSE(follows.settled[0].uncertain);

  ASSERT_TRUE(run());
  follows = stored().follows;
  ASSERT_TRUE(follows.groups.contains(group_id));
  ASSERT_TRUE(follows.groups.at(group_id).grant);
  EXPECT_EQ(follows.groups.at(group_id).grant->generation, 1);
  EXPECT_EQ(steps.passes, std::vector<std::string>{group_id});

  ASSERT_TRUE(unfollow_group(context, group_id, engine_follows_run_steps()));
  ASSERT_TRUE(run());
  follows = stored().follows;
  EXPECT_TRUE(follows.queue.empty());
  // Nothing queued and no folder: the ended group leaves the state.
  EXPECT_FALSE(follows.groups.contains(group_id));
  EXPECT_EQ(service.succeeded_count("POST", "/groups/" + group_id + "/follow"), 1);
  EXPECT_EQ(service.succeeded_count("POST", "/groups/" + group_id + "/unfollow"), 1);
}

// The follow record a follow change is answered with is kept whole on the group, so the next
// change expects its version; an uncertain change reads its receipt before it is sent again, and
// one whose receipt holds no answer is blocked, not sent.
TEST_F(FollowsRun, AFollowChangeKeepsItsAnswerAndAnUncertainOneReadsItsReceiptFirst) {
  const std::string owner = service.account_add("Grace", "desk").account_id;
  const std::string group_id = service.group_create(owner, "Team", "public");
  ASSERT_TRUE(follow_group(context, group_id, engine_follows_run_steps()));
  contracts::FollowState follows = stored().follows;
  ASSERT_TRUE(follows.groups.contains(group_id)) << "the answer's grant was dropped";
  const contracts::FollowedGroup followed = follows.groups.at(group_id);
  ASSERT_TRUE(followed.grant);
  EXPECT_EQ(followed.grant->version, 1);
  EXPECT_EQ(followed.grant->generation, 1);
  EXPECT_EQ(followed.record_version, 1);

  ASSERT_TRUE(unfollow_group(context, group_id, engine_follows_run_steps()));
  follows = stored().follows;
  ASSERT_TRUE(follows.groups.contains(group_id));
  EXPECT_FALSE(follows.groups.at(group_id).grant);
  EXPECT_EQ(follows.groups.at(group_id).record_version, 2) << "a stale version kept";
  EXPECT_EQ(follows.groups.at(group_id).ended_reason, std::optional<std::string>("unfollowed"));

  // A follow whose request may have left: the receipt is asked for first, then it is sent.
  steps.sending = false;
  ASSERT_TRUE(follow_group(context, group_id, steps));
  ASSERT_EQ(context.partition->follows.queue.size(), 1U);
  context.partition->follows.queue[0].uncertain = true;
  const std::string key = context.partition->follows.queue[0].keys.at(0);
  ASSERT_TRUE(sync_commit(context));
  service.requests_clear();
  constexpr std::array follow_kind{FollowOperationKind::Follow};
  ASSERT_TRUE(engine_follows_run_steps().group_write_send(context, group_id, follow_kind));
  std::vector<std::string> asked;
  for (const auto& request : service.requests())
    asked.push_back(request.method + " " + request.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /operations/" + key,
                                             "POST /groups/" + group_id + "/follow"}));
  EXPECT_EQ(stored().follows.groups.at(group_id).record_version, 3);

  // The same follow again after its answer was lost, its receipt holding no answer: blocked.
  contracts::GroupWrite lost = stored().follows.settled.back();
  ASSERT_EQ(lost.keys, std::vector<std::string>{key});
  lost.outcome.reset();
  lost.uncertain = true;
  context.partition->follows.queue.push_back(lost);
  ASSERT_TRUE(sync_commit(context));
  service.receipt_response_unavailable(account.account_id, key);
  service.requests_clear();
  ASSERT_TRUE(engine_follows_run_steps().group_write_send(context, group_id, follow_kind));
  asked.clear();
  for (const auto& request : service.requests())
    asked.push_back(request.method + " " + request.path);
  EXPECT_EQ(asked, std::vector<std::string>{"GET /operations/" + key});
  ASSERT_EQ(stored().follows.queue.size(), 1U);
  EXPECT_EQ(stored().follows.queue[0].blocked,
            std::optional<std::string>("operation_receipt_requires_review"));
}

// A run whose only change is its summary time leaves that commit to the log's next flush; one
// that changes anything else, or that finds another write since its last, flushes as before.
TEST_F(FollowsRun, OnlyACommitOfTheSummaryTimeAloneIsLeftUnflushed) {
  ASSERT_TRUE(kFlushesCounted);
  const std::string one = group_id_of(1), two = group_id_of(2);
  const auto run_flushes = [&](const std::string& listing) {
    listing_answer(listing);
    clock.millis += 1000;
    const std::uint64_t before = test_support::sqlite_flushes_so_far();
    const auto ran = run();
    EXPECT_TRUE(ran) << sync_error_display(ran.error());
    EXPECT_EQ(stored().follows.summarized_at, clock.millis);
    return test_support::sqlite_flushes_so_far() - before;
  };
  const std::string both = listing_json({summary_json(one, 1), summary_json(two, 1)});
  EXPECT_GE(run_flushes(both), 1U) << "the groups taken in";
  EXPECT_EQ(run_flushes(both), 0U);
  EXPECT_EQ(run_flushes(both), 0U);
  // A group's membership moved on, and a group no longer listed, which its ending also writes.
  EXPECT_GE(
      run_flushes(listing_json({summary_json(one, 1, R"(,"role":"member","membershipVersion":2)"),
                                summary_json(two, 1)})),
      1U);
  EXPECT_EQ(stored().follows.groups.at(one).membership_version, 2);
  EXPECT_GE(run_flushes(
                listing_json({summary_json(one, 1, R"(,"role":"member","membershipVersion":2)")})),
            1U);
  const contracts::FollowState ended = stored().follows;
  EXPECT_TRUE(!ended.groups.contains(two) || !ended.groups.at(two).grant);
  const std::string last =
      listing_json({summary_json(one, 1, R"(,"role":"member","membershipVersion":2)")});
  EXPECT_EQ(run_flushes(last), 0U);
  // Another writer since the last commit: the row may not hold what the run last wrote.
  ASSERT_TRUE(engine.store().execute("INSERT INTO settings VALUES ('other', '1', 0)"));
  EXPECT_GE(run_flushes(last), 1U);
  EXPECT_EQ(run_flushes(last), 0U);
}

// An idle run stores its listing's time without comparing the document, on the proof that nothing
// reached it for change since the last commit. A change made between two runs, to any kind of
// member and through any door, is stored by the next run, whether its clock moved (the time alone
// written again) or not (nothing to write). An empty listing leaves the listing's commit the only
// one of the run.
TEST_F(FollowsRun, AChangeMadeBetweenTwoIdleRunsIsStoredByTheNext) {
  using Change = std::function<void(SyncContext&)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"a scalar member, through the document's arrow",
       [](SyncContext& c) { c.partition->cursor = "cursor-2"; }},
      {"a list member, through loaded_partition",
       [](SyncContext& c) {
         (*loaded_partition(c))->deferred.push_back(*json::value_from_json(R"({"kind":"note"})"));
       }},
      {"a member of the follows record, through a reference taken since the last commit",
       [](SyncContext& c) {
         contracts::Partition& partition = *c.partition;
         partition.follows.transfer_after = "7";
       }},
      {"a number, by replacing the whole document",
       [](SyncContext& c) {
         contracts::Partition replaced = *std::as_const(c.partition);
         replaced.retry_count += 1;
         c.partition = std::move(replaced);
       }},
  };
  for (const bool clock_moves : {false, true}) {
    for (const auto& [door, change] : changes) {
      const std::string label = fmt::format("{}, clock {}", door, clock_moves ? "moved" : "fixed");
      listing_answer(listing_json({}));
      ASSERT_TRUE(run()) << label;
      listing_answer(listing_json({}));
      ASSERT_TRUE(run()) << label << ": idle";
      change(context);
      if (clock_moves) clock.millis += 1000;
      listing_answer(listing_json({}));
      const auto ran = run();
      ASSERT_TRUE(ran) << label << ": " << sync_error_display(ran.error());
      EXPECT_EQ(stored(), *std::as_const(context.partition)) << label;
    }
  }
}

// A run that found no folder move into a group left to settle reads the journals again once a row
// changed: a move journal left since, by this connection or another one, is still settled before
// the listing is read.
TEST_F(FollowsRun, AMoveJournalLeftSinceTheLastRunIsSettledByTheNext) {
  auto other_connection = state_store_open(engine.store().path());
  ASSERT_TRUE(other_connection);
  const std::string_view title = setup_texts::kJournalMoveToGroup;
  const std::vector<std::pair<std::string, bool>> writers = {{"this connection", false},
                                                             {"another connection", true}};
  for (const auto& [writer, other] : writers) {
    listing_answer(listing_json({}));
    ASSERT_TRUE(run()) << writer;
    listing_answer(listing_json({}));
    ASSERT_TRUE(run()) << writer << ": the journals found settled at the same mark";
    auto left = journal_begin(engine, title);
    ASSERT_TRUE(left) << left.error();
    if (other) {
      // The row moves to the other connection's commit, as a killed program's would be found.
      auto record = engine.store().query_row("SELECT document, created_at FROM file_journals");
      ASSERT_TRUE(record && *record);
      ASSERT_TRUE(engine.store().execute("DELETE FROM file_journals"));
      listing_answer(listing_json({}));
      ASSERT_TRUE(run()) << writer;
      ASSERT_TRUE(other_connection->execute(
          "INSERT INTO file_journals (journal_id, title, document, created_at) "
          "VALUES (?1, ?2, ?3, ?4)",
          {SqlValue(left->record.id), SqlValue(std::string(title)),
           SqlValue(std::string((*record)->text(0).value())),
           SqlValue((*record)->integer(1).value())}));
    }
    listing_answer(listing_json({}));
    ASSERT_TRUE(run()) << writer;
    auto journals = journals_list(engine);
    ASSERT_TRUE(journals);
    EXPECT_TRUE(journals->empty()) << writer << ": the move was settled";
  }
}

}  // namespace follows_run_test
}  // namespace kestrom::core

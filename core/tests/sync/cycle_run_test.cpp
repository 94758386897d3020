// The sync run against the fake service: its back-off bookkeeping, the change feed's and the
// snapshot's page rules, the library's conflict counts, the reconcile's decisions, the cleanup
// cutoff and the device status report.
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/groups/follows_view.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/removals.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core {
namespace {

using fake_service::ScriptedFault;
using sync_test::SyncHome;

// The feed position most tests start from. It never equals a page_cursor() value, so a stored
// cursor shows whether a page was taken or refused.
constexpr std::string_view kCursorA = "cursor-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Gives a different cursor for each n at one fixed length while n stays within 0 to 8999: 28
// letters and four digits. page_cursor(99) ends in 1099, so the last page of a hundred can be told
// from the others.
std::string page_cursor(int n) {
  return "cursor-" + std::string(28, 'c') + std::to_string(1000 + n);
}

// Adding n to a twelve-digit number keeps the last group of the id at twelve digits for any n from
// 0 up: fmt_skill_id(1) ends in 100000000001. The substr then cuts nothing.
std::string fmt_skill_id(int n) {
  const std::string tail = std::to_string(100000000000 + n);
  return "6f1c2d1e-0d8e-4b7a-9c55-" + tail.substr(0, 12);
}

// Runs the sync steps in this process against a scripted service. A test queues answers or faults,
// calls one step or a whole sync_run, then compares two things: context.partition, which is the
// document in memory, and stored(), which is what was committed. The clock moves only when a test
// sets it, so waits are checked to the millisecond. Queued answers are served in order, so a test
// queues them in the order the run will ask.
class CycleRun : public ::testing::Test, protected SyncHome {
 protected:
  // A partition past its first snapshot, reading the feed from kCursorA.
  void feed_ready() {
    ASSERT_TRUE(sync_begin(context));
    context.partition->needs_snapshot = false;
    context.partition->cursor = std::string(kCursorA);
    // The position has to be committed, not only set in memory: tests that reload after a refused
    // page expect to find kCursorA again.
    ASSERT_TRUE(sync_commit(context));
  }
  // Queues one page. Several calls line up several pages, which successive reads of the feed take
  // in turn.
  void changes_answer(const std::string& body) {
    service.fault_body_queue("GET", "/sync/changes", 200, body);
  }
  // `events` and `extra` are pasted in as raw JSON. Events must already be separated by commas,
  // and `extra` must begin with a comma because it follows the last field directly.
  static std::string changes_body(const std::string& events, bool more, const std::string& next,
                                  const std::string& extra = {}) {
    return "{\"events\":[" + events + "],\"hasMore\":" + (more ? "true" : "false") +
           ",\"nextCursor\":\"" + next + "\",\"cursorExpiresAt\":\"2030-01-01T00:00:00Z\"" + extra +
           "}";
  }
  // The sequence is sent as a JSON string and both ids are fixed, so two events differ only in
  // sequence and kind.
  static std::string event(std::string sequence, std::string kind) {
    return "{\"sequence\":\"" + sequence + "\",\"kind\":\"" + kind +
           "\",\"entityId\":\"6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f\",\"groupId\":"
           "\"7a1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f\"}";
  }
  void retryable_fault(std::optional<std::int64_t> seconds = std::nullopt) {
    // Without a hint the service's outage has no body; with one it names its wait.
    ScriptedFault fault =
        sync_test::fault_at("/sync/snapshot", 503, seconds ? "temporarily_unavailable" : "");
    // The hint travels twice, in the body and in the header, and the fault is marked retryable
    // only when there is one. Without it the bare 503 alone has to be enough for the run to back
    // off.
    fault.retryable = seconds.has_value();
    fault.retry_after_seconds = seconds;
    fault.retry_after_header = seconds.has_value();
    service.fault_queue(fault);
  }
};

// Follows one chain of failures through its waits. With the fixture's own clock.fraction the first
// failure waits 500 ms and the third 2000 ms; with the fraction at 0 a first failure waits 100 ms.
// Each wait is kept in the partition, so it outlives the process, and is repeated in
// next_automatic_run.
TEST_F(CycleRun, RetryableFailuresBackOffWithJitter) {
  const std::int64_t t = clock.millis;
  retryable_fault();
  auto failed = sync_run(context, SyncTrigger::Startup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Unavailable) << failed.error();
  EXPECT_EQ(context.partition->retry_not_before, t + 500);
  EXPECT_EQ(stored().retry_not_before, t + 500);
  EXPECT_EQ(context.next_automatic_run, t + 500);
  EXPECT_FALSE(context.paused);

  // Inside the wait a scheduled run does nothing and a manual one says why.
  clock.millis = t + 100;
  // The skipped run returns success, not an error: a caller cannot tell from the result that
  // nothing was done.
  EXPECT_TRUE(sync_run(context, SyncTrigger::Hint));
  auto waiting = sync_run(context, SyncTrigger::Manual);
  ASSERT_FALSE(waiting);
  // The deadline is t + 500 ms, but the message prints whole seconds, so the milliseconds do not
  // show.
  EXPECT_EQ(waiting.error().message(), "waiting until 2023-11-14T22:13:20Z");

  // The clock jumps well past each deadline so that the next run reaches the service and meets its
  // fault. No run succeeds in between, so retry_count keeps growing: the third failure in a row
  // waits 2000 ms.
  clock.millis = t + 10'000;
  retryable_fault();
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  clock.millis = t + 20'000;
  retryable_fault();
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  EXPECT_EQ(context.retry_count, 3u);
  EXPECT_EQ(context.partition->retry_not_before, t + 20'000 + 2000);

  clock.millis = t + 30'000;
  clock.fraction = 0;
  // Setting the count back to 0 makes the next failure a first one again, so its wait can be set
  // against the 500 ms above with only the fraction changed.
  context.retry_count = 0;
  retryable_fault();
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  EXPECT_EQ(context.partition->retry_not_before, t + 30'000 + 100);

  // Success books the completion and the next automatic run a minute later.
  clock.millis = t + 40'000;
  auto ran = sync_run(context, SyncTrigger::Startup);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(stored().last_completed_at, t + 40'000);
  // The wait must be gone from the stored document too, or a later process would load it and go on
  // waiting after a success.
  EXPECT_EQ(stored().retry_not_before, std::nullopt);
  EXPECT_EQ(context.next_automatic_run, t + 40'000 + 60'000);
  EXPECT_EQ(context.last_failure_code, std::nullopt);
}

// A hint of 2^50 seconds would stop sync for millions of years. The stored wait is 86'400'000 ms,
// one day, however large the hint.
TEST_F(CycleRun, AnUnboundedRetryHintIsClampedToADay) {
  const std::int64_t t = clock.millis;
  retryable_fault(std::int64_t{1} << 50);
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  EXPECT_EQ(stored().retry_not_before, t + 86'400'000);
  // The clock stands exactly on the deadline, and the run goes ahead: the wait covers the time
  // before retry_not_before, not that moment itself.
  clock.millis = t + 86'400'000;
  EXPECT_TRUE(sync_run(context, SyncTrigger::Manual));
}

// A plain "forbidden" is held back only by next_automatic_run in memory. Unlike a 503 it stores no
// retry_not_before, and unlike "membership_revoked" it neither pauses the context nor stops
// authorization.
TEST_F(CycleRun, ForbiddenWaitsAMinuteWithoutPausing) {
  const std::int64_t t = clock.millis;
  service.fault_queue(sync_test::fault_at("/sync/snapshot", 403, "forbidden"));
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  EXPECT_FALSE(context.paused);
  EXPECT_EQ(context.next_automatic_run, t + 60'000);
  EXPECT_EQ(stored().retry_not_before, std::nullopt);
  EXPECT_EQ(context.last_failure_code, "forbidden");
  // A scheduled run before that time does not even load the partition.
  context.partition.reset();
  // Ten milliseconds before the minute is over. The partition was dropped just above, so its still
  // being empty afterwards proves that the run returned before loading it.
  clock.millis = t + 59'990;
  EXPECT_TRUE(sync_run(context, SyncTrigger::Scheduled));
  EXPECT_FALSE(context.partition.has_value());
}

TEST_F(CycleRun, ARevokedMembershipStopsAuthorization) {
  service.fault_queue(sync_test::fault_at("/sync/snapshot", 403, "membership_revoked"));
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  EXPECT_TRUE(context.paused);
  EXPECT_TRUE(stored().authorization_stopped);
  // Clearing the pause by hand leaves authorization_stopped as the reason to refuse. The next run
  // must still end in SignInRequired and set the pause again, so resuming alone does not bring a
  // revoked device back.
  context.paused = false;
  auto again = sync_run(context, SyncTrigger::Manual);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SyncError::Kind::SignInRequired);
  EXPECT_TRUE(context.paused);
}

// A receive pass that changes the partition in memory and then fails.
class HalfDonePasses final : public CyclePasses {
 public:
  // Changes the cursor without a sync_commit and then fails, leaving memory and store apart as a
  // step that breaks halfway does. The other passes succeed without doing anything, so the failure
  // of the run comes from here.
  Result<SkillIdSet, SyncError> receive_pass(SyncContext& context) override {
    context.partition->cursor = std::string("cursor-half-done-half-done-half-done-00");
    return unexpected(SyncError::unavailable("receive failed"));
  }
  Result<SkillIdSet, SyncError> conflict_pass(SyncContext&) override { return SkillIdSet{}; }
  Result<void, SyncError> superseded_by_merge(SyncContext&) override { return {}; }
  Result<void, SyncError> follows_run(SyncContext&) override { return {}; }
  Result<void, SyncError> revision_merge(SyncContext&, std::string_view,
                                         std::span<const contracts::SupersededConflict>,
                                         const contracts::Bundle&,
                                         const contracts::Base&) override {
    return {};
  }
};

// A run after a run keeps the partition the first left stored instead of reading it again, the
// overview, the device status and the groups' view between them read it without counting a
// change, and the kept document is the stored one.
TEST_F(CycleRun, ARunAfterARunKeepsThePartitionItLeftStored) {
  ASSERT_TRUE(sync_run(context, SyncTrigger::Manual));
  ASSERT_TRUE(sync_run(context, SyncTrigger::Manual));
  EXPECT_TRUE(partition_unchanged_since_commit(context));
  (void)sync_state_overview(context);
  (void)device_status_compute(context, false);
  (void)group_local_state_load(context);
  EXPECT_TRUE(partition_unchanged_since_commit(context));
  // replacements() is read before the third run and compared after it. An equal count means the
  // run went on with the same document; a fresh read would have put another in its place.
  const std::uint64_t loaded = context.partition.replacements();
  ASSERT_TRUE(sync_run(context, SyncTrigger::Manual));
  EXPECT_EQ(context.partition.replacements(), loaded);
  // Keeping the document is only right while it matches the store, so the two are compared in
  // full. as_const reads the partition through its const access, so the comparison asks for
  // nothing writable.
  EXPECT_TRUE(stored() == *std::as_const(context.partition));
}

// The steps of a run's end that find nothing to do read the document in place, or prove they
// changed nothing: the acknowledgement after them then compares only the operation it adds.
TEST_F(CycleRun, TheEndStepsThatFindNothingToDoLeaveTheDocumentStored) {
  // Pairs the generation counter with its value at this moment; deletion_cleanup_run takes it
  // further down.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // Each step is wrapped as a function returning void, which ASSERT_TRUE needs, since it leaves
  // the function it stands in with a plain return. A failed assertion therefore ends that step and
  // the loop goes on to the next one.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"superseded by a merge", [&] { ASSERT_TRUE(superseded_by_merge(context)); }},
      {"the deletion cleanup", [&] { ASSERT_TRUE(deletion_cleanup_run(context, guard)); }},
      {"the removal pass", [&] { ASSERT_TRUE(removal_pass(context)); }},
      {"the availability refresh", [&] { placed_skills_availability_refresh(context); }},
      {"the groups' view", [&] { (void)group_local_state_load(context); }},
  };
  ASSERT_TRUE(sync_run(context, SyncTrigger::Manual));
  for (const auto& [label, step] : steps) {
    SCOPED_TRACE(label);
    // Stored afresh before each step, so each is judged on its own.
    ASSERT_TRUE(sync_commit(context));
    // Checked before the step as well as after it, so that a difference found afterwards can only
    // come from the step.
    ASSERT_TRUE(partition_unchanged_since_commit(context));
    step();
    EXPECT_TRUE(partition_unchanged_since_commit(context));
  }
}

TEST_F(CycleRun, AFailedStepsUncommittedChangesAreNotBooked) {
  HalfDonePasses passes;
  // The context keeps a pointer to `passes`, so the object has to live until the run has returned.
  context.cycle_passes = &passes;
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  const contracts::Partition after = stored();
  // The run writes its back-off to the store after the failure. That write must not carry along
  // the cursor the failed pass left in memory: the half-done value is absent while
  // retry_not_before is present.
  EXPECT_NE(after.cursor, "cursor-half-done-half-done-half-done-00");
  EXPECT_TRUE(after.retry_not_before.has_value());
  EXPECT_EQ(context.last_failure_code, "unavailable");
}

TEST_F(CycleRun, ChangePagesAreCheckedBeforeAnythingIsKept) {
  feed_ready();
  struct Case {
    std::string body;
    std::string message;
  };
  // Three pages that must be refused: one that promises more but names the cursor it was read
  // from, which would be fetched forever; one whose second sequence does not rise, 9 after 9; and
  // one with an event kind this client does not know.
  const std::vector<Case> cases = {
      {changes_body("", true, std::string(kCursorA)), "change page"},
      {changes_body(event("9", "group.changed") + "," + event("9", "group.changed"), false,
                    page_cursor(1)),
       "change sequence"},
      {changes_body(event("7", "foo.bar"), false, page_cursor(1)), "unknown event kind foo.bar"},
  };
  for (const Case& c : cases) {
    changes_answer(c.body);
    auto paged = changes_page_run(context);
    ASSERT_FALSE(paged) << c.body;
    EXPECT_EQ(paged.error().kind(), SyncError::Kind::Protocol);
    EXPECT_EQ(paged.error().message(), c.message);
    // Reloading replaces what is in memory with the stored document, so the cursor check below is
    // about what was committed. It also gives the next case the same starting point.
    ASSERT_TRUE(sync_reload(context));
    EXPECT_EQ(context.partition->cursor, std::string(kCursorA));
  }
  // The same repeated cursor is fine on a last page; "10" after "9" passes.
  changes_answer(changes_body(event("9", "group.changed") + "," + event("10", "group.changed"),
                              false, std::string(kCursorA)));
  ASSERT_TRUE(changes_page_run(context));
  // Sequences are compared as numbers. As text "10" sorts before "9", and this page would be
  // refused.
  EXPECT_EQ(context.partition->last_sequence, "10");
  // Exactly the two events of the accepted page. The refused pages, one of which also held two
  // group events, left nothing behind.
  EXPECT_EQ(context.partition->deferred.size(), 2u);
}

TEST_F(CycleRun, ARefusedPageLeavesThePreferenceAlone) {
  feed_ready();
  ASSERT_TRUE(setting_put(engine, kSettingRemoveDeletedFromComputers,
                          contracts::json::Value::boolean(true)));
  // The page is refused for its repeated cursor with hasMore set, yet it also carries a preference
  // opposite to the stored one. If preferences were applied before the page rules were checked,
  // the stored true would turn to false.
  changes_answer(changes_body("", true, std::string(kCursorA),
                              ",\"preferences\":{\"removeDeletedFromComputers\":false}"));
  ASSERT_FALSE(changes_page_run(context));
  auto kept = setting_get(engine, kSettingRemoveDeletedFromComputers);
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->as_bool());
}

TEST_F(CycleRun, TheHundredAndFirstChangePageIsNotRead) {
  feed_ready();
  // Each page has a new cursor and says that more follow, so no page rule stops the reading; only
  // the budget does.
  for (int i = 0; i < 100; ++i) changes_answer(changes_body("", true, page_cursor(i)));
  auto paged = changes_page_run(context);
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error().kind(), SyncError::Kind::Unavailable);
  EXPECT_EQ(paged.error().message(), "change page budget");
  // The pages already read are kept, so a later run goes on after the hundredth page. The error is
  // of the Unavailable kind, the one a service outage gives, and not a Protocol error.
  EXPECT_EQ(stored().cursor, page_cursor(99));
}

TEST_F(CycleRun, SnapshotPagesAreBoundedAndResumed) {
  ASSERT_TRUE(sync_begin(context));
  std::string skills;
  for (int i = 0; i < 60; ++i) {
    contracts::CloudSkill skill;
    skill.skill_id = fmt_skill_id(i);
    skills += (i ? "," : "") + contracts::json::to_json(skill);
  }
  std::string memberships;
  // With the 60 skills above, 41 memberships make 101 entries on the page, though neither list
  // reaches 100 by itself. The page is refused.
  for (int i = 0; i < 41; ++i) memberships += i ? ",{}" : "{}";
  const std::string id = "5f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";
  service.fault_body_queue("GET", "/sync/snapshot", 200,
                           "{\"snapshotId\":\"" + id + "\",\"skills\":[" + skills +
                               "],\"memberships\":[" + memberships +
                               "],\"subscriptions\":[],\"nextPageCursor\":\"" + page_cursor(0) +
                               "\",\"expiresAt\":\"2030-01-01T00:00:00Z\"}");
  auto paged = snapshot_page_run(context);
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error().message(), "snapshot page");

  // A hundred empty pages of one snapshot, each naming another page. Reading stops at the budget,
  // and the cursor for the page after them stays in the stored snapshot as `next`.
  for (int i = 0; i < 100; ++i) {
    service.fault_body_queue("GET", "/sync/snapshot", 200,
                             "{\"snapshotId\":\"" + id +
                                 "\",\"skills\":[],\"memberships\":[],\"subscriptions\":[],"
                                 "\"nextPageCursor\":\"" +
                                 page_cursor(i) + "\",\"expiresAt\":\"2030-01-01T00:00:00Z\"}");
  }
  paged = snapshot_page_run(context);
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error().message(), "snapshot page budget");
  ASSERT_TRUE(stored().snapshot.has_value());
  EXPECT_EQ(stored().snapshot->next, page_cursor(99));
  // Forgets the requests made so far, so that requests().front() below is the first one of the
  // resumed reading.
  service.requests_clear();
  // The last page has a changeCursor in place of nextPageCursor, which is how a snapshot ends and
  // where the change feed begins.
  service.fault_body_queue("GET", "/sync/snapshot", 200,
                           "{\"snapshotId\":\"" + id +
                               "\",\"skills\":[],\"memberships\":[],\"subscriptions\":[],"
                               "\"changeCursor\":\"" +
                               std::string(kCursorA) +
                               "\",\"expiresAt\":\"2030-01-01T00:00:00Z\"}");
  changes_answer(changes_body("", false, page_cursor(200)));
  auto finished = snapshot_page_run(context);
  ASSERT_TRUE(finished) << finished.error();
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_NE(requests.front().query_value("cursor"), nullptr);
  // The resumed reading asks for the stored position. Starting over would send no cursor, or
  // another one, and could spend the whole budget again without ever finishing.
  EXPECT_EQ(*requests.front().query_value("cursor"), page_cursor(99));
  EXPECT_FALSE(context.partition->needs_snapshot);
}

// Counts the reads of the account's transfer list.
class CycleTransfersCounted final : public TransferList {
 public:
  // Reports a complete list without touching the partition, so a change to transfer_after seen in
  // the test below is not this stub's doing.
  Result<bool, SyncError> transfers_fetch(SyncContext& context) override {
    ++calls;
    context.transfers_complete = true;
    return true;
  }
  int calls = 0;
};

TEST_F(CycleRun, ASnapshotWithoutAMappedSkillReadsTheTransfersAgain) {
  CycleTransfersCounted transfers;
  context.transfer_list = &transfers;
  const std::string id = "5f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";
  const std::string last_page = "{\"snapshotId\":\"" + id +
                                "\",\"skills\":[],\"memberships\":[],\"subscriptions\":[],"
                                "\"changeCursor\":\"" +
                                std::string(kCursorA) +
                                "\",\"expiresAt\":\"2030-01-01T00:00:00Z\"}";
  // The order of the two rounds matters because `calls` is never reset: the round without group
  // sync expects 0, and the round with it then expects 1 in total.
  for (const bool group_sync : {false, true}) {
    ASSERT_TRUE(sync_begin(context));
    context.group_sync_enabled = group_sync;
    // Set again in each round, since a finished snapshot clears it and the second round would
    // otherwise have no snapshot to read.
    context.partition->needs_snapshot = true;
    context.partition->follows.transfer_after = "7";
    // Base version 1 marks a skill that has been on the service. The snapshot lists no skills at
    // all, so this mapped one is missing from it, and a transfer could be the reason.
    context.partition->mappings[fmt_skill_id(1)].base.version = 1;
    ASSERT_TRUE(sync_commit(context));
    service.fault_body_queue("GET", "/sync/snapshot", 200, last_page);
    changes_answer(changes_body("", false, page_cursor(200)));
    auto finished = snapshot_page_run(context);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(transfers.calls, group_sync ? 1 : 0);
    // Read again from the start either way.
    EXPECT_FALSE(stored().follows.transfer_after.has_value());
  }
}

TEST_F(CycleRun, ARepeatedLibraryCursorLeavesTheCountsStale) {
  feed_ready();
  contracts::CloudSkill skill;
  skill.skill_id = "6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";
  skill.unresolved_conflicts = 2;
  context.partition->cloud[skill.skill_id] = skill;
  // The counts are marked stale so that there is something to refresh. The two pages queued below
  // name the same next cursor, so the listing can never be completed.
  context.partition->conflict_counts_stale = true;
  service.fault_body_queue("GET", "/library", 200,
                           "{\"items\":[],\"nextCursor\":\"" + page_cursor(1) + "\"}");
  service.fault_body_queue("GET", "/library", 200,
                           "{\"items\":[],\"nextCursor\":\"" + page_cursor(1) + "\"}");
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // The step succeeds although the listing is broken, so wrong paging here does not fail the run.
  // The flag stays set, and the count stays 2: a skill absent from an incomplete listing is not
  // taken to have no conflicts.
  ASSERT_TRUE(library_page_run(context, guard));
  EXPECT_TRUE(context.partition->conflict_counts_stale);
  EXPECT_EQ(context.partition->cloud.at(skill.skill_id).unresolved_conflicts, 2);
}

TEST_F(CycleRun, TheCutoffIsStoredPerAccountAndCleanupHonoursThePreference) {
  ASSERT_TRUE(sync_begin(context));
  contracts::CloudSkill gone;
  gone.skill_id = "6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";
  gone.state = "deleted";
  context.partition->cloud[gone.skill_id] = gone;
  context.partition->mappings[gone.skill_id] = contracts::SkillState{};
  contracts::FollowedGroup group;
  group.skills["s1"].status = contracts::GroupSkillStatus::Retired;
  context.partition->follows.groups["g1"] = group;
  // Records what is already deleted at this moment: the mapped skill whose cloud record says
  // "deleted" and the retired skill of a followed group. Entries are kept under issuer and account
  // id joined by "|", and a group's skill is written as "g1:s1".
  ASSERT_TRUE(cleanup_cutoff_establish(context));
  auto stored_map = setting_get(engine, kSettingDeletionCleanupCutoff);
  ASSERT_TRUE(stored_map && *stored_map);
  EXPECT_EQ(**stored_map, *contracts::json::value_from_json(
                              "{\"" + std::string(sync_test::kIssuer) + "|" + account.account_id +
                              "\":{\"establishedAt\":" + std::to_string(clock.millis) +
                              ",\"personal\":[\"" + gone.skill_id + "\"],\"group\":[\"g1:s1\"]}}"));

  const GenerationGuard guard{*context.generation, context.generation->load()};
  ASSERT_TRUE(setting_put(engine, kSettingRemoveDeletedFromComputers,
                          contracts::json::Value::boolean(false)));
  auto count = deletion_cleanup_run(context, guard);
  ASSERT_TRUE(count);
  // With the preference off nothing is removed, even though a mapped skill deleted on the service
  // is there.
  EXPECT_EQ(*count, 0u);
  // An unreadable preference is an error, never the destructive default.
  ASSERT_TRUE(setting_put(engine, kSettingRemoveDeletedFromComputers,
                          contracts::json::Value::string("yes")));
  EXPECT_FALSE(deletion_cleanup_run(context, guard));
}

TEST_F(CycleRun, ADeletedRecordKeepsASensitiveHold) {
  ASSERT_TRUE(sync_begin(context));
  const std::string id = "6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";
  contracts::SkillState mapping;
  mapping.enabled = true;
  context.partition->mappings[id] = mapping;
  contracts::PendingOperation held;
  held.id = "op-1";
  held.skill_id = id;
  held.automatic = true;
  held.blocked = "sensitive_content";
  // A copy that differs from `held` only in its id and in having no hold, so the different
  // outcomes below come from the hold alone.
  contracts::PendingOperation plain = held;
  plain.id = "op-2";
  plain.blocked.reset();
  context.partition->queue = {held, plain};
  contracts::CloudSkill gone;
  gone.skill_id = id;
  gone.state = "deleted";
  // Applying the deleted record blocks the operation that was free and leaves the existing hold as
  // it was. Overwriting it would lose the information that the content was held as sensitive. The
  // mapping becomes CloudDeleted in either case.
  cloud_record_apply(context, gone);
  EXPECT_EQ(context.partition->queue[0].blocked, "sensitive_content");
  EXPECT_EQ(context.partition->queue[1].blocked, "cloud_deleted");
  EXPECT_EQ(context.partition->mappings.at(id).status, contracts::SkillStatus::CloudDeleted);
}

TEST_F(CycleRun, AnExpiredUploadIsRenewedAtTheStartOfARun) {
  feed_ready();
  const std::string id = "6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";
  contracts::SkillState mapping;
  mapping.enabled = true;
  mapping.status = contracts::SkillStatus::Failed;
  mapping.failure_code = "upload_expired";
  context.partition->mappings[id] = mapping;
  contracts::PendingOperation expired;
  expired.id = "op-expired";
  expired.skill_id = id;
  // Three keys with step 2 and a receipt under "k1" describe an upload that had got partway before
  // it expired.
  expired.keys = {"k1", "k2", "k3"};
  expired.step = 2;
  expired.blocked = "upload_expired";
  context.partition->queue = {expired};
  context.partition->receipts["k1"] = {};
  ASSERT_TRUE(sync_commit(context));
  // The run stops at the feed; the renewal before it is kept.
  service.fault_queue(sync_test::fault_at("/sync/changes", 400, "invalid_request"));
  ASSERT_FALSE(sync_run(context, SyncTrigger::Startup));
  const contracts::Partition after = stored();
  ASSERT_EQ(after.queue.size(), 1u);
  const contracts::PendingOperation& renewed = after.queue[0];
  EXPECT_EQ(renewed.blocked, std::nullopt);
  // A renewed upload starts over: the step returns to 0, new keys replace the old ones in the same
  // number, and the receipt under the old key goes. The operation keeps its id, under which
  // upload_renewals counts this first renewal.
  EXPECT_EQ(renewed.step, 0u);
  EXPECT_EQ(renewed.keys.size(), 3u);
  EXPECT_NE(renewed.keys[0], "k1");
  EXPECT_FALSE(after.receipts.contains("k1"));
  EXPECT_EQ(after.upload_renewals.at("op-expired").renewal.count, 1u);
  // The mapping leaves Failed together with its operation. The run's own failure at the feed comes
  // later and does not put the old state back.
  EXPECT_EQ(after.mappings.at(id).status, contracts::SkillStatus::Pending);
  EXPECT_EQ(after.mappings.at(id).failure_code, std::nullopt);
}

TEST(ReconcileDecisions, QueueMovesRowByRow) {
  using contracts::SkillStatus;
  // The facts of an ordinary edit: a skill the service knows, at base version 2, with new content.
  // Together with cloud_active, set below, they lead to Queue, as the last row shows; the other
  // rows change a few facts and so show what overrides it.
  const QueueFacts base{.cloud_present = true, .content_changed = true, .base_version = 2};
  struct Row {
    std::string situation;
    QueueFacts facts;
    QueueMove move;
  };
  // Copies the base facts for each row, so no row sees another's changes. The parameter is `auto`
  // because every lambda passed in has its own type.
  auto with = [&](auto change) {
    QueueFacts f = base;
    f.cloud_active = true;
    change(f);
    return f;
  };
  const std::vector<Row> rows = {
      {"an unheld operation is queued", with([](auto& f) { f.unblocked_queued = true; }),
       QueueMove::Nothing},
      {"held deletion already carries the folder", with([](auto& f) {
         f.cloud_active = false, f.queue_empty = false, f.held_deletion = true;
         f.held_deletion_carries_folder = true;
       }),
       QueueMove::Nothing},
      {"held deletion, folder content known", with([](auto& f) {
         f.cloud_active = false, f.queue_empty = false, f.held_deletion = true;
         f.folder_hash_known = true;
       }),
       QueueMove::RemoveDeletion},
      {"held deletion, new content",
       with([](auto& f) { f.cloud_active = false, f.queue_empty = false, f.held_deletion = true; }),
       QueueMove::RefreshDeletion},
      {"nothing changed", with([](auto& f) { f.content_changed = false; }), QueueMove::Nothing},
      {"decision open and already queued",
       with([](auto& f) { f.decision_needed = true, f.unsent_decision = true; }),
       QueueMove::Nothing},
      {"never uploaded, something queued",
       with([](auto& f) { f.base_version = 0, f.any_queued = true; }), QueueMove::Nothing},
      {"never uploaded, nothing queued", with([](auto& f) { f.base_version = 0; }),
       QueueMove::FirstUploadStuck},
      {"no service record", with([](auto& f) { f.cloud_present = false; }),
       QueueMove::FirstUploadStuck},
      {"new content", with([](auto&) {}), QueueMove::Queue},
  };
  // queue_move decides from the facts it is given alone, so the table needs no service, store or
  // fixture.
  for (const Row& row : rows) EXPECT_EQ(queue_move(row.facts), row.move) << row.situation;

  struct HoldRow {
    std::string situation;
    bool decision, findings, deleted;
    QueueHold hold;
  };
  const std::vector<HoldRow> holds = {
      {"plain", false, false, false, {std::nullopt, SkillStatus::Pending}},
      {"decision", true, false, false, {"unresolved_local_decision", SkillStatus::Conflict}},
      {"findings", false, true, false, {"sensitive_content", SkillStatus::Pending}},
      {"deleted", false, false, true, {"cloud_deleted", SkillStatus::CloudDeleted}},
      {"findings on a deleted skill keep their hold",
       false,
       true,
       true,
       {"sensitive_content", SkillStatus::CloudDeleted}},
  };
  for (const HoldRow& row : holds) {
    // The hold and the status are chosen separately. For findings on a deleted skill the hold
    // stays "sensitive_content" while the status becomes CloudDeleted. The Conflict passed in
    // shows up only in the row with an open decision.
    EXPECT_EQ(queue_hold(row.decision, SkillStatus::Conflict, row.findings, row.deleted), row.hold)
        << row.situation;
  }

  struct RefusedRow {
    std::string situation;
    RefusedContentFacts facts;
    RefusedContentMove move;
  };
  // Facts a row does not name keep their defaults, and C++20 wants the named ones in declaration
  // order. Neighbouring rows show what tips a decision: a due quota retry turns Keep into Replace,
  // and of two refused operations nothing is dropped unless they are droppable.
  const std::vector<RefusedRow> refused = {
      {"newest carries the folder",
       {.newest_carries_folder = true, .refused_count = 1},
       RefusedContentMove::Keep},
      {"quota retry due",
       {.newest_carries_folder = true, .quota_retry_due = true, .refused_count = 1},
       RefusedContentMove::Replace},
      {"mapping holds", {.mapping_holds = true, .refused_count = 1}, RefusedContentMove::Keep},
      {"another operation held",
       {.other_held = true, .refused_count = 1},
       RefusedContentMove::Keep},
      {"uploaded and droppable", {.refused_count = 2, .droppable = true}, RefusedContentMove::Drop},
      {"one refused, nothing else", {.refused_count = 1}, RefusedContentMove::Replace},
      {"two refused, not droppable", {.refused_count = 2}, RefusedContentMove::Keep},
      {"one refused beside others",
       {.other_queued = true, .refused_count = 1},
       RefusedContentMove::Keep},
  };
  for (const RefusedRow& row : refused) {
    EXPECT_EQ(refused_content_move(row.facts), row.move) << row.situation;
  }
}

TEST_F(CycleRun, OnlyARetainedChangeThatIsNotSettledLeavesTheDevicePending) {
  using contracts::OperationKind;
  ASSERT_TRUE(sync_begin(context));
  context.paused = false;
  // With no pause and no failure code left over, the retained operation is what decides the
  // reported word.
  context.last_failure_code.reset();
  context.partition->last_completed_at = 1'000'999;
  struct Row {
    const char* blocked;
    OperationKind kind;
    bool uncertain;
    std::string_view word;
  };
  // Neither the hold code nor the kind settles a change alone: "accepted_revision_verified" counts
  // as settled for Content but not for Restore. An uncertain operation stays pending even with a
  // code that would otherwise settle it.
  const Row rows[] = {
      {"accepted_revision_verified", OperationKind::Content, false, "up_to_date"},
      {"superseded_by_merge", OperationKind::Content, false, "up_to_date"},
      {"revision_removed", OperationKind::Restore, false, "up_to_date"},
      {"set_aside_for_fresh_start", OperationKind::Metadata, false, "up_to_date"},
      {"accepted_revision_verified", OperationKind::Content, true, "pending"},
      {"accepted_revision_verified", OperationKind::Restore, false, "pending"},
      {"revision_conflict", OperationKind::Content, false, "pending"},
  };
  for (const Row& row : rows) {
    contracts::PendingOperation retained;
    retained.id = "op-1";
    retained.skill_id = fmt_skill_id(1);
    retained.kind = row.kind;
    retained.blocked = std::string(row.blocked);
    retained.uncertain = row.uncertain;
    // Replaces the whole list, so each row is judged with exactly one retained operation.
    context.partition->retained = {retained};
    const auto status = device_status_compute(context, false);
    ASSERT_TRUE(status) << row.blocked;
    EXPECT_EQ(status->sync_state, row.word) << row.blocked << " uncertain " << row.uncertain;
    // 1'000'999 ms is reported as 1'000 seconds: the rest is cut off, not rounded up.
    EXPECT_EQ(status->last_completed_sync_at, 1'000);
  }
}

TEST_F(CycleRun, DeviceStatusBodyAndBackOff) {
  DeviceStatus status{1'000'999 / 1000, "up_to_date", std::nullopt};
  // The body is compared as exact text, so field order counts, and a missing failure code is
  // written as null instead of being left out. 1000 seconds after the epoch is 00:16:40.
  EXPECT_EQ(device_status_body(status),
            "{\"failureCode\":null,\"lastCompletedSyncAt\":\"1970-01-01T00:16:40Z\","
            "\"syncState\":\"up_to_date\"}");

  ASSERT_TRUE(sync_begin(context));
  context.partition->last_completed_at = 1'000'999;
  struct Case {
    std::int64_t seconds;
    std::int64_t wait;
  };
  // The service's hint is kept between two bounds. 10 seconds is raised to 300'000 ms, five
  // minutes, and 200'000 seconds, more than two days, is cut to 86'400'000 ms, one day.
  for (const Case c : {Case{10, 300'000}, Case{200'000, 86'400'000}}) {
    // Clears the wait from the round before and the record of what was last reported, as either
    // could keep the report from being sent and the fault from being met.
    context.next_report_at.reset();
    context.partition->reported.reset();
    ScriptedFault fault =
        sync_test::fault_at("/devices/self/status", 503, "temporarily_unavailable");
    fault.retry_after_seconds = c.seconds;
    service.fault_queue(fault);
    auto sent = device_status_report(context, false);
    ASSERT_FALSE(sent);
    EXPECT_EQ(context.next_report_at, clock.millis + c.wait);
  }
  // Only the wait is cleared this time, not `reported`. The report still goes out, so the failed
  // attempts were not booked as delivered.
  context.next_report_at.reset();
  auto sent = device_status_report(context, false);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(*sent);
  // The same state is not sent again.
  auto again = device_status_report(context, false);
  ASSERT_TRUE(again);
  // False with a successful result means that there was nothing new to send, which is different
  // from a failed report.
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace kestrom::core

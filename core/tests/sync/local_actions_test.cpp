// The local sync actions on one skill, the review texts, and the sync state overview.
#include <gtest/gtest.h>

#include <algorithm>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "receive_fixture.hpp"
#include "sync/library_lookups.hpp"

namespace kestrom::core {
namespace {

using sync_test::ReceiveHome;
using sync_test::UploadedSkill;

// Each test starts from one skill uploaded to a fake service and then drives the sync actions
// directly, without running a whole sync cycle. `context.partition` is the state in memory and
// `stored()` is the state that was committed, so a test that edits the first by hand calls
// `sync_commit` before it takes the second as its baseline. The stop and include tests check the
// mapping, the queue, the receive issues and the exclusion side by side, because one action has to
// move them together. The overview tests need no commit, since `sync_state_overview` works from
// the partition in memory.
class LocalActions : public ::testing::Test, protected ReceiveHome {
 protected:
  // Initialized after the `ReceiveHome` base, which it needs for the upload. The skill exists in
  // the account at this point but has no cloud record or mapping here until a test adds them.
  UploadedSkill uploaded = upload(sync_test::skill_files("demo", 1), "Demo");

  // The record has to be in the partition before the pass, which places skills from it. A failed
  // ASSERT leaves only this helper, so the calling test would carry on and `mapping()` would then
  // throw.
  void place() {
    cloud_record(uploaded.skill);
    ASSERT_TRUE(placement_pass(context, RunStart::ByUser));
    ASSERT_TRUE(context.partition->mappings.contains(uploaded.skill.skill_id));
  }
  // Returns a reference into the partition in memory, so changes made through it reach `stored()`
  // only with a commit. `at` throws for an unmapped skill, so call `place()` first.
  contracts::SkillState& mapping() {
    return context.partition->mappings.at(uploaded.skill.skill_id);
  }
};

TEST_F(LocalActions, IncludingAStoppedSkillEnablesItAndClearsTheExclusionTogether) {
  place();
  mapping().enabled = false;
  mapping().status = contracts::SkillStatus::Stopped;
  // Being stopped has two halves, the mapping's flag and status and this exclusion. Both are set
  // so that the include has to undo both; with one left over, the skill would be enabled yet still
  // excluded.
  ASSERT_TRUE(personal_exclusion_set(context, *context.partition, uploaded.skill.skill_id,
                                     PersonalExclusionChange::Stop));
  auto included = skill_sync_include(context, uploaded.skill.skill_id);
  ASSERT_TRUE(included) << included.error();
  EXPECT_TRUE(stored().mappings.at(uploaded.skill.skill_id).enabled);
  EXPECT_EQ(stored().mappings.at(uploaded.skill.skill_id).status,
            contracts::SkillStatus::Installed);
  // The `*` unwraps the lookup's result, and the check is on the optional reason inside it.
  // Without it the line would ask whether the lookup itself failed.
  EXPECT_FALSE(*sync_exclusion_reason(context, sync_test::kIssuer, account.account_id,
                                      uploaded.skill.skill_id));

  // A mapping in conflict needs a decision first and nothing changes.
  mapping().enabled = false;
  mapping().status = contracts::SkillStatus::Conflict;
  // Committed so that the baseline below already holds the conflict, and the comparison after the
  // refusal shows only what the include wrote.
  ASSERT_TRUE(sync_commit(context));
  const contracts::Partition before = stored();
  auto refused = skill_sync_include(context, uploaded.skill.skill_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SyncError::local_conflict("this skill needs a recovery decision first"));
  EXPECT_EQ(stored(), before);

  // Including an id that is neither mapped nor excluded succeeds, whereas stopping the same id is
  // refused as not synced here.
  auto unknown = skill_sync_include(context, "b1c2d3e4-0000-4000-8000-0000000000f9");
  EXPECT_TRUE(unknown) << "no exclusion and no mapping: nothing to do";
}

TEST_F(LocalActions, StoppingASkillBlocksItsQueueAndRecordsTheExclusionTogether) {
  place();
  // Refers to the uploaded record and not to a key in the partition, so it stays valid while the
  // actions change the maps.
  const std::string& id = uploaded.skill.skill_id;
  const auto queued = [&](std::string op_id, std::string skill,
                          std::optional<std::string> blocked) {
    contracts::PendingOperation operation;
    operation.id = std::move(op_id);
    operation.skill_id = std::move(skill);
    operation.kind = contracts::OperationKind::Metadata;
    operation.blocked = std::move(blocked);
    return operation;
  };
  const std::string other = "b1c2d3e4-0000-4000-8000-0000000000f9";
  // The three operations are the three cases: one free to send, one already blocked for another
  // reason, and one that belongs to a different skill and must stay untouched.
  context.partition->queue = {queued("op-1", id, std::nullopt),
                              queued("op-2", id, "sensitive_content"),
                              queued("op-3", other, std::nullopt)};
  context.partition->receive_issues[id] = {"forbidden", "no", std::nullopt};
  ASSERT_TRUE(sync_commit(context));
  // The folder name comes from the mapping's local side, and the text is read before the stop, to
  // compare with afterwards.
  const std::filesystem::path folder = home / ".agents" / "skills" / mapping().local->name;
  const std::string skill_md = journal_test::read_text(folder / "SKILL.md");

  auto stopped = skill_sync_stop(context, id);
  ASSERT_TRUE(stopped) << stopped.error();
  const contracts::Partition after = stored();
  // Equality of the whole partition shows that the stop committed everything it changed in memory.
  EXPECT_EQ(after, *context.partition);
  EXPECT_FALSE(after.mappings.at(id).enabled);
  EXPECT_EQ(after.mappings.at(id).status, contracts::SkillStatus::Stopped);
  ASSERT_EQ(after.queue.size(), 3u);
  EXPECT_EQ(after.queue[0].blocked, std::optional<std::string>("stopped_by_user"));
  // The stop replaces the earlier `sensitive_content` reason, so both operations of this skill
  // carry the same one.
  EXPECT_EQ(after.queue[1].blocked, std::optional<std::string>("stopped_by_user"));
  EXPECT_EQ(after.queue[2].blocked, std::nullopt);
  EXPECT_FALSE(after.receive_issues.contains(id));
  EXPECT_EQ(*sync_exclusion_reason(context, sync_test::kIssuer, account.account_id, id),
            SyncExclusionReason::Stopped);
  EXPECT_EQ(journal_test::read_text(folder / "SKILL.md"), skill_md) << "the folder stays";

  // Synced here again: the stop's blocked operations are set aside, and the skill syncs.
  ASSERT_TRUE(skill_sync_include(context, id));
  EXPECT_TRUE(stored().mappings.at(id).enabled);
  // The two are op-1 and op-2; op-3 belongs to the other skill and is not set aside.
  EXPECT_EQ(stored().retained.size(), 2u);
}

TEST_F(LocalActions, StoppingAnAccountSkillNotMappedHereOnlyRecordsTheExclusion) {
  cloud_record(uploaded.skill);
  const std::string& id = uploaded.skill.skill_id;
  context.partition->receive_issues[id] = {"name_in_use", "taken", std::nullopt};
  ASSERT_TRUE(sync_commit(context));
  // A cloud record is enough for a stop to be accepted. No mapping is created for it, so the
  // exclusion alone has to keep the skill out of later passes.
  ASSERT_TRUE(skill_sync_stop(context, id));
  EXPECT_FALSE(stored().mappings.contains(id));
  EXPECT_FALSE(stored().receive_issues.contains(id));
  EXPECT_EQ(*sync_exclusion_reason(context, sync_test::kIssuer, account.account_id, id),
            SyncExclusionReason::Stopped);
  // Excluded, the skill is not placed by the next run.
  ASSERT_TRUE(placement_pass(context, RunStart::ByUser));
  EXPECT_FALSE(stored().mappings.contains(id));
}

TEST_F(LocalActions, AStopIsRefusedForAnUnfinishedApplyOrASkillNotSyncedHere) {
  place();
  const std::string& id = uploaded.skill.skill_id;
  // An apply whose install needs the person: its intent outlives every begin.
  auto bundle = mapped_skill_manifest(engine, *mapping().local);
  ASSERT_TRUE(bundle);
  auto review = sync_review_create(engine, *bundle, library.string(), "interrupted");
  ASSERT_TRUE(review) << review.error().display();
  contracts::PendingApply pending;
  pending.review_id = review->review_id;
  mapping().pending_apply = pending;
  ASSERT_TRUE(sync_commit(context));
  // The row carries the same review id as the pending apply, which ties the two together. Its
  // `recovery_required` phase is what keeps the intent through `sync_begin`.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
      "txn, phase, created_at, updated_at) VALUES ('op-i', ?1, '/r', '-', 'interrupted', ?2, "
      "'t', 'recovery_required', 0, 0)",
      {SqlValue(review->review_id), SqlValue(review->bundle_hash)}));
  ASSERT_TRUE(sync_begin(context));
  // Guards the first row below: if the begin had dropped the intent, the stop would have no
  // unfinished change to refuse for.
  ASSERT_TRUE(mapping().pending_apply);
  const contracts::Partition before = stored();
  struct Row {
    std::string skill_id;
    SyncError refusal;
  };
  // The rows are a mapped skill with an unfinished apply, a well-formed id with neither mapping
  // nor record, and text that is no id at all. The last two get the same answer.
  const Row rows[] = {
      {id, SyncError::recovery_required("finish the interrupted change first")},
      {"b1c2d3e4-0000-4000-8000-0000000000f9", SyncError::local_conflict("not synced here")},
      {"../account", SyncError::local_conflict("not synced here")},
  };
  for (const Row& row : rows) {
    auto refused = skill_sync_stop(context, row.skill_id);
    ASSERT_FALSE(refused) << row.skill_id;
    EXPECT_EQ(refused.error(), row.refusal) << row.skill_id;
    // One baseline serves every row because no refusal may write anything, so a change made by an
    // earlier row would show here too.
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(
        *sync_exclusion_reason(context, sync_test::kIssuer, account.account_id, row.skill_id));
  }
}

TEST_F(LocalActions, TheUploadReviewSentenceNamesCountBytesAndWhatIsLeftOut) {
  contracts::WireManifest wire;
  // The sizes add up to the 60 bytes in the sentence, 10 + 20 + 30. The hashes are filler of the
  // right length and do not appear in the text.
  wire.files = {{"SKILL.md", 10, std::string(64, 'a'), false},
                {"a.md", 20, std::string(64, 'b'), false},
                {"b.sh", 30, std::string(64, 'c'), true}};
  // Orders paths by byte value, where uppercase comes before lowercase: `SKILL.md`, `a.md`,
  // `b.sh`.
  std::sort(wire.files.begin(), wire.files.end(),
            [](const auto& x, const auto& y) { return x.path < y.path; });
  auto manifest = contracts::manifest_validate(wire);
  ASSERT_TRUE(manifest);
  const std::string sentence =
      "Upload all 3 files (60 bytes) privately to this account. Scripts retain their executable "
      "bit. Source and license are included as shown; no agent activation is implied.";
  EXPECT_EQ(upload_review_description({*manifest, {}}), sentence);
  // The names left out are joined with commas in a sentence of their own, which is absent when the
  // list is empty, as in the check before.
  EXPECT_EQ(upload_review_description({*manifest, {"a", "b"}}), sentence + " Not synced: a, b.");
  EXPECT_TRUE(group_role_is_editor("owner"));
  EXPECT_TRUE(group_role_is_editor("publisher"));
  // Roles match exactly, including case, and a missing role grants no editing.
  EXPECT_FALSE(group_role_is_editor("Owner"));
  EXPECT_FALSE(group_role_is_editor("member"));
  EXPECT_FALSE(group_role_is_editor(std::nullopt));
}

TEST_F(LocalActions, ARevisionPageIsRequestedOnlyForACanonicalSkillId) {
  // Empties the request log so that the check after the loop counts only what the refused ids
  // caused.
  service.requests_clear();
  // A path that climbs, an id in uppercase and an empty id all fail as protocol errors before a
  // request is made.
  for (const std::string id : {"../account", "B1C2D3E4-0000-4000-8000-0000000000AA", ""}) {
    auto page = revision_page_fetch(context, id, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), SyncError::Kind::Protocol);
  }
  EXPECT_TRUE(service.requests().empty());
  auto page = revision_page_fetch(context, uploaded.skill.skill_id, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->revisions.size(), 1u);
  EXPECT_EQ(page->revisions[0].revision_id, uploaded.skill.current_revision_id);
}

TEST_F(LocalActions, TheOverviewShowsUnmappedActiveCloudSkillsAsAvailable) {
  cloud_record(uploaded.skill);
  SyncStateOverview overview = sync_state_overview(context);
  ASSERT_EQ(overview.skills.size(), 1u);
  EXPECT_EQ(overview.skills[0].status, contracts::SkillStatus::Available);
  EXPECT_EQ(overview.waiting, std::vector<std::string>{uploaded.skill.skill_id});
  EXPECT_TRUE(overview.receiving_enabled);

  // With an issue it is still available, with the issue's texts, and not waiting.
  context.partition->receive_issues[uploaded.skill.skill_id] = {"forbidden", "no", std::nullopt};
  // The overview is a snapshot, so it is built again after each change to the partition.
  overview = sync_state_overview(context);
  EXPECT_EQ(overview.skills[0].status, contracts::SkillStatus::Available);
  EXPECT_EQ(overview.skills[0].failure_code, "forbidden");
  EXPECT_TRUE(overview.waiting.empty());

  // Placed, then a newer revision desired: shown pending, stored installed.
  context.partition->receive_issues.clear();
  place();
  mapping().desired_revision_id = "b1c2d3e4-0000-4000-8000-0000000000f1";
  overview = sync_state_overview(context);
  EXPECT_EQ(overview.skills[0].status, contracts::SkillStatus::Pending);
  // Pending is worked out for the overview from the differing desired revision; the mapping's own
  // status is not rewritten.
  EXPECT_EQ(mapping().status, contracts::SkillStatus::Installed);

  context.started = false;
  overview = sync_state_overview(context);
  EXPECT_FALSE(overview.receiving_enabled);
  EXPECT_TRUE(overview.waiting.empty());
}

// Mappings with and without a cloud record and cloud records with and without a mapping, ids
// interleaved: one entry each, in id order, each mapping as it is stored.
TEST_F(LocalActions, TheOverviewListsEverySkillOnceInIdOrder) {
  place();
  const std::string placed = uploaded.skill.skill_id;
  // The ids differ only in their last character, so that character alone decides their order among
  // themselves.
  const auto id = [](char last) {
    return "6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5" + std::string(1, last);
  };
  contracts::CloudSkill deleted = uploaded.skill;
  deleted.skill_id = id('1');
  deleted.state = "deleted";
  contracts::CloudSkill available = uploaded.skill;
  available.skill_id = id('f');
  contracts::SkillState mapped_alone = mapping();
  // The copied mapping gets its own id, which is also its key below, and no cloud record, so the
  // overview can take its status only from the mapping.
  mapped_alone.cloud_id = id('0');
  mapped_alone.status = contracts::SkillStatus::Stopped;
  context.partition->cloud.emplace(deleted.skill_id, deleted);
  context.partition->cloud.emplace(available.skill_id, available);
  context.partition->mappings.emplace(mapped_alone.cloud_id, mapped_alone);
  const SyncStateOverview overview = sync_state_overview(context);
  std::vector<std::pair<std::string, contracts::SkillStatus>> listed;
  for (const auto& skill : overview.skills) listed.emplace_back(skill.cloud_id, skill.status);
  std::vector<std::pair<std::string, contracts::SkillStatus>> expected = {
      {id('0'), contracts::SkillStatus::Stopped},
      {id('1'), contracts::SkillStatus::CloudDeleted},
      {placed, contracts::SkillStatus::Installed},
      {id('f'), contracts::SkillStatus::Available}};
  // Sorting the expectation keeps the test independent of where the placed id falls. The ids are
  // distinct, so the status never decides the order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // Four skills are listed but only three have records, because the stopped mapping has none.
  ASSERT_EQ(overview.cloud.size(), 3u);
  EXPECT_TRUE(std::is_sorted(overview.cloud.begin(), overview.cloud.end(),
                             [](const auto& a, const auto& b) { return a.skill_id < b.skill_id; }));
}

}  // namespace
}  // namespace kestrom::core

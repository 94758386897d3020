// Tests of a followed group's sync pass against the fake service: the idle pass that sends no
// request, the follow that changed while its heads were read, heads judged one by one with the
// failures a skill keeps and those that end the pass, skills retired when they left the group,
// and new heads left for later while the transfer list is not read to its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "groups/follows_run.hpp"
#include "groups/follows_run_steps.hpp"
#include "groups/local_scan.hpp"
#include "groups/merge.hpp"
#include "groups/placement.hpp"
#include "groups/sync_pass.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace sync_pass_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::GroupSkillStatus;

// Runs the sync pass of one followed group with its scan, head judgement, merge and sending
// replaced by steps that record their calls. Reading the heads, retiring skills, placing them and
// committing remain real and work on the fixture's home and fake service. A test sets up skills
// and the service's answer, calls pass(), then compares the recorded calls and the stored state.
// Context, steps and service live through a whole test, so counts and failures carry over from one
// pass to the next unless cleared.
const std::string kGroup = "e1c2d3e4-0000-4000-8000-000000000001";
const std::string kHeadsPath = "/groups/" + kGroup + "/sync/heads";

// The offset of 100 gives skill 1 an id ending in 101. head_of takes revision ids from the same
// function with 50 added, so revision 1 ends in 151 and does not meet a skill id.
std::string skill_id_of(int n) { return fmt::format("e1c2d3e4-0000-4000-8000-{:012d}", 100 + n); }

// The default sequence "5" is later than the "1" that installed() gives its skills, so a head from
// the service is newer than the one on record.
contracts::GroupHead head_of(int n, std::string sequence = "5") {
  contracts::GroupHead head;
  head.skill_id = skill_id_of(n);
  head.install_name = fmt::format("team-{}", n);
  head.version = 1;
  head.current_revision_id = skill_id_of(50 + n);
  head.bundle_hash = std::string(64, 'a');
  head.file_count = 1;
  head.total_bytes = 10;
  head.metadata.display_name = "Skill";
  head.state = "active";
  head.head_sequence = std::move(sequence);
  head.updated_at = "2026-01-01T00:00:00Z";
  return head;
}

// Records what the pass asks; a head's judgement fails with the error set for its skill.
class RecordingPassSteps final : public GroupPassSteps {
 public:
  Result<void, SyncError> group_local_scan(SyncContext&, std::string_view,
                                           const GroupExclusions&) override {
    // Counted so that a test can tell that the pass scanned even when it sent no request.
    ++scans;
    return {};
  }
  Result<void, SyncError> group_head_reconcile(SyncContext& context, std::string_view group_id,
                                               const fs::path& folder, std::int64_t generation,
                                               const contracts::GroupHead& head) override {
    // Noted before the failure is looked up, so the list holds failed heads too and shows the
    // order in which the pass went through them.
    judged.push_back(head.skill_id);
    // A failure is not used up by being returned. It comes back on each pass until the test clears
    // the map.
    if (const auto failing = failures.find(head.skill_id); failing != failures.end()) {
      return unexpected(failing->second);
    }
    // The group must already be followed, since at() throws otherwise. The skill, in contrast, is
    // created when it has no record, which is how a new head becomes an installed skill here.
    auto& group = context.partition->follows.groups.at(std::string(group_id));
    contracts::GroupSkill& skill = group.skills[head.skill_id];
    skill.skill_id = head.skill_id;
    skill.install_name = head.install_name;
    skill.folder = (folder / head.skill_id).string();
    skill.generation = generation;
    skill.latest = head;
    skill.base = head;
    skill.status = GroupSkillStatus::Installed;
    return {};
  }
  void group_stopped_head_note(SyncContext&, std::string_view, const fs::path&, std::int64_t,
                               const contracts::GroupHead& head) override {
    stopped.push_back(head.skill_id);
  }
  Result<GroupMergeSets, SyncError> group_merge_pass(SyncContext&, std::string_view,
                                                     const std::optional<std::set<std::string>>&,
                                                     const GroupExclusions&) override {
    ++merges;
    // Empty sets tell the pass that the merge found nothing.
    return GroupMergeSets{};
  }
  Result<void, SyncError> group_write_send(SyncContext&, std::string_view,
                                           std::span<const contracts::FollowOperationKind>,
                                           const GroupWriteAccept&) override {
    ++sends;
    return {};
  }

  int scans = 0;
  int merges = 0;
  int sends = 0;
  std::vector<std::string> judged;
  std::vector<std::string> stopped;
  std::map<std::string, SyncError> failures;
};

class IncompleteTransfers final : public TransferList {
 public:
  // Answers that the list was not read to its end, without an error and without asking the
  // service.
  Result<bool, SyncError> transfers_fetch(SyncContext&) override { return false; }
};

class GroupSyncPass : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  GroupSyncPass() {
    context.group_sync_enabled = true;
    group_follows_attach(context);
    folder = group_folder_path(home, account.account_id, kGroup);
    contracts::FollowedGroup group;
    group.group_id = kGroup;
    group.name = "Team";
    group.visibility = "private";
    // The second number, 2, is the follow generation the other helpers agree with: installed()
    // uses it for skills and heads_answer() for the viewer. A test that wants a changed follow
    // passes another one.
    group.grant = contracts::FollowGrant{1, 2, "2026-01-01T00:00:00Z"};
    group.folder = folder.string();
    // Only the record is made. The group's folder is neither created nor registered here, so the
    // first test can show that the pass does both.
    context.partition->follows.groups.emplace(kGroup, group);
  }

  contracts::GroupSkill& installed(int n) {
    contracts::GroupSkill skill;
    skill.skill_id = skill_id_of(n);
    skill.install_name = fmt::format("team-{}", n);
    skill.generation = 2;
    // Only the path is set and no folder is made on disk. The test of leaving skills creates one
    // itself, because that decides whether a retired record is kept.
    skill.folder = (folder / skill.skill_id).string();
    skill.status = GroupSkillStatus::Installed;
    skill.latest = head_of(n, "1");
    skill.base = skill.latest;
    // Returns the record inside the partition, not the local copy, so a caller works with what the
    // pass will see.
    return group().skills.insert_or_assign(skill.skill_id, skill).first->second;
  }
  contracts::FollowedGroup& group() { return context.partition->follows.groups.at(kGroup); }
  void heads_answer(std::vector<contracts::GroupHead> heads, std::int64_t follow_generation = 2) {
    contracts::GroupHeadList list;
    // Name and visibility differ from the fixture's "Team" and "private", so a test can see that
    // the pass took them over from the answer.
    list.group = json::Value::object({{"groupId", json::Value::string(kGroup)},
                                      {"name", json::Value::string("Renamed")},
                                      {"visibility", json::Value::string("public")}});
    list.head_sequence = "9";
    list.complete = true;
    list.skills = std::move(heads);
    // The viewer's part carries the membership version, 4, and the follow generation, which the
    // pass compares with the one in the group's grant.
    list.viewer = contracts::Viewer{"member", 4, contracts::ViewerFollow{1, follow_generation}};
    service.group_heads_set(kGroup, list);
  }
  int heads_requests() const {
    int count = 0;
    // Each comparison adds 0 or 1, so the sum is the number of requests made to exactly this path.
    for (const std::string& path : request_paths()) count += path == kHeadsPath;
    return count;
  }
  Result<void, SyncError> pass() { return group_skill_placement(context, kGroup, steps); }

  fs::path folder;
  RecordingPassSteps steps;
};

TEST_F(GroupSyncPass, AnIdleGroupSendsNoRequestButStillMergesSendsAndPlaces) {
  installed(1);
  // Three things make the group idle: the applied generation is that of the grant, the applied
  // sequence equals the known head sequence, and the only skill is of generation 2 as well.
  group().applied_generation = 2;
  group().head_sequence = "4";
  group().applied_sequence = "4";
  auto done = pass();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(heads_requests(), 0);
  EXPECT_EQ(steps.scans, 1);
  EXPECT_EQ(steps.merges, 1);
  EXPECT_EQ(steps.sends, 1);
  // The folder was made and registered on the way.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(managed_placement_active(engine.store(), folder.string(),
                                       {account.account_id, account.device_id}, {kGroup, kGroup}));

  // A hint, a skill of another generation or a pending head each call for the heads again.
  heads_answer({head_of(1)});
  // The sequences still match, so the hint alone causes the request. The pass also clears it in
  // the stored state, or each later pass would ask again.
  group().hinted = true;
  ASSERT_TRUE(pass());
  EXPECT_EQ(heads_requests(), 1);
  EXPECT_FALSE(stored().follows.groups.at(kGroup).hinted);
}

TEST_F(GroupSyncPass, AFollowThatChangedWhileReadingFailsAndKeepsTheHeadsUnapplied) {
  installed(1);
  // The service reports generation 3 while the grant says 2, so the heads may belong to another
  // follow than the one on record.
  heads_answer({head_of(1), head_of(2)}, 3);
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Unavailable);
  EXPECT_EQ(failed.error().message(), "the follow changed while reading the group");
  // The generation is checked before any head is judged, and nothing of the answer is taken over,
  // not even the membership version.
  EXPECT_TRUE(steps.judged.empty());
  EXPECT_FALSE(group().applied_sequence);
  EXPECT_FALSE(group().membership_version);
}

TEST_F(GroupSyncPass, HeadsAreJudgedInOrderAndOnlyAnAllAppliedListMovesTheSequence) {
  installed(1);
  installed(2);
  contracts::GroupSkill& leaving = installed(3);
  fs::create_directories(leaving.folder);  // still on disk: the retired record stays
  // Skill 3 is not in this complete list, which means it left the group. Skill 2 comes before
  // skill 1, so the check below tells list order from id order.
  heads_answer({head_of(2), head_of(1)});

  // A busy skill is a failure of that skill alone. The pass goes on and succeeds, and the skill is
  // marked as needing attention with the code "busy".
  steps.failures.emplace(skill_id_of(1), SyncError::busy());
  auto done = pass();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(steps.judged, (std::vector<std::string>{skill_id_of(2), skill_id_of(1)}));
  contracts::FollowedGroup saved = stored().follows.groups.at(kGroup);
  EXPECT_EQ(saved.skills.at(skill_id_of(1)).status, GroupSkillStatus::NeedsAttention);
  EXPECT_EQ(saved.skills.at(skill_id_of(1)).failure_code, "busy");
  EXPECT_EQ(saved.skills.at(skill_id_of(3)).status, GroupSkillStatus::Retired);
  EXPECT_EQ(saved.skills.at(skill_id_of(3)).failure_code, "removed_from_group");
  // One head was not applied, so the sequence must not move. Otherwise the group would look idle
  // and the failed head would not be read again.
  EXPECT_FALSE(saved.applied_sequence);
  EXPECT_EQ(saved.name, "Renamed");
  EXPECT_EQ(saved.visibility, "public");
  // The group's own details are saved even though one of its heads failed.
  EXPECT_EQ(saved.membership_version, 4);

  // A failure of the service ends the pass.
  steps.failures.clear();
  // A broken connection says nothing about skill 2 in particular, so it is returned as the error
  // of the pass and not kept on the skill.
  steps.failures.emplace(skill_id_of(2), SyncError::transport("connection reset"));
  EXPECT_EQ(pass().error().kind(), SyncError::Kind::Transport);

  // All applied: the sequence moves; the retired skill whose folder is gone is dropped.
  steps.failures.clear();
  fs::remove_all(leaving.folder);
  ASSERT_TRUE(sync_reload(context));
  ASSERT_TRUE(pass());
  saved = stored().follows.groups.at(kGroup);
  // The value is the sequence of the list, "9", and not the "5" of its heads.
  EXPECT_EQ(saved.applied_sequence, "9");
  EXPECT_EQ(saved.applied_generation, 2);
  EXPECT_FALSE(saved.skills.contains(skill_id_of(3)));
}

TEST_F(GroupSyncPass, NewHeadsWaitForTheTransfersAndAFailingAdoptionBecomesThePassError) {
  installed(1);
  heads_answer({head_of(1), head_of(2)});
  IncompleteTransfers incomplete;
  // The context keeps a plain pointer, so the object must live for as long as a pass may use it.
  // Attaching the follows again below puts another list in its place.
  context.transfer_list = &incomplete;
  ASSERT_TRUE(pass());
  // Skill 2 has no record, and a transfer not read yet might turn out to be its source, so its
  // head waits. Skill 1 is known and is judged as usual.
  EXPECT_EQ(steps.judged, std::vector<std::string>{skill_id_of(1)});
  // The waiting head keeps the sequence where it was, so the next pass reads the heads again.
  EXPECT_FALSE(stored().follows.groups.at(kGroup).applied_sequence);

  // Transfers read whole; the new skill failed three adoptions already.
  group_follows_attach(context);
  context.transfer_page_budget = 4;
  // The count is kept by skill id in the follow state, since the new skill has no record that
  // could hold a failure. With three behind it, the next failure is returned by the pass.
  context.partition->follows.adoption_failures[skill_id_of(2)] = 3;
  steps.failures.emplace(skill_id_of(2), SyncError::local_conflict("the name is taken"));
  steps.judged.clear();
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the name is taken");
  EXPECT_EQ(steps.judged, (std::vector<std::string>{skill_id_of(1), skill_id_of(2)}));
  // Placement and the final commit still ran; the new skill has no record.
  EXPECT_EQ(steps.sends, 2);
  EXPECT_FALSE(stored().follows.groups.at(kGroup).skills.contains(skill_id_of(2)));
}

TEST(HeadSequence, ComparesAsDecimalNumbers) {
  // Compared as text, "9" would come after "10" and the pass would take a newer list for an older
  // one. Equal sequences are not less in either direction.
  EXPECT_TRUE(head_sequence_less("9", "10"));
  EXPECT_FALSE(head_sequence_less("10", "9"));
  EXPECT_TRUE(head_sequence_less("19", "20"));
  EXPECT_FALSE(head_sequence_less("20", "20"));
}

}  // namespace sync_pass_test
}  // namespace kestrom::core

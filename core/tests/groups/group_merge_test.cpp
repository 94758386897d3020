// The group merge: which skills are candidates (a lost save, or one untouched waiting save), what
// its record makes of the skill and the queue, the writes it builds, which failed downloads stop
// it; and against the fake service, a save the group refused with revision_conflict is merged,
// installed and queued again, and two people changing one group skill at once: different files
// arrive merged on both computers, the same file becomes a conflict each can see, keep or settle,
// with nothing of either person's text lost.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "groups/follows_run_steps.hpp"
#include "groups/local_scan.hpp"
#include "groups/merge.hpp"
#include "groups/placement.hpp"
#include "groups/sync_pass.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/snapshots.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace group_merge_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

// These ids are fixed so that the helpers below agree with each other: a write, a skill and a
// conflict built separately still name the same group, skill and conflict, and a test breaks that
// match on purpose where it needs to.
const std::string kGroup = "9a000000-0000-4000-8000-000000000001";
const std::string kSkill = "c0ffee00-0000-4000-8000-000000000002";
const std::string kConflict = "cf000000-0000-4000-8000-000000000003";
// The round brackets matter: std::string(64, 'a') is 64 letters, while braces would read the two
// values as a list of characters and give a string of two. No bundle stands behind these hashes,
// so code that looks for their content finds none.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');
const std::string kHashD(64, 'd');

// Version and sequence are set apart because they are separate facts: the version orders a skill's
// revisions, the sequence says which head is the newer news. A test can so give an older sequence
// to a head with the same version.
contracts::GroupHead head_of(std::int64_t version, const std::string& revision,
                             const std::string& hash, const std::string& sequence) {
  contracts::GroupHead head;
  head.skill_id = kSkill;
  head.install_name = "team-notes";
  head.version = version;
  head.current_revision_id = revision;
  head.bundle_hash = hash;
  head.state = "active";
  head.head_sequence = sequence;
  return head;
}

// In the fixtures kRev1 is the base, kRev2 the group's newest revision and kRevCandidate the
// revision of the refused save. Some cases put one of them in another role just to have an id that
// does not match.
const std::string kRev1 = "11111111-0000-4000-8000-000000000001";
const std::string kRev2 = "22222222-0000-4000-8000-000000000002";
const std::string kRevCandidate = "33333333-0000-4000-8000-000000000003";

// A follow in which a merge is allowed: a publisher at membership version 3 and generation 7. The
// authority {3, 7} in the saves below is this same pair, membership first, so changing either side
// alone makes an authority that no longer fits.
contracts::FollowedGroup group_followed() {
  contracts::FollowedGroup group;
  group.group_id = kGroup;
  group.visibility = "private";
  group.grant = contracts::FollowGrant{1, 7, "2026-01-01T00:00:00Z"};
  group.role = "publisher";
  group.membership_version = 3;
  return group;
}

// A save refused with revision_conflict: base v1 placed here, the group at v2.
contracts::GroupSkill skill_lost_save() {
  // The values have to agree for this to be a candidate: conflict_id is the id inside lost_save,
  // local_hash and the conflict's base hash are both the base's kHashA, generation is the group's
  // 7, and latest has both a higher version and another revision than base.
  contracts::GroupSkill skill;
  skill.skill_id = kSkill;
  skill.install_name = "team-notes";
  skill.generation = 7;
  skill.base = head_of(1, kRev1, kHashA, "10");
  skill.latest = head_of(2, kRev2, kHashB, "11");
  skill.local_hash = kHashA;
  skill.status = GroupSkillStatus::NeedsAttention;
  skill.failure_code = "revision_conflict";
  skill.conflict_id = kConflict;
  skill.kept_hash = kHashC;
  contracts::LostSave lost;
  // The order is conflict id, candidate revision, candidate hash, base hash, authority. The
  // candidate hash kHashC is also kept_hash, the content the refused save carried.
  lost.conflict = {kConflict, kRevCandidate, kHashC, kHashA, {3, 7}};
  lost.audience = "private";
  skill.lost_save = lost;
  return skill;
}

// The same skill before anything was refused: base v1 and latest v2 stay, and every trace of a
// conflict is cleared. All three fields must go, since a waiting save with a conflict still on
// record is no candidate.
contracts::GroupSkill skill_saved_here() {
  contracts::GroupSkill skill = skill_lost_save();
  skill.status = GroupSkillStatus::SavedHere;
  skill.failure_code.reset();
  skill.conflict_id.reset();
  skill.lost_save.reset();
  return skill;
}

// A save that has not begun to be sent. Its id is also its last key, a rule the tests keep
// whenever they give a copy another id. The id is fixed, so calling this twice gives two writes
// with the same id; tests that queue several must replace it.
contracts::GroupWrite save_waiting() {
  contracts::GroupWrite write;
  write.id = "44444444-0000-4000-8000-000000000004";
  write.keys = {"55555555-0000-4000-8000-000000000005", write.id};
  write.kind = FollowOperationKind::Save;
  write.group_id = kGroup;
  write.skill_id = kSkill;
  write.bundle_hash = kHashC;
  write.audience = "private";
  // The expected base repeats the revision and version of skill_saved_here's base. The merge
  // compares them, so a save made over another base is left alone.
  json::Value body = json::Value::object();
  body.set("expectedBase", json::Value::object({{"revisionId", json::Value::string(kRev1)},
                                                {"version", json::Value::integer(1)}}));
  body.set("authority", contracts::editor_authority_to_json({3, 7}));
  write.body = std::move(body);
  return write;
}

// Each row starts from one of two valid shapes and changes one thing, so a wrong answer points at
// a single condition. The two unchanged rows come first: without them, a fixture that was never a
// candidate would let every "false" row pass.
TEST(GroupMergeCandidate, BothShapesHoldOnlyWithEveryConditionAndANewerGroupVersion) {
  using Group = contracts::FollowedGroup;
  using Skill = contracts::GroupSkill;
  using Write = contracts::GroupWrite;
  struct Case {
    const char* name;
    // Picks the starting shape: true gives skill_saved_here with save_waiting in the queue, false
    // gives skill_lost_save with an empty queue.
    bool pending_shape;
    // Gets the inputs by reference and may alter any of them; the last bool is whether this device
    // may edit group skills.
    std::function<void(Group&, Skill&, std::vector<Write>&, bool&)> change;
    bool candidate;
  };
  const auto none = [](Group&, Skill&, std::vector<Write>&, bool&) {};
  const std::vector<Case> cases = {
      {"lost save", false, none, true},
      {"waiting save", true, none, true},
      {"member role", false, [](Group& g, Skill&, auto&, bool&) { g.role = "member"; }, false},
      {"no membership version", false,
       [](Group& g, Skill&, auto&, bool&) { g.membership_version.reset(); }, false},
      {"device without group editing", false, [](Group&, Skill&, auto&, bool& e) { e = false; },
       false},
      {"held", false, [](Group&, Skill& s, auto&, bool&) { s.hold = "sensitive_content"; }, false},
      {"other generation", false, [](Group&, Skill& s, auto&, bool&) { s.generation = 6; }, false},
      {"repository link", false,
       [](Group&, Skill& s, auto&, bool&) { s.latest.link = contracts::SourceLink{}; }, false},
      {"four merged", false, [](Group&, Skill& s, auto&, bool&) { s.merged_conflicts = 4; }, true},
      {"five merged", false, [](Group&, Skill& s, auto&, bool&) { s.merged_conflicts = 5; }, false},
      {"conflict of another save", false,
       [](Group&, Skill& s, auto&, bool&) { s.conflict_id = kRev1; }, false},
      {"refused over another base", false,
       [](Group&, Skill& s, auto&, bool&) { s.lost_save->conflict.base_hash = kHashD; }, false},
      {"authority of an older membership", false,
       [](Group&, Skill& s, auto&, bool&) {
         // The follow is at membership version 3, so an authority given at version 2 no longer
         // speaks for this member.
         s.lost_save->conflict.authority.membership_version = 2;
       },
       false},
      {"sent for another audience", false,
       [](Group&, Skill& s, auto&, bool&) { s.lost_save->audience = "public"; }, false},
      {"lost save with a queued write", false,
       [](Group&, Skill&, auto& w, bool&) { w.push_back(save_waiting()); }, false},
      {"two waiting saves", true, [](Group&, Skill&, auto& w, bool&) { w.push_back(w[0]); }, false},
      {"waiting save started", true, [](Group&, Skill&, auto& w, bool&) { w[0].step = 1; }, false},
      {"waiting save uncertain", true,
       [](Group&, Skill&, auto& w, bool&) { w[0].uncertain = true; }, false},
      {"waiting save over another base", true,
       [](Group&, Skill&, auto& w, bool&) {
         // The version still matches and the revision does not, which shows that the revision is
         // compared as well.
         w[0].body.set("expectedBase",
                       json::Value::object({{"revisionId", json::Value::string(kRev2)},
                                            {"version", json::Value::integer(1)}}));
       },
       false},
      {"waiting save with a conflict on record", true,
       [](Group&, Skill& s, auto&, bool&) { s.conflict_id = kConflict; }, false},
      {"same version, other revision", false,
       [](Group&, Skill& s, auto&, bool&) { s.latest.version = 1; }, false},
      {"same revision", false,
       [](Group&, Skill& s, auto&, bool&) { s.latest.current_revision_id = kRev1; }, false},
  };
  for (const Case& c : cases) {
    Group group = group_followed();
    Skill skill = c.pending_shape ? skill_saved_here() : skill_lost_save();
    std::vector<Write> pending;
    if (c.pending_shape) pending.push_back(save_waiting());
    bool editing = true;
    c.change(group, skill, pending, editing);
    // The pointers are taken after the change has run, because a change may append to pending.
    // Growing the vector moves its elements, and pointers taken earlier would be left dangling.
    std::vector<const Write*> queued;
    for (const Write& write : pending) queued.push_back(&write);
    const auto candidate = group_merge_candidate(group, skill, queued, editing);
    EXPECT_EQ(candidate.has_value(), c.candidate) << c.name;
    // EXPECT_EQ lets the test go on after a mismatch, so this keeps the checks below from reading
    // an empty candidate, and from judging one that should not exist.
    if (!candidate || !c.candidate) continue;
    if (c.pending_shape) {
      EXPECT_TRUE(candidate->pending_save) << c.name;
      // A waiting save lends the merge the authority from its own body; a lost save has no write
      // left, so there the authority comes from the recorded conflict and is turned into JSON.
      EXPECT_EQ(candidate->authority, *pending[0].body.find("authority")) << c.name;
    } else {
      // ASSERT rather than EXPECT, since back() on an empty list would be undefined. A failure
      // here ends the test, with the remaining cases not run.
      ASSERT_EQ(candidate->conflicts.size(), 1u) << c.name;
      EXPECT_EQ(candidate->conflicts.back().conflict_id, kConflict) << c.name;
      EXPECT_EQ(candidate->authority, contracts::editor_authority_to_json({3, 7})) << c.name;
    }
    EXPECT_EQ(candidate->installed_hash, kHashA) << c.name;
  }
  // Without condition 4 the same version is still a candidate (the follows status asks so).
  Skill same = skill_lost_save();
  // The table has this same change as "same version, other revision", where group_merge_candidate
  // gives nothing. merge_candidate_build leaves that one check out, so the two must not be
  // swapped.
  same.latest.version = 1;
  EXPECT_TRUE(merge_candidate_build(group_followed(), same, {}, true));
}

// The split is by what the failure says. A missing, expired or forbidden revision, or a bundle or
// answer that makes no sense, concerns one skill and the pass can go on to others. A limit, a lost
// connection, a pause or a spent budget would meet the next skill as well, so the pass ends.
TEST(GroupMergeFetch, AnAbsentExpiredOrForbiddenRevisionIsNothingAndTheServiceStopsThePass) {
  const auto remote = [](const char* code) {
    contracts::RemoteError error;
    error.code = code;
    return SyncError::remote(error);
  };
  EXPECT_FALSE(group_fetch_error_stops(remote("not_found")));
  EXPECT_FALSE(group_fetch_error_stops(remote("revision_expired")));
  EXPECT_FALSE(group_fetch_error_stops(remote("forbidden")));
  EXPECT_TRUE(group_fetch_error_stops(remote("rate_limited")));
  EXPECT_TRUE(group_fetch_error_stops(SyncError::transport("down")));
  EXPECT_TRUE(group_fetch_error_stops(SyncError::paused()));
  EXPECT_TRUE(group_fetch_error_stops(SyncError::unavailable("budget")));
  EXPECT_FALSE(group_fetch_error_stops(SyncError::invalid_bundle("bad")));
  EXPECT_FALSE(group_fetch_error_stops(SyncError::protocol("odd")));
  // A failure that does not stop the pass turns into a success holding no value. The outer check
  // asks whether the call succeeded, the inner one whether there is something in it, and callers
  // have to ask both.
  auto nothing = group_fetch_optional(Result<int, SyncError>(unexpected(remote("forbidden"))));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// Works on the follow state directly, with one group and one lost save put into it by hand. The
// tests then call group_merge_record and read back what it did to the skill and the queue, with no
// run and no group on the service.
class GroupMergeRecord : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  GroupMergeRecord() {
    contracts::FollowedGroup group = group_followed();
    group.skills.emplace(kSkill, skill_lost_save());
    context.partition->follows.groups.emplace(kGroup, std::move(group));
  }
  // Looks the skill up afresh at each call, and uses at() so that a record that dropped the entry
  // would throw instead of quietly making an empty one.
  contracts::GroupSkill& skill() {
    return context.partition->follows.groups.at(kGroup).skills.at(kSkill);
  }
  std::vector<contracts::GroupWrite>& queue() { return context.partition->follows.queue; }
  // What a finished merge of the lost save asks for: settle kConflict and queue one new save. The
  // new save has an id of its own so that a test can tell it from save_waiting in the queue.
  contracts::PendingGroupMerge lost_merge() {
    contracts::PendingGroupMerge merge;
    merge.supersedes = kConflict;
    contracts::GroupWrite save = save_waiting();
    // Both are set together to keep the rule that a write's id is its last key.
    save.id = save.keys.back() = "66666666-0000-4000-8000-000000000006";
    merge.queue.push_back(save);
    return merge;
  }
};

TEST_F(GroupMergeRecord, ALostSaveSettledCountsUpToFiveAndTheFifthStopsTheNextMerge) {
  // Four is the highest count that still allows a merge, so this one goes through and brings it to
  // 5.
  skill().merged_conflicts = 4;
  group_merge_record(context, kGroup, kSkill, skill().latest, kHashD, lost_merge());
  EXPECT_EQ(skill().status, GroupSkillStatus::SavedHere);
  EXPECT_EQ(skill().merged_conflicts, 5u);
  EXPECT_FALSE(skill().lost_save);
  // local_hash becomes the group's kHashB, not the merged kHashD. It is the hash the next save is
  // built over, and the merged content is carried by the queued save until the group accepts it.
  EXPECT_EQ(skill().local_hash, kHashB);
  EXPECT_FALSE(skill().kept_hash);
  ASSERT_EQ(queue().size(), 1u);

  // The group refuses the merged save too: no further merge of this skill.
  contracts::GroupSkill again = skill_lost_save();
  // The rest is made to fit the recorded state: base and local hash are the group's v2 content,
  // the conflict was refused over that same kHashB, and latest is v3. With every other condition
  // met, the count of 5 is what turns the skill away.
  again.merged_conflicts = skill().merged_conflicts;
  again.base = skill().base;
  again.local_hash = kHashB;
  again.lost_save->conflict.base_hash = kHashB;
  again.latest = head_of(3, kRevCandidate, kHashC, "12");
  EXPECT_FALSE(group_merge_candidate(group_followed(), again, {}, true));
}

TEST_F(GroupMergeRecord, AnOlderHeadMovesTheBaseButNotTheLatestAndAResultLikeTheGroupsIsInstalled) {
  // As text "99" sorts after "100", so a plain string comparison would take the older head for the
  // newer one. These two values catch that.
  skill().latest.head_sequence = "100";
  contracts::GroupHead older = head_of(2, kRev2, kHashB, "99");
  contracts::PendingGroupMerge merge;
  merge.supersedes = kConflict;
  // The merge was made against the head at "99" while the state already knows "100". The base has
  // to be the head that was really merged, and latest must not go backwards, or the newer version
  // would be forgotten.
  group_merge_record(context, kGroup, kSkill, older, kHashB, merge);
  EXPECT_EQ(skill().latest.head_sequence, "100");
  EXPECT_EQ(skill().base->head_sequence, "99");
  // The result hash kHashB is the hash of the head merged against, so there is nothing of one's
  // own left to send: no save is queued and the skill counts as installed.
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_FALSE(skill().failure_code);
  EXPECT_TRUE(queue().empty());
}

TEST_F(GroupMergeRecord, AReplacedSaveThatStartedSendingKeepsTheResultHereAndTheQueueWhole) {
  contracts::FollowedGroup& group = context.partition->follows.groups.at(kGroup);
  group.skills[kSkill] = skill_saved_here();
  contracts::GroupWrite started = save_waiting();
  // A step above 0 means that sending has begun. The service may already know this write, so it
  // can't be swapped for another one.
  started.step = 1;
  queue().push_back(started);
  contracts::PendingGroupMerge merge = lost_merge();
  // This merge comes from a waiting save, so it names the write it replaces instead of a conflict
  // it settles.
  merge.supersedes.reset();
  merge.replaces = started.id;
  group_merge_record(context, kGroup, kSkill, skill().latest, kHashD, merge);
  EXPECT_EQ(skill().status, GroupSkillStatus::NeedsAttention);
  // The merged content is not lost when its save can't be queued: kHashD is remembered as
  // kept_hash, and the skill asks for attention with a reason and a text for the person.
  EXPECT_EQ(skill().failure_code, "local_changes");
  EXPECT_EQ(skill().failure_detail,
            "Changed on this computer and combined with the group's newest version; your changes "
            "stay here.");
  EXPECT_EQ(skill().kept_hash, kHashD);
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].id, started.id) << "the save being sent stays";

  // Untouched, it is replaced in place; a full queue lends the replaced save's room.
  queue().clear();
  group.skills[kSkill] = skill_saved_here();
  // One less than the limit, each with its own id and skill so that none is mistaken for the save
  // being replaced. The waiting save added after the loop fills the queue.
  for (std::size_t i = 0; i < kFollowQueueLimit - 1; ++i) {
    contracts::GroupWrite other = save_waiting();
    other.id = other.keys.back() = contracts::new_random_id();
    other.skill_id = contracts::new_random_id();
    queue().push_back(other);
  }
  queue().push_back(save_waiting());
  // save_waiting gives the same id every time, so this names the entry just queued.
  merge.replaces = save_waiting().id;
  group_merge_record(context, kGroup, kSkill, skill().latest, kHashD, merge);
  EXPECT_EQ(skill().status, GroupSkillStatus::SavedHere);
  // The queue was full before and is exactly as full after. Checking for room without counting the
  // replaced save would have refused the merge here.
  EXPECT_EQ(queue().size(), kFollowQueueLimit);
  EXPECT_EQ(queue().back().id, merge.queue[0].id);
}

TEST_F(GroupMergeRecord, TheMergedSaveHasAKeyPerFileAndTwoAndNamesTheNewestVersion) {
  auto bundle =
      contracts::bundle_from_files({{"SKILL.md", "---\nname: n\ndescription: d\n---\n", false},
                                    {"a.md", "a\n", false},
                                    {"b.md", "b\n", false}});
  ASSERT_TRUE(bundle);
  // Built from the helpers and not from the fixture's state, so base v1 and latest v2 are as
  // skill_lost_save sets them.
  auto candidate = group_merge_candidate(group_followed(), skill_lost_save(), {}, true);
  ASSERT_TRUE(candidate);
  auto write = group_merge_upload_write(context.random, *candidate, bundle->manifest());
  ASSERT_TRUE(write) << sync_error_display(write.error());
  // Three files and two more make five keys, and the last of them is the write's id. A fourth file
  // would make it six.
  ASSERT_EQ(write->keys.size(), 5u);
  EXPECT_EQ(write->id, write->keys[4]);
  // The merged content already holds the group's v2, so the save is made over v2. Naming the old
  // base v1 again would get it refused a second time.
  EXPECT_EQ(*write->body.find("expectedBase"),
            json::Value::object({{"revisionId", json::Value::string(kRev2)},
                                 {"version", json::Value::integer(2)}}));
  // The conflicts travel with the write, so that once the save is accepted it is known which ones
  // it may have settled.
  EXPECT_EQ(write->supersedes, candidate->conflicts);
  EXPECT_EQ(write->audience, "private");
}

// A candidate's changes are what differs between its base and itself, and its conflict may be
// dropped when the target has all of them. Files the target has beyond that, such as c.md here, do
// not matter.
TEST_F(GroupMergeRecord, AConflictIsDiscardedOnlyWhenTheTargetHoldsEveryChangeOfItsCandidate) {
  // The result is dereferenced without a check, so the files given must form a valid bundle; that
  // is why each set includes a SKILL.md with its header.
  const auto bundle = [](std::vector<std::pair<std::string, std::string>> files) {
    std::vector<contracts::BundleFile> list;
    for (auto& [path, bytes] : files) list.push_back({path, bytes, false});
    return *contracts::bundle_from_files(std::move(list));
  };
  const std::string md = "---\nname: n\ndescription: d\n---\n";
  const auto base = bundle({{"SKILL.md", md}, {"a.md", "a\n"}, {"b.md", "b\n"}});
  const auto held = bundle({{"SKILL.md", md}, {"a.md", "A\n"}, {"b.md", "b\n"}});
  const auto dropped = bundle({{"SKILL.md", md}, {"a.md", "a\n"}});
  const auto target = bundle({{"SKILL.md", md}, {"a.md", "A\n"}, {"b.md", "b\n"}, {"c.md", "c\n"}});
  // The target is left out because it is passed as a manifest. The conflicts are known by hash
  // alone, so their two sides have to be in the snapshot store to be compared.
  for (const auto* stored : {&base, &held, &dropped}) {
    ASSERT_TRUE(snapshot_store(engine, *stored));
  }
  const auto hash = [](const contracts::Bundle& b) {
    return contracts::manifest_digest(b.manifest());
  };
  // First: a.md went from "a" to "A" and the target has "A", so it is covered. Second: b.md was
  // deleted, yet the target still has it. Third: kHashD was never stored, so its changes can't be
  // known and the conflict stays.
  const std::vector<contracts::GroupConflict> conflicts = {
      {kConflict, kRevCandidate, hash(held), hash(base), {3, 7}},
      {kRev1, kRev2, hash(dropped), hash(base), {3, 7}},
      {kRev2, kRev1, kHashD, hash(base), {3, 7}},
  };
  const auto discards =
      merged_conflict_discards(context, kGroup, kSkill, conflicts, target.manifest());
  ASSERT_EQ(discards.size(), 1u) << "the deletion is missing and the third has no snapshot";
  EXPECT_EQ(discards[0].kind, FollowOperationKind::Discard);
  // A discard uploads nothing, so its own id is the one key it needs.
  EXPECT_EQ(discards[0].keys, std::vector<std::string>{discards[0].id});
  EXPECT_EQ(discards[0].supersedes, std::vector<contracts::GroupConflict>{conflicts[0]});
  // The discard uses the authority of the conflict it drops and says which status it expects, so
  // one that somebody has settled meanwhile is not overwritten unseen.
  EXPECT_EQ(discards[0].body,
            json::Value::object({{"authority", contracts::editor_authority_to_json({3, 7})},
                                 {"conflictId", json::Value::string(kConflict)},
                                 {"expectedStatus", json::Value::string("unresolved")}}));
}

TEST(GroupWriteView, AWritesEntryNamesItsAuthorityAndOnlyADiscardOfConflictsIsAutomatic) {
  contracts::GroupWrite save = save_waiting();
  const json::Value entry = group_write_view(save);
  // The whole text is compared, so a field added, removed or renamed fails here too. Fields
  // without a value are written as null and not left out.
  EXPECT_EQ(json::to_json(entry),
            R"({"authority":{"followGeneration":7,"membershipVersion":3},"automatic":false,)"
            R"("blocked":null,"groupId":")" +
                kGroup + R"(","kind":"save","operationId":")" + save.id +
                R"(","outcome":null,"skillId":")" + kSkill + R"(","uncertain":false})");
  contracts::GroupWrite discard = save;
  discard.kind = FollowOperationKind::Discard;
  // A discard that supersedes nothing was asked for by a person. One that lists conflicts followed
  // from a merged save, and is marked as automatic.
  EXPECT_FALSE(group_write_view(discard).find("automatic")->as_bool());
  discard.supersedes.push_back({kConflict, kRevCandidate, kHashC, kHashA, {3, 7}});
  EXPECT_TRUE(group_write_view(discard).find("automatic")->as_bool());
  // A body without an authority still gives the field, as null, so a reader can count on it being
  // there.
  discard.body = json::Value::object();
  EXPECT_TRUE(group_write_view(discard).find("authority")->is_null());
}

// ---- against the fake service ----

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
  // before the next scan reads the folder.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Two files that can be changed apart from each other: changes to different ones merge, changes to
// the same one conflict.
fake_service::FakeSkillFiles notes(const std::string& a, const std::string& b) {
  return {{"SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nBody.\n"},
          {"notes/a.md", a},
          {"notes/b.md", b}};
}

// A second person's computer on the same fake service: an account and home of its own.
struct OtherHome {
  // The service is shared by reference and has to outlive this object. The tests keep it in their
  // fixture and make this a local variable, so it does.
  explicit OtherHome(fake_service::FakeService& service)
      : account(service.account_add("Bea", "desk")),
        transport(std::make_shared<fake_service::FakeServiceTransport>(service)),
        credentials(std::make_shared<fake_service::FakeServiceCredentials>(service, account)),
        context(SyncContextParts{engine, std::string(sync_test::kIssuer), transport, credentials,
                                 clock}) {
    context.identity = contracts::Account{account.account_id, account.device_id};
    context.paused = false;
    context.started = true;
    context.home = home;
    context.group_sync_enabled = true;
    context.group_editing_permitted = true;
    group_follows_attach(context);
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
  }
  // Members are set up in this order, whatever the constructor's list says. The context uses the
  // engine, transport, credentials and clock, and the credentials use the account, so each has to
  // stand before what uses it. The context comes last and is therefore destroyed first.
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  // fs::canonical resolves links and throws when the path does not exist, so the workspace must
  // have made its home already.
  fs::path home = fs::canonical(ws.home());
  fake_service::FakeAccount account;
  std::shared_ptr<fake_service::FakeServiceTransport> transport;
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials;
  sync_test::FixedSyncClock clock;
  SyncContext context;
};

// One sync run on one computer. sync_begin comes first because the steps after it work on the
// state it prepares, and the page budget is set anew so that earlier runs don't use up this one's.
Result<void, SyncError> run_on(SyncContext& context, bool hinted, const std::string& group_id) {
  KESTROM_TRY(sync_begin(context));
  // A group that is not followed yet has no entry to mark, and at() would throw on it.
  if (hinted && context.partition->follows.groups.contains(group_id)) {
    context.partition->follows.groups.at(group_id).hinted = true;
  }
  context.transfer_page_budget = 10;
  return follows_run(context, engine_follows_run_steps());
}

// Follows the group and then does one ordinary run. The tests add a second run before they expect
// the skill to be installed.
Result<void, SyncError> follow_on(SyncContext& context, const std::string& group_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(follow_group(context, group_id, engine_follows_run_steps()));
  return run_on(context, false, group_id);
}

class GroupMerging : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  GroupMerging() {
    context.group_sync_enabled = true;
    context.group_editing_permitted = true;
    group_follows_attach(context);
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
    group_id = service.group_create(account.account_id, "Team", "private");
    // The skill's folder is named by its id and not by its install name. The path needs group_id,
    // so the group is created first.
    folder = group_folder_path(home, account.account_id, group_id) / kSkill;
  }
  contracts::GroupSkill& skill() {
    return context.partition->follows.groups.at(group_id).skills.at(kSkill);
  }
  // Bea joins as a publisher, the group's skill is published, and both computers follow it and
  // place it; gives Bea's folder of the skill.
  fs::path both_following_with(OtherHome& bea) {
    service.membership_set(bea.account.account_id, group_id, "publisher");
    // Published before either of them follows, so the first runs already find a version to place.
    service.group_skill_publish(group_id, kSkill, "team-notes",
                                sync_test::service_bundle_of(notes("one\n", "one\n")), "Notes");
    EXPECT_TRUE(follow_on(context, group_id));
    EXPECT_TRUE(run_on(context, false, group_id));
    auto followed = follow_on(bea.context, group_id);
    EXPECT_TRUE(followed) << sync_error_display(followed.error());
    EXPECT_TRUE(run_on(bea.context, false, group_id));
    return group_folder_path(bea.home, bea.account.account_id, group_id) / kSkill;
  }
  std::string group_id;
  fs::path folder;
};

TEST_F(GroupMerging, ASaveRefusedWithRevisionConflictIsMergedInstalledAndQueuedAgain) {
  service.group_skill_publish(group_id, kSkill, "team-notes",
                              sync_test::service_bundle_of(notes("one\n", "one\n")), "Notes");
  ASSERT_TRUE(follow_on(context, group_id));
  ASSERT_TRUE(run_on(context, false, group_id));
  ASSERT_EQ(skill().status, GroupSkillStatus::Installed);
  // Four still lets one more merge through. The count then goes 4, 5 and, once the group accepts
  // the save, 0, so the zero checked at the end can't be a value that never changed.
  skill().merged_conflicts = 4;
  ASSERT_TRUE(sync_commit(context));

  // This computer queues its change of a.md; another editor's b.md reaches the group first.
  write_text(folder / "notes" / "a.md", "mine\n");
  ASSERT_TRUE(sync_begin(context));
  const auto exclusions = sync_exclusions_read(context, context.issuer, account.account_id);
  ASSERT_TRUE(exclusions);
  // The scan finds the edited folder and queues a save over v1. It has to run before the other
  // editor publishes, so that the save is outdated by the time it is sent.
  ASSERT_TRUE(group_local_scan(context, group_id, *exclusions, {}));
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  service.group_skill_publish(group_id, kSkill, "team-notes",
                              sync_test::service_bundle_of(notes("one\n", "theirs\n")), "Notes");
  const std::array saves{FollowOperationKind::Save};
  // Forgets the earlier downloads, so that the check below sees just the requests made while
  // sending.
  service.requests_clear();
  // A refused save is still a successful send: the refusal is recorded on the skill and the call
  // does not fail. Callers have to read the skill to learn the outcome.
  ASSERT_TRUE(group_write_send(context, group_id, saves, {}));
  ASSERT_EQ(skill().failure_code, "revision_conflict");
  ASSERT_TRUE(skill().lost_save);
  // The candidate is the save's own upload: its files are read from the write's bundle.
  for (const auto& request : service.requests()) {
    EXPECT_FALSE(request.method == "GET" && request.path.find("/files/") != std::string::npos)
        << request.path;
  }
  ASSERT_EQ(service.group_conflicts_of(group_id, kSkill).size(), 1u);
  EXPECT_EQ(service.group_conflicts_of(group_id, kSkill)[0].status, "unresolved");

  // One run does the whole way from the refusal to the accepted save: merge, install, send, and
  // the discard of the old conflict.
  auto ran = run_on(context, true, group_id);
  ASSERT_TRUE(ran) << sync_error_display(ran.error());

  // The refused save was merged with the group's b.md, installed into the folder and sent again.
  EXPECT_EQ(read_text(folder / "notes" / "a.md"), "mine\n");
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "theirs\n");
  const auto head = service.group_head_get(group_id, kSkill);
  ASSERT_TRUE(head);
  // v1 was the first publish, v2 the other editor's b.md, and v3 is the merged save.
  EXPECT_EQ(head->version, 3) << "the merged save is the group's newest version";
  // The bundle is read back from disk, so this compares what the person really has with what the
  // group has.
  auto folder_bundle = skill_folder_bundle_only(engine, folder.parent_path().string(), kSkill);
  ASSERT_TRUE(folder_bundle);
  EXPECT_EQ(head->bundle_hash, contracts::manifest_digest(folder_bundle->manifest()));
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_FALSE(skill().lost_save);
  EXPECT_EQ(skill().merged_conflicts, 0u) << "the accepted save counts from nothing again";
  const auto conflicts = service.group_conflicts_of(group_id, kSkill);
  // A settled conflict stays in the service's list and changes its status, so the count is still
  // one.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].status, "discarded")
      << "the merged save held the refused change, so its conflict was discarded";
  EXPECT_TRUE(context.partition->follows.queue.empty());
}

// The save is over v1 and the group is at v2, but both versions have the same content. The merge
// result is then the person's own files unchanged, and all that is needed is a save that names v2.
TEST_F(GroupMerging, AWaitingSaveOverAnUnchangedGroupVersionIsRebasedWithoutADownload) {
  const auto files = notes("one\n", "one\n");
  service.group_skill_publish(group_id, kSkill, "team-notes", sync_test::service_bundle_of(files),
                              "Notes");
  ASSERT_TRUE(follow_on(context, group_id));
  ASSERT_TRUE(run_on(context, false, group_id));
  // The same content published again: a new version with the base's bundle hash.
  service.group_skill_publish(group_id, kSkill, "team-notes", sync_test::service_bundle_of(files),
                              "Notes");
  write_text(folder / "notes" / "a.md", "mine\n");
  ASSERT_TRUE(sync_begin(context));
  const auto exclusions = sync_exclusions_read(context, context.issuer, account.account_id);
  ASSERT_TRUE(exclusions);
  ASSERT_TRUE(group_local_scan(context, group_id, *exclusions, {}));
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  const contracts::GroupWrite before = context.partition->follows.queue[0];
  // Set by hand because no run has told this computer about v2. Without it latest would still be
  // v1, and the skill would be no candidate.
  skill().latest = *service.group_head_get(group_id, kSkill);
  // Counted as late as possible, so that a later difference can only come from the pass itself.
  const std::size_t requests = service.requests().size();

  auto sets =
      group_merge_pass(context, group_id, std::nullopt, *exclusions, engine_follows_run_steps());
  ASSERT_TRUE(sets) << sync_error_display(sets.error());
  EXPECT_EQ(sets->merged, std::set<std::string>{kSkill});
  EXPECT_EQ(service.requests().size(), requests) << "nothing is downloaded";
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  const contracts::GroupWrite& after = context.partition->follows.queue[0];
  // The rebased save is a new operation, with new ids for the write, its upload and its revision.
  // The same files need the same number of keys, and the bundle hash stays because the content
  // did.
  EXPECT_NE(after.id, before.id);
  EXPECT_EQ(after.keys.size(), before.keys.size());
  EXPECT_NE(*after.body.find("uploadId"), *before.body.find("uploadId"));
  EXPECT_NE(*after.body.find("revisionId"), *before.body.find("revisionId"));
  EXPECT_EQ(after.body.find("expectedBase")->find("version")->as_i64(), 2);
  EXPECT_EQ(after.bundle_hash, before.bundle_hash);
  EXPECT_EQ(skill().status, GroupSkillStatus::SavedHere);

  // An empty set of skills looks at none.
  auto none = group_merge_pass(context, group_id, std::set<std::string>{}, *exclusions,
                               engine_follows_run_steps());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->merged.empty() && none->skipped.empty());
}

// Goes through three outcomes of the same lost save: a clash the person must settle, a merge that
// failed for want of room, and one that succeeds. The attempt remembered in the context decides
// whether the next pass tries again.
TEST_F(GroupMerging, AFinalAttemptStopsTheSameMergeAndOneThatIsNotIsTriedAgain) {
  service.group_skill_publish(group_id, kSkill, "team-notes",
                              sync_test::service_bundle_of(notes("one\n", "one\n")), "Notes");
  ASSERT_TRUE(follow_on(context, group_id));
  ASSERT_TRUE(run_on(context, false, group_id));
  write_text(folder / "notes" / "b.md", "mine\n");
  ASSERT_TRUE(sync_begin(context));
  const auto exclusions = sync_exclusions_read(context, context.issuer, account.account_id);
  ASSERT_TRUE(exclusions);
  ASSERT_TRUE(group_local_scan(context, group_id, *exclusions, {}));
  service.group_skill_publish(group_id, kSkill, "team-notes",
                              sync_test::service_bundle_of(notes("one\n", "theirs\n")), "Notes");
  const std::array saves{FollowOperationKind::Save};
  ASSERT_TRUE(group_write_send(context, group_id, saves, {}));
  ASSERT_TRUE(skill().lost_save);
  // Makes sure the pass merges against the version that caused the refusal.
  skill().latest = *service.group_head_get(group_id, kSkill);
  const auto pass = [&] {
    // Gives empty sets when the pass fails, so the test goes on and reports the failure here
    // instead of reading a missing result.
    auto sets =
        group_merge_pass(context, group_id, std::nullopt, *exclusions, engine_follows_run_steps());
    EXPECT_TRUE(sets) << sync_error_display(sets.error());
    return sets ? *sets : GroupMergeSets{};
  };

  const auto awaits = [&] {
    const json::Value view = group_local_state_load(context).to_json();
    // The first group and its first skill are the right ones because this computer follows one
    // group with one skill.
    const json::Value& entry =
        view.find("groups")->as_array().at(0).find("skills")->as_array().at(0);
    return entry.find("awaitsMerge")->as_bool();
  };
  EXPECT_TRUE(awaits()) << "the lost save waits for the merge";

  // Both changed b.md: refused, and the same inputs are not downloaded again.
  EXPECT_TRUE(pass().merged.empty());
  EXPECT_FALSE(awaits()) << "the person has to decide";
  ASSERT_TRUE(context.group_merge_attempts.contains(kSkill));
  // Both sides changed b.md from "one", so the same inputs would clash again. A final attempt
  // saves the repeated downloads, which the unchanged request count shows.
  EXPECT_TRUE(context.group_merge_attempts.at(kSkill).final);
  std::size_t requests = service.requests().size();
  EXPECT_TRUE(pass().merged.empty());
  EXPECT_EQ(service.requests().size(), requests);
  EXPECT_EQ(skill().failure_code, "revision_conflict") << "nothing is recorded";

  // Other content, but no room in the queue for its save: tried again at the next pass.
  write_text(folder / "notes" / "a.md", "mine\n");
  // b.md goes back to the base's "one" and a.md is changed instead. The folder's content is now
  // different, so the final attempt no longer applies, and the group's b.md can be taken without a
  // clash.
  write_text(folder / "notes" / "b.md", "one\n");
  contracts::GroupWrite filler = save_waiting();
  filler.group_id = contracts::new_random_id();
  filler.skill_id = contracts::new_random_id();
  // Fills the queue with writes of another group. The merge itself works, but its save has no
  // place to go.
  context.partition->follows.queue.assign(kFollowQueueLimit, filler);
  EXPECT_TRUE(pass().merged.empty());
  // A full queue can empty by itself, so the attempt is not final even though the files stay as
  // they are.
  EXPECT_FALSE(context.group_merge_attempts.at(kSkill).final);
  requests = service.requests().size();
  context.partition->follows.queue.clear();
  // Nothing but the queue has changed since the last pass, which shows that the retry does not
  // wait for new content.
  EXPECT_EQ(pass().merged, std::set<std::string>{kSkill});
  EXPECT_GT(service.requests().size(), requests);
  EXPECT_FALSE(context.group_merge_attempts.contains(kSkill));
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "theirs\n");
  EXPECT_EQ(read_text(folder / "notes" / "a.md"), "mine\n");
  EXPECT_EQ(skill().status, GroupSkillStatus::SavedHere);
  EXPECT_EQ(skill().merged_conflicts, 1u);
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  // The new save carries the one refused conflict along, to be dropped when the group accepts it.
  EXPECT_EQ(context.partition->follows.queue[0].supersedes.size(), 1u);
}

TEST_F(GroupMerging, TwoPeopleChangingOneSkillMergeOrKeepAConflictWithNothingLost) {
  OtherHome bea(service);
  const fs::path bea_folder = both_following_with(bea);
  // The helper can't stop the test itself, and the rest makes no sense unless both computers have
  // the skill.
  if (HasFailure()) return;
  ASSERT_EQ(read_text(bea_folder / "notes" / "b.md"), "one\n");

  // Different files at once: both arrive merged on both computers.
  write_text(folder / "notes" / "a.md", "ada's line\n");
  write_text(bea_folder / "notes" / "b.md", "bea's line\n");
  ASSERT_TRUE(run_on(context, false, group_id));
  auto merged = run_on(bea.context, false, group_id);
  ASSERT_TRUE(merged) << sync_error_display(merged.error());
  ASSERT_TRUE(run_on(context, true, group_id));
  for (const fs::path& f : {folder, bea_folder}) {
    EXPECT_EQ(read_text(f / "notes" / "a.md"), "ada's line\n") << f;
    EXPECT_EQ(read_text(f / "notes" / "b.md"), "bea's line\n") << f;
  }

  // The same file at once: a conflict both can see; Bea's version stays on her computer and as
  // the service's candidate, Ada's is the group's.
  write_text(folder / "notes" / "b.md", "ada's other line\n");
  write_text(bea_folder / "notes" / "b.md", "bea's other line\n");
  ASSERT_TRUE(run_on(context, false, group_id));
  ASSERT_TRUE(run_on(bea.context, false, group_id));
  ASSERT_TRUE(run_on(bea.context, false, group_id)) << "a second run changes nothing";
  const contracts::GroupSkill& kept =
      bea.context.partition->follows.groups.at(group_id).skills.at(kSkill);
  EXPECT_EQ(kept.status, GroupSkillStatus::NeedsAttention);
  EXPECT_EQ(kept.failure_code, "revision_conflict");
  ASSERT_TRUE(kept.conflict_id);
  EXPECT_EQ(read_text(bea_folder / "notes" / "b.md"), "bea's other line\n");
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "ada's other line\n");
  // Asks the service with each person's own access token, so the conflict is shown to be visible
  // to the one who did not cause it as well.
  for (fake_service::FakeAccount* who : {&account, &bea.account}) {
    fake_service::FakeCredentialSource source{who->access_token};
    fake_service::FakeClient client{service, source};
    auto listed = client.get("/groups/" + group_id + "/sync/skills/" + kSkill + "/conflicts");
    auto page = json::from_json<contracts::Wire<contracts::Conflict>>(listed.body);
    ASSERT_TRUE(page) << listed.body;
    ASSERT_FALSE(page->items.empty());
    EXPECT_EQ(page->items[0].conflict_id, *kept.conflict_id);
    EXPECT_EQ(page->items[0].status, "unresolved");
    // Bea's text is the candidate revision, there for both to read.
    auto manifest = client.get("/groups/" + group_id + "/sync/skills/" + kSkill + "/revisions/" +
                               page->items[0].candidate_revision_id + "/manifest");
    EXPECT_EQ(manifest.status, 200) << manifest.body;
  }

  // Bea settles it by using the group's version: the discard is sent with its authority.
  ASSERT_TRUE(sync_begin(bea.context));
  // Built by hand, as a person's choice would be: the one key is the id, the authority is that of
  // the lost save, and no superseded conflicts are listed, so it does not count as automatic.
  contracts::GroupWrite discard;
  discard.id = contracts::new_random_id();
  discard.keys = {discard.id};
  discard.kind = FollowOperationKind::Discard;
  discard.group_id = group_id;
  discard.skill_id = kSkill;
  discard.body = json::Value::object(
      {{"authority", contracts::editor_authority_to_json(kept.lost_save->conflict.authority)},
       {"conflictId", json::Value::string(*kept.conflict_id)},
       {"expectedStatus", json::Value::string("unresolved")}});
  ASSERT_TRUE(follow_operation_enqueue(bea.context, discard));
  const std::array kinds{FollowOperationKind::Discard};
  auto sent = group_write_send(bea.context, group_id, kinds, {});
  ASSERT_TRUE(sent) << sync_error_display(sent.error());
  // The last conflict is taken because the earlier round with different files can have left one of
  // its own before it.
  EXPECT_EQ(service.group_conflicts_of(group_id, kSkill).back().status, "discarded");
  // Looked up again after the send, which changes the skill's record.
  const contracts::GroupSkill& settled =
      bea.context.partition->follows.groups.at(group_id).skills.at(kSkill);
  EXPECT_FALSE(settled.conflict_id);
  EXPECT_EQ(settled.status, GroupSkillStatus::Installed);
}

// The same file at once, settled the other way: Bea keeps her version through a resolve, and it
// becomes the group's on both computers.
TEST_F(GroupMerging, AConflictResolvedWithOnesOwnVersionBecomesTheGroupsOnBothComputers) {
  OtherHome bea(service);
  const fs::path bea_folder = both_following_with(bea);
  if (HasFailure()) return;
  write_text(folder / "notes" / "b.md", "ada's line\n");
  write_text(bea_folder / "notes" / "b.md", "bea's line\n");
  ASSERT_TRUE(run_on(context, false, group_id));
  ASSERT_TRUE(run_on(bea.context, false, group_id));
  const contracts::GroupSkill& kept =
      bea.context.partition->follows.groups.at(group_id).skills.at(kSkill);
  ASSERT_TRUE(kept.conflict_id);
  // A copy, because kept refers to live state that the resolve and the next run change.
  const std::string conflict_id = *kept.conflict_id;

  auto resolved =
      group_conflict_resolve(bea.context, group_id, kSkill, conflict_id, std::string("private"));
  ASSERT_TRUE(resolved) << sync_error_display(resolved.error());
  // The service is asked after this run, which sends what the resolve prepared.
  auto sent = run_on(bea.context, false, group_id);
  ASSERT_TRUE(sent) << sync_error_display(sent.error());
  EXPECT_EQ(service.group_conflicts_of(group_id, kSkill).back().status, "resolved");
  // The first computer's own line was sent in its earlier run, so its folder has no unsent change,
  // and the group's new version can replace the file without another conflict.
  ASSERT_TRUE(run_on(context, true, group_id));
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "bea's line\n")
      << "Ada's computer takes the version the group settled on";
  EXPECT_EQ(read_text(bea_folder / "notes" / "b.md"), "bea's line\n");
}

}  // namespace group_merge_test
}  // namespace kestrom::core

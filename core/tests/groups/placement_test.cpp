// Tests of group placement on a real home: the group folder chain, the links made and taken away
// by each placement as the group's state changes, the notes of the connection report, the read of
// a skill's folder and the save queued from a changed folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "groups/placement.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace placement_test {

namespace fs = std::filesystem;
using contracts::GroupSkillStatus;

// Stands for the group in the partition and, given twice as {kGroup, kGroup}, for the registered
// placement of its folder.
const std::string kGroup = "d1c2d3e4-0000-4000-8000-000000000001";

// Pads n to twelve digits, so 1 gives an id ending in 000000000001. Skill ids and revision ids
// both come from here; skill_add keeps them apart by adding 500 for a revision.
std::string skill_id_of(int n) { return fmt::format("a1b2c3d4-0000-4000-8000-{:012d}", n); }

// Makes the parent folders first, so a test can name a deep path in one call. The unnamed stream
// closes at the end of its statement, so the bytes have left the stream before a test reads the
// file back. An existing file is replaced whole.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the entry itself with lstat, so a link reports its own mode and not that of its target. A
// path that can't be read gives 0, which equals none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Holds one followed group, "Team", in the loaded partition of a real temporary home. Tests change
// that partition in memory through group() and skill_add, and use stored() to see what reached the
// store. The group starts with a folder path but without a registered placement, so a test that
// needs links calls placement_register first.
class GroupPlacement : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  // Both agent folders are made here because links are expected in each of them. The group's own
  // folder is only worked out as a path and not created, which lets the first test watch the whole
  // chain being made.
  GroupPlacement() {
    group_follows_attach(context);
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
    folder = group_folder_path(home, account.account_id, kGroup);
    contracts::FollowedGroup group;
    group.group_id = kGroup;
    group.name = "Team";
    group.visibility = "private";
    group.grant = contracts::FollowGrant{1, 1, "2026-01-01T00:00:00Z"};
    // The same string is later given to managed_placement_insert, so the follow and the registered
    // placement name one folder.
    group.folder = folder.string();
    context.partition->follows.groups.emplace(kGroup, group);
  }

  // An installed skill whose folder holds a SKILL.md and `extra` more files.
  contracts::GroupSkill& skill_add(int n, GroupSkillStatus status, std::size_t extra = 0) {
    contracts::GroupSkill skill;
    skill.skill_id = skill_id_of(n);
    skill.install_name = fmt::format("team-{}", n);
    skill.generation = 1;
    skill.folder = (folder / skill.skill_id).string();
    skill.status = status;
    skill.latest.skill_id = skill.skill_id;
    skill.latest.install_name = skill.install_name;
    skill.latest.version = 1;
    // A revision id of its own: skill 1 gets the id for 501, which no skill in these tests uses.
    skill.latest.current_revision_id = skill_id_of(500 + n);
    // Base equal to latest means the folder rests on the newest revision. A save needs a base to
    // name the revision it expects, and a test that wants the refusal clears it on a copy.
    skill.base = skill.latest;
    write_file(fs::path(skill.folder) / "SKILL.md",
               fmt::format("---\nname: {}\ndescription: d\n---\n", skill.install_name));
    for (std::size_t i = 0; i < extra; ++i) {
      write_file(fs::path(skill.folder) / fmt::format("notes/{}.md", i), "note\n");
    }
    // Returns the entry inside the partition, not the local value, so later changes through the
    // reference are seen by the calls under test. The reference holds only as long as that
    // partition does. Adding the same n again replaces the earlier entry.
    return group().skills.insert_or_assign(skill.skill_id, skill).first->second;
  }
  // Looks the group up afresh on every call, so it stays right when the partition has been loaded
  // again, where a kept reference would not.
  contracts::FollowedGroup& group() { return context.partition->follows.groups.at(kGroup); }
  // Does by hand the two steps that group_folder_prepare does in one call: it makes the folder
  // chain, then registers the folder for this account and device.
  void placement_register() {
    ASSERT_TRUE(group_folder_chain_make(home, account.account_id, kGroup));
    ASSERT_TRUE(managed_placement_insert(engine.store(), folder.string(),
                                         {account.account_id, account.device_id},
                                         {kGroup, kGroup}));
  }
  // True only when both agent folders hold a link of that name; a link whose target is gone still
  // counts. A false result may mean that just one is missing, so tests for removal look at the
  // paths themselves.
  bool linked(const std::string& name) {
    return fs::is_symlink(home / ".claude" / "skills" / name) &&
           fs::is_symlink(home / ".agents" / "skills" / name);
  }

  fs::path folder;
};

TEST_F(GroupPlacement, TheFolderChainIsMadePrivateAndRefusesAFileInTheWay) {
  auto made = group_folder_chain_make(home, account.account_id, kGroup);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder);
  // Walks up from the group's folder to the home, leaving the home out: the group, account, groups
  // and .kestrom folders must all be closed to other users.
  for (fs::path step = folder; step != home; step = step.parent_path()) {
    EXPECT_EQ(mode_of(step), 0700u) << step;
  }
  // A folder already there is used as it is.
  fs::permissions(home / ".kestrom", fs::perms(0755));
  ASSERT_TRUE(group_folder_chain_make(home, account.account_id, kGroup));
  // The wider mode set above is still there, so making the chain again neither tightens an
  // existing folder nor refuses it for its mode.
  EXPECT_EQ(mode_of(home / ".kestrom"), 0755u);

  const std::string other = "d1c2d3e4-0000-4000-8000-000000000002";
  // Puts a plain file where the last folder of the chain would go, while the folders above it are
  // real ones.
  write_file(home / ".kestrom" / "groups" / account.account_id / other, "mine\n");
  auto refused = group_folder_chain_make(home, account.account_id, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::UnsafeFilesystem);
  EXPECT_EQ(refused.error().message(),
            (home / ".kestrom" / "groups" / account.account_id / other).string() +
                " is not a folder kestrom can manage");
  // A link to a folder is not followed either.
  fs::create_directories(home / "elsewhere");
  fs::remove(home / ".kestrom" / "groups" / account.account_id / other);
  // The link leads to a real, empty folder, so a check that followed links would accept it. The
  // refusal shows that the entry itself is judged.
  fs::create_directory_symlink(home / "elsewhere",
                               home / ".kestrom" / "groups" / account.account_id / other);
  EXPECT_FALSE(group_folder_chain_make(home, account.account_id, other));
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

TEST_F(GroupPlacement, AFolderOfTheChainMadeALinkLaterIsRefusedWithNothingWrittenThrough) {
  const fs::path account_folder = home / ".kestrom" / "groups" / account.account_id;
  // The three folders above the group's own. The last step of the chain is tried as a link in the
  // test before this one.
  const fs::path steps[] = {home / ".kestrom", home / ".kestrom" / "groups", account_folder};
  for (const fs::path& step : steps) {
    ASSERT_TRUE(group_folder_chain_make(home, account.account_id, kGroup)) << step;
    // The chain stood once: the folder moves away and a link to it takes its place.
    const fs::path moved = home / "moved";
    // Renaming keeps the content, so the link made next leads to a complete and working chain.
    // Only a look at the step itself can tell the difference.
    fs::rename(step, moved);
    fs::create_directory_symlink(moved, step);
    // A group without a folder yet: kGroup's folder already exists behind the link, so its
    // presence would say nothing about a write during the refused call.
    const std::string other = "d1c2d3e4-0000-4000-8000-000000000003";
    auto refused = group_folder_chain_make(home, account.account_id, other);
    ASSERT_FALSE(refused) << step;
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::UnsafeFilesystem) << step;
    // The message names the link in the way, not the group folder that was asked for, even when
    // the link sits higher up the chain.
    EXPECT_EQ(refused.error().message(), step.string() + " is not a folder kestrom can manage");
    // This path is resolved through the link, so it looks inside the moved folder and would find a
    // folder made there.
    EXPECT_FALSE(fs::exists(account_folder / other)) << step;
    // Removes the link and leaves its target alone. The name must be free before the real folder
    // is renamed back, or the next round would start from a broken chain.
    fs::remove(step);
    fs::rename(moved, step);
  }
}

TEST_F(GroupPlacement, ThePreparedFolderIsRegisteredOnceAndAForeignOneIsRefused) {
  // Clears the path set by the fixture, so the value found in the store below must come from the
  // call.
  group().folder.reset();
  auto prepared = group_folder_prepare(context, kGroup);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, folder);
  EXPECT_EQ(stored().follows.groups.at(kGroup).folder, folder.string());
  EXPECT_TRUE(managed_placement_active(engine.store(), folder.string(),
                                       {account.account_id, account.device_id}, {kGroup, kGroup}));
  // The same account's follow made on another device is the group's own.
  ASSERT_TRUE(managed_placement_insert(engine.store(), folder.string(),
                                       {account.account_id, "other-device"}, {kGroup, kGroup}));
  ASSERT_TRUE(group_folder_prepare(context, kGroup));
  EXPECT_TRUE(managed_placement_active(engine.store(), folder.string(),
                                       {account.account_id, account.device_id}, {kGroup, kGroup}));

  // Now the account differs while the device is the same. Together with the step above this shows
  // that the account, not the device, decides whose placement it is.
  ASSERT_TRUE(managed_placement_insert(engine.store(), folder.string(),
                                       {"someone-else", account.device_id}, {kGroup, kGroup}));
  auto refused = group_folder_prepare(context, kGroup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(refused.error().message(), folder.string() + " is managed by something else");

  // The foreign placement is still registered, yet the answer is about the home, so the missing
  // home is found before the owner is looked at.
  context.home.reset();
  EXPECT_EQ(group_folder_prepare(context, kGroup).error().message(),
            "no library home is set for group skills");
}

TEST_F(GroupPlacement, LinksFollowTheGroupsStateAndItsReadySkills) {
  placement_register();
  skill_add(1, GroupSkillStatus::Installed);
  skill_add(2, GroupSkillStatus::GettingReady);  // not ready: no link
  skill_add(3, GroupSkillStatus::Retired);

  group_placements_apply(context, kGroup);
  EXPECT_TRUE(linked("team-1"));
  // symlink_status looks at the entry itself. Plain exists on the path would follow a link and
  // report a dangling one as absent, hiding a link that was left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude" / "skills" / "team-2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude" / "skills" / "team-3")));
  // One linked skill gives two links, one in each agent folder.
  EXPECT_EQ(group().connection.links.size(), 2u);
  EXPECT_TRUE(group().connection.not_connected.empty());

  // A gettingReady skill whose transfer was adopted with exactly its content is linked.
  contracts::GroupSkill& adopted = group().skills.at(skill_id_of(2));
  auto content = group_skill_folder_check(context, group(), adopted);
  // Two checks in one: the outer value says the read succeeded, the inner one that the folder was
  // there.
  ASSERT_TRUE(content && *content);
  // Three things must agree for a link at this stage: the digest of the folder's content, the
  // skill's local hash and the bundle hash of an adopted transfer. The status stays GettingReady
  // throughout.
  adopted.local_hash = contracts::manifest_digest((*content)->manifest());
  contracts::LocalTransfer transfer;
  transfer.transfer.bundle_hash = *adopted.local_hash;
  transfer.state = contracts::LocalTransferState::Adopted;
  context.partition->follows.transfers.emplace(skill_id_of(2), transfer);
  group_placements_apply(context, kGroup);
  EXPECT_TRUE(linked("team-2"));
  // Without the transfer it waits for its first head.
  context.partition->follows.transfers.clear();
  // Applying again also takes links away: team-2 lost its reason for a link and goes, while team-1
  // keeps its own.
  group_placements_apply(context, kGroup);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude" / "skills" / "team-2")));
  EXPECT_TRUE(linked("team-1"));

  // Inactive on this computer: every link goes, the folders stay.
  ASSERT_TRUE(group_inactive_set(engine.store(), {context.issuer, account.account_id}, kGroup,
                                 GroupActivity::Inactive));
  // The activity was set in the store, and this call brings the links into line with it. The
  // content check below shows that only links are removed, so turning the group active again needs
  // no new download.
  group_placements_apply(context, kGroup);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude" / "skills" / "team-1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".agents" / "skills" / "team-1")));
  EXPECT_TRUE(group().connection.links.empty());
  EXPECT_TRUE(fs::exists(folder / skill_id_of(1) / "SKILL.md"));

  // Active again, then signed out: the placement turns inactive and the links go.
  ASSERT_TRUE(group_inactive_set(engine.store(), {context.issuer, account.account_id}, kGroup,
                                 GroupActivity::Active));
  group_placements_apply(context, kGroup);
  ASSERT_TRUE(linked("team-1"));
  // Writes the group with its current links to the store before the refresh, whose outcome is then
  // read back with stored().
  ASSERT_TRUE(sync_commit(context));
  auto refreshed = group_placements_refresh(context);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude" / "skills" / "team-1")));
  EXPECT_FALSE(managed_placement_active(engine.store(), folder.string(),
                                        {account.account_id, account.device_id}, {kGroup, kGroup}));
  EXPECT_TRUE(stored().follows.groups.at(kGroup).connection.links.empty());
}

TEST_F(GroupPlacement, TheReportSaysWhenNoAgentFolderExists) {
  placement_register();
  // Takes away both places a link could go, undoing what the fixture made.
  fs::remove_all(home / ".agents");
  fs::remove_all(home / ".claude");
  // Nothing to place: no note.
  group_placements_apply(context, kGroup);
  EXPECT_TRUE(group().connection.not_connected.empty());
  skill_add(1, GroupSkillStatus::Installed);
  group_placements_apply(context, kGroup);
  // Two agent folders are missing but the report holds a single note, so it speaks of the computer
  // as a whole and not of each folder.
  EXPECT_EQ(group().connection.not_connected,
            std::vector<std::string>{"No agent skill folder is set up on this computer."});

  // Without a registered placement folder nothing is linked and nothing is noted.
  group().folder.reset();
  // Drops the note left by the call above. The installed skill and the missing agent folders
  // remain, so an empty report afterwards can only come from the group having no folder.
  group().connection = {};
  group_placements_apply(context, kGroup);
  EXPECT_EQ(group().connection, contracts::Connection{});
}

TEST_F(GroupPlacement, TheFolderCheckTellsGoneFromOutsideAndReadsTheBundle) {
  placement_register();
  contracts::GroupSkill& skill = skill_add(1, GroupSkillStatus::Installed, 2);
  auto read = group_skill_folder_check(context, group(), skill);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  // Two extra files and SKILL.md make three.
  EXPECT_EQ((*read)->file_bytes().size(), 3u);

  contracts::GroupSkill outside = skill;
  // Nothing exists at this path, yet the answer is a refusal and not "gone": where the folder lies
  // is judged before whether it is there.
  outside.folder = (home / "library" / skill.skill_id).string();
  auto refused = group_skill_folder_check(context, group(), outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::UnsafeFilesystem);
  EXPECT_EQ(refused.error().message(), "the skill is outside its group folder");
  outside.folder = "/";
  EXPECT_EQ(group_skill_folder_check(context, group(), outside).error().message(), "group folder");

  fs::remove_all(skill.folder);
  auto gone = group_skill_folder_check(context, group(), skill);
  ASSERT_TRUE(gone) << gone.error();
  // A missing folder is a successful read with no bundle. Callers can so tell a deleted skill from
  // a folder they were not allowed to read.
  EXPECT_FALSE(*gone);
}

TEST_F(GroupPlacement, ASaveIsQueuedWithOneKeyPerFileAndTwoMore) {
  placement_register();
  contracts::GroupSkill& skill = skill_add(1, GroupSkillStatus::Installed, 2);
  // Set beforehand so that the last check can show a queued save clearing it.
  skill.hold = "changed_before_editing";
  auto read = group_skill_folder_check(context, group(), skill);
  ASSERT_TRUE(read && *read);
  const contracts::Bundle bundle = **read;
  const contracts::EditorAuthority authority{3, std::nullopt};

  contracts::GroupSkill unplaced = skill;
  // Without a base there is no revision to name in expectedBase, so the save has nothing to build
  // on.
  unplaced.base.reset();
  auto refused = group_save_enqueue(context, group(), unplaced, bundle, authority);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(refused.error().message(), "this skill is still being placed");
  // The refusal comes before the content is kept, so a save that was turned down leaves no
  // snapshot behind.
  EXPECT_FALSE(snapshot_load(engine, contracts::manifest_digest(bundle.manifest())));

  auto id = group_save_enqueue(context, group(), skill, bundle, authority);
  ASSERT_TRUE(id) << id.error();
  const contracts::Partition saved = stored();
  ASSERT_EQ(saved.follows.queue.size(), 1u);
  const contracts::GroupWrite& write = saved.follows.queue[0];
  // Three files need three keys, and two more follow: 3 + 2 = 5. The last, at index 4, doubles as
  // the id of the write.
  ASSERT_EQ(write.keys.size(), 5u);
  EXPECT_EQ(write.id, write.keys[4]);
  EXPECT_EQ(*id, write.id);
  EXPECT_EQ(write.kind, contracts::FollowOperationKind::Save);
  EXPECT_EQ(write.audience, "private");
  EXPECT_EQ(write.bundle_hash, contracts::manifest_digest(bundle.manifest()));
  EXPECT_EQ(write.body.find("expectedBase")->find("revisionId")->as_string(),
            skill.base->current_revision_id);
  // An absent follow generation is written as null and not left out. Comparing the text fixes both
  // that and the order of the names.
  EXPECT_EQ(contracts::json::to_json(*write.body.find("authority")),
            R"({"followGeneration":null,"membershipVersion":3})");
  // The content can be found by the hash in the queued write, so the save doesn't depend on the
  // folder staying unchanged.
  EXPECT_TRUE(snapshot_load(engine, *write.bundle_hash));
  EXPECT_EQ(group().skills.at(skill.skill_id).status, GroupSkillStatus::SavedHere);
  EXPECT_FALSE(group().skills.at(skill.skill_id).hold);
}

TEST_F(GroupPlacement, ABlockedSaveIsRetainedOnceWithTheFoldersDigest) {
  placement_register();
  // A copy: retaining loads the document afresh.
  const contracts::GroupSkill skill = skill_add(1, GroupSkillStatus::Installed, 1);
  auto read = group_skill_folder_check(context, group(), skill);
  ASSERT_TRUE(read && *read);
  auto id = group_save_enqueue(context, group(), skill, **read, {3, std::nullopt});
  ASSERT_TRUE(id) << id.error();
  // The write has just been queued and nothing has blocked it, so it may still be sent and must
  // stay in the queue.
  auto refused = group_write_retain(context, *id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only a blocked group change can be retained");

  // Marks the write as blocked by hand. The commit that follows is needed because retaining works
  // from the stored document and would otherwise still find an unblocked write.
  context.partition->follows.queue[0].blocked = "operation_receipt_requires_review";
  context.partition->follows.queue[0].uncertain = true;
  ASSERT_TRUE(sync_commit(context));
  // Edits the folder after the save was queued, so the digest of the folder and the hash of the
  // queued write differ and the checks below can tell which one was kept.
  write_file(fs::path(skill.folder) / "notes/0.md", "edited since\n");
  auto retained = group_write_retain(context, *id);
  ASSERT_TRUE(retained) << retained.error();
  const contracts::Partition saved = stored();
  EXPECT_TRUE(saved.follows.queue.empty());
  ASSERT_EQ(saved.follows.retained.size(), 1u);
  EXPECT_EQ(saved.follows.retained[0].write.id, *id);
  const contracts::GroupSkill& marked = saved.follows.groups.at(kGroup).skills.at(skill_id_of(1));
  EXPECT_EQ(marked.status, GroupSkillStatus::NeedsAttention);
  EXPECT_EQ(marked.failure_code, "retained_by_user");
  ASSERT_TRUE(marked.kept_hash);
  EXPECT_EQ(saved.follows.retained[0].local_hash, marked.kept_hash);
  // The kept hash describes the folder as it is now, with the later edit, while the retained write
  // still carries the hash of what was queued.
  EXPECT_NE(*marked.kept_hash, *saved.follows.retained[0].write.bundle_hash);
  // Its content went to the snapshot store.
  EXPECT_TRUE(snapshot_load(engine, *marked.kept_hash));
  EXPECT_TRUE(saved.follows.groups.at(kGroup).hinted);

  // A second retain changes nothing.
  ASSERT_TRUE(group_write_retain(context, *id));
  // The id is no longer in the queue, yet the call succeeds. Comparing the whole partition shows
  // that no second retained entry was added and no mark was altered.
  EXPECT_EQ(stored(), saved);
}

TEST_F(GroupPlacement, TheRecordersLeaveRetiredAndHeldSkillsAlone) {
  skill_add(1, GroupSkillStatus::Retired);
  skill_add(2, GroupSkillStatus::Installed);
  // Retired is a final state for this recorder: a late failure doesn't bring the skill back as one
  // that needs attention.
  group_skill_mark_attention(context, kGroup, skill_id_of(1), "busy", std::nullopt);
  EXPECT_EQ(group().skills.at(skill_id_of(1)).status, GroupSkillStatus::Retired);
  group_skill_mark_attention(context, kGroup, skill_id_of(2), "busy", "the library is busy");
  EXPECT_EQ(group().skills.at(skill_id_of(2)).status, GroupSkillStatus::NeedsAttention);
  EXPECT_EQ(group().skills.at(skill_id_of(2)).failure_code, "busy");

  group_skill_hold_mark(context, kGroup, skill_id_of(2), GroupSkillHold::Mark);
  EXPECT_EQ(group().skills.at(skill_id_of(2)).hold, "changed_before_editing");
  // A different value stands in for a hold set before. Marking again must keep it, so the first
  // reason is the one that remains.
  group().skills.at(skill_id_of(2)).hold = "earlier";
  group_skill_hold_mark(context, kGroup, skill_id_of(2), GroupSkillHold::Mark);
  EXPECT_EQ(group().skills.at(skill_id_of(2)).hold, "earlier");
}

}  // namespace placement_test
}  // namespace kestrom::core

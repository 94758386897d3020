// Tests of the local edit scan on real skill folders: what each kind of person and device gets
// for an edit, the edit that equals the group's newest version, the folder without SKILL.md or
// gone, the edit made before editing was allowed, and the edit that carries a key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "groups/local_scan.hpp"
#include "groups/placement.hpp"
#include "groups/sync_pass.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace local_scan_test {

namespace fs = std::filesystem;
using contracts::GroupSkillStatus;

const std::string kGroup = "f1c2d3e4-0000-4000-8000-000000000001";
const std::string kSkill = "f1c2d3e4-0000-4000-8000-000000000101";

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class LocalScan : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  LocalScan() {
    folder = group_folder_path(home, account.account_id, kGroup);
    skill_folder = folder / kSkill;
    contracts::FollowedGroup group;
    group.group_id = kGroup;
    group.name = "Team";
    group.visibility = "private";
    group.grant = contracts::FollowGrant{1, 2, "2026-01-01T00:00:00Z"};
    group.folder = folder.string();
    group.role = "owner";
    group.membership_version = 3;
    context.partition->follows.groups.emplace(kGroup, group);
    EXPECT_TRUE(group_folder_prepare(context, kGroup));
    context.group_editing_permitted = true;
    context.granted_scopes = "groups:publish skills:write";

    write_file(skill_folder / "SKILL.md", "---\nname: team\ndescription: d\n---\nBody.\n");
    contracts::GroupSkill skill;
    skill.skill_id = kSkill;
    skill.install_name = "team";
    skill.generation = 2;
    skill.folder = skill_folder.string();
    skill.status = GroupSkillStatus::Installed;
    skill.latest.skill_id = kSkill;
    skill.latest.install_name = "team";
    skill.latest.version = 1;
    skill.latest.current_revision_id = "f1c2d3e4-0000-4000-8000-000000000201";
    skill.latest.head_sequence = "1";
    skill.latest.bundle_hash = folder_digest();
    skill.base = skill.latest;
    skill.local_hash = folder_digest();
    EXPECT_TRUE(snapshot_store(engine, folder_bundle()));
    group_of().skills.emplace(kSkill, skill);
  }

  contracts::FollowedGroup& group_of() { return context.partition->follows.groups.at(kGroup); }
  contracts::GroupSkill& skill() { return group_of().skills.at(kSkill); }
  contracts::Bundle folder_bundle() {
    contracts::GroupSkill probe;
    probe.skill_id = kSkill;
    probe.folder = skill_folder.string();
    auto read = group_skill_folder_check(context, group_of(), probe);
    if (!read || !*read) std::abort();
    return **read;
  }
  std::string folder_digest() { return contracts::manifest_digest(folder_bundle().manifest()); }
  void edit(const std::string& extra = "An edit.\n") {
    write_file(skill_folder / "SKILL.md", "---\nname: team\ndescription: d\n---\n" + extra);
  }
  Result<void, SyncError> scan() { return group_local_scan(context, kGroup, {}, nullptr); }

  fs::path folder;
  fs::path skill_folder;
};

TEST_F(LocalScan, AnEditorsEditIsQueuedAndAnEditEqualToTheGroupsNewestIsTakenAsIs) {
  edit();
  ASSERT_TRUE(scan());
  ASSERT_EQ(stored().follows.queue.size(), 1u);
  EXPECT_EQ(stored().follows.queue[0].bundle_hash, folder_digest());
  EXPECT_EQ(skill().status, GroupSkillStatus::SavedHere);
  EXPECT_EQ(stored().follows.groups.at(kGroup).capture_allowed, true);
  // The queued write keeps the next edit waiting.
  edit("Another.\n");
  ASSERT_TRUE(scan());
  EXPECT_EQ(stored().follows.queue.size(), 1u);

  context.partition->follows.queue.clear();
  skill().latest.bundle_hash = folder_digest();
  skill().latest.version = 2;
  ASSERT_TRUE(scan());
  EXPECT_TRUE(context.partition->follows.queue.empty());
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_EQ(skill().base, skill().latest);
  EXPECT_EQ(skill().local_hash, folder_digest());
}

TEST_F(LocalScan, AMembersEditIsKeptHereOnceAndADeviceWithoutEditingIsAskedToAllowIt) {
  group_of().role = "member";
  edit();
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().failure_code, "local_changes");
  EXPECT_EQ(skill().kept_hash, folder_digest());
  skill().failure_detail = "seen";
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().failure_detail, "seen");  // the same content changes nothing

  group_of().role = "owner";
  skill().kept_hash.reset();
  context.group_editing_permitted = false;
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().failure_code, "edit_access_required");
  EXPECT_EQ(group_of().capture_allowed, false);
  // Editing allowed now: the earlier edit is held for the person, not sent.
  context.group_editing_permitted = true;
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().hold, "changed_before_editing");
  EXPECT_EQ(skill().failure_detail, "Changed before you could edit. Share it with the group?");
  EXPECT_TRUE(stored().follows.queue.empty());
}

TEST_F(LocalScan, AFolderWithoutSkillMdOrGoneIsMarkedAndClearedOnceRestored) {
  const std::string original = folder_digest();
  write_file(skill_folder / "notes.md", "notes\n");
  fs::remove(skill_folder / "SKILL.md");
  ASSERT_TRUE(scan());
  // The library's reader refuses such a folder; its error is what the skill shows.
  EXPECT_EQ(skill().failure_detail, "invalid input: a bundle must contain a root SKILL.md");
  EXPECT_TRUE(context.partition->follows.queue.empty());

  fs::remove_all(skill_folder);
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().failure_code, "removed_locally");
  EXPECT_EQ(skill().status, GroupSkillStatus::NeedsAttention);

  write_file(skill_folder / "SKILL.md", "---\nname: team\ndescription: d\n---\nBody.\n");
  ASSERT_EQ(folder_digest(), original);
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_FALSE(skill().failure_code);
}

TEST_F(LocalScan, AnEditCarryingAKeyIsHeldAndScannedAgainWhenChangedAgain) {
  edit("token ghp_k8Vq2mZt9LwXp4Rn7sJd3HfB6yGc1Nu5QeTa\n");
  ASSERT_TRUE(scan());
  EXPECT_EQ(skill().hold, "sensitive_content");
  EXPECT_EQ(skill().failure_detail, "This change looks like it contains a key. Send it anyway?");
  EXPECT_TRUE(stored().follows.queue.empty());
  ASSERT_TRUE(scan());
  EXPECT_TRUE(stored().follows.queue.empty());

  edit("No key any more.\n");
  ASSERT_TRUE(scan());
  EXPECT_EQ(stored().follows.queue.size(), 1u);
  EXPECT_FALSE(skill().hold);
}

}  // namespace local_scan_test
}  // namespace kestrom::core

// A followed group's skill changed by its editor against the fake service on a real home: a
// restore, a delete and a revision's removal with their bodies and guards; a retired skill kept as
// the person's own or removed with the stored state in step; a local collection stopped here; and
// a personal skill moved or copied into a group after its checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "groups/follows_run_steps.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace group_history_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

const std::string kSkill = "c0ffee00-0000-4000-8000-000000000068";

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

fake_service::FakeSkillFiles notes(const std::string& note) {
  return {{"SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nBody.\n"},
          {"notes.md", note}};
}

class GroupHistory : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  GroupHistory() {
    context.group_sync_enabled = true;
    context.group_editing_permitted = true;
    group_follows_attach(context);
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
    group_id = service.group_create(account.account_id, "Team", "private");
  }
  std::string publish(const std::string& note) {
    return service.group_skill_publish(group_id, kSkill, "team-notes",
                                       sync_test::service_bundle_of(notes(note)), "Notes");
  }
  void follow_and_place() {
    ASSERT_TRUE(sync_begin(context));
    ASSERT_TRUE(follow_group(context, group_id, engine_follows_run_steps()));
    ASSERT_TRUE(run());
    ASSERT_EQ(skill().status, GroupSkillStatus::Installed);
  }
  Result<void, SyncError> run() {
    KESTROM_TRY(sync_begin(context));
    context.transfer_page_budget = 10;
    return follows_run(context, engine_follows_run_steps());
  }
  contracts::GroupSkill& skill() {
    return context.partition->follows.groups.at(group_id).skills.at(kSkill);
  }
  // The body of the last request to the path, as JSON text.
  std::string last_body(const std::string& path) {
    std::string body;
    for (const auto& request : service.requests()) {
      if (request.path == path) body = request.body;
    }
    return body;
  }
  std::string skill_path(const std::string& tail) {
    return "/groups/" + group_id + "/sync/skills/" + kSkill + tail;
  }

  std::string group_id;
};

TEST_F(GroupHistory, ARestoreIsCheckedQueuedSentAndASecondWaitsForIt) {
  const std::string first = publish("one\n");
  const std::string second = publish("two\n");
  follow_and_place();

  struct Refusal {
    std::string revision;
    std::optional<std::string> expected_revision;
    std::optional<std::string> visibility;
    SyncError::Kind kind;
    std::string text;
  };
  const Refusal refusals[] = {
      {"not-a-uuid", std::nullopt, std::nullopt, SyncError::Kind::Protocol, "invalid revision"},
      {first, first, std::nullopt, SyncError::Kind::LocalConflict,
       "the group changed since comparison; inspect its current version again"},
      {first, "not-a-uuid", std::nullopt, SyncError::Kind::LocalConflict,
       "the group changed since comparison; inspect its current version again"},
      {first, second, "neither", SyncError::Kind::Protocol, "invalid visibility"},
      {first, second, "public", SyncError::Kind::LocalConflict,
       "the group's visibility changed since you reviewed this; review it again"},
  };
  for (const Refusal& refusal : refusals) {
    auto refused = group_skill_restore(context, group_id, kSkill, refusal.revision,
                                       refusal.expected_revision, refusal.visibility);
    ASSERT_FALSE(refused) << refusal.text;
    EXPECT_EQ(refused.error().kind(), refusal.kind) << refusal.text;
    EXPECT_EQ(refused.error().message(), refusal.text);
    EXPECT_TRUE(context.partition->follows.queue.empty()) << "nothing queued: " << refusal.text;
  }

  // The service is down: the restore stays queued, and a second change of the skill waits.
  fake_service::ScriptedFault down_once;
  down_once.method = "POST";
  down_once.path = skill_path("/restore");
  down_once.status = 503;
  service.fault_queue(down_once);
  auto down = group_skill_restore(context, group_id, kSkill, first, second, std::nullopt);
  ASSERT_FALSE(down);
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  const contracts::GroupWrite& queued = context.partition->follows.queue.front();
  EXPECT_EQ(queued.kind, FollowOperationKind::Restore);
  const json::Value& body = queued.body;
  EXPECT_EQ(body.find("expectedVisibility")->as_string(), "private")
      << "no expected visibility sends the group's own";
  EXPECT_EQ(body.find("fromRevisionId")->as_string(), first);
  EXPECT_EQ(body.find("expectedBase")->find("revisionId")->as_string(), second);
  EXPECT_EQ(body.find("expectedBase")->find("version")->as_i64(), 2);
  EXPECT_TRUE(body.find("authority")->find("followGeneration")->is_null());
  EXPECT_TRUE(contracts::is_uuid(body.find("newRevisionId")->as_string()));
  EXPECT_EQ(stored().follows.queue.size(), 1u) << "queued on disk before it was sent";

  auto again = group_skill_restore(context, group_id, kSkill, first, std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this skill has a change still being sent");

  // The next run sends it with the same key; the group's version is the first one's content.
  ASSERT_TRUE(run());
  EXPECT_TRUE(context.partition->follows.queue.empty());
  const auto head = service.group_head_get(group_id, kSkill);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->version, 3);
  EXPECT_EQ(head->bundle_hash,
            contracts::manifest_digest(sync_test::service_bundle_of(notes("one\n")).manifest()));
  EXPECT_EQ(context.partition->follows.settled.back().outcome,
            std::optional<std::string>("completed"));
}

TEST_F(GroupHistory, ConflictChangesAndMembersAreRefusedBeforeAnythingIsQueued) {
  publish("one\n");
  follow_and_place();
  const std::string conflict = "c0ffee00-0000-4000-8000-00000000cf01";
  auto bad = group_conflict_resolve(context, group_id, kSkill, "nope", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid conflict");
  auto unlinked =
      group_conflict_discard(context, group_id, kSkill, conflict, DiscardScope::RepositoryOnly);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().message(),
            "This skill is not synced from a repository. Compare its versions instead.");

  service.membership_set(account.account_id, group_id, "member");
  for (auto* change : {+[](SyncContext&c, const std::string&g, const std::string&s) {
                         return group_skill_delete(c, g, s).has_value();
                       },
                       +[](SyncContext&c, const std::string&g, const std::string&s) {
                         return group_conflict_discard(c, g, s,
                                                       "c0ffee00-0000-4000-8000-00000000cf01",
                                                       DiscardScope::AnySkill)
                             .has_value();
                       }}) {
    EXPECT_FALSE(change(context, group_id, kSkill));
  }
  auto member = group_skill_delete(context, group_id, kSkill);
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().message(), "only the group's owners and editors can change its skills");
  EXPECT_TRUE(context.partition->follows.queue.empty());
}

TEST_F(GroupHistory, ADeleteSendsItsBaseAndARemovalKeepsTheLargerCount) {
  const std::string first = publish("one\n");
  const std::string second = publish("two\n");
  follow_and_place();

  context.group_removed_revisions[group_id] = 3;
  auto removed = group_revision_remove(context, group_id, kSkill, first);
  ASSERT_TRUE(removed) << sync_error_display(removed.error());
  EXPECT_EQ(removed->find("removed")->as_array().at(0).find("revisionId")->as_string(), first);
  EXPECT_EQ(removed->find("removedRevisions")->as_i64(), 1);
  EXPECT_EQ(context.group_removed_revisions.at(group_id), 3) << "never lowered by the answer";
  EXPECT_EQ(last_body(skill_path("/revisions/" + first + "/remove")),
            R"({"authority":{"followGeneration":null,"membershipVersion":1},"permanent":true})");

  auto deleted = group_skill_delete(context, group_id, kSkill);
  ASSERT_TRUE(deleted) << sync_error_display(deleted.error());
  EXPECT_EQ(
      last_body(skill_path("/delete")),
      R"({"authority":{"followGeneration":null,"membershipVersion":1},"expectedBase":{"revisionId":")" +
          second + R"(","version":2}})");
  EXPECT_EQ(service.group_head_get(group_id, kSkill)->state, "deleted");
  EXPECT_EQ(skill().status, GroupSkillStatus::Retired);
}

TEST_F(GroupHistory, ARetiredSkillIsKeptAsOwnWithItsProvenance) {
  publish("one\n");
  follow_and_place();
  const fs::path folder = skill().folder;
  auto still = retired_group_skill_keep(context, group_id, kSkill, std::nullopt);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "this skill is still synced here");

  ASSERT_TRUE(follow_end_locally(context, group_id, "unfollowed"));
  // A name the library already holds changes nothing and says where the folder stays.
  write_text(home / ".agents" / "skills" / "taken" / "SKILL.md", "---\nname: taken\n---\n");
  auto taken = retired_group_skill_keep(context, group_id, kSkill, std::string("taken"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().ends_with(". Nothing was changed; the folder stays at " +
                                                folder.string()))
      << taken.error().message();
  EXPECT_TRUE(fs::exists(folder / "notes.md"));
  auto kept = retired_group_skill_keep(context, group_id, kSkill, std::string("my-notes"));
  ASSERT_TRUE(kept) << sync_error_display(kept.error());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(kept->folder / "notes.md"));
  auto meta = skill_meta_read(engine.store(), kept->local_id);
  ASSERT_TRUE(meta && meta->source);
  EXPECT_EQ(meta->source->find("kept")->as_string(), "true") << "a text, not a boolean";
  EXPECT_EQ(meta->source->find("source")->as_string(), "kestrom group");
  EXPECT_EQ(meta->source->find("skillId")->as_string(), kSkill);
  EXPECT_FALSE(context.partition->follows.groups.at(group_id).skills.contains(kSkill));
  EXPECT_FALSE(stored().follows.groups.at(group_id).skills.contains(kSkill));
}

TEST_F(GroupHistory, ARetiredSkillIsRemovedOnlyUnchangedAndStoredAndLoadedAgree) {
  publish("one\n");
  follow_and_place();
  const fs::path folder = skill().folder;
  ASSERT_TRUE(follow_end_locally(context, group_id, "unfollowed"));

  write_text(folder / "notes.md", "changed here\n");
  auto changed = retired_group_skill_remove(context, group_id, kSkill);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "team-notes has changes made on this computer (or could not be checked), so it was not "
            "removed. It stays at " +
                folder.string() + "; keep it as your own skill instead");

  write_text(folder / "notes.md", "one\n");
  auto removed = retired_group_skill_remove(context, group_id, kSkill);
  ASSERT_TRUE(removed) << sync_error_display(removed.error());
  EXPECT_FALSE(fs::exists(folder)) << "archived away from the group folder";
  EXPECT_FALSE(context.partition->follows.groups.at(group_id).skills.contains(kSkill));
  EXPECT_EQ(stored(), *context.partition) << "what is loaded is what is stored";
}

TEST_F(GroupHistory, ARemovalWhoseArchiveFailsLeavesLoadedAndStoredAsTheyWere) {
  publish("one\n");
  follow_and_place();
  const fs::path folder = skill().folder;
  ASSERT_TRUE(follow_end_locally(context, group_id, "unfollowed"));
  // A folder inside a git checkout is never archived from here.
  const fs::path checkout = folder.parent_path();
  ASSERT_EQ(std::system(("git -C '" + checkout.string() + "' init -q && git -C '" +
                         checkout.string() + "' add -A >/dev/null 2>&1")
                            .c_str()),
            0);
  auto refused = retired_group_skill_remove(context, group_id, kSkill);
  ASSERT_FALSE(refused);
  EXPECT_EQ(sync_error_code(refused.error()), "git_checkout")
      << sync_error_display(refused.error());
  EXPECT_TRUE(fs::exists(folder / "notes.md"));
  EXPECT_TRUE(context.partition->follows.groups.at(group_id).skills.contains(kSkill));
  EXPECT_EQ(stored(), *context.partition) << "the journal kept the stored state with the folder";
}

TEST_F(GroupHistory, ALocalCollectionStopMarksItAndRecordsItsLinks) {
  ASSERT_TRUE(local_collection_stop(context, group_id, "none-here")) << "nothing placed: success";
  contracts::LocalCollection collection;
  collection.key = {group_id, "c0ffee00-0000-4000-8000-00000000c011"};
  collection.approved = true;
  collection.status = "active";
  collection.failure_code = "something";
  const fs::path destination = home / "collections" / "team";
  fs::create_directories(destination);
  collection.destination = destination.string();
  const PlacementAuthority authority{account.account_id, account.device_id};
  const PlacementTarget target{group_id, "c0ffee00-0000-4000-8000-00000000c011"};
  ASSERT_TRUE(managed_placement_insert(engine.store(), destination.string(), authority, target));
  ASSERT_TRUE(managed_placement_active(engine.store(), destination.string(), authority, target));
  context.partition->groups.collections.insert_or_assign(
      group_id + "/c0ffee00-0000-4000-8000-00000000c011", collection);
  ASSERT_TRUE(sync_commit(context));
  auto stopped = local_collection_stop(context, group_id, "c0ffee00-0000-4000-8000-00000000c011");
  ASSERT_TRUE(stopped) << sync_error_display(stopped.error());
  const contracts::Partition kept = stored();
  const contracts::LocalCollection& after =
      kept.groups.collections.at(group_id + "/c0ffee00-0000-4000-8000-00000000c011");
  EXPECT_FALSE(after.approved);
  EXPECT_EQ(after.status, "stopped");
  EXPECT_FALSE(after.failure_code);
  EXPECT_FALSE(managed_placement_active(engine.store(), destination.string(), authority, target))
      << "its managed placement is switched off";
  EXPECT_TRUE(after.connection.links.empty());
  const std::uint64_t commits = context.partition_commits;
  ASSERT_TRUE(local_collection_stop(context, group_id, "c0ffee00-0000-4000-8000-00000000c011"));
  EXPECT_EQ(context.partition_commits - commits, 1u) << "an unchanged connection is not written";
}

// A personal skill synced here: its folder in the shared library, the service's record and the
// mapping, as a finished sync run leaves them.
class GroupTransfer : public GroupHistory {
 protected:
  void synced_skill(const fake_service::FakeSkillFiles& files) {
    uploaded = upload(files, "Team notes");
    const fs::path shared = home / ".agents" / "skills";
    for (const auto& [path, bytes] : files) write_text(shared / "team-notes" / path, bytes);
    auto local_id = skill_record_for_folder(engine, shared / "team-notes");
    ASSERT_TRUE(local_id) << local_id.error();
    auto bundle = skill_folder_bundle_only(engine, shared.string(), "team-notes");
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(snapshot_store(engine, *bundle));
    ASSERT_TRUE(sync_begin(context));
    context.partition->cloud[uploaded.skill.skill_id] = uploaded.skill;
    contracts::SkillState state;
    state.cloud_id = uploaded.skill.skill_id;
    state.local = contracts::LocalBinding{*local_id, shared.string(), "team-notes"};
    state.enabled = true;
    state.local_hash = contracts::manifest_digest(bundle->manifest());
    state.installed_revision_id = uploaded.skill.current_revision_id;
    state.status = contracts::SkillStatus::Installed;
    context.partition->mappings.insert_or_assign(uploaded.skill.skill_id, state);
    ASSERT_TRUE(sync_commit(context));
  }
  SkillTransferRequest request(std::optional<std::string> name = std::nullopt) {
    return {group_id, uploaded.skill.skill_id, std::move(name), std::nullopt, false};
  }
  sync_test::UploadedSkill uploaded;
};

TEST_F(GroupTransfer, TheChecksRefuseWithTheirTextsAndWriteNothing) {
  synced_skill(notes("mine\n"));
  const auto refused = [&](FollowOperationKind kind, const SkillTransferRequest& req) {
    auto done = skill_transfer_to_group(context, kind, req);
    EXPECT_TRUE(context.partition->follows.queue.empty());
    return done ? std::string("queued") : done.error().message();
  };
  EXPECT_EQ(refused(FollowOperationKind::Copy, request()), "choose a name for the group's copy");
  EXPECT_EQ(refused(FollowOperationKind::Move, request()),
            "follow and sync this group first, so the moved skill stays on your devices: kestrom "
            "groups follow <group-id>");
  EXPECT_EQ(refused(FollowOperationKind::Copy, request("Bad Name")),
            "use a group name of lower-case letters, digits and single dashes");
  SkillTransferRequest zero = request("team-copy");
  zero.audience = TransferAudience{0, "private"};
  EXPECT_EQ(refused(FollowOperationKind::Copy, zero), "group audience");
  SkillTransferRequest bad_ids = request("team-copy");
  bad_ids.skill_id = "nope";
  EXPECT_EQ(refused(FollowOperationKind::Copy, bad_ids), "invalid group or skill");
  context.group_editing_permitted = false;
  EXPECT_EQ(refused(FollowOperationKind::Copy, request("team-copy")),
            "allow group editing on this device first: kestrom auth upgrade --group-editing");
  context.group_editing_permitted = true;
  service.membership_set(account.account_id, group_id, "member");
  EXPECT_EQ(refused(FollowOperationKind::Copy, request("team-copy")),
            "only the group's owners and editors can add skills");
}

TEST_F(GroupTransfer, ACopyIntoAPublicGroupIsScannedAskedAndThenSent) {
  const std::string public_group = service.group_create(account.account_id, "Open", "public");
  synced_skill(
      {{"SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nBody.\n"},
       {"notes.md", "token ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY2zA4") + "\n"}});
  SkillTransferRequest copy{public_group, uploaded.skill.skill_id, "team-copy", std::nullopt,
                            false};
  auto no_consent = skill_copy_to_group(context, copy);
  ASSERT_FALSE(no_consent);
  EXPECT_EQ(no_consent.error().message(),
            "this group is public, so the skill becomes public too; confirm to continue");
  copy.public_consent = true;
  auto asked = skill_copy_to_group(context, copy);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(),
            "This skill looks like it contains a key, and the group is public. Add it anyway?");
  EXPECT_TRUE(context.partition->follows.queue.empty()) << "nothing is sent before the answer";
  auto answered = skill_copy_to_group(context, copy);
  ASSERT_TRUE(answered) << sync_error_display(answered.error());
  const auto head = service.group_head_get(public_group, answered->group_skill_id);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->install_name, "team-copy");
  EXPECT_EQ(head->version, 1);
  const contracts::GroupWrite& settled = context.partition->follows.settled.back();
  EXPECT_EQ(settled.outcome, std::optional<std::string>("completed"));
  EXPECT_TRUE(settled.body.find("authority")->find("followGeneration")->is_null());
  EXPECT_TRUE(context.partition->mappings.contains(uploaded.skill.skill_id))
      << "a copy leaves the personal skill alone";
}

// A move keeps the folder here while an agent's link reaches it another way than through the
// shared library's entry: the group placement would not make that link again.
TEST_F(GroupTransfer, AMoveIsRefusedWhileAnAgentLinkReachesTheFolderAnotherWay) {
  synced_skill(notes("mine\n"));
  ASSERT_TRUE(sync_begin(context));
  ASSERT_TRUE(follow_group(context, group_id, engine_follows_run_steps()));
  ASSERT_TRUE(run());
  const fs::path detour = home / "detour";
  fs::create_directory_symlink(home / ".agents" / "skills" / "team-notes", detour);
  const fs::path link = home / ".claude" / "skills" / "team-notes";
  fs::create_directories(link.parent_path());
  fs::remove(link);
  fs::create_directory_symlink(detour, link);
  auto moved = skill_move_to_group(context, request());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "this skill cannot be moved from here: " + link.string() + " leads to it");
  EXPECT_TRUE(context.partition->follows.queue.empty());
}

TEST_F(GroupTransfer, AMoveIsSentAndTheGroupPassAdoptsTheFolder) {
  synced_skill(notes("mine\n"));
  ASSERT_TRUE(sync_begin(context));
  ASSERT_TRUE(follow_group(context, group_id, engine_follows_run_steps()));
  ASSERT_TRUE(run());
  auto moved = skill_move_to_group(context, request());
  ASSERT_TRUE(moved) << sync_error_display(moved.error());
  const contracts::GroupWrite& settled = context.partition->follows.settled.back();
  EXPECT_EQ(settled.id, moved->operation_id);
  EXPECT_EQ(settled.outcome, std::optional<std::string>("completed"));
  EXPECT_TRUE(settled.body.find("authority")->find("followGeneration")->is_number())
      << "a move carries its follow generation";
  const auto& group = context.partition->follows.groups.at(group_id);
  ASSERT_TRUE(group.skills.contains(moved->group_skill_id)) << "the pass placed the moved skill";
  const contracts::GroupSkill& placed = group.skills.at(moved->group_skill_id);
  EXPECT_TRUE(fs::exists(fs::path(placed.folder) / "notes.md"));
  EXPECT_FALSE(fs::exists(home / ".agents" / "skills" / "team-notes" / "notes.md") &&
               fs::is_directory(home / ".agents" / "skills" / "team-notes") &&
               !fs::is_symlink(home / ".agents" / "skills" / "team-notes"))
      << "the personal folder was taken over";
  EXPECT_FALSE(group.failure_code);

  auto twice = skill_move_to_group(context, request());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this skill is already being added to a group");
}

// A skill the group syncs from a repository: the change this computer kept (the group refused it
// as a conflict) is set aside with a discard, and the notice says what became of it.
TEST_F(GroupHistory, TheSyncedVersionSetsAKeptChangeAsideOnlyForARepositorySkill) {
  publish("one\n");
  follow_and_place();
  struct Refusal {
    std::string group;
    std::string conflict;
    std::string text;
  };
  const Refusal refusals[] = {
      {"nope", "", "invalid group, skill or kept change"},
      {group_id, "nope", "invalid group, skill or kept change"},
      {group_id, "", "This skill is not synced from a repository. Compare its versions instead."},
  };
  for (const Refusal& refusal : refusals) {
    const auto conflict = refusal.conflict.empty() ? std::nullopt : std::optional(refusal.conflict);
    auto refused = group_use_synced_version(context, refusal.group, kSkill, conflict);
    ASSERT_FALSE(refused) << refusal.text;
    EXPECT_EQ(refused.error().message(), refusal.text);
  }

  // The repository moves on while this computer edits the skill: the group keeps the edit as a
  // conflict.
  service.group_skill_link_set(group_id, kSkill, {"github", "https://github.com/ann/notes"});
  publish("two\n");
  write_text(fs::path(skill().folder) / "notes.md", "mine\n");
  (void)run();
  ASSERT_TRUE(skill().conflict_id) << skill().failure_code.value_or("no failure");
  const std::string conflict = *skill().conflict_id;

  // Another kept change than the skill's is not this request's to set aside.
  auto other =
      group_use_synced_version(context, group_id, kSkill, "c0ffee00-0000-4000-8000-00000000cf01");
  ASSERT_TRUE(other) << sync_error_display(other.error());
  EXPECT_FALSE(other->operation_id);
  auto aside = group_use_synced_version_reply(context, group_id, kSkill, *other);
  ASSERT_TRUE(aside) << sync_error_display(aside.error());
  EXPECT_EQ(aside->outcome, "alreadySetAside");
  EXPECT_EQ(aside->message,
            "The change to Notes was already set aside in the group, so nothing was changed on "
            "this computer.");

  auto prepared = group_use_synced_version(context, group_id, kSkill, std::nullopt);
  ASSERT_TRUE(prepared) << sync_error_display(prepared.error());
  ASSERT_TRUE(prepared->operation_id);
  EXPECT_FALSE(last_body(skill_path("/conflicts/" + conflict + "/discard")).empty());
  EXPECT_EQ(service.group_conflicts_of(group_id, kSkill).at(0).status, "discarded");
  ASSERT_TRUE(run());
  auto notice = group_use_synced_version_reply(context, group_id, kSkill, *prepared);
  ASSERT_TRUE(notice) << sync_error_display(notice.error());
  EXPECT_EQ(notice->operation_id, prepared->operation_id);
  EXPECT_EQ(notice->outcome, "used") << notice->message;
  EXPECT_EQ(notice->message, "Notes now uses GitHub's version on this computer.");
  std::ifstream now(fs::path(skill().folder) / "notes.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "two\n");
}

}  // namespace group_history_test
}  // namespace kestrom::core

namespace kestrom::core {
namespace group_history_test {

TEST_F(GroupHistory, TheCachedRevisionServesOnlyItsAccountAndGeneration) {
  const std::string first = publish("one\n");
  follow_and_place();
  auto read = group_revision_read(context, group_id, kSkill, first);
  ASSERT_TRUE(read) << sync_error_display(read.error());
  const std::string key = group_id + "/" + kSkill;
  revision_bundle_cache_put(context, key, first, *read);
  ASSERT_NE(revision_bundle_cached(context, key, first), nullptr);
  EXPECT_EQ(revision_bundle_cached(context, kSkill, first), nullptr)
      << "an account skill's key never meets a group skill's";

  // Another account signed in on this context: never answered from the cache.
  const std::optional<contracts::Account> signed_in = context.identity;
  context.identity =
      contracts::Account{"c0ffee00-0000-4000-8000-0000000000a2", signed_in->device_id};
  EXPECT_EQ(revision_bundle_cached(context, key, first), nullptr);
  context.identity = signed_in;
  ASSERT_NE(revision_bundle_cached(context, key, first), nullptr);

  // A sign-out or account change raises the generation: the entry is not this session's.
  context.generation->fetch_add(1);
  EXPECT_EQ(revision_bundle_cached(context, key, first), nullptr);
}

TEST_F(GroupHistory, TheHistoryIsPagedAndCheckedForTheSkill) {
  const std::string first = publish("one\n");
  publish("two\n");
  follow_and_place();
  auto page = group_skill_history_page(context, group_id, kSkill, std::nullopt);
  ASSERT_TRUE(page) << sync_error_display(page.error());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_FALSE(page->next_cursor);
  auto bad = group_skill_history_page(context, group_id, kSkill, std::string("short"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid group, skill or cursor");
  // A page that names another skill's revision is refused whole.
  service.fault_body_queue(
      "GET", skill_path("/revisions"), 200,
      R"({"items":[{"revisionId":")" + first +
          R"(","skillId":"c0ffee00-0000-4000-8000-0000000000ff",)"
          R"("bundleHash":"x","createdAt":"t","metadata":{},"state":"accepted"}],)"
          R"("nextCursor":null})");
  EXPECT_FALSE(group_skill_history_page(context, group_id, kSkill, std::nullopt));
}

}  // namespace group_history_test
}  // namespace kestrom::core

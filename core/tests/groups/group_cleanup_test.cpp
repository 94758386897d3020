// The deletion cleanup's group half over a real home: a skill its group deleted, or whose group
// removed the person, loses its agent links and is archived whole (private files, a script, an
// empty folder) with the reason and the agents a restore gives back; it stays where it is unless
// every condition holds. A process killed at a random moment of the cleanup (and of the recovery
// after it) leaves the folder in place or whole in the archive, with the rows, the partition and
// the links agreeing; the next run finishes the job.
//
// KESTROM_GROUP_CLEANUP_KILL_RUNS or CRASH_RUNS (default 8) sets the number of killed runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "child_kill.hpp"
#include "groups/placement.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/state.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace group_cleanup_test {

namespace fs = std::filesystem;
using contracts::GroupSkillStatus;
using Tree = std::map<std::string, std::string>;

const std::string kGroup = "d1c2d3e4-0000-4000-8000-0000000000c1";
const std::string kSkill = "a1b2c3d4-0000-4000-8000-0000000000c2";
const std::string kName = "team-notes";

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every entry under the folder with its kind, permission bits and bytes.
Tree tree_of(const fs::path& folder) {
  Tree tree;
  std::error_code ignored;
  if (!fs::is_directory(fs::symlink_status(folder, ignored))) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const bool file = S_ISREG(st.st_mode);
    tree[fs::relative(entry.path(), folder).string()] =
        std::string(file ? "file " : "dir ") + std::to_string(st.st_mode & 0777) + " " +
        (file ? journal_test::read_text(entry.path()) : "");
  }
  return tree;
}

// A queued write of the skill, as an editor's change leaves it.
contracts::GroupWrite write_of(contracts::FollowOperationKind kind, int n) {
  contracts::GroupWrite write;
  write.id = fmt::format("e1e2e3e4-0000-4000-8000-{:012d}", n);
  write.kind = kind;
  write.group_id = kGroup;
  write.skill_id = kSkill;
  write.keys = {fmt::format("f1f2f3f4-0000-4000-8000-{:012d}", n)};
  write.body = contracts::json::Value::object();
  write.body.set("authority", contracts::editor_authority_to_json({1, 1}));
  return write;
}

class TransfersRead final : public TransferList {
 public:
  Result<bool, SyncError> transfers_fetch(SyncContext& context) override {
    context.transfers_complete = true;
    return true;
  }
};

// A followed group on this computer whose one skill is placed and linked for Claude and the
// shared library, with the cutoff set while it was still in the group.
struct GroupCleanupHome : sync_test::ReceiveHome {
  explicit GroupCleanupHome(const journal_test::Workspace* shared = nullptr) : ReceiveHome(shared) {
    attach();
  }

  void attach() {
    context.group_sync_enabled = true;
    group_follows_attach(context);
    context.transfer_list = &transfers;
  }

  void place() {
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
    if (!group_folder_chain_make(home, account.account_id, kGroup)) std::abort();
    if (!managed_placement_insert(engine.store(), group_folder.string(),
                                  {account.account_id, account.device_id}, {kGroup, kGroup})) {
      std::abort();
    }
    write_text(folder / "SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nBody.\n");
    write_text(folder / "notes" / "private.md", "mine alone\n");
    fs::permissions(folder / "notes" / "private.md", fs::perms(0600));
    write_text(folder / "scripts" / "run.sh", "#!/bin/sh\necho team\n");
    fs::permissions(folder / "scripts" / "run.sh", fs::perms(0755));
    fs::create_directories(folder / "empty");

    contracts::FollowedGroup group;
    group.group_id = kGroup;
    group.name = "Team";
    group.visibility = "private";
    group.grant = contracts::FollowGrant{1, 1, "2026-01-01T00:00:00Z"};
    group.folder = group_folder.string();
    contracts::GroupSkill skill;
    skill.skill_id = kSkill;
    skill.install_name = kName;
    skill.generation = 1;
    skill.folder = folder.string();
    skill.status = GroupSkillStatus::Installed;
    skill.latest.skill_id = kSkill;
    skill.latest.install_name = kName;
    skill.latest.version = 1;
    skill.latest.current_revision_id = "a1b2c3d4-0000-4000-8000-0000000000c3";
    skill.base = skill.latest;
    auto bundle = skill_folder_bundle_only(engine, group_folder.string(), kSkill);
    if (!bundle) std::abort();
    skill.local_hash = contracts::manifest_digest(bundle->manifest());
    group.skills.emplace(kSkill, skill);
    context.partition->follows.groups.emplace(kGroup, group);
    group_placements_apply(context, kGroup);
    if (!linked()) std::abort();
    if (!cleanup_cutoff_establish(context)) std::abort();
    // Then the group deleted the skill.
    retire("deleted_from_group");
  }

  void retire(const std::string& code) {
    contracts::GroupSkill& one = skill();
    one.status = GroupSkillStatus::Retired;
    one.failure_code = code;
    if (!sync_commit(context)) std::abort();
  }

  contracts::GroupSkill& skill() {
    return context.partition->follows.groups.at(kGroup).skills.at(kSkill);
  }
  bool linked() const {
    return fs::is_symlink(home / ".claude" / "skills" / kName) &&
           fs::is_symlink(home / ".agents" / "skills" / kName);
  }
  bool unlinked() const {
    std::error_code ignored;
    return !fs::exists(fs::symlink_status(home / ".claude" / "skills" / kName, ignored)) &&
           !fs::exists(fs::symlink_status(home / ".agents" / "skills" / kName, ignored));
  }

  Result<std::uint64_t, SyncError> cleanup() {
    const GenerationGuard guard{*context.generation, context.generation->load()};
    auto count = deletion_cleanup_run(context, guard);
    if (count && !sync_commit(context)) std::abort();
    return count;
  }

  std::vector<contracts::RemovedSkill> removed() {
    std::vector<contracts::RemovedSkill> out;
    auto rows = engine.store().query_rows("SELECT document FROM removed_skills");
    if (!rows) std::abort();
    for (const auto& row : *rows) {
      auto text = row.text(0);
      if (!text) std::abort();
      auto record = contracts::removed_skill_from_json(*text);
      if (!record) std::abort();
      out.push_back(std::move(*record));
    }
    return out;
  }

  bool stored_holds_skill() {
    const contracts::Partition saved = stored();
    const auto group = saved.follows.groups.find(kGroup);
    return group != saved.follows.groups.end() && group->second.skills.contains(kSkill);
  }

  TransfersRead transfers;
  fs::path group_folder = group_folder_path(home, account.account_id, kGroup);
  fs::path folder = group_folder / kSkill;
};

TEST(GroupDeletionCleanup, ARetiredUnchangedSkillLosesItsLinksAndIsArchivedWhole) {
  for (const char* code : {"deleted_from_group", "removed_from_group"}) {
    GroupCleanupHome home;
    home.place();
    home.retire(code);
    // The person chose Codex off for this skill here; the archive keeps that for a restore.
    ASSERT_TRUE(group_agent_choices_write(home.engine.store(),
                                          {home.context.issuer, home.account.account_id}, kGroup,
                                          kSkill, {{"claude", true}, {"codex", false}}));
    const Tree before = tree_of(home.folder);
    auto count = home.cleanup();
    ASSERT_TRUE(count) << code << ": " << count.error();
    EXPECT_EQ(*count, 1u) << code;
    EXPECT_EQ(home.context.deletion_cleanup_count, 1u) << code;
    EXPECT_FALSE(fs::exists(home.folder)) << code;
    EXPECT_TRUE(home.unlinked()) << code;
    EXPECT_FALSE(home.stored_holds_skill()) << code;
    const auto removed = home.removed();
    ASSERT_EQ(removed.size(), 1u) << code;
    EXPECT_EQ(removed[0].reason, std::string_view(code) == "deleted_from_group"
                                     ? contracts::CleanupReason::DeletedFromGroup
                                     : contracts::CleanupReason::RemovedFromGroup);
    EXPECT_EQ(removed[0].cloud_skill_id, kSkill);
    EXPECT_EQ(removed[0].name, kName);
    ASSERT_TRUE(removed[0].group_restore);
    EXPECT_EQ(removed[0].group_restore->agents.agents.at("codex"), false) << code;
    EXPECT_EQ(removed[0].group_restore->agents.agents.at("claude"), true) << code;
    const fs::path archived =
        library_area_folders(home.ws.state()).removed / removed[0].removed_id / "skill";
    EXPECT_EQ(tree_of(archived), before) << code;

    // Nothing is left to do; the archive gives the files back whole.
    auto again = home.cleanup();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    auto restored = removed_skill_restore(home.engine, removed[0].removed_id);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(tree_of(*restored), before) << code;
  }
}

TEST(GroupDeletionCleanup, ARetiredSkillStaysUnlessEveryConditionHolds) {
  const std::pair<const char*, std::function<void(GroupCleanupHome&)>> cases[] = {
      {"one byte edited",
       [](GroupCleanupHome& h) {
         write_text(h.folder / "notes" / "private.md", "mine alone!\n");
         fs::permissions(h.folder / "notes" / "private.md", fs::perms(0600));
       }},
      {"a script's executable bit dropped",
       [](GroupCleanupHome& h) {
         fs::permissions(h.folder / "scripts" / "run.sh", fs::perms(0644));
       }},
      {"a nested git checkout",
       [](GroupCleanupHome& h) { fs::create_directories(h.folder / "vendor" / ".git"); }},
      {"retired for another reason", [](GroupCleanupHome& h) { h.retire("back_in_group"); }},
      {"retired before the cutoff",
       [](GroupCleanupHome& h) {
         auto map = cutoff_map_read(h.context);
         map.begin()->second.group.insert(kGroup + ":" + kSkill);
         ASSERT_TRUE(cleanup_cutoff_write(h.context, map));
       }},
      {"kept here", [](GroupCleanupHome& h) { h.skill().kept_hash = *h.skill().local_hash; }},
      {"a conflict", [](GroupCleanupHome& h) { h.skill().conflict_id = "conflict-1"; }},
      {"a queued delete",
       [](GroupCleanupHome& h) {
         h.context.partition->follows.queue.push_back(
             write_of(contracts::FollowOperationKind::Delete, 1));
       }},
      {"a retained write",
       [](GroupCleanupHome& h) {
         contracts::RetainedGroupWrite kept;
         kept.write = write_of(contracts::FollowOperationKind::Delete, 2);
         kept.write.uncertain = true;
         kept.write.blocked = "operation_receipt_requires_review";
         h.context.partition->follows.retained.push_back(kept);
       }},
      {"its links not taken away",
       [](GroupCleanupHome& h) {
         // An unfinished library change keeps the placement from disconnecting the agents, so
         // the connection still records links into the folder.
         ASSERT_TRUE(journal_begin(h.engine, "Remove skill"));
       }},
      {"no library home", [](GroupCleanupHome& h) { h.context.home.reset(); }},
      {"no group sync on the service",
       [](GroupCleanupHome& h) { h.context.group_sync_enabled = false; }},
      {"the preference off",
       [](GroupCleanupHome& h) {
         ASSERT_TRUE(setting_put(h.engine, kSettingRemoveDeletedFromComputers,
                                 contracts::json::Value::boolean(false)));
       }},
  };
  for (const auto& [label, change] : cases) {
    SCOPED_TRACE(label);
    GroupCleanupHome home;
    home.place();
    change(home);
    ASSERT_TRUE(sync_commit(home.context)) << label;
    const fs::path folder = home.skill().folder;
    const Tree before = tree_of(folder);
    auto count = home.cleanup();
    ASSERT_TRUE(count) << label << ": " << count.error();
    EXPECT_EQ(*count, 0u) << label;
    EXPECT_EQ(tree_of(folder), before) << label;
    EXPECT_FALSE(before.empty()) << label;
    EXPECT_TRUE(home.stored_holds_skill()) << label;
    EXPECT_TRUE(home.removed().empty()) << label;
  }

  // A discard that only settles superseded conflicts does not hold the skill back.
  GroupCleanupHome home;
  home.place();
  contracts::GroupWrite discard = write_of(contracts::FollowOperationKind::Discard, 3);
  discard.supersedes.push_back(contracts::GroupConflict{});
  home.context.partition->follows.queue.push_back(discard);
  auto count = home.cleanup();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
}

TEST(GroupDeletionCleanup, TheRecordedChoiceDecidesCodexAndNothingRecordedLeavesItOn) {
  GroupCleanupHome home;
  const fs::path& root = home.home;
  fs::create_directories(root / ".agents" / "skills");
  fs::create_directories(root / ".claude" / "skills");
  EXPECT_EQ(group_codex_choice(root, std::nullopt).at("codex"), true);
  EXPECT_EQ(group_codex_choice(root, AgentChoices{{"claude", true}}).at("codex"), false);
  EXPECT_EQ(group_codex_choice(root, AgentChoices{{"codex", true}}).at("codex"), true);
  EXPECT_EQ(group_codex_choice(root, AgentChoices{{"claude", true}}).at("claude"), true);

  GroupAgentChoices choices;
  choices.by_group[kGroup] = {{"claude", false}};
  EXPECT_EQ(group_skill_recorded_agents(choices, kGroup, kSkill), choices.by_group[kGroup]);
  choices.by_skill[{kGroup, kSkill}] = {{"claude", true}};
  EXPECT_EQ(group_skill_recorded_agents(choices, kGroup, kSkill), (AgentChoices{{"claude", true}}));
  EXPECT_EQ(group_skill_recorded_agents(choices, "other", kSkill), std::nullopt);
}

// ---- killed at random moments ----

int kill_runs() { return tests::kill_runs("KESTROM_GROUP_CLEANUP_KILL_RUNS", 8); }

// A child's run of the cleanup over the shared workspace, or of the recovery of the next start.
int child_cleanup(const journal_test::Workspace& ws, const std::function<void()>& ready) {
  GroupCleanupHome child(&ws);
  ready();
  auto count = child.cleanup();
  return count && *count == 1 ? 0 : 3;
}

int child_recovery(const journal_test::Workspace& ws, const std::function<void()>& ready) {
  sync_test::SyncHome child(&ws);
  ready();
  if (!group_link_journals_recover(child.engine)) return 3;
  return journals_undo_all(child.engine) ? 0 : 4;
}

using ChildStep = int (*)(const journal_test::Workspace&, const std::function<void()>&);

// Times `step` over a fresh home (the shorter of two runs), then kills `child` at random moments
// of as long, kills the recovery too every other run, recovers as the next start does and hands
// each recovered home to `side_of`, which names what it found ("torn" fails the run). Gives the
// count of each side.
std::map<std::string, int> killed_runs_recovered(
    const std::function<void(GroupCleanupHome&)>& step, ChildStep child,
    const std::function<std::string(GroupCleanupHome&, const fs::path& folder, int run)>& side_of,
    Tree& original) {
  std::mt19937 random(20261227);
  unsigned span = 0;
  for (int measured = 0; measured < 2; ++measured) {
    GroupCleanupHome home;
    home.place();
    original = tree_of(home.folder);
    const auto began = std::chrono::steady_clock::now();
    step(home);
    const auto took = tests::micros_since(began);
    span = measured == 0 ? took : std::min(span, took);
  }
  std::map<std::string, int> outcomes;
  for (int run = 0; run < kill_runs(); ++run) {
    journal_test::Workspace ws;
    fs::path folder;
    {
      GroupCleanupHome home(&ws);
      home.place();
      folder = home.folder;
    }
    auto status = tests::child_killed_after(
        tests::random_kill_delay(span, random),
        [&](const std::function<void()>& ready) { return child(ws, ready); });
    EXPECT_TRUE(status);
    if (!status) return outcomes;
    EXPECT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
    if (run % 2 == 1) {
      (void)tests::child_killed_after(
          tests::random_kill_delay(span / 2, random),
          [&](const std::function<void()>& ready) { return child_recovery(ws, ready); });
    }

    // Recovery, as the next start runs it, then the checks of every side.
    GroupCleanupHome after(&ws);
    EXPECT_TRUE(group_link_journals_recover(after.engine));
    auto undone = journals_undo_all(after.engine);
    EXPECT_TRUE(undone) << undone.error();
    EXPECT_TRUE(sync_begin(after.context));
    const std::string side = side_of(after, folder, run);
    EXPECT_NE(side, "torn") << "run " << run;
    ++outcomes[side];
  }
  return outcomes;
}

fs::path archived_skill_folder(const journal_test::Workspace& ws,
                               const contracts::RemovedSkill& removed) {
  return library_area_folders(ws.state()).removed / removed.removed_id / "skill";
}

TEST(GroupDeletionCleanupKilled, EveryKillLeavesTheFolderInPlaceOrWholeInTheArchive) {
  Tree original;
  auto outcomes = killed_runs_recovered(
      [](GroupCleanupHome& home) { ASSERT_TRUE(home.cleanup()); }, child_cleanup,
      [&](GroupCleanupHome& after, const fs::path& folder, int run) {
        const bool in_group = after.stored_holds_skill();
        const auto removed = after.removed();
        std::string side = "torn";
        if (in_group && removed.empty() && tree_of(folder) == original &&
            (after.linked() || after.unlinked())) {
          side = "in place";
        } else if (!in_group && removed.size() == 1 && !fs::exists(folder) && after.unlinked() &&
                   tree_of(archived_skill_folder(after.ws, removed[0])) == original) {
          side = "archived";
        }
        EXPECT_NE(side, "torn") << "run " << run << ": in group " << in_group << ", removed rows "
                                << removed.size() << ", folder " << fs::exists(folder);

        // The next run finishes what the killed one began, once.
        auto count = after.cleanup();
        EXPECT_TRUE(count) << "run " << run << ": " << count.error();
        if (count) {
          EXPECT_EQ(*count, side == "in place" ? 1u : 0u) << "run " << run;
        }
        EXPECT_FALSE(fs::exists(folder)) << "run " << run;
        EXPECT_TRUE(after.unlinked()) << "run " << run;
        const auto finished = after.removed();
        EXPECT_EQ(finished.size(), 1u) << "run " << run;
        if (finished.size() == 1) {
          EXPECT_EQ(tree_of(archived_skill_folder(after.ws, finished[0])), original)
              << "run " << run;
        }
        return side;
      },
      original);
  std::printf("group cleanup killed %d times: in place %d, archived %d\n", kill_runs(),
              outcomes["in place"], outcomes["archived"]);
}

// The person's removal of a retired skill writes the stored state inside the archive's journal:
// killed at a random moment (and its recovery killed every other run), the folder is in place
// with the skill still recorded, or whole in the archive with the skill gone, never one without
// the other.
int child_person_removal(const journal_test::Workspace& ws, const std::function<void()>& ready) {
  GroupCleanupHome child(&ws);
  ready();
  return retired_group_skill_remove(child.context, kGroup, kSkill) ? 0 : 3;
}

TEST(GroupSkillRemovalKilled, TheStoredStateAndTheArchiveAreNeverApart) {
  Tree original;
  auto outcomes = killed_runs_recovered(
      [](GroupCleanupHome& home) {
        auto removed = retired_group_skill_remove(home.context, kGroup, kSkill);
        ASSERT_TRUE(removed) << sync_error_display(removed.error());
        EXPECT_FALSE(home.stored_holds_skill());
      },
      child_person_removal,
      [&](GroupCleanupHome& after, const fs::path& folder, int run) {
        const bool recorded = after.stored_holds_skill();
        const auto removed = after.removed();
        std::string side = "torn";
        if (recorded && removed.empty() && tree_of(folder) == original) {
          side = "in place";
        } else if (!recorded && removed.size() == 1 && !fs::exists(folder) &&
                   tree_of(archived_skill_folder(after.ws, removed[0])) == original) {
          side = "archived";
        }
        EXPECT_NE(side, "torn") << "run " << run << ": recorded " << recorded << ", removed rows "
                                << removed.size() << ", folder " << fs::exists(folder);
        if (side == "in place") {
          auto again = retired_group_skill_remove(after.context, kGroup, kSkill);
          EXPECT_TRUE(again) << "run " << run << ": " << sync_error_display(again.error());
          EXPECT_FALSE(after.stored_holds_skill()) << "run " << run;
        }
        return side;
      },
      original);
  std::printf("retired skill removal killed %d times: in place %d, archived %d\n", kill_runs(),
              outcomes["in place"], outcomes["archived"]);
}

}  // namespace group_cleanup_test
}  // namespace kestrom::core

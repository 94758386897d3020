// A followed group's skills placed, changed and shared on a real home against the fake service:
// the follows run installs each head through an install review and links it for the agents, an
// idle run sends no heads request, a folder kestrom never recorded is not overwritten, a newer
// version over the person's edit changes nothing, an editor's edit is sent as a save whose files
// the service already holds are skipped, an unverifiable receipt blocks the write until it is
// retained, and a held change with a key is asked about again before it is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "groups/follows_run_steps.hpp"
#include "groups/local_scan.hpp"
#include "groups/placement.hpp"
#include "groups/sync_pass.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/upload_checks.hpp"
#include "kestrom/platform/seams.hpp"
#include "setup/texts.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace group_placing_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

const std::string kSkill = "c0ffee00-0000-4000-8000-000000000001";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

fake_service::FakeSkillFiles three_files(const std::string& note) {
  return {{"SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nBody.\n"},
          {"notes/a.md", "first\n"},
          {"notes/b.md", note}};
}

class GroupPlacing : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  GroupPlacing() {
    context.group_sync_enabled = true;
    group_follows_attach(context);
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
    group_id = service.group_create(account.account_id, "Team", "private");
    folder = group_folder_path(home, account.account_id, group_id) / kSkill;
  }
  void publish(const fake_service::FakeSkillFiles& files) {
    service.group_skill_publish(group_id, kSkill, "team-notes", sync_test::service_bundle_of(files),
                                "Notes");
  }
  Result<void, SyncError> run() {
    KESTROM_TRY(sync_begin(context));
    context.transfer_page_budget = 10;
    return follows_run(context, engine_follows_run_steps());
  }
  void follow() {
    ASSERT_TRUE(sync_begin(context));
    ASSERT_TRUE(follow_group(context, group_id, engine_follows_run_steps()));
  }
  contracts::GroupSkill& skill() {
    return context.partition->follows.groups.at(group_id).skills.at(kSkill);
  }
  int requests_to(const std::string& path) {
    int count = 0;
    for (const auto& request : service.requests()) count += request.path == path;
    return count;
  }
  // Publishes `count` skills "team-<n>" into the group, ids from `id_stem` and a two-digit number,
  // each with the note `note_of(n)`; gives their ids.
  std::vector<std::string> skills_published(int count, const std::string& id_stem,
                                            const std::function<std::string(int)>& note_of) {
    std::vector<std::string> ids;
    for (int n = 0; n < count; ++n) {
      const std::string id = id_stem + std::to_string(10 + n);
      const std::string name = "team-" + std::to_string(n);
      service.group_skill_publish(
          group_id, id, name,
          sync_test::service_bundle_of(
              {{"SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n"},
               {"notes/a.md", note_of(n)}}),
          name);
      ids.push_back(id);
    }
    return ids;
  }
  // Each of the published skills is installed as the group holds it, recorded with nothing left
  // to apply, holds its note and is linked for Claude.
  void expect_placed(const std::vector<std::string>& ids,
                     const std::function<std::string(int)>& note_of) {
    const fs::path group_folder = folder.parent_path();
    for (int n = 0; n < static_cast<int>(ids.size()); ++n) {
      const contracts::GroupSkill& placed =
          context.partition->follows.groups.at(group_id).skills.at(ids[n]);
      EXPECT_EQ(placed.status, GroupSkillStatus::Installed) << ids[n];
      EXPECT_FALSE(placed.pending_apply) << ids[n];
      EXPECT_EQ(placed.local_hash, service.group_head_get(group_id, ids[n])->bundle_hash);
      EXPECT_EQ(read_text(group_folder / ids[n] / "notes" / "a.md"), note_of(n));
      EXPECT_TRUE(fs::is_symlink(home / ".claude" / "skills" / ("team-" + std::to_string(n))));
    }
  }
  std::string folder_digest() {
    auto bundle = skill_folder_bundle_only(engine, folder.parent_path().string(), kSkill);
    return bundle ? contracts::manifest_digest(bundle->manifest()) : "";
  }

  std::string group_id;
  fs::path folder;
};

TEST_F(GroupPlacing, ANewVersionIsInstalledLinkedAndAnIdleRunAsksNothing) {
  publish(three_files("one\n"));
  follow();
  auto ran = run();
  ASSERT_TRUE(ran) << sync_error_display(ran.error());
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "one\n");
  EXPECT_TRUE(fs::is_symlink(home / ".claude" / "skills" / "team-notes"));
  EXPECT_EQ(fs::canonical(home / ".claude" / "skills" / "team-notes"), fs::canonical(folder));

  const std::string heads = "/groups/" + group_id + "/sync/heads";
  const int before = requests_to(heads);
  ASSERT_TRUE(run());
  EXPECT_EQ(requests_to(heads), before) << "an idle group sends no heads request";

  // The next version replaces the untouched copy through a review.
  publish(three_files("two\n"));
  context.partition->follows.groups.at(group_id).hinted = true;
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "two\n");
  EXPECT_EQ(skill().local_hash, service.group_head_get(group_id, kSkill)->bundle_hash);
}

TEST_F(GroupPlacing, AnIdleRunNoticesALinkRepointedOrRemovedSinceTheLastRun) {
  publish(three_files("one\n"));
  follow();
  ASSERT_TRUE(run());
  const fs::path claude_link = home / ".claude" / "skills" / "team-notes";
  const fs::path mine = home / "mine";
  fs::create_directories(mine);
  fs::remove(claude_link);
  fs::create_symlink(mine, claude_link);
  const auto connection = [&] { return context.partition->follows.groups.at(group_id).connection; };

  auto idle = run();
  ASSERT_TRUE(idle) << sync_error_display(idle.error());
  EXPECT_EQ(fs::read_symlink(claude_link), mine) << "a link kestrom no longer owns stays";
  EXPECT_EQ(connection().not_connected,
            std::vector<std::string>{"team-notes: " + (home / ".claude" / "skills").string() +
                                     " already contains an unowned name or link"});
  for (const auto& link : connection().links) EXPECT_NE(link.link, claude_link);

  fs::remove(claude_link);
  ASSERT_TRUE(run());
  EXPECT_EQ(fs::canonical(claude_link), fs::canonical(folder));
  EXPECT_TRUE(connection().not_connected.empty());
}

TEST_F(GroupPlacing, AmongManyIdleGroupsTheOneThatChangedIsPassedAgain) {
  // Idle groups are passed over from what the run read once for all of them; a change to one of
  // them, on the service or in this computer's rows, is still noticed.
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(
        service.group_create(account.account_id, "Team " + std::to_string(i), "private"));
  }
  follow();
  ASSERT_TRUE(sync_begin(context));
  for (const std::string& other : others) {
    ASSERT_TRUE(follow_group(context, other, engine_follows_run_steps()));
  }
  auto first = run();
  ASSERT_TRUE(first) << sync_error_display(first.error());
  ASSERT_TRUE(run());
  const auto heads_asked = [&] {
    int count = 0;
    for (const auto& request : service.requests()) count += request.path.ends_with("/sync/heads");
    return count;
  };
  const int before = heads_asked();
  ASSERT_TRUE(run());
  EXPECT_EQ(heads_asked(), before) << "no idle group asks for its heads";

  // A skill published in one group moves its head sequence: only that group reads its heads.
  publish(three_files("one\n"));
  auto changed = run();
  ASSERT_TRUE(changed) << sync_error_display(changed.error());
  EXPECT_EQ(heads_asked(), before + 1);
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "one\n");

  // A placement this computer no longer holds active is registered again by the group's pass.
  const PlacementAuthority authority{account.account_id, account.device_id};
  const std::string idle_folder = group_folder_path(home, account.account_id, others[2]).string();
  ASSERT_TRUE(
      managed_placement_set_active(engine.store(), idle_folder, PlacementActivity::Inactive));
  ASSERT_TRUE(run());
  EXPECT_TRUE(
      managed_placement_active(engine.store(), idle_folder, authority, {others[2], others[2]}));

  // A failure recorded on an idle group is checked afresh, and cleared when the pass succeeds.
  ASSERT_TRUE(sync_begin(context));
  context.partition->follows.groups.at(others[3]).failure_code = "unsafe_filesystem";
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(run());
  EXPECT_FALSE(context.partition->follows.groups.at(others[3]).failure_code);
  for (const std::string& other : others) {
    EXPECT_TRUE(fs::is_directory(group_folder_path(home, account.account_id, other)));
  }
}

TEST_F(GroupPlacing, IdleGroupsTakeTheLastRunsRowsOnlyWhileNoRowChangedSince) {
  // A run whose groups were all idle keeps the rows it proved them with, and the next run takes
  // them instead of reading them again; a placement made inactive since, by this connection or by
  // another one, must still be seen and registered again by the group's pass.
  std::vector<std::string> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(
        service.group_create(account.account_id, "Team " + std::to_string(i), "private"));
  }
  follow();
  for (const std::string& other : others) {
    ASSERT_TRUE(follow_group(context, other, engine_follows_run_steps()));
  }
  auto first = run();
  ASSERT_TRUE(first) << sync_error_display(first.error());
  ASSERT_TRUE(run());
  const PlacementAuthority authority{account.account_id, account.device_id};
  auto other_connection = state_store_open(engine.store().path());
  ASSERT_TRUE(other_connection);
  const std::vector<std::pair<std::string, StateStore*>> writers = {
      {"this connection", &engine.store()}, {"another connection", &*other_connection}};
  for (std::size_t n = 0; n < writers.size(); ++n) {
    const auto& [writer, store] = writers[n];
    ASSERT_TRUE(run());
    ASSERT_NE(context.group_run_rows_last, nullptr) << writer << ": an idle run keeps its rows";
    const std::string& idle = others[n];
    const std::string idle_folder = group_folder_path(home, account.account_id, idle).string();
    ASSERT_TRUE(managed_placement_set_active(*store, idle_folder, PlacementActivity::Inactive));
    auto ran = run();
    ASSERT_TRUE(ran) << writer << ": " << sync_error_display(ran.error());
    EXPECT_TRUE(managed_placement_active(engine.store(), idle_folder, authority, {idle, idle}))
        << writer << ": the group's pass registers its placement again";
  }
  // Idle runs whose listing's commit took the rows' check mark for its own store what they hold.
  ASSERT_TRUE(run());
  ASSERT_TRUE(run());
  const contracts::Partition loaded = *context.partition;
  ASSERT_TRUE(sync_reload(context));
  EXPECT_TRUE(*context.partition == loaded);
}

TEST_F(GroupPlacing, AMoveJournalAnotherConnectionLeftBetweenIdleRunsIsSettled) {
  // Idle runs carry the journals found settled across their listing's commit, as they carry
  // their rows; a move journal another connection records since is still found by the next run,
  // whether the runs store a new summary time or nothing.
  follow();
  auto other_connection = state_store_open(engine.store().path());
  ASSERT_TRUE(other_connection);
  for (const std::int64_t step : {0, 1000}) {
    const auto idle_run = [&] {
      clock.millis += step;
      auto ran = run();
      ASSERT_TRUE(ran) << sync_error_display(ran.error());
    };
    auto left = journal_begin(engine, setup_texts::kJournalMoveToGroup);
    ASSERT_TRUE(left) << left.error();
    auto record = engine.store().query_row("SELECT document, created_at FROM file_journals");
    ASSERT_TRUE(record && *record);
    ASSERT_TRUE(engine.store().execute("DELETE FROM file_journals"));
    for (int n = 0; n < 3; ++n) idle_run();
    ASSERT_NE(context.group_run_rows_last, nullptr) << "step " << step << ": the rows are kept";
    ASSERT_TRUE(other_connection->execute(
        "INSERT INTO file_journals (journal_id, title, document, created_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        {SqlValue(left->record.id), SqlValue(std::string(setup_texts::kJournalMoveToGroup)),
         SqlValue((*record)->text(0).value()), SqlValue((*record)->integer(1).value())}));
    idle_run();
    auto journals = journals_list(engine);
    ASSERT_TRUE(journals);
    EXPECT_TRUE(journals->empty()) << "step " << step << ": the move was settled";
  }
}

TEST_F(GroupPlacing, ManyNewSkillsArePlacedTogetherWithoutACommitPerSkill) {
  constexpr int kSkills = 12;
  const auto note_of = [](int n) { return "note " + std::to_string(n) + "\n"; };
  const std::vector<std::string> ids =
      skills_published(kSkills, "c0ffee00-0000-4000-8000-1000000000", note_of);
  follow();
  const std::uint64_t commits = context.partition_commits;
  auto ran = run();
  ASSERT_TRUE(ran) << sync_error_display(ran.error());
  EXPECT_LT(context.partition_commits - commits, static_cast<std::uint64_t>(kSkills))
      << "the new skills' placements share their commits";
  expect_placed(ids, note_of);
  // What is stored says the same as what is loaded.
  ASSERT_TRUE(sync_reload(context));
  for (const std::string& id : ids) {
    EXPECT_EQ(context.partition->follows.groups.at(group_id).skills.at(id).status,
              GroupSkillStatus::Installed);
  }
}

TEST_F(GroupPlacing, NewSkillsPastABatchsBytesArePlacedByTheNextBatch) {
  constexpr int kSkills = 7;
  const auto note_of = [](int n) { return std::string(100, 'a' + n); };
  const std::vector<std::string> ids =
      skills_published(kSkills, "c0ffee00-0000-4000-8000-2000000000", note_of);
  follow();
  // Two skills' files fit a batch, a third does not, whichever order the download threads read
  // their manifests in: the batches place two skills each, then the last one.
  context.group_batch_bytes_held = 300;
  std::vector<std::size_t> recorded_at_install;
  context.install_hook = [&](std::string_view point) {
    if (point == "intent") {
      recorded_at_install.push_back(context.partition->follows.groups.at(group_id).skills.size());
    }
  };
  auto ran = run();
  context.install_hook = nullptr;
  ASSERT_TRUE(ran) << sync_error_display(ran.error());
  EXPECT_EQ(recorded_at_install, (std::vector<std::size_t>{2, 4, 6, 7}));
  ASSERT_TRUE(sync_reload(context));
  expect_placed(ids, note_of);
}

// Downloaded one at a time, a batch of 80 new skills is reviewed as its skills come, the first 60
// together and each later one joining them, and installed once, when the last is here: one
// commit of the rows and one install of all 80, where parts installed one after another each
// waited for the disk. When the installs begin, the stored document holds the records of the
// skills of the batch, every one with its pending apply, and none of a skill still to be
// downloaded, which a kill would leave recorded with nothing to apply.
TEST_F(GroupPlacing,
       ABatchIsReviewedAsItComesAndInstalledOnceWithNoRecordOfASkillStillDownloading) {
  constexpr int kSkills = 80;
  const auto note_of = [](int n) { return "part note " + std::to_string(n) + "\n"; };
  const std::vector<std::string> ids =
      skills_published(kSkills, "c0ffee00-0000-4000-8000-5000000000", note_of);
  follow();
  context.group_download_threads = 1;
  std::vector<std::size_t> recorded_at_install;
  context.install_hook = [&](std::string_view point) {
    if (point != "intent") return;
    auto stored = partition_load_or_new(engine, sync_test::kIssuer, *context.identity,
                                        PartitionStoreDocuments{});
    ASSERT_TRUE(stored) << sync_error_display(stored.error());
    const auto& skills = stored->follows.groups.at(group_id).skills;
    for (const auto& [skill_id, skill] : skills) {
      EXPECT_TRUE(skill.pending_apply || skill.status == GroupSkillStatus::Installed) << skill_id;
    }
    recorded_at_install.push_back(skills.size());
  };
  auto ran = run();
  context.install_hook = nullptr;
  ASSERT_TRUE(ran) << sync_error_display(ran.error());
  EXPECT_EQ(recorded_at_install, (std::vector<std::size_t>{80}));
  expect_placed(ids, note_of);
}

// A batch placed a part at a time, the snapshots of the skills downloaded meanwhile written ahead
// while the part's flushes wait (its snapshot store's and its staging flush, those written during
// the staging flush then flushed on their own), skills of enough files that each is a flush of the
// file system: whether every flush succeeds or one of them fails (after which no folder written
// before or while it ran is handed to a store), every skill ends placed as the group holds it,
// and every snapshot folder left has its row.
TEST_F(GroupPlacing, SnapshotsWrittenAheadWhileAPartsFlushesWaitAreAllTakenOrRemoved) {
  constexpr int kSkills = 60;
  const fs::path snapshots = fs::path(ws.state()) / "snapshots";
  const auto snapshot_folders = [&] {
    std::int64_t count = 0;
    for (const auto& entry : fs::directory_iterator(snapshots)) {
      if (entry.path().filename().string().rfind(".tmp-", 0) != 0) ++count;
    }
    return count;
  };
  // Two download threads: the later skills arrive while a part is placed, and are written ahead.
  context.group_download_threads = 2;
  // Files that take a moment to come keep skills arriving through every flush of a part, its
  // staging flush's included: those written while it waits are flushed on their own once it has
  // succeeded, while the installs finish.
  transport->after_answer = [](const HostedRequest& request) {
    if (request.path.find("/files/") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // 0: none fails; else the n-th flush of the file system, on whichever thread it is asked.
  for (const int failing : {0, 1, 2, 3, 4}) {
    group_id =
        service.group_create(account.account_id, "Team " + std::to_string(failing), "public");
    folder = group_folder_path(home, account.account_id, group_id) / kSkill;
    const auto note_of = [&](int n) {
      return "flush case " + std::to_string(failing) + " note " + std::to_string(n) + "\n";
    };
    std::vector<std::string> ids;
    for (int n = 0; n < kSkills; ++n) {
      const std::string id =
          "c0ffee00-0000-4000-8000-60000000" + std::to_string(failing) + std::to_string(100 + n);
      const std::string name = "team-" + std::to_string(failing) + "-" + std::to_string(n);
      fake_service::FakeSkillFiles files = {
          {"SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n"}};
      for (int f = 0; f < 12; ++f) {
        files.push_back({"notes/" + std::to_string(f) + ".md", note_of(n) + std::to_string(f)});
      }
      service.group_skill_publish(group_id, id, name, sync_test::service_bundle_of(files), name);
      ids.push_back(id);
    }
    follow();
    {
      std::atomic<int> flushes{0};
      platform::PlatformSeams seams;
      seams.fault = [&](std::string_view op, std::string_view) -> std::optional<int> {
        if (op != "flush" || ++flushes != failing) return std::nullopt;
        return EIO;
      };
      platform::ScopedPlatformSeams scoped(seams);
      (void)run();
      // How many flushes a run asks for depends on when the downloads arrive: the first two are
      // always asked; a later one may not be, and then the case places with none failing, which
      // the checks below hold to as well.
      EXPECT_GE(flushes.load(), std::min(failing, 2)) << failing;
    }
    const auto all_placed = [&] {
      const auto& skills = context.partition->follows.groups.at(group_id).skills;
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        const auto found = skills.find(id);
        return found != skills.end() && found->second.status == GroupSkillStatus::Installed;
      });
    };
    for (int again = 0; again < 4 && !all_placed(); ++again) {
      auto ran = run();
      ASSERT_TRUE(ran) << failing << ": " << sync_error_display(ran.error());
    }
    const fs::path group_folder = folder.parent_path();
    for (int n = 0; n < kSkills; ++n) {
      const contracts::GroupSkill& placed =
          context.partition->follows.groups.at(group_id).skills.at(ids[n]);
      EXPECT_EQ(placed.status, GroupSkillStatus::Installed) << failing << " " << ids[n];
      EXPECT_EQ(placed.local_hash, service.group_head_get(group_id, ids[n])->bundle_hash);
      EXPECT_EQ(read_text(group_folder / ids[n] / "notes" / "11.md"), note_of(n) + "11") << failing;
    }
    const auto rows = engine.store().query_row("SELECT COUNT(*) FROM snapshots");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->integer(0).value_or(-1), snapshot_folders()) << failing;
    EXPECT_TRUE(operations_require_settled(engine.store())) << failing;
  }
  transport->after_answer = nullptr;
}

// Skills of a batch that share a file under the same path ask for it once: the later ones copy the
// bytes an earlier download verified. The same bytes under another path are asked for, as group
// reads match held bytes by path too. One download thread makes the count exact; on several, two
// skills downloaded at the same moment may each ask, but every folder still holds its own bytes.
TEST_F(GroupPlacing, SkillsOfABatchSharingAFileAskForItOnce) {
  constexpr int kSkills = 5;
  const auto shared = [](int) { return std::string("shared note\n"); };
  // A group of its own for each count of download threads.
  for (const auto& [threads, stem] :
       {std::pair{std::size_t{1}, std::string("3")}, std::pair{std::size_t{8}, std::string("4")}}) {
    SCOPED_TRACE(threads);
    group_id = service.group_create(account.account_id, "Team " + stem, "private");
    folder = group_folder_path(home, account.account_id, group_id) / kSkill;
    const std::string id_stem = "c0ffee00-0000-4000-8000-" + stem + "000000000";
    const std::vector<std::string> ids = skills_published(kSkills, id_stem, shared);
    const std::string other = id_stem + "99";
    service.group_skill_publish(
        group_id, other, "other",
        sync_test::service_bundle_of({{"SKILL.md", "---\nname: other\ndescription: d\n---\n"},
                                      {"notes/other.md", "shared note\n"}}),
        "other");
    context.group_download_threads = threads;
    service.requests_clear();
    follow();
    auto ran = run();
    ASSERT_TRUE(ran) << sync_error_display(ran.error());
    int file_gets = 0;
    for (const auto& request : service.requests()) {
      file_gets += request.method == "GET" && request.path.find("/files/") != std::string::npos;
    }
    // A SKILL.md each, "notes/a.md" once, and "other"'s two files.
    const int asked_once = kSkills + 1 + 2;
    if (threads == 1) {
      EXPECT_EQ(file_gets, asked_once);
    } else {
      EXPECT_LE(file_gets, asked_once + kSkills - 1);
    }
    expect_placed(ids, shared);
    EXPECT_EQ(read_text(folder.parent_path() / other / "notes" / "other.md"), "shared note\n");
  }
}

TEST_F(GroupPlacing, AFolderKestromNeverRecordedAndAnEditedCopyAreLeftAsTheyAre) {
  publish(three_files("one\n"));
  write_text(folder / "SKILL.md", "mine\n");
  follow();
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(folder / "SKILL.md"), "mine\n");
  EXPECT_EQ(skill().status, GroupSkillStatus::NeedsAttention);
  EXPECT_EQ(skill().failure_detail,
            "local conflict: " + folder.string() +
                " already exists and is not a placement kestrom recorded; it is not overwritten");

  // The same folder holding exactly the group's version is taken over.
  fs::remove_all(folder);
  for (const auto& [path, bytes] : three_files("one\n")) write_text(folder / path, bytes);
  context.partition->follows.groups.at(group_id).hinted = true;
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(run());
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);

  // A newer version over the person's edit (an owner here, on a device not allowed to edit).
  write_text(folder / "notes" / "b.md", "my edit\n");
  publish(three_files("two\n"));
  context.partition->follows.groups.at(group_id).hinted = true;
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "my edit\n");
  EXPECT_EQ(skill().status, GroupSkillStatus::NeedsAttention);
  EXPECT_EQ(skill().failure_code, "conflict");
}

TEST_F(GroupPlacing, AnEditorsEditIsSavedSendingOnlyTheFileTheServiceLacks) {
  context.group_editing_permitted = true;
  publish(three_files("one\n"));
  follow();
  ASSERT_TRUE(run());
  // The first scan records that this device may edit; the edit comes after.
  write_text(folder / "notes" / "b.md", "shared edit\n");
  const std::size_t before = service.requests().size();
  auto ran = run();
  ASSERT_TRUE(ran) << sync_error_display(ran.error());

  std::vector<std::string> writes;
  const auto all = service.requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].method != "GET") writes.push_back(all[i].method + " " + all[i].path);
  }
  ASSERT_EQ(writes.size(), 3u) << "save, the one missing file, finalize";
  EXPECT_EQ(writes[0], "POST /groups/" + group_id + "/sync/saves");
  EXPECT_EQ(writes[1].rfind("PUT /uploads/", 0), 0u);
  EXPECT_NE(writes[1].find("/files/2"), std::string::npos);
  EXPECT_NE(writes[2].find("/finalize"), std::string::npos);
  const contracts::FollowState& follows = context.partition->follows;
  EXPECT_TRUE(follows.queue.empty());
  ASSERT_FALSE(follows.settled.empty());
  EXPECT_EQ(follows.settled.back().outcome, "completed");
  std::size_t kept = 0;
  for (const std::string& key : follows.settled.back().keys) kept += follows.receipts.count(key);
  EXPECT_EQ(kept, 1u) << "only the finalize step's answer stays";
  EXPECT_EQ(service.group_head_get(group_id, kSkill)->bundle_hash, folder_digest());
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
}

TEST_F(GroupPlacing, AnUncertainSaveWhoseReceiptIsNotItsOwnIsBlockedUntilRetained) {
  context.group_editing_permitted = true;
  publish(three_files("one\n"));
  follow();
  ASSERT_TRUE(run());
  write_text(folder / "notes" / "b.md", "shared edit\n");
  // Queue the save without sending it, then leave it as a killed run would.
  ASSERT_TRUE(sync_begin(context));
  auto exclusions = account_sync_exclusions(context);
  ASSERT_TRUE(exclusions);
  ASSERT_TRUE(group_local_scan(context, group_id, *exclusions,
                               [](const auto&, const auto&, std::string_view) { return false; }));
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  contracts::GroupWrite& write = context.partition->follows.queue.front();
  write.uncertain = true;
  const std::string id = write.id;
  const std::string key = write.keys.front();
  ASSERT_TRUE(sync_commit(context));
  service.fault_body_queue(
      "GET", "/operations/" + key, 200,
      json::to_json(contracts::OperationReceipt{key, "POST", "/api/native/v1/elsewhere", 200,
                                                "2026-01-01T00:00:00Z", true}));
  constexpr std::array kSaves{FollowOperationKind::Save};
  ASSERT_TRUE(group_write_send(context, group_id, kSaves, {}));
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  EXPECT_EQ(context.partition->follows.queue.front().blocked, "operation_receipt_requires_review");
  EXPECT_EQ(skill().failure_detail,
            "Could not verify this change. Your files are kept. Stop retrying and keep the "
            "request with: kestrom groups retain " +
                id);
  EXPECT_EQ(requests_to("/groups/" + group_id + "/sync/saves"), 0) << "never sent again";

  ASSERT_TRUE(group_write_retain(context, id));
  ASSERT_TRUE(group_write_retain(context, id)) << "retaining again changes nothing";
  EXPECT_TRUE(context.partition->follows.queue.empty());
  EXPECT_EQ(context.partition->follows.retained.size(), 1u);
}

TEST_F(GroupPlacing, AHeldChangeWithAKeyIsAskedAboutAgainBeforeItIsShared) {
  publish(three_files("one\n"));
  follow();
  context.granted_scopes = "skills:write";
  ASSERT_TRUE(run());  // an owner, on a device not yet allowed to edit
  EXPECT_EQ(context.partition->follows.groups.at(group_id).capture_allowed, false);
  write_text(folder / "notes" / "b.md",
             "token ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY2zA4") + "\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(skill().failure_code, "edit_access_required");
  context.group_editing_permitted = true;
  ASSERT_TRUE(run());
  ASSERT_EQ(skill().hold, "changed_before_editing");

  auto asked = group_skill_share(context, group_id, kSkill);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), "This change looks like it contains a key. Send it anyway?");
  EXPECT_EQ(skill().hold, "sensitive_content");
  EXPECT_TRUE(context.partition->follows.queue.empty());

  // Answered: the same content goes out without a second question.
  auto shared = group_skill_share(context, group_id, kSkill);
  ASSERT_TRUE(shared) << sync_error_display(shared.error());
  ASSERT_EQ(context.partition->follows.queue.size(), 1u);
  EXPECT_EQ(context.partition->follows.queue.front().id, *shared);
  EXPECT_EQ(skill().status, GroupSkillStatus::SavedHere);
}

}  // namespace group_placing_test
}  // namespace kestrom::core

namespace kestrom::core {
namespace group_placing_test {

TEST_F(GroupPlacing, AStoppedSkillIsNotPlacedButAFolderHoldingItsVersionIsRecorded) {
  follow();
  ASSERT_TRUE(run());
  auto stopped = group_follow_stop(context, group_id, kSkill);
  ASSERT_TRUE(stopped) << sync_error_display(stopped.error());
  publish(three_files("one\n"));
  context.partition->follows.groups.at(group_id).hinted = true;
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(context.partition->follows.groups.at(group_id).skills.contains(kSkill));

  for (const auto& [path, bytes] : three_files("one\n")) write_text(folder / path, bytes);
  context.partition->follows.groups.at(group_id).hinted = true;
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(run());
  EXPECT_EQ(skill().status, GroupSkillStatus::Installed);
  EXPECT_EQ(skill().local_hash, service.group_head_get(group_id, kSkill)->bundle_hash);
  EXPECT_EQ(read_text(folder / "notes" / "b.md"), "one\n");
}

TEST_F(GroupPlacing, TheSenderWithoutALoadedPartitionIsAnInternalErrorNotAStop) {
  context.partition.reset();
  constexpr std::array kSaves{FollowOperationKind::Save};
  auto sent = group_write_send(context, group_id, kSaves, {});
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error().library_error(), nullptr);
  EXPECT_EQ(sent.error().library_error()->kind(), LibraryErrorKind::Internal);
}

TEST(GroupUploadSteps, AnUploadAnswerChoosesTheNextStepWithinTheManifest) {
  struct Case {
    std::vector<std::int64_t> missing;
    std::uint64_t first;
    std::optional<std::uint64_t> next;
    std::string refusal;
  };
  const Case cases[] = {
      {{2, 0}, 1, 1, ""},
      {{}, 1, 4, ""},
      {{3}, 1, std::nullopt, "upload lists a file outside its manifest"},
      {{0}, 2, std::nullopt, "upload lists a file it already accepted"},
  };
  for (const Case& c : cases) {
    contracts::Upload upload;
    upload.missing_file_indices = c.missing;
    auto next = upload_files_check(upload, c.first, 4);
    if (c.next) {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, *c.next);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message(), c.refusal);
    }
  }
}

}  // namespace group_placing_test
}  // namespace kestrom::core

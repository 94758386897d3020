// Placing account skills into the shared library: the per-run limit, an unusable shared folder,
// collisions with folders already there, and what stops a skill from being placed at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include "kestrom/core/skills.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/platform/seams.hpp"
#include "receive_fixture.hpp"

namespace kestrom::core {
namespace {

using sync_test::ReceiveHome;
using sync_test::UploadedSkill;

class Placement : public ::testing::Test, protected ReceiveHome {
 protected:
  std::filesystem::path shared = home / ".agents" / "skills";

  std::vector<UploadedSkill> uploads(std::size_t count) {
    std::vector<UploadedSkill> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "skill-number-" + std::to_string(i);
      out.push_back(upload(sync_test::skill_files(name, 1), name));
      cloud_record(out.back().skill);
    }
    return out;
  }
  std::size_t placed() const { return context.partition->mappings.size(); }
};

TEST_F(Placement, AtMost25SkillsArePlacedInOneRun) {
  uploads(30);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 25u);
  EXPECT_TRUE(context.placement_left);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 30u);
  EXPECT_FALSE(context.placement_left);
  EXPECT_EQ(stored(), *context.partition);
  for (const auto& [skill_id, state] : context.partition->mappings) {
    EXPECT_EQ(state.status, contracts::SkillStatus::Installed);
    ASSERT_TRUE(state.local);
    EXPECT_TRUE(std::filesystem::exists(shared / state.local->name / "SKILL.md"));
  }
}

// The batch's last commit stored the partition with the installs' records, so the next commit of
// the same document (the next run's first) writes nothing until some row changes.
TEST_F(Placement, TheDocumentStoredWithTheInstallsIsNotWrittenAgainUnchanged) {
  uploads(3);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_EQ(placed(), 3u);
  const auto parts_tag = [&] {
    auto row = engine.store().query_row("SELECT parts FROM sync_partitions");
    return row && *row ? (*row)->integer(0).value_or(0) : 0;
  };
  const std::int64_t after_batch = parts_tag();
  ASSERT_NE(after_batch, 0);
  ASSERT_TRUE(sync_commit(context));
  EXPECT_EQ(parts_tag(), after_batch);
  // Any other row written since leaves nothing proven: the row is written again.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO settings (key, value, updated_at) VALUES ('placement.test', '1', 0)"));
  ASSERT_TRUE(sync_commit(context));
  EXPECT_NE(parts_tag(), after_batch);
  EXPECT_EQ(stored(), *context.partition);
}

// Four runs of skills whose batches are made durable by flushes of the file system: each run's
// batch has the snapshots of the next two runs written ahead, the later ones while its flush
// waits. Whether every flush succeeds or the second run's first fails, every skill ends placed,
// and every snapshot folder left has its row: none written ahead is left behind without one.
TEST(PlacementAhead, SnapshotsWrittenAheadForLaterRunsAreAllTakenOrRemoved) {
  constexpr std::size_t kSkills = 3 * kPlacementsPerRun + 5;
  for (const bool second_run_flush_fails : {false, true}) {
    ReceiveHome home;
    for (std::size_t i = 0; i < kSkills; ++i) {
      const std::string name = "many-files-" + std::to_string(i);
      home.cloud_record(home.upload(sync_test::skill_files(name, 6), name).skill);
    }
    const std::filesystem::path snapshots = std::filesystem::path(home.ws.state()) / "snapshots";
    const auto snapshot_folders = [&] {
      std::size_t count = 0;
      for (const auto& entry : std::filesystem::directory_iterator(snapshots)) {
        if (entry.path().filename().string().rfind(".tmp-", 0) != 0) ++count;
      }
      return count;
    };
    const auto placed = [&] { return home.context.partition->mappings.size(); };
    ASSERT_TRUE(placement_pass(home.context, RunStart::Scheduled));
    ASSERT_EQ(placed(), kPlacementsPerRun);
    // The next run's snapshots at least were written ahead, without rows.
    EXPECT_GE(snapshot_folders(), 2 * kPlacementsPerRun);
    if (second_run_flush_fails) {
      // The second run's first file system flush fails, on whichever thread it is asked.
      std::atomic<bool> failed{false};
      platform::PlatformSeams seams;
      seams.fault = [&](std::string_view op, std::string_view) -> std::optional<int> {
        if (op != "flush" || failed.exchange(true)) return std::nullopt;
        return EIO;
      };
      platform::ScopedPlatformSeams scoped(seams);
      (void)placement_pass(home.context, RunStart::Scheduled);
      EXPECT_TRUE(failed);
    }
    for (int run = 0; run < 8 && (home.context.placement_left || placed() < kSkills); ++run) {
      ASSERT_TRUE(placement_pass(home.context, RunStart::ByUser)) << second_run_flush_fails;
    }
    EXPECT_EQ(placed(), kSkills) << second_run_flush_fails;
    EXPECT_EQ(home.stored(), *home.context.partition);
    const auto rows = home.engine.store().query_row("SELECT COUNT(*) FROM snapshots");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->integer(0).value_or(-1), static_cast<std::int64_t>(kSkills))
        << second_run_flush_fails;
    EXPECT_EQ(snapshot_folders(), kSkills) << second_run_flush_fails;
    EXPECT_TRUE(operations_require_settled(home.engine.store()));
  }
}

TEST_F(Placement, Exactly25SkillsLeaveThePlacementFlagClear) {
  uploads(25);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 25u);
  EXPECT_FALSE(context.placement_left);
}

TEST_F(Placement, ASharedFolderLeadingOutsideTheHomeBlocksReceivingOnly) {
  uploads(1);
  const std::filesystem::path outside = ws.root.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(home / ".agents");
  std::filesystem::create_directory_symlink(outside, shared);
  auto passed = placement_pass(context, RunStart::Scheduled);
  ASSERT_TRUE(passed) << passed.error();
  ASSERT_TRUE(stored().receive_blocked);
  const contracts::ReceiveIssue blocked = *stored().receive_blocked;
  EXPECT_EQ(blocked.code, "destination_unavailable");
  EXPECT_EQ(blocked.detail, shared.string() +
                                " leads outside your library home, so skills from your account "
                                "aren't added there. Fix that folder, then sync again.");
  EXPECT_EQ(placed(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  // Fixed: the next run places the skill and clears the block.
  std::filesystem::remove(shared);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 1u);
  EXPECT_FALSE(stored().receive_blocked);
}

TEST_F(Placement, AFolderOfTheSameNameIsAdoptedOnlyWhenItHoldsTheRevision) {
  const UploadedSkill same = uploads(1).front();
  const UploadedSkill other = upload(sync_test::skill_files("other", 1), "Other");
  cloud_record(other.skill);
  // The same content already there (as a copy made by hand), and a different folder of the
  // other skill's name.
  for (const auto& [path, bytes] : same.files) {
    journal_test::write_text(shared / "skill-number-0" / path, bytes);
  }
  journal_test::write_text(shared / "other" / "SKILL.md",
                           "---\nname: other\ndescription: mine\n---\n");
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_TRUE(context.partition->mappings.contains(same.skill.skill_id));
  EXPECT_EQ(context.partition->mappings.at(same.skill.skill_id).status,
            contracts::SkillStatus::Installed);
  EXPECT_FALSE(context.partition->mappings.contains(other.skill.skill_id));
  const contracts::ReceiveIssue issue = stored().receive_issues.at(other.skill.skill_id);
  EXPECT_EQ(issue.code, "name_in_use");
  EXPECT_EQ(issue.detail, "A folder named other is already in " + shared.string() +
                              " and isn't this skill, so it was left as it is. Rename or move "
                              "that folder, or add this skill here under another name.");
  EXPECT_EQ(journal_test::read_text(shared / "other" / "SKILL.md"),
            "---\nname: other\ndescription: mine\n---\n");

  // The same collision again writes nothing.
  const contracts::Partition before = stored();
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(stored(), before);
}

TEST_F(Placement, ASkillOfThePersonalStoreHoldingTheNameKeepsTheAccountSkillUnplaced) {
  ASSERT_TRUE(sync_host_start(context, home.string()));
  // An inactive skill of the personal store recorded as "demo": its name is taken though no
  // folder of the shared library holds it.
  const std::filesystem::path store = home / ".kestrom" / "skills";
  journal_test::write_text(store / "id-demo" / "SKILL.md",
                           "---\nname: demo\ndescription: mine\n---\n");
  auto adopted = skill_adopt(engine, store.string(), "id-demo");
  ASSERT_TRUE(adopted && adopted->local_id);
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
      {SqlValue(*adopted->local_id), SqlValue(R"({"installName":"demo","active":false})")}));
  const UploadedSkill demo = upload(sync_test::skill_files("demo", 1), "Demo");
  cloud_record(demo.skill);
  const std::size_t requests = service.requests().size();

  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(service.requests().size(), requests) << "nothing is downloaded";
  EXPECT_EQ(placed(), 0u);
  EXPECT_FALSE(std::filesystem::exists(shared / "demo"));
  const contracts::ReceiveIssue issue = stored().receive_issues.at(demo.skill.skill_id);
  EXPECT_EQ(issue.code, "name_in_use");
  EXPECT_EQ(issue.detail,
            "A skill named demo is already in your library (currently inactive), so this skill "
            "was left unplaced. Rename or remove that skill, or add this skill here under another "
            "name.");
  EXPECT_EQ(issue.revision_id, demo.skill.current_revision_id);

  // A folder of that name in the shared library is not adopted either: the name stays the
  // store skill's.
  for (const auto& [path, bytes] : demo.files) {
    journal_test::write_text(shared / "demo" / path, bytes);
  }
  ASSERT_TRUE(placement_pass(context, RunStart::ByUser));
  EXPECT_EQ(placed(), 0u);
  EXPECT_EQ(stored().receive_issues.at(demo.skill.skill_id), issue);
}

TEST_F(Placement, AnInstallThatFailsInABatchIsRecordedAndTheRestArePlaced) {
  uploads(3);
  // One install of the batch finds its destination taken just before its swap, once every
  // install of the batch is staged.
  std::string spoiled;
  int staged = 0;
  context.install_hook = [&](std::string_view point) {
    if (point != "staged" || ++staged != 1) return;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
      const std::filesystem::path skill_md = entry.path() / "new" / "SKILL.md";
      if (!std::filesystem::exists(skill_md)) continue;
      const std::string text = journal_test::read_text(skill_md);
      const auto start = text.find("name: ") + 6;
      spoiled = text.substr(start, text.find('\n', start) - start);
      std::filesystem::create_directory(shared / spoiled);
      break;
    }
  };
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_FALSE(spoiled.empty());
  EXPECT_EQ(placed(), 2u);
  EXPECT_EQ(stored(), *context.partition);
  for (const auto& [skill_id, state] : context.partition->mappings) {
    EXPECT_EQ(state.status, contracts::SkillStatus::Installed);
    EXPECT_FALSE(state.pending_apply);
    ASSERT_TRUE(state.local);
    EXPECT_NE(state.local->name, spoiled);
    EXPECT_TRUE(std::filesystem::exists(shared / state.local->name / "SKILL.md"));
  }
  ASSERT_EQ(context.partition->receive_issues.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(shared / spoiled));
  EXPECT_TRUE(operations_require_settled(engine.store()));
}

// A batch installed in the middle of a run (the next skill takes a name it places) whose install
// fails reads the stored document back, replacing every record the run's candidates were taken
// from: the skills after it are still placed, each from its own record.
TEST_F(Placement, SkillsAfterAFailedInstallInTheMiddleOfARunArePlacedFromTheirOwnRecords) {
  std::vector<UploadedSkill> skills = uploads(8);
  std::sort(skills.begin(), skills.end(),
            [](const auto& a, const auto& b) { return a.skill.skill_id < b.skill.skill_id; });
  // The fifth skill takes the first one's name, so the first four are installed before it.
  contracts::CloudSkill twin = skills[4].skill;
  twin.metadata.display_name = skills[0].skill.metadata.display_name;
  cloud_record(twin);
  // One install of that batch finds its destination taken just before its swap.
  bool spoiled = false;
  context.install_hook = [&](std::string_view point) {
    if (point != "staged" || spoiled) return;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
      const std::filesystem::path skill_md = entry.path() / "new" / "SKILL.md";
      if (!std::filesystem::exists(skill_md)) continue;
      const std::string text = journal_test::read_text(skill_md);
      const auto start = text.find("name: ") + 6;
      std::filesystem::create_directory(shared /
                                        text.substr(start, text.find('\n', start) - start));
      spoiled = true;
      break;
    }
  };
  const std::uint64_t replacements = context.partition.replacements();
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_TRUE(spoiled);
  EXPECT_GT(context.partition.replacements(), replacements);
  // Neither the spoiled skill nor the twin, which meets a folder of its name.
  EXPECT_EQ(placed(), 6u);
  EXPECT_EQ(context.partition->receive_issues.size(), 2u);
  EXPECT_EQ(stored(), *context.partition);
  for (const UploadedSkill& skill : skills) {
    const auto mapped = context.partition->mappings.find(skill.skill.skill_id);
    if (mapped == context.partition->mappings.end()) continue;
    ASSERT_TRUE(mapped->second.local);
    EXPECT_EQ(journal_test::read_text(shared / mapped->second.local->name / "SKILL.md"),
              skill.files.front().second);
  }
}

TEST_F(Placement, APauseInTheMiddleOfTheBatchsDownloadsPlacesNothing) {
  std::vector<UploadedSkill> skills = uploads(6);
  std::sort(skills.begin(), skills.end(),
            [](const auto& a, const auto& b) { return a.skill.skill_id < b.skill.skill_id; });
  // The pause arrives with the answer of the third skill's manifest, while the other downloads
  // of the batch may be under way or done.
  const std::string third = "/skills/" + skills[2].skill.skill_id + "/revisions/" +
                            skills[2].skill.current_revision_id + "/manifest";
  const auto generation = context.generation;
  transport->after_answer = [&, generation](const HostedRequest& request) {
    if (request.path == third) generation->fetch_add(1);
  };
  const contracts::Partition before = stored();
  auto paused = placement_pass(context, RunStart::Scheduled);
  transport->after_answer = nullptr;
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), SyncError::Kind::Paused);
  EXPECT_EQ(stored().mappings, before.mappings);
  EXPECT_TRUE(!std::filesystem::exists(shared) || std::filesystem::is_empty(shared));
  EXPECT_TRUE(context.downloads_ahead.empty());

  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 6u);
}

TEST_F(Placement, ExcludedQueuedAndInactiveSkillsAreNeverPlaced) {
  const auto skills = uploads(4);
  ASSERT_TRUE(personal_exclusion_set(context, *context.partition, skills[0].skill.skill_id,
                                     PersonalExclusionChange::Stop));
  contracts::PendingOperation queued;
  queued.id = "op-1";
  queued.skill_id = skills[1].skill.skill_id;
  context.partition->queue.push_back(queued);
  context.partition->cloud.at(skills[2].skill.skill_id).state = "deleted";
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 1u);
  EXPECT_TRUE(context.partition->mappings.contains(skills[3].skill.skill_id));
}

TEST_F(Placement, AnAgentReconcileThatFailsIsRecordedOnTheMapping) {
  const UploadedSkill skill = uploads(1).front();
  // An agent with a skills folder, so there are choices to record.
  std::filesystem::create_directories(home / ".claude" / "skills");
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_TRUE(engine.store().execute("PRAGMA query_only = ON"));
  placed_skills_availability_refresh(context);
  ASSERT_TRUE(engine.store().execute("PRAGMA query_only = OFF"));
  const contracts::SkillState& state = context.partition->mappings.at(skill.skill.skill_id);
  EXPECT_EQ(state.failure_code, "link_failed");
  ASSERT_TRUE(state.failure_detail);
  EXPECT_NE(state.failure_detail->find("state database"), std::string::npos)
      << *state.failure_detail;

  // Once the agents' choices can be recorded, the refresh goes through.
  placed_skills_availability_refresh(context);
  EXPECT_FALSE(stored().mappings.at(skill.skill.skill_id).failure_code);
  auto listed = agent_availability_view(engine, home);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(Placement, TheRefreshSeesFoldersAndAgentsChangedBetweenTwoIdleRuns) {
  const std::vector<UploadedSkill> skills = uploads(3);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_EQ(placed(), 3u);
  // No agent is set up yet: the first refresh has nothing to record, and every skill stays fresh.
  placed_skills_availability_refresh(context);
  ASSERT_EQ(agent_availability_view(engine, home)->size(), 3u);

  const auto binding = [&](std::size_t i) {
    return *context.partition->mappings.at(skills[i].skill.skill_id).local;
  };
  const std::filesystem::path removed = shared / binding(0).name;
  const std::filesystem::path linked = shared / binding(1).name;
  const std::filesystem::path switched = shared / binding(2).name;
  std::filesystem::remove_all(removed);
  const std::filesystem::path elsewhere = home / "elsewhere";
  std::filesystem::rename(linked, elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, linked);
  // An agent appears, and Codex has the third skill switched off.
  std::filesystem::create_directories(home / ".claude" / "skills");
  std::filesystem::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml")
      << "[[skills.config]]\npath = \"" << (switched / "SKILL.md").string()
      << "\"\nenabled = false\n";

  placed_skills_availability_refresh(context);
  // The removed and the linked folder no longer resolve, so nothing is recorded for them.
  auto listed = agent_availability_view(engine, home);
  ASSERT_TRUE(listed);
  std::vector<std::string> unresolved{binding(0).local_id, binding(1).local_id};
  std::sort(unresolved.begin(), unresolved.end());
  EXPECT_EQ(*listed, unresolved);
  auto meta = skill_meta_read(engine.store(), binding(2).local_id);
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->agents);
  const auto* codex = meta->agents->find("codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_FALSE(codex->as_bool());
  EXPECT_TRUE(std::filesystem::is_symlink(home / ".claude" / "skills" / binding(2).name));
}

// With no agent to link into, a refresh lists only the fresh skills with a metadata row: the
// others are those the whole list judges settled, whatever was changed behind the host's back.
TEST_F(Placement, TheRefreshListsWhatTheWholeListWouldChangeWhenNoAgentCanLink) {
  const std::vector<UploadedSkill> skills = uploads(5);
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  ASSERT_EQ(placed(), 5u);
  const auto binding = [&](std::size_t i) {
    return *context.partition->mappings.at(skills[i].skill.skill_id).local;
  };
  const auto meta_write = [&](std::size_t i, std::string_view document) {
    ASSERT_TRUE(engine.store().execute(
        "INSERT OR REPLACE INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
        {SqlValue(binding(i).local_id), SqlValue(document)}));
  };
  const auto ids_of = [](const std::vector<FreshSkill>& listed) {
    std::vector<std::string> ids;
    for (const FreshSkill& skill : listed) ids.push_back(skill.local_id);
    return ids;
  };
  const std::string removed = binding(3).name;
  const std::string renamed = binding(4).name;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"as placed", [] {}},
      {"records written",
       [&] {
         meta_write(0, R"({"active":true})");
         meta_write(1, "not a record");
         meta_write(2, "[1]");
       }},
      {"a folder removed and one renamed",
       [&] {
         std::filesystem::remove_all(shared / removed);
         std::filesystem::rename(shared / renamed, shared / (renamed + "-moved"));
       }},
      {"an edited record and a folder added",
       [&] {
         meta_write(1, R"({"active":true})");
         std::filesystem::create_directories(shared / "added");
         std::ofstream(shared / "added" / "SKILL.md") << "---\nname: added\n---\n";
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(agent_availability_unrecorded_settled(engine, home));
    auto whole = agent_availability_fresh_read(engine, home, FreshSkillsListed::All);
    auto narrowed = agent_availability_fresh_read(engine, home, FreshSkillsListed::WithMetadataRow);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(narrowed);
    auto settled = agent_availability_settled(engine, home, *whole);
    ASSERT_TRUE(settled);
    const std::vector<std::string> narrowed_ids = ids_of(*narrowed);
    for (const FreshSkill& skill : *whole) {
      const bool listed =
          std::binary_search(narrowed_ids.begin(), narrowed_ids.end(), skill.local_id);
      EXPECT_TRUE(listed || settled->contains(skill.local_id)) << skill.local_id;
    }
    for (const FreshSkill& skill : *narrowed) {
      const auto same = std::find_if(whole->begin(), whole->end(), [&](const FreshSkill& w) {
        return w.local_id == skill.local_id;
      });
      ASSERT_NE(same, whole->end());
      EXPECT_EQ(same->meta, skill.meta);
      EXPECT_EQ(same->root, skill.root);
      EXPECT_EQ(same->name, skill.name);
    }
    placed_skills_availability_refresh(context);
  }
  // The record that does not read is reported as the whole list's refresh reports it.
  meta_write(1, "not a record");
  placed_skills_availability_refresh(context);
  EXPECT_EQ(context.partition->mappings.at(skills[1].skill.skill_id).failure_code, "link_failed");
  // A note to clear takes the whole list again, and the note goes once the record reads.
  meta_write(1, R"({"active":true})");
  placed_skills_availability_refresh(context);
  EXPECT_FALSE(stored().mappings.at(skills[1].skill.skill_id).failure_code);
  // So does an agent that can link.
  std::filesystem::create_directories(home / ".claude" / "skills");
  EXPECT_FALSE(agent_availability_unrecorded_settled(engine, home));
}

TEST_F(Placement, AnIssueForTheCurrentRevisionWaitsForARunThePersonStarts) {
  const UploadedSkill skill = uploads(1).front();
  context.partition->receive_issues[skill.skill.skill_id] = {"forbidden", "not now",
                                                             skill.skill.current_revision_id};
  ASSERT_TRUE(sync_commit(context));
  ASSERT_TRUE(placement_pass(context, RunStart::Scheduled));
  EXPECT_EQ(placed(), 0u);
  EXPECT_TRUE(stored().receive_issues.contains(skill.skill.skill_id));
  ASSERT_TRUE(placement_pass(context, RunStart::ByUser));
  EXPECT_EQ(placed(), 1u);
  EXPECT_FALSE(stored().receive_issues.contains(skill.skill.skill_id));
}

}  // namespace
}  // namespace kestrom::core

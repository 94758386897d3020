// A skill this computer moved into a group is adopted: its folder in the shared library moves
// into the group's folder and the follow state records the adoption. A process killed at random
// moments of the adoption (inside the rename, the journal's writes and the database step) must
// leave the two in step once the next follows step settled the interrupted move: adopted with
// the folder in the group, or not adopted with the folder where it was, never one without the
// other. The next judgement of the head then finishes the adoption.
//
// KESTROM_ADOPTION_KILL_RUNS or CRASH_RUNS (default 8) sets the number of killed runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "child_kill.hpp"
#include "groups/follows_run_steps.hpp"
#include "groups/placement.hpp"
#include "groups/transfer_adoption.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/skills.hpp"
#include "sync/sync_fixture.hpp"

namespace kestrom::core {
namespace adoption_kill_test {

namespace fs = std::filesystem;
using contracts::LocalTransferState;

const std::string kGroup = "ad000000-0000-4000-8000-000000000001";
const std::string kGroupSkill = "ad000000-0000-4000-8000-000000000002";
const std::string kSource = "ad000000-0000-4000-8000-000000000003";
const std::string kSourceRevision = "ad000000-0000-4000-8000-000000000004";
const std::string kGroupRevision = "ad000000-0000-4000-8000-000000000005";

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A process's own engine and context over the shared workspace; it sends nothing.
struct Computer {
  Computer(const journal_test::Workspace& ws, const contracts::Account& account)
      : engine(ws.open()),
        context(SyncContextParts{
            engine, std::string(sync_test::kIssuer),
            std::make_shared<fake_service::FakeServiceHttpTransport>("http://127.0.0.1:9"),
            std::make_shared<fake_service::FixedCredentials>(account.account_id, account.device_id,
                                                             "token"),
            clock}) {
    context.identity = account;
    context.paused = false;
    context.started = true;
    context.group_sync_enabled = true;
    context.home = fs::canonical(ws.home());
    group_follows_attach(context);
  }
  EngineState engine;
  sync_test::FixedSyncClock clock;
  SyncContext context;
};

contracts::GroupHead head_of(const std::string& hash) {
  contracts::GroupHead head;
  head.skill_id = kGroupSkill;
  head.install_name = "team-notes";
  head.version = 1;
  head.current_revision_id = kGroupRevision;
  head.bundle_hash = hash;
  head.file_count = 2;
  head.total_bytes = 10;
  head.metadata.display_name = "Notes";
  head.state = "active";
  head.head_sequence = "1";
  head.updated_at = "2026-01-01T00:00:00Z";
  return head;
}

TEST(AdoptionRandomKill, TheMovedFolderAndTheAdoptionAreNeverApart) {
  journal_test::Workspace ws;
  const contracts::Account account{"ad000000-0000-4000-8000-0000000000a1",
                                   "ad000000-0000-4000-8000-0000000000d1"};
  const fs::path home = fs::canonical(ws.home());
  const fs::path shared = home / ".agents" / "skills";
  const fs::path personal = shared / "team-notes";
  fs::create_directories(home / ".claude" / "skills");

  std::mt19937 random(std::random_device{}());
  const int runs = tests::kill_runs("KESTROM_ADOPTION_KILL_RUNS", 8);
  unsigned span_micros = 0;
  int killed = 0;
  // The first two runs are measured whole; the shorter gives the span.
  for (int run = 0; run <= runs + 1; ++run) {
    // The personal skill, synced, and the group's head of its move.
    fs::path group_folder;
    std::string hash;
    {
      Computer computer(ws, account);
      SyncContext& context = computer.context;
      write_text(personal / "SKILL.md", "---\nname: team-notes\ndescription: n\n---\nBody.\n");
      write_text(personal / "notes.md", "run " + std::to_string(run) + "\n");
      auto local_id = skill_record_for_folder(computer.engine, personal);
      ASSERT_TRUE(local_id) << local_id.error();
      auto bundle = skill_folder_bundle_only(computer.engine, shared.string(), "team-notes");
      ASSERT_TRUE(bundle);
      hash = contracts::manifest_digest(bundle->manifest());
      ASSERT_TRUE(sync_begin(context));
      contracts::Partition& partition = *context.partition;
      contracts::SkillState state;
      state.cloud_id = kSource;
      state.local = contracts::LocalBinding{*local_id, shared.string(), "team-notes"};
      state.enabled = true;
      state.local_hash = hash;
      state.installed_revision_id = kSourceRevision;
      state.status = contracts::SkillStatus::Installed;
      partition.mappings.insert_or_assign(kSource, state);
      contracts::FollowedGroup group = contracts::followed_group_new(kGroup);
      group.name = "Team";
      group.visibility = "private";
      group.grant = contracts::FollowGrant{1, 1, "2026-01-01T00:00:00Z"};
      partition.follows.groups.insert_or_assign(kGroup, group);
      contracts::SkillTransfer transfer{"ad000000-0000-4000-8000-0000000000f1",
                                        std::to_string(run + 1),
                                        kGroup,
                                        kGroupSkill,
                                        kGroupRevision,
                                        kSource,
                                        kSourceRevision,
                                        1,
                                        hash,
                                        "team-notes",
                                        "2026-01-01T00:00:00Z"};
      partition.follows.transfers.insert_or_assign(
          kGroupSkill, contracts::LocalTransfer{transfer, LocalTransferState::Pending, {}});
      auto folder = group_folder_prepare(context, kGroup);
      ASSERT_TRUE(folder) << sync_error_display(folder.error());
      group_folder = *folder;
      ASSERT_TRUE(sync_commit(context));
    }
    const auto adopt = [&] {
      Computer computer(ws, account);
      if (!sync_begin(computer.context)) return false;
      auto judged = group_head_reconcile(computer.context, kGroup, group_folder, 1, head_of(hash),
                                         engine_follows_run_steps());
      if (!judged)
        std::fprintf(stderr, "adoption: %s\n", sync_error_display(judged.error()).c_str());
      return judged.has_value();
    };
    if (run < 2) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(adopt());
      const auto took = tests::micros_since(started);
      span_micros = run == 0 ? took : std::min(span_micros, took);
    } else {
      const auto status = tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                                    [&](const auto& ready) {
                                                      ready();
                                                      return adopt() ? 0 : 22;
                                                    });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }

    // The next sync run settles the links' journals, and its follows step the interrupted move,
    // before anything reads them.
    Computer computer(ws, account);
    SyncContext& context = computer.context;
    ASSERT_TRUE(group_link_journals_recover(computer.engine));
    ASSERT_TRUE(sync_begin(context));
    auto recovered = group_moves_recover(context);
    ASSERT_TRUE(recovered) << sync_error_display(recovered.error());
    const fs::path moved = group_folder / kGroupSkill;
    const bool adopted =
        context.partition->follows.transfers.at(kGroupSkill).state == LocalTransferState::Adopted;
    const bool in_group = fs::exists(moved / "SKILL.md");
    // Once adopted, the group's placement links the moved folder back under the same name.
    const bool in_library = !fs::is_symlink(personal) && fs::exists(personal / "SKILL.md");
    EXPECT_EQ(adopted, in_group) << "run " << run;
    EXPECT_NE(in_group, in_library) << "run " << run;
    EXPECT_EQ(adopted, !context.partition->mappings.contains(kSource)) << "run " << run;
    if (!adopted) {
      auto finished = group_head_reconcile(context, kGroup, group_folder, 1, head_of(hash),
                                           engine_follows_run_steps());
      ASSERT_TRUE(finished) << "run " << run << ": " << sync_error_display(finished.error());
    }
    // The pass places the group's skills after judging the heads.
    group_placements_apply(context, kGroup);
    ASSERT_TRUE(sync_commit(context));
    EXPECT_TRUE(fs::exists(moved / "SKILL.md")) << "run " << run;
    EXPECT_TRUE(fs::is_symlink(personal)) << "run " << run;
    const contracts::GroupSkill& skill =
        context.partition->follows.groups.at(kGroup).skills.at(kGroupSkill);
    EXPECT_EQ(skill.local_hash, hash) << "run " << run;
    EXPECT_EQ(skill.status, contracts::GroupSkillStatus::Installed) << "run " << run;
    // The next run starts over: the group's skill and its links go away.
    fs::remove_all(moved);
    fs::remove(personal);
    fs::remove(home / ".claude" / "skills" / "team-notes");
    context.partition->follows.groups.at(kGroup).skills.clear();
    context.partition->follows.transfers.clear();
    ASSERT_TRUE(sync_commit(context));
  }
  std::printf("adoption kills: %d runs, %d killed, adoption of %u us\n", runs, killed, span_micros);
}

}  // namespace adoption_kill_test
}  // namespace kestrom::core

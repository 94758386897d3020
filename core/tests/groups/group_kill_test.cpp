// Two homes through the fake service's program over real HTTP, as two people's computers: A owns
// a group and publishes new versions of its skill, B follows it with the agents' folders set up.
// B's sync run is killed with SIGKILL at random moments while it places a new version (inside the
// download, the install review's staging and swap, the links and the commits), and while it sends
// its own edit as a group save (inside each upload step, its commits and fsyncs). After each kill
// B's placed folder must be exactly the old or the new version, B's own files stay as they were,
// the next run finishes the work, and the service's head shows each save exactly once. At the end
// A's computer receives B's last edit.
//
// KESTROM_GROUP_KILL_RUNS or CRASH_RUNS (default 6) sets the killed runs of each half.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "groups/group_two_homes.hpp"
#include "groups/placement.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/library.hpp"
#include "sync/sync_fixture.hpp"

namespace kestrom::core {
namespace group_kill_test {

using namespace group_two_homes;
namespace fs = std::filesystem;
namespace json = contracts::json;

TEST(GroupRandomKill, APlacementAndAGroupWriteKilledAnywhereLeaveOldOrNewAndSendOnce) {
  journal_test::Workspace ws_a;
  journal_test::Workspace ws_b;
  fs::create_directories(ws_b.root.path() / "service");
  fake_service::FakeServiceProgram service(
      {"--state-dir", (ws_b.root.path() / "service").string()});
  const std::string address = service.address();
  const ServiceAccount a = account_made(address, "Ada");
  const ServiceAccount b = account_made(address, "Bea");
  ASSERT_FALSE(a.account_id.empty());
  ASSERT_FALSE(b.account_id.empty());
  auto made = fake_service::http_send(
      "POST", address + "/__fake/groups", "",
      R"({"ownerAccountId":")" + a.account_id + R"(","name":"Team","visibility":"private"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string group_id(json::value_from_json(made.body)->find("groupId")->as_string());
  auto member = fake_service::http_send("POST", address + "/__fake/memberships", "",
                                        R"({"accountId":")" + b.account_id + R"(","groupId":")" +
                                            group_id + R"(","role":"publisher"})");
  ASSERT_EQ(member.status, 200);

  // B's computer: the agents' folders, a private file and a personal skill with its own .git.
  const fs::path home_b = fs::canonical(ws_b.home());
  for (const char* agent : {".agents/skills", ".claude/skills", ".codex/skills"}) {
    fs::create_directories(home_b / agent);
  }
  write_text(home_b / "private" / "secret.txt", "mine\n");
  fs::permissions(home_b / "private" / "secret.txt", fs::perms(0600));
  fs::permissions(home_b / "private", fs::perms(0700));
  write_text(home_b / ".agents/skills/mine/SKILL.md", "---\nname: mine\ndescription: m\n---\n");
  fs::create_directories(home_b / ".agents/skills/mine/.git");
  fs::create_directories(home_b / ".agents/skills/mine/empty");
  const auto own_tree = [&] {
    auto tree = sync_test::folder_tree_of(home_b / "private", sync_test::TreeModes::All);
    for (auto& entry :
         sync_test::folder_tree_of(home_b / ".agents/skills/mine", sync_test::TreeModes::All)) {
      tree.insert({"mine/" + entry.first, entry.second});
    }
    return tree;
  };
  const auto own_before = own_tree();

  publish(address, group_id, skill_files("0"));
  {
    GroupHome home(ws_b, address, b);
    auto followed = home.follow(group_id);
    ASSERT_TRUE(followed) << sync_error_display(followed.error());
  }
  const fs::path folder = group_folder_path(home_b, b.account_id, group_id) / kSkill;
  {
    GroupHome home(ws_b, address, b);
    ASSERT_EQ(folder_digest(home.engine, folder), digest_of_files(skill_files("0")));
  }
  EXPECT_TRUE(fs::is_symlink(home_b / ".claude/skills/team-notes"));
  EXPECT_TRUE(fs::exists(home_b / ".agents/skills/team-notes"));
  EXPECT_EQ(fs::canonical(home_b / ".claude/skills/team-notes"), fs::canonical(folder));

  std::mt19937 random(std::random_device{}());
  const int runs = tests::kill_runs("KESTROM_GROUP_KILL_RUNS", 6);
  int killed = 0;

  // Placements: A publishes, B's run is killed at a random moment.
  unsigned span_micros = 0;
  std::string old_digest = digest_of_files(skill_files("0"));
  // The first two runs are measured whole; the shorter gives the span (the first also pays for
  // the first connections).
  for (int run = 1; run <= runs + 2; ++run) {
    const std::string version = "p" + std::to_string(run);
    publish(address, group_id, skill_files(version));
    const std::string new_digest = digest_of_files(skill_files(version));
    {
      GroupHome home(ws_b, address, b);
      ASSERT_TRUE(home.hint(group_id));
    }
    if (run <= 2) {
      const auto started = std::chrono::steady_clock::now();
      GroupHome home(ws_b, address, b);
      ASSERT_TRUE(home.step());
      span_micros = run == 1 ? micros_since(started) : std::min(span_micros, micros_since(started));
    } else {
      const auto status = tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                                    [&](const auto& ready) {
                                                      GroupHome home(ws_b, address, b);
                                                      ready();
                                                      return home.step() ? 0 : 22;
                                                    });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }
    GroupHome home(ws_b, address, b);
    // Before any recovery: the folder holds one whole version.
    const std::string after_kill = folder_digest(home.engine, folder);
    EXPECT_TRUE(after_kill == old_digest || after_kill == new_digest) << "run " << run;
    ASSERT_TRUE(home.hint(group_id));
    auto finished = home.step();
    ASSERT_TRUE(finished) << "run " << run << ": " << sync_error_display(finished.error());
    EXPECT_EQ(folder_digest(home.engine, folder), new_digest) << "run " << run;
    EXPECT_EQ(own_tree(), own_before) << "run " << run;
    old_digest = new_digest;
  }
  std::printf("group placement kills: %d runs, %d killed, run of %u us\n", runs, killed,
              span_micros);

  // Group writes: B edits its copy, B's run that sends the save is killed at a random moment.
  const int placements_killed = killed;
  std::int64_t version = head_read(address, group_id).version;
  for (int run = 1; run <= runs + 2; ++run) {
    const std::string edit = "edit " + std::to_string(run) + "\n";
    write_text(folder / "notes" / "changing.md", edit);
    std::string edited;
    {
      GroupHome home(ws_b, address, b);
      edited = folder_digest(home.engine, folder);
    }
    if (run <= 2) {
      const auto started = std::chrono::steady_clock::now();
      GroupHome home(ws_b, address, b);
      auto sent = home.step();
      ASSERT_TRUE(sent) << sync_error_display(sent.error());
      span_micros = run == 1 ? micros_since(started) : std::min(span_micros, micros_since(started));
    } else {
      const auto status = tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                                    [&](const auto& ready) {
                                                      GroupHome home(ws_b, address, b);
                                                      ready();
                                                      return home.step() ? 0 : 22;
                                                    });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }
    GroupHome home(ws_b, address, b);
    auto finished = home.step();
    ASSERT_TRUE(finished) << "run " << run << ": " << sync_error_display(finished.error());
    ++version;
    const contracts::GroupHead head = head_read(address, group_id);
    EXPECT_EQ(head.bundle_hash, edited) << "run " << run;
    EXPECT_EQ(head.version, version) << "run " << run << ": a save was sent twice or lost";
    EXPECT_TRUE(home.context.partition->follows.queue.empty()) << "run " << run;
    EXPECT_EQ(read_text(folder / "notes" / "changing.md"), edit) << "run " << run;
    EXPECT_EQ(own_tree(), own_before) << "run " << run;
  }
  std::printf("group write kills: %d runs, %d killed, run of %u us\n", runs,
              killed - placements_killed, span_micros);

  // A's computer receives B's last edit.
  const fs::path home_a = fs::canonical(ws_a.home());
  fs::create_directories(home_a / ".agents/skills");
  fs::create_directories(home_a / ".claude/skills");
  GroupHome a_home(ws_a, address, a);
  auto followed = a_home.follow(group_id);
  ASSERT_TRUE(followed) << sync_error_display(followed.error());
  const fs::path folder_a = group_folder_path(home_a, a.account_id, group_id) / kSkill;
  EXPECT_EQ(read_text(folder_a / "notes" / "changing.md"),
            "edit " + std::to_string(runs + 2) + "\n");
}

}  // namespace group_kill_test
}  // namespace kestrom::core

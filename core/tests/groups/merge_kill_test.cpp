// A group merge killed at random moments: Bea's computer follows Ada's group; each round Ada
// publishes a version that changes one file while Bea changes another, so Bea's save is refused
// with revision_conflict and merged. Bea's run is killed with SIGKILL anywhere inside it (the
// refused save, the candidate's download, the merged install's review, its commits and the
// merged save's upload steps). After each kill Bea's edit is still in her folder and the group's
// file is the old or the new one; the next run finishes the work, and the group's head holds both
// changes with exactly one merged save more.
//
// KESTROM_GROUP_MERGE_KILL_RUNS or CRASH_RUNS (default 6) sets the killed runs.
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
namespace group_merge_kill_test {

using namespace group_two_homes;
namespace fs = std::filesystem;
namespace json = contracts::json;

TEST(GroupMergeRandomKill, AMergeKilledAnywhereKeepsThePersonsEditAndSendsTheMergeOnce) {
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

  const fs::path home_b = fs::canonical(ws_b.home());
  for (const char* agent : {".agents/skills", ".claude/skills"})
    fs::create_directories(home_b / agent);
  write_text(home_b / "private" / "secret.txt", "mine\n");
  fs::permissions(home_b / "private" / "secret.txt", fs::perms(0600));
  const auto own_before = sync_test::folder_tree_of(home_b / "private", sync_test::TreeModes::All);

  // Ada's versions change changing.md; Bea's edits change notes/0.md.
  auto files = skill_files("0");
  publish(address, group_id, files);
  {
    GroupHome home(ws_b, address, b);
    auto followed = home.follow(group_id);
    ASSERT_TRUE(followed) << sync_error_display(followed.error());
  }
  const fs::path folder = group_folder_path(home_b, b.account_id, group_id) / kSkill;

  std::mt19937 random(std::random_device{}());
  const int runs = tests::kill_runs("KESTROM_GROUP_MERGE_KILL_RUNS", 6);
  int killed = 0;
  unsigned span_micros = 0;
  for (int run = 1; run <= runs + 2; ++run) {
    const std::string theirs = "version " + std::to_string(run) + "\n";
    const std::string mine = "bea's edit " + std::to_string(run) + "\n";
    write_text(folder / "notes" / "0.md", mine);
    // Ada's version lands first, so Bea's save is refused and merged.
    files.back().second = theirs;
    publish(address, group_id, files);
    files[1].second = mine;
    const std::int64_t version = head_read(address, group_id).version;
    if (run <= 2) {
      const auto started = std::chrono::steady_clock::now();
      GroupHome home(ws_b, address, b);
      auto ran = home.step();
      ASSERT_TRUE(ran) << sync_error_display(ran.error());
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
    // Before any recovery the person's edit is in the folder, whatever the kill interrupted.
    EXPECT_EQ(read_text(folder / "notes" / "0.md"), mine) << "run " << run;
    const std::string placed = read_text(folder / "notes" / "changing.md");
    EXPECT_TRUE(placed == theirs || placed == "version " + std::to_string(run - 1) + "\n")
        << "run " << run << ": " << placed;

    GroupHome home(ws_b, address, b);
    ASSERT_TRUE(home.hint(group_id));
    auto finished = home.step();
    ASSERT_TRUE(finished) << "run " << run << ": " << sync_error_display(finished.error());
    const contracts::GroupHead head = head_read(address, group_id);
    EXPECT_EQ(head.bundle_hash, digest_of_files(files)) << "run " << run;
    EXPECT_EQ(head.version, version + 1) << "run " << run << ": the merge was sent twice or lost";
    EXPECT_EQ(folder_digest(home.engine, folder), head.bundle_hash) << "run " << run;
    EXPECT_TRUE(home.context.partition->follows.queue.empty()) << "run " << run;
    EXPECT_EQ(sync_test::folder_tree_of(home_b / "private", sync_test::TreeModes::All), own_before);
  }
  std::printf("group merge kills: %d runs, %d killed, run of %u us\n", runs, killed, span_micros);
}

}  // namespace group_merge_kill_test
}  // namespace kestrom::core

// A group of many new skills placed in one batch, killed at random moments: home A's account owns
// a public group of 70 skills on the fake service's program over real HTTP, and a child process of
// a fresh home that follows it runs the follows step and gets SIGKILL after a random delay,
// inside the downloads, the snapshot stores that run beside them, the reviews' commits, the
// installs and the links. Then every skill folder of the group must be absent or exactly the
// group's version, the person's own files stay as they were, and the next run places every skill.
//
// KESTROM_GROUP_BATCH_KILL_RUNS or CRASH_RUNS (default 4) sets the number of killed runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "groups/group_two_homes.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/sync_fixture.hpp"

namespace kestrom::core {
namespace group_batch_kill_test {

using namespace group_two_homes;
namespace fs = std::filesystem;
namespace json = contracts::json;

// Two parts or more of the batch's snapshot stores, whichever way the downloads run ahead.
constexpr int kSkills = 70;

std::string skill_id_of(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "b0b0b0b0-0000-4000-8000-%012d", n);
  return id;
}

std::vector<std::pair<std::string, std::string>> numbered_files(int n) {
  const std::string name = "team-" + std::to_string(n);
  std::vector<std::pair<std::string, std::string>> files = {
      {"SKILL.md", "---\nname: " + name + "\ndescription: batch\n---\nBody.\n"}};
  for (int f = 1; f < 10; ++f) {
    files.emplace_back("notes/" + std::to_string(f) + ".md",
                       std::string(300 + f * 10, static_cast<char>('a' + (n + f) % 26)) + "\n");
  }
  return files;
}

void numbered_publish(const std::string& address, const std::string& group_id, int n) {
  json::Value list = json::Value::array();
  for (const auto& [path, bytes] : numbered_files(n)) {
    list.as_array().push_back(
        json::Value::object({{"dataBase64", json::Value::string(contracts::base64_encode(bytes))},
                             {"path", json::Value::string(path)}}));
  }
  const std::string name = "team-" + std::to_string(n);
  auto body = json::Value::object({{"displayName", json::Value::string(name)},
                                   {"files", std::move(list)},
                                   {"groupId", json::Value::string(group_id)},
                                   {"installName", json::Value::string(name)},
                                   {"skillId", json::Value::string(skill_id_of(n))}});
  auto answer =
      fake_service::http_send("POST", address + "/__fake/group-skills", "", json::to_json(body));
  ASSERT_EQ(answer.status, 201) << answer.body;
}

TEST(GroupBatchRandomKill, ANewGroupKilledAnywhereLeavesEachFolderAbsentOrWholeAndIsPlacedNext) {
  journal_test::Workspace ws_a;
  fs::create_directories(ws_a.root.path() / "service");
  fake_service::FakeServiceProgram service(
      {"--state-dir", (ws_a.root.path() / "service").string()});
  const std::string address = service.address();
  const ServiceAccount a = account_made(address, "Ada");
  ASSERT_FALSE(a.account_id.empty());
  auto made = fake_service::http_send(
      "POST", address + "/__fake/groups", "",
      R"({"ownerAccountId":")" + a.account_id + R"(","name":"Team","visibility":"public"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string group_id(json::value_from_json(made.body)->find("groupId")->as_string());
  std::map<std::string, std::string> expected;
  for (int n = 0; n < kSkills; ++n) {
    numbered_publish(address, group_id, n);
    expected[skill_id_of(n)] = digest_of_files(numbered_files(n));
  }

  std::mt19937 random(std::random_device{}());
  const int runs = tests::kill_runs("KESTROM_GROUP_BATCH_KILL_RUNS", 4);
  unsigned span_micros = 0;
  int killed = 0;
  int partly_placed = 0;
  // Each run is a new computer of a new follower: the batch starts from an empty library. The
  // first two are measured whole; the shorter gives the span.
  for (int run = 0; run < runs + 2; ++run) {
    journal_test::Workspace ws;
    const ServiceAccount who = account_made(address, "Bea");
    ASSERT_FALSE(who.account_id.empty());
    const fs::path home = fs::canonical(ws.home());
    for (const char* agent : {".agents/skills", ".claude/skills", ".codex/skills"}) {
      fs::create_directories(home / agent);
    }
    write_text(home / "private" / "secret.txt", "mine\n");
    fs::permissions(home / "private" / "secret.txt", fs::perms(0600));
    fs::permissions(home / "private", fs::perms(0700));
    write_text(home / ".agents/skills/mine/SKILL.md", "---\nname: mine\ndescription: m\n---\n");
    fs::create_directories(home / ".agents/skills/mine/.git");
    fs::create_directories(home / ".agents/skills/mine/empty");
    const auto own_tree = [&] {
      auto tree = sync_test::folder_tree_of(home / "private", sync_test::TreeModes::All);
      for (auto& entry :
           sync_test::folder_tree_of(home / ".agents/skills/mine", sync_test::TreeModes::All)) {
        tree.insert({"mine/" + entry.first, entry.second});
      }
      return tree;
    };
    const auto own_before = own_tree();
    const fs::path group_folder = group_folder_path(home, who.account_id, group_id);

    {
      // The follow reaches the service whole; the run that places the group is what is killed.
      GroupHome follower(ws, address, who);
      ASSERT_TRUE(sync_begin(follower.context));
      auto followed = follow_group(follower.context, group_id, engine_follows_run_steps());
      ASSERT_TRUE(followed) << sync_error_display(followed.error());
    }
    if (run < 2) {
      const auto started = std::chrono::steady_clock::now();
      GroupHome follower(ws, address, who);
      auto placed = follower.step();
      ASSERT_TRUE(placed) << sync_error_display(placed.error());
      span_micros = run == 0 ? micros_since(started) : std::min(span_micros, micros_since(started));
    } else {
      const auto status = tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                                    [&](const auto& ready) {
                                                      GroupHome follower(ws, address, who);
                                                      ready();
                                                      return follower.step() ? 0 : 22;
                                                    });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }

    GroupHome follower(ws, address, who);
    // Before any recovery: each skill folder is absent or one whole version.
    int present = 0;
    for (const auto& [skill_id, digest] : expected) {
      const fs::path folder = group_folder / skill_id;
      if (!fs::exists(fs::symlink_status(folder))) continue;
      ++present;
      EXPECT_EQ(folder_digest(follower.engine, folder), digest) << "run " << run << " " << skill_id;
    }
    if (present > 0 && present < kSkills) ++partly_placed;
    EXPECT_EQ(own_tree(), own_before) << "run " << run;

    // The next run places what is missing.
    auto finished = follower.step();
    ASSERT_TRUE(finished) << "run " << run << ": " << sync_error_display(finished.error());
    if (follower.context.partition->follows.groups.at(group_id).skills.size() < kSkills) {
      ASSERT_TRUE(follower.hint(group_id));
      auto again = follower.step();
      ASSERT_TRUE(again) << "run " << run << ": " << sync_error_display(again.error());
    }
    for (const auto& [skill_id, digest] : expected) {
      EXPECT_EQ(folder_digest(follower.engine, group_folder / skill_id), digest)
          << "run " << run << " " << skill_id;
    }
    EXPECT_TRUE(fs::is_symlink(home / ".claude/skills/team-0")) << "run " << run;
    EXPECT_EQ(own_tree(), own_before) << "run " << run;
  }
  std::printf("group batch kills: %d runs, %d killed, %d left partly placed, batch of %u us\n",
              runs, killed, partly_placed, span_micros);
}

}  // namespace group_batch_kill_test
}  // namespace kestrom::core

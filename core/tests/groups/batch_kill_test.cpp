// A group of many new skills placed in one batch, killed at random moments: home A's account owns
// a public group of 70 skills on the fake service's program over real HTTP, and a child process of
// a fresh home that follows it runs the follows step and gets SIGKILL after a random delay,
// inside the downloads, the snapshot stores that run beside them, the reviews' commits, the
// installs and the links. Then every skill folder of the group must be absent or exactly the
// group's version, the person's own files stay as they were, and the next run places every skill.
// Every other killed run downloads on one thread, so the skills arrive one by one and each joins
// the open part's reviews with a snapshot store of its own: those runs are mostly killed inside
// those stores, their flushes and the reviews, before the part's rows commit. The span of such a
// run is measured alike.
// Install trees written ahead into the engine's trash while the stores flush may be left by a
// kill; the next run never takes one for a skill's folder, and a start removes them.
// The same group's run is also killed at two named points after every install, inside the agent
// links' journal: once its links are stored, and once the connection's row is; the next run
// settles every skill from its pending apply and makes the links again.
//
// KESTROM_GROUP_BATCH_KILL_RUNS or CRASH_RUNS (default 4) sets the number of killed runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <variant>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "groups/follows_run_steps.hpp"
#include "groups/group_two_homes.hpp"
#include "groups/placement.hpp"
#include "http_transport.hpp"
#include "journal/test_seams.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "setup/texts.hpp"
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

// A follower's home: the agents' skill folders, and a private file of the person's own (0600 in a
// 0700 folder) that no run may touch.
void agent_folders_and_a_private_file_make(const fs::path& home) {
  for (const char* agent : {".agents/skills", ".claude/skills", ".codex/skills"}) {
    fs::create_directories(home / agent);
  }
  write_text(home / "private" / "secret.txt", "mine\n");
  fs::permissions(home / "private" / "secret.txt", fs::perms(0600));
  fs::permissions(home / "private", fs::perms(0700));
}

// A's public group of kSkills skills on the fake service's program, and each skill's digest.
struct PublishedGroup {
  journal_test::Workspace ws_a;
  std::optional<fake_service::FakeServiceProgram> service;
  std::string address;
  std::string group_id;
  std::map<std::string, std::string> expected;

  void publish() {
    fs::create_directories(ws_a.root.path() / "service");
    service.emplace(
        std::vector<std::string>{"--state-dir", (ws_a.root.path() / "service").string()});
    address = service->address();
    const ServiceAccount a = account_made(address, "Ada");
    ASSERT_FALSE(a.account_id.empty());
    auto made = fake_service::http_send(
        "POST", address + "/__fake/groups", "",
        R"({"ownerAccountId":")" + a.account_id + R"(","name":"Team","visibility":"public"})");
    ASSERT_EQ(made.status, 201) << made.body;
    group_id = std::string(json::value_from_json(made.body)->find("groupId")->as_string());
    for (int n = 0; n < kSkills; ++n) {
      numbered_publish(address, group_id, n);
      expected[skill_id_of(n)] = digest_of_files(numbered_files(n));
    }
  }
};

// The install trees written ahead that the engine's trash holds.
int trees_ahead_in_trash(const journal_test::Workspace& ws) {
  int count = 0;
  std::error_code absent;
  for (const auto& entry : fs::directory_iterator(ws.state() / "trash", absent)) {
    if (entry.path().filename().string().starts_with("ahead-")) ++count;
  }
  return count;
}

TEST(GroupBatchRandomKill, ANewGroupKilledAnywhereLeavesEachFolderAbsentOrWholeAndIsPlacedNext) {
  PublishedGroup published;
  ASSERT_NO_FATAL_FAILURE(published.publish());
  const std::string& address = published.address;
  const std::string& group_id = published.group_id;
  const std::map<std::string, std::string>& expected = published.expected;

  std::mt19937 random(std::random_device{}());
  const int runs = tests::kill_runs("KESTROM_GROUP_BATCH_KILL_RUNS", 4);
  // By download threads: the default's, and one.
  unsigned span_micros[2] = {0, 0};
  int killed = 0;
  int partly_placed = 0;
  int trees_left = 0;
  // Each run is a new computer of a new follower: the batch starts from an empty library. The
  // first four are measured whole, two of each kind; the shorter of a kind gives its span.
  for (int run = 0; run < runs + 4; ++run) {
    const int one_thread = run % 2;
    const auto threads_set = [&](GroupHome& follower) {
      if (one_thread) follower.context.group_download_threads = 1;
    };
    journal_test::Workspace ws;
    const ServiceAccount who = account_made(address, "Bea");
    ASSERT_FALSE(who.account_id.empty());
    const fs::path home = fs::canonical(ws.home());
    agent_folders_and_a_private_file_make(home);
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
    if (run < 4) {
      const auto started = std::chrono::steady_clock::now();
      GroupHome follower(ws, address, who);
      threads_set(follower);
      auto placed = follower.step();
      ASSERT_TRUE(placed) << sync_error_display(placed.error());
      unsigned& span = span_micros[one_thread];
      span = run < 2 ? micros_since(started) : std::min(span, micros_since(started));
    } else {
      const auto status = tests::child_killed_after(
          tests::random_kill_delay(span_micros[one_thread], random), [&](const auto& ready) {
            GroupHome follower(ws, address, who);
            threads_set(follower);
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
    if (trees_ahead_in_trash(ws) > 0) ++trees_left;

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
    // What a start does removes every tree written ahead that no install took.
    ASSERT_TRUE(install_recover(follower.engine));
    EXPECT_EQ(trees_ahead_in_trash(ws), 0) << "run " << run;
  }
  std::printf(
      "group batch kills: %d runs, %d killed, %d left partly placed, %d left install trees "
      "written ahead, batch of %u us (%u us on one download thread)\n",
      runs, killed, partly_placed, trees_left, span_micros[0], span_micros[1]);
}

// Where the run is killed after its last install: inside the links' journal, once the journal
// stored the links it is about to make, and once the connection's row committed with the
// journal's end.
enum class LinksKill { LinksStored, ConnectionStored };

TEST(GroupBatchNamedKill, ANewGroupKilledInItsLinksIsSettledFromItsPendingAppliesAndLinkedNext) {
  PublishedGroup published;
  ASSERT_NO_FATAL_FAILURE(published.publish());
  for (const LinksKill point : {LinksKill::LinksStored, LinksKill::ConnectionStored}) {
    SCOPED_TRACE(point == LinksKill::LinksStored ? "links stored" : "connection stored");
    journal_test::Workspace ws;
    const ServiceAccount who = account_made(published.address, "Bea");
    ASSERT_FALSE(who.account_id.empty());
    const fs::path home = fs::canonical(ws.home());
    agent_folders_and_a_private_file_make(home);
    const auto own_before = sync_test::folder_tree_of(home / "private", sync_test::TreeModes::All);
    const fs::path group_folder = group_folder_path(home, who.account_id, published.group_id);
    {
      GroupHome follower(ws, published.address, who);
      ASSERT_TRUE(sync_begin(follower.context));
      auto followed =
          follow_group(follower.context, published.group_id, engine_follows_run_steps());
      ASSERT_TRUE(followed) << sync_error_display(followed.error());
    }

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::journal_set_stored_hook([point](const JournalRecord& record) {
        if (record.title != setup_texts::kJournalConnectGroup || record.steps.empty()) return;
        const bool at = point == LinksKill::LinksStored
                            ? std::holds_alternative<step::MakeOwnedLink>(record.steps.back())
                            : std::holds_alternative<step::Db>(record.steps.back());
        if (at) ::raise(SIGKILL);
      });
      GroupHome follower(ws, published.address, who);
      ::_exit(follower.step() ? 0 : 22);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended with status " << WEXITSTATUS(status);

    GroupHome follower(ws, published.address, who);
    // What a restart finds: every folder whole, and each skill's record settled or carrying the
    // pending apply its settling reads.
    for (const auto& [skill_id, digest] : published.expected) {
      EXPECT_EQ(folder_digest(follower.engine, group_folder / skill_id), digest) << skill_id;
    }
    ASSERT_TRUE(sync_begin(follower.context));
    const contracts::FollowedGroup found =
        follower.context.partition->follows.groups.at(published.group_id);
    for (const auto& [skill_id, skill] : found.skills) {
      EXPECT_TRUE(skill.pending_apply || skill.status == contracts::GroupSkillStatus::Installed)
          << skill_id;
    }

    auto finished = follower.step();
    ASSERT_TRUE(finished) << sync_error_display(finished.error());
    const contracts::FollowedGroup& group =
        follower.context.partition->follows.groups.at(published.group_id);
    ASSERT_EQ(group.skills.size(), published.expected.size());
    for (const auto& [skill_id, skill] : group.skills) {
      EXPECT_EQ(skill.status, contracts::GroupSkillStatus::Installed) << skill_id;
      EXPECT_FALSE(skill.pending_apply) << skill_id;
      EXPECT_EQ(folder_digest(follower.engine, group_folder / skill_id),
                published.expected.at(skill_id));
    }
    EXPECT_EQ(group.applied_sequence, group.head_sequence);
    for (int n = 0; n < kSkills; ++n) {
      const fs::path link = home / ".claude/skills" / ("team-" + std::to_string(n));
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(fs::read_symlink(link), group_folder / skill_id_of(n));
    }
    EXPECT_GE(group.connection.links.size(), static_cast<std::size_t>(kSkills));
    auto journals = journals_list(follower.engine);
    ASSERT_TRUE(journals);
    EXPECT_TRUE(journals->empty());
    EXPECT_EQ(sync_test::folder_tree_of(home / "private", sync_test::TreeModes::All), own_before);
  }
}

}  // namespace group_batch_kill_test
}  // namespace kestrom::core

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
#include "http_transport.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/library.hpp"
#include "sync/sync_fixture.hpp"

namespace kestrom::core {
namespace group_merge_kill_test {

namespace fs = std::filesystem;
namespace json = contracts::json;

const std::string kSkill = "c0ffee00-0000-4000-8000-0000000000aa";

struct ServiceAccount {
  std::string account_id;
  std::string device_id;
  std::string token;
};

ServiceAccount account_made(const std::string& address, const std::string& name) {
  auto created =
      fake_service::http_send("POST", address + "/__fake/accounts", "",
                              R"({"displayName":")" + name + R"(","deviceName":"computer"})");
  auto fields = json::value_from_json(created.body);
  if (!created.ok || created.status != 201 || !fields) return {};
  return {std::string(fields->find("accountId")->as_string()),
          std::string(fields->find("deviceId")->as_string()),
          std::string(fields->find("accessToken")->as_string())};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Ten files; `version` changes two of them.
std::vector<std::pair<std::string, std::string>> skill_files(const std::string& version) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nVersion " + version + "\n"}};
  for (int i = 0; i < 8; ++i) {
    files.emplace_back("notes/" + std::to_string(i) + ".md", std::string(200, 'a' + i) + "\n");
  }
  files.emplace_back("notes/changing.md", "version " + version + "\n");
  return files;
}

void publish(const std::string& address, const std::string& group_id,
             const std::vector<std::pair<std::string, std::string>>& files) {
  json::Value list = json::Value::array();
  for (const auto& [path, bytes] : files) {
    list.as_array().push_back(
        json::Value::object({{"dataBase64", json::Value::string(contracts::base64_encode(bytes))},
                             {"path", json::Value::string(path)}}));
  }
  auto body = json::Value::object({{"displayName", json::Value::string("Notes")},
                                   {"files", std::move(list)},
                                   {"groupId", json::Value::string(group_id)},
                                   {"installName", json::Value::string("team-notes")},
                                   {"skillId", json::Value::string(kSkill)}});
  auto answer =
      fake_service::http_send("POST", address + "/__fake/group-skills", "", json::to_json(body));
  ASSERT_EQ(answer.status, 201) << answer.body;
}

contracts::GroupHead head_read(const std::string& address, const std::string& group_id) {
  auto answer = fake_service::http_send(
      "GET", address + "/__fake/group-head?groupId=" + group_id + "&skillId=" + kSkill, "", "");
  auto head = contracts::group_head_from_json(answer.body);
  return head ? *head : contracts::GroupHead{};
}

std::string digest_of_files(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<contracts::BundleFile> list;
  for (const auto& [path, bytes] : files) list.push_back({path, bytes, false});
  return contracts::manifest_digest(contracts::bundle_from_files(std::move(list))->manifest());
}

// One process's engine and sync context of a home over HTTP.
struct GroupHome {
  GroupHome(const journal_test::Workspace& ws, const std::string& address,
            const ServiceAccount& who)
      : engine(ws.open()),
        context(SyncContextParts{engine, std::string(sync_test::kIssuer),
                                 std::make_shared<fake_service::FakeServiceHttpTransport>(address),
                                 std::make_shared<fake_service::FixedCredentials>(
                                     who.account_id, who.device_id, who.token),
                                 clock}) {
    context.identity = contracts::Account{who.account_id, who.device_id};
    context.paused = false;
    context.started = true;
    context.group_sync_enabled = true;
    context.group_editing_permitted = true;
    context.granted_scopes = "groups:publish skills:write";
    context.home = fs::canonical(ws.home());
    group_follows_attach(context);
  }
  Result<void, SyncError> step() {
    KESTROM_TRY(sync_begin(context));
    context.transfer_page_budget = 10;
    return follows_run(context, engine_follows_run_steps());
  }
  Result<void, SyncError> follow(const std::string& group_id) {
    KESTROM_TRY(sync_begin(context));
    KESTROM_TRY(follow_group(context, group_id, engine_follows_run_steps()));
    return step();
  }
  // Marks the group as having news, as the service's change notice would.
  Result<void, SyncError> hint(const std::string& group_id) {
    KESTROM_TRY(sync_begin(context));
    context.partition->follows.groups.at(group_id).hinted = true;
    return sync_commit(context);
  }
  EngineState engine;
  sync_test::FixedSyncClock clock;
  SyncContext context;
};

// The digest of the folder, or "" when it is gone or unreadable.
std::string folder_digest(EngineState& engine, const fs::path& folder) {
  auto bundle =
      skill_folder_bundle_only(engine, folder.parent_path().string(), folder.filename().string());
  return bundle ? contracts::manifest_digest(bundle->manifest()) : "";
}

unsigned micros_since(std::chrono::steady_clock::time_point started) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
}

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

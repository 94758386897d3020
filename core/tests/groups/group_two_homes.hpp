// Two homes of one group through the fake service's program over real HTTP, for the tests that
// kill a group's sync run at random moments: the accounts, the group skill's ten files and its
// publishing, the service's head, and one process's engine and sync context of a home.
#pragma once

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
#include "groups/follows_run_steps.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "sync/sync_fixture.hpp"

namespace kestrom::core::group_two_homes {

namespace fs = std::filesystem;
namespace json = contracts::json;

inline const std::string kSkill = "c0ffee00-0000-4000-8000-0000000000aa";

struct ServiceAccount {
  std::string account_id;
  std::string device_id;
  std::string token;
};

inline ServiceAccount account_made(const std::string& address, const std::string& name) {
  auto created =
      fake_service::http_send("POST", address + "/__fake/accounts", "",
                              R"({"displayName":")" + name + R"(","deviceName":"computer"})");
  auto fields = json::value_from_json(created.body);
  if (!created.ok || created.status != 201 || !fields) return {};
  return {std::string(fields->find("accountId")->as_string()),
          std::string(fields->find("deviceId")->as_string()),
          std::string(fields->find("accessToken")->as_string())};
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Ten files; `version` changes two of them.
inline std::vector<std::pair<std::string, std::string>> skill_files(const std::string& version) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"SKILL.md", "---\nname: team-notes\ndescription: notes\n---\nVersion " + version + "\n"}};
  for (int i = 0; i < 8; ++i) {
    files.emplace_back("notes/" + std::to_string(i) + ".md", std::string(200, 'a' + i) + "\n");
  }
  files.emplace_back("notes/changing.md", "version " + version + "\n");
  return files;
}

inline void publish(const std::string& address, const std::string& group_id,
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

inline contracts::GroupHead head_read(const std::string& address, const std::string& group_id) {
  auto answer = fake_service::http_send(
      "GET", address + "/__fake/group-head?groupId=" + group_id + "&skillId=" + kSkill, "", "");
  auto head = contracts::group_head_from_json(answer.body);
  return head ? *head : contracts::GroupHead{};
}

inline std::string digest_of_files(const std::vector<std::pair<std::string, std::string>>& files) {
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
  // The follows step as a sync run takes it: the run first undoes the agent links of a connect
  // that a kill interrupted, which a connect would otherwise refuse to go past.
  Result<void, SyncError> step() {
    (void)group_link_journals_recover(engine);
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
inline std::string folder_digest(EngineState& engine, const fs::path& folder) {
  auto bundle =
      skill_folder_bundle_only(engine, folder.parent_path().string(), folder.filename().string());
  return bundle ? contracts::manifest_digest(bundle->manifest()) : "";
}

inline unsigned micros_since(std::chrono::steady_clock::time_point started) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
}

}  // namespace kestrom::core::group_two_homes

// Two computers of one account, each a host's engine handlers over its own home and engine state,
// signed in with a credential the fake's program issued and syncing with it over real HTTP. Every
// step is a request as the router hands it to rpc_dispatch: a skill created and enrolled on A is
// received by B, both edit the same line, and the conflict that follows shows in sync.conflicts
// on both computers and is settled by sync.resolve.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "account_support.hpp"
#include "engine_open.hpp"
#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/account/credential_store.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/records.hpp"
#include "profile_fixture.hpp"
#include "service/engine_handlers.hpp"
#include "test_files.hpp"

namespace kestrom::account_test {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using host::testing::json_of;
using host::testing::json_text;

class Computer {
 public:
  Computer(FakeProgram& fake, const FakeProgram::Device& device) {
    fs::create_directories(home_);
    engine_.emplace(kestrom::testing::engine_open_or_abort(profile_.path("state")));
    host::ServeOptions serve;
    serve.library_home = home_;
    state_ = host::testing::host_state_new(std::move(serve));
    state_->engine.state = &*engine_;
    auto issued = host::issued_from_json(fake.credential_issue(device.access_token));
    EXPECT_TRUE(issued);
    auto credentials = std::make_shared<host::HostCredentials>(
        host::HostCredentialsParts{.client = loopback_client(fake.address()),
                                   .client_id = std::string(product::kPublicClientId),
                                   .store = std::make_shared<host::MemoryCredentialStore>()});
    {
      const std::lock_guard turn(credentials->refresh_lock());
      EXPECT_TRUE(credentials->credential_store_new(*issued, std::nullopt));
    }
    host::EngineHandlersOptions options;
    options.context = profile_.context();
    options.issuer = fake.address();
    options.http = loopback_client(fake.address());
    options.credentials = std::move(credentials);
    options.wall_clock = &wall_clock_;
    options.log = [](const std::string&) {};
    handlers_ = std::make_unique<host::EngineHandlers>(std::move(options));
    handlers_->serve_started(*state_);
  }

  Result<Value, host::HostError> call(std::string_view method, const std::string& params) {
    return handlers_->rpc_dispatch(*state_, method, json_of(params));
  }
  Value ok(std::string_view method, const std::string& params = "{}") {
    auto answer = call(method, params);
    EXPECT_TRUE(answer) << method << ": " << answer.error().code << " " << answer.error().message;
    return answer ? *answer : Value::object();
  }
  // The open conflicts of the skill as sync.conflicts lists them.
  std::vector<std::string> open_conflicts(const std::string& skill_id) {
    std::vector<std::string> ids;
    const Value page = ok("sync.conflicts", R"({"skillId":")" + skill_id + "\"}");
    if (const Value* conflicts = page.find("conflicts"); conflicts != nullptr) {
      for (const Value& conflict : conflicts->as_array()) {
        if (conflict.find("status")->as_string() == "unresolved") {
          ids.emplace_back(conflict.find("conflictId")->as_string());
        }
      }
    }
    return ids;
  }
  const fs::path& home() const { return home_; }

 private:
  host::testing::ProfileFixture profile_;
  fs::path home_ = fs::path(profile_.path("library-home"));
  contracts::ManualClock wall_clock_{1'750'000'000};
  std::optional<core::EngineState> engine_;
  std::unique_ptr<host::HostState> state_;
  std::unique_ptr<host::EngineHandlers> handlers_;
};

TEST(SyncArmsOverHttp, AConflictMadeOnBothComputersShowsOnBothAndSettles) {
  FakeProgram fake;
  ASSERT_FALSE(fake.address().empty());
  const auto first = fake.account_add("Ada", "computer A");
  const auto second = fake.device_add(first.account_id, "computer B");
  Computer a(fake, first);
  Computer b(fake, second);

  // A creates a skill and enrolls it through its review.
  const Value created = a.ok("library.create", R"({"name":"demo","agents":["claude"]})");
  const std::string local_id(created.find("id")->as_string());
  const fs::path a_folder(created.find("folder")->as_string());
  const Value enroll = a.ok("review.enroll", R"({"localId":")" + local_id + "\"}");
  ASSERT_EQ(enroll.find("kind")->as_string(), "enroll");
  const Value applied =
      a.ok("operation.apply",
           R"({"reviewToken":")" + std::string(enroll.find("reviewToken")->as_string()) + "\"}");
  const std::string skill_id(applied.find("skillId")->as_string());
  a.ok("sync.once");
  b.ok("sync.once");
  const Value history = b.ok("sync.history", R"({"skillId":")" + skill_id + "\"}");
  ASSERT_EQ(history.find("revisions")->as_array().size(), 1u) << json_text(history);

  // Both change the same line; A's change reaches the account first.
  const fs::path b_folder = b.home() / ".agents" / "skills" / a_folder.filename();
  ASSERT_TRUE(fs::exists(b_folder / "SKILL.md"));
  const std::string text = tests::read_file(a_folder / "SKILL.md");
  tests::write_file(a_folder / "SKILL.md", text + "Edited on A.\n");
  tests::write_file(b_folder / "SKILL.md", text + "Edited on B.\n");
  a.ok("sync.once");
  (void)b.call("sync.once", "{}");
  (void)b.call("sync.once", "{}");

  const auto on_b = b.open_conflicts(skill_id);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(a.open_conflicts(skill_id), on_b);
  const Value resolved =
      b.ok("sync.resolve", R"({"skillId":")" + skill_id + R"(","conflictId":")" + on_b[0] + "\"}");
  EXPECT_TRUE(resolved.find("operationId")->is_string());
  b.ok("sync.once");
  EXPECT_TRUE(b.open_conflicts(skill_id).empty());
  EXPECT_TRUE(a.open_conflicts(skill_id).empty());

  // A groupId key, even null, asks for the group form, which this service does not offer.
  const auto group_form =
      b.call("sync.useSyncedVersion", R"({"groupId":null,"skillId":")" + skill_id + "\"}");
  ASSERT_FALSE(group_form);
  EXPECT_EQ(group_form.error().code + " " + group_form.error().message,
            "unsupported following groups is not available on this service yet");
}

}  // namespace
}  // namespace kestrom::account_test

// Two computers of one account, each with its own host serving its own socket, signed in on the
// fake service's program over real HTTP: a skill created on A reaches B when B's scheduler runs,
// and an edit made on A shows in B's status snapshot as in one made afresh.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "account_support.hpp"
#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "host_test_support.hpp"
#include "host_without_engine.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/records.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "profile_fixture.hpp"
#include "service/engine_handlers.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;
using namespace std::chrono_literals;
using account_test::FakeProgram;

class StillClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_.load(); }
  void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
};

// The engine's handlers, with the host state serve made kept for the test.
class KeptStateHandlers final : public kestrom::testing::HostWithoutEngine {
 public:
  explicit KeptStateHandlers(std::shared_ptr<EngineHandlers> inner) : inner(std::move(inner)) {}
  void serve_started(HostState& state) override {
    inner->serve_started(state);
    kept.store(&state);
  }
  Result<Value, HostError> rpc_dispatch(HostState& state, std::string_view method,
                                        const Value& params) override {
    return inner->rpc_dispatch(state, method, params);
  }
  Result<void, HostError> engine_claim_refresh(HostState& state) override {
    return inner->engine_claim_refresh(state);
  }
  Result<Value, HostError> status_snapshot_build(HostState& state) override {
    return inner->status_snapshot_build(state);
  }
  Value scheduler_set(HostState& state, bool& share, SchedulerShare want) override {
    return inner->scheduler_set(state, share, want);
  }
  std::unique_ptr<BackgroundWork> scheduler_start(HostState& state) override {
    return inner->scheduler_start(state);
  }
  std::shared_ptr<EngineHandlers> inner;
  std::atomic<HostState*> kept{nullptr};
};

class ServedComputer {
 public:
  ServedComputer(FakeProgram& fake, const FakeProgram::Device& device) {
    profile_.set("XDG_RUNTIME_DIR", profile_.path("run"));
    std::filesystem::create_directories(profile_.path("run"));
    location_ = profile_location_new("default", profile_.path("local/kestrom/default"));
    endpoint_ = *pipe_name_for_profile(profile_.context(), location_);
    auto http = account_test::loopback_client(fake.address());
    auto credentials = std::make_shared<HostCredentials>(
        HostCredentialsParts{.client = http,
                             .client_id = "oodctuy-rjeq-gpytvap-w8",
                             .store = std::make_shared<MemoryCredentialStore>()});
    auto issued = issued_from_json(fake.credential_issue(device.access_token));
    EXPECT_TRUE(issued && credentials->credential_store_new(*issued, std::nullopt));
    EngineHandlersOptions options;
    options.context = profile_.context();
    options.issuer = fake.address();
    options.http = http;
    options.credentials = credentials;
    options.log = [](const std::string&) {};
    handlers_ =
        std::make_shared<KeptStateHandlers>(std::make_shared<EngineHandlers>(std::move(options)));
    auto lock = host_lock_acquire(location_.folder);
    EXPECT_TRUE(lock && std::holds_alternative<HostLock>(*lock));
    ServeSettings settings;
    settings.options.profile = "default";
    settings.options.library_home = home_.path();
    settings.options.mode = "temporary";
    settings.options.idle_exit = kTemporaryIdleExit;
    settings.location = location_;
    settings.context = profile_.context();
    settings.clock = &clock_;
    settings.longest_pass = 100ms;
    settings.handlers = handlers_;
    settings.log = [](const std::string&) {};
    thread_ = std::thread([this, settings = std::move(settings),
                           held = std::move(std::get<HostLock>(*lock))]() mutable {
      (void)serve(std::move(settings), std::move(held));
      done_ = true;
    });
    for (int i = 0; i < 500 && !pipe_connect(endpoint_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~ServedComputer() {
    // With no client left, the idle limit ends the host.
    for (int i = 0; i < 1000 && !done_; ++i) {
      clock_.advance(60s);
      std::this_thread::sleep_for(10ms);
    }
    thread_.join();
  }

  PipeConnection client() {
    auto connection = pipe_connect(endpoint_);
    EXPECT_TRUE(connection && host_client_handshake(*connection, "test"));
    return std::move(*connection);
  }
  // One request and its answer, parts joined away: the last frame's result or error.
  Value request(PipeConnection& connection, std::string_view method,
                std::string_view params = "{}") {
    const std::string text = R"({"id":)" + std::to_string(++id_) + R"(,"method":")" +
                             std::string(method) + R"(","params":)" + std::string(params) + "}";
    EXPECT_TRUE(frame_write_json(connection, json_of(text)));
    for (;;) {
      auto frame = frame_read(connection);
      EXPECT_TRUE(frame) << method;
      if (!frame) return Value();
      if (frame->find("part") == nullptr && frame->find("event") == nullptr) return *frame;
    }
  }
  // Enrolls a library skill as a new synced skill, as its reviewed upload does.
  void enroll(std::string_view local_id, std::string_view display_name) {
    HostState& state = *handlers_->kept.load();
    const std::lock_guard engine(state.engine_lock);
    core::SyncContext& sync = *handlers_->inner->sync_runtime().context();
    contracts::Metadata metadata;
    metadata.display_name = std::string(display_name);
    auto review = core::sync_upload_review_create(sync, local_id, metadata);
    ASSERT_TRUE(review) << review.error().message();
    ASSERT_TRUE(core::sync_enrollment_apply(sync, *review));
  }

  // Creates a library skill and enrolls it under the same name.
  void skill_create_and_enroll(PipeConnection& connection, const std::string& name) {
    const Value created =
        request(connection, "library.create", R"({"name":")" + name + R"(","agents":["claude"]})");
    const Value* id = created.find("result") ? created.find("result")->find("id") : nullptr;
    ASSERT_NE(id, nullptr) << json_text(created);
    enroll(id->as_string(), name);
  }

  // The "sync" object of a status snapshot built now, from the items kept since the last one,
  // and of one built with none kept.
  std::pair<std::string, std::string> snapshot_sync_kept_and_afresh() {
    HostState& state = *handlers_->kept.load();
    const std::lock_guard engine(state.engine_lock);
    const std::string kept =
        json_text(*status_snapshot_build(state, *handlers_->inner).find("sync"));
    state.status_items_memo.reset();
    const std::string afresh =
        json_text(*status_snapshot_build(state, *handlers_->inner).find("sync"));
    return {kept, afresh};
  }

  kestrom::testing::FixtureHome home_;

 private:
  ProfileFixture profile_;
  ProfileLocation location_;
  std::string endpoint_;
  StillClock clock_;
  std::shared_ptr<KeptStateHandlers> handlers_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  int id_ = 0;
};

// One account's two computers, each with its own host, on one fake service.
struct TwoComputers {
  FakeProgram fake;
  FakeProgram::Device device_a = fake.account_add("Ada", "computer A");
  FakeProgram::Device device_b = fake.device_add(device_a.account_id, "computer B");
  ServedComputer a{fake, device_a};
  ServedComputer b{fake, device_b};
};

TEST(TwoHosts, ASkillCreatedOnAReachesBWhenBsSchedulerRuns) {
  TwoComputers two;
  ASSERT_FALSE(two.fake.address().empty());
  ServedComputer& a = two.a;
  ServedComputer& b = two.b;
  {
    auto on_a = a.client();
    a.skill_create_and_enroll(on_a, "shared-notes");
    const Value once = a.request(on_a, "sync.once");
    ASSERT_NE(once.find("result"), nullptr) << json_text(once);
  }
  const auto placed = b.home_.shared() / "shared-notes" / "SKILL.md";
  {
    auto on_b = b.client();
    const Value set = b.request(on_b, "scheduler.set", R"({"enabled":true})");
    ASSERT_EQ(json_text(*set.find("result")->find("requested")), "1") << json_text(set);
    // B's scheduler thread runs its cycle at its next tick, a second away at most.
    for (int i = 0; i < 1000 && !std::filesystem::exists(placed); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(std::filesystem::exists(placed));
  EXPECT_EQ(read_text(placed.string()),
            read_text((a.home_.shared() / "shared-notes" / "SKILL.md").string()));
}

// The skills list of a sync.once answer, each item by its skill id.
std::map<std::string, std::string> snapshot_skill_items(const Value& once) {
  std::map<std::string, std::string> items;
  const Value* result = once.find("result");
  const Value* sync = result != nullptr ? result->find("sync") : nullptr;
  const Value* skills = sync != nullptr ? sync->find("skills") : nullptr;
  if (skills == nullptr || !skills->is_array()) return items;
  for (const Value& item : skills->as_array()) {
    items[std::string(item.find("skillId")->as_string())] = json_text(item);
  }
  return items;
}

TEST(TwoHosts, AnEditOnAShowsInBsSnapshotAsInOneMadeAfresh) {
  TwoComputers two;
  ASSERT_FALSE(two.fake.address().empty());
  ServedComputer& a = two.a;
  ServedComputer& b = two.b;
  auto on_a = a.client();
  auto on_b = b.client();
  for (const char* name : {"shared-notes", "other-notes"}) a.skill_create_and_enroll(on_a, name);
  ASSERT_NE(a.request(on_a, "sync.once").find("result"), nullptr);
  const auto placed = b.home_.shared() / "shared-notes" / "SKILL.md";
  std::map<std::string, std::string> before;
  for (int i = 0; i < 5 && !std::filesystem::exists(placed); ++i) {
    before = snapshot_skill_items(b.request(on_b, "sync.once"));
  }
  ASSERT_TRUE(std::filesystem::exists(placed));
  ASSERT_EQ(before.size(), 2u);

  // Edited behind A's host, as an editor does.
  const auto edited = a.home_.shared() / "shared-notes" / "SKILL.md";
  const std::string text = read_text(edited.string()) + "\nOne more line.\n";
  write_text(edited.string(), text);
  ASSERT_NE(a.request(on_a, "sync.once").find("result"), nullptr);
  std::map<std::string, std::string> after;
  for (int i = 0; i < 5 && read_text(placed.string()) != text; ++i) {
    after = snapshot_skill_items(b.request(on_b, "sync.once"));
  }
  ASSERT_EQ(read_text(placed.string()), text);
  ASSERT_EQ(after.size(), 2u);
  // One item shows the new revision, the other is as it was.
  int changed = 0;
  for (const auto& [skill_id, item] : after) changed += before.at(skill_id) != item;
  EXPECT_EQ(changed, 1);
  const auto [kept, afresh] = b.snapshot_sync_kept_and_afresh();
  EXPECT_EQ(kept, afresh);
}

}  // namespace
}  // namespace kestrom::host::testing

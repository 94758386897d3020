// The host's personal sync as the router and the scheduler drive it: each host has its own home,
// profile folder, engine state and credential, signed in on the fake service's program over real
// HTTP on 127.0.0.1. The host's monotonic clock and the sync engine's clock are the test's, so no
// test waits for the scheduler's real times.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "account_support.hpp"
#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/host/account/account_requests.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/records.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/socket.hpp"
#include "profile_fixture.hpp"
#include "service/engine_handlers.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;
using namespace std::chrono_literals;
using account_test::FakeProgram;
using account_test::loopback_client;

class ManualMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_.load(); }
  void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
};

// The sync engine's wall clock, started at the real time so the service's timestamps agree.
class ManualSyncClock final : public core::SyncClock {
 public:
  std::int64_t now_millis() const override { return now_.load(); }
  double random_fraction() const override { return 0.5; }
  void advance(std::chrono::milliseconds by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> now_{std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()};
};

struct ServeMode {
  bool temporary = true;
  // Scopes the stored sign-in carries beside those the service issued (an upgrade's, say).
  std::vector<std::string> granted_scopes;
};

// One computer: a home, a profile, an engine and a host state with the engine's handlers,
// signed in as `device` (or signed out).
class Computer {
 public:
  Computer(FakeProgram& fake, std::optional<FakeProgram::Device> device, ServeMode mode = {})
      : fake_(fake) {
    engine_.emplace(kestrom::testing::engine_open_or_abort(
        home_.path() / ".local/state/kestrom/default", &wall_clock_));
    ServeOptions options;
    options.library_home = home_.path();
    if (mode.temporary) {
      options.mode = "temporary";
      options.idle_exit = std::chrono::seconds(30);
    }
    state_ = host_state_new(std::move(options), clock_);
    state_->engine.state = &*engine_;
    store_ = std::make_shared<MemoryCredentialStore>();
    auto http = loopback_client(fake.address());
    credentials_ = std::make_shared<HostCredentials>(HostCredentialsParts{
        .client = http, .client_id = "oodctuy-rjeq-gpytvap-w8", .store = store_});
    if (device) {
      auto issued = issued_from_json(fake.credential_issue(device->access_token));
      EXPECT_TRUE(issued);
      if (issued) {
        for (const std::string& scope : mode.granted_scopes) issued->scopes.push_back(scope);
        EXPECT_TRUE(credentials_->credential_store_new(*issued, std::nullopt));
      }
    }
    const std::string profile_folder = (home_.path() / ".local/state/kestrom/default").string();
    credentials_->revocation_ledger_load(
        (std::filesystem::path(profile_folder) / kRevocationLedgerFile).string());
    AccountRequestsParts account;
    account.credentials = credentials_;
    account.context = profile_.context();
    account.location = ProfileLocation{"default", profile_folder};
    EngineHandlersOptions handler_options;
    handler_options.account = account_requests_make(std::move(account));
    handler_options.context = profile_.context();
    handler_options.issuer = fake.address();
    handler_options.http = http;
    handler_options.credentials = credentials_;
    handler_options.sync_clock = &sync_clock_;
    // The credential's answer, counted.
    handler_options.signed_in = [this]() -> std::optional<AccountIdentity> {
      signed_in_reads_.fetch_add(1);
      const auto account = credentials_->signed_in_account_id();
      if (!account) return std::nullopt;
      return AccountIdentity{account->account_id, account->device_id};
    };
    handler_options.wall_clock = &wall_clock_;
    handler_options.log = [this](const std::string& line) {
      const std::lock_guard guard(log_lock_);
      log_.push_back(line);
    };
    handlers_ = std::make_unique<EngineHandlers>(std::move(handler_options));
    handlers_->serve_started(*state_);
    subscription_ = event_subscribe(state_->events, std::nullopt);
  }
  ~Computer() { event_unsubscribe(state_->events, subscription_.subscriber); }

  Result<Value, HostError> call(std::string_view method, std::string_view params = "{}") {
    return request_router(*state_, *handlers_, method, json_of(params));
  }
  Value ok(std::string_view method, std::string_view params = "{}") {
    auto answer = call(method, params);
    EXPECT_TRUE(answer.has_value())
        << method << ": " << answer.error().code << " " << answer.error().message;
    return answer ? *answer : Value();
  }
  HostError refusal(std::string_view method, std::string_view params = "{}") {
    auto answer = call(method, params);
    EXPECT_FALSE(answer.has_value()) << method;
    return answer ? HostError{} : answer.error();
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const std::lock_guard guard(subscription_.subscriber->lock);
    for (const auto& frame : subscription_.subscriber->frames) {
      out.push_back(std::string(frame.find("event")->as_string()) + " " +
                    json_text(*frame.find("data")));
    }
    subscription_.subscriber->frames.clear();
    return out;
  }
  std::optional<Value> setting(std::string_view key) {
    auto stored = core::setting_get(*engine_, key);
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }
  core::SyncContext& sync() { return *handlers_->sync_runtime().context(); }

  // Enrolls a library skill as a new synced skill, as its reviewed upload does.
  void enroll(std::string_view local_id) {
    const std::lock_guard engine(state_->engine_lock);
    contracts::Metadata metadata;
    metadata.display_name = "shared-notes";
    auto review = core::sync_upload_review_create(sync(), local_id, metadata);
    ASSERT_TRUE(review) << review.error().message();
    auto enrolled = core::sync_enrollment_apply(sync(), *review);
    ASSERT_TRUE(enrolled) << enrolled.error().message();
  }

  // Creates a library skill for Claude and enrolls it as a new synced skill.
  void skill_create_and_enroll(std::string_view name) {
    const Value created =
        ok("library.create", fmt::format(R"({{"name":"{}","agents":["claude"]}})", name));
    ASSERT_NE(created.find("id"), nullptr) << json_text(created);
    enroll(created.find("id")->as_string());
  }

  FakeProgram& fake_;
  kestrom::testing::FixtureHome home_;
  ProfileFixture profile_;
  contracts::ManualClock wall_clock_{1'700'000'000};
  ManualMonotonicClock clock_;
  ManualSyncClock sync_clock_;
  std::optional<core::EngineState> engine_;
  std::unique_ptr<HostState> state_;
  std::shared_ptr<MemoryCredentialStore> store_;
  std::shared_ptr<HostCredentials> credentials_;
  std::unique_ptr<EngineHandlers> handlers_;
  std::mutex log_lock_;
  std::vector<std::string> log_;
  EventSubscription subscription_;
  std::atomic<int> signed_in_reads_{0};
};

class HostSync : public ::testing::Test {
 protected:
  HostSync() : device_(fake_.account_add("Ada", "computer A")) {}
  FakeProgram fake_;
  FakeProgram::Device device_;
};

// The fake's next answer to GET /configuration.
std::string configuration_fault(int status, const std::string& body) {
  return R"({"kind":"body","method":"GET","path":"/configuration","status":)" +
         std::to_string(status) + R"(,"body":)" + contracts::json::to_json(Value::string(body)) +
         "}";
}

std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  // As a client reads them: the host writes every object's members in byte order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(HostSync, GroupSkillChangesCheckTheSwitchThenTheirParametersInOrder) {
  // The first group method reads the configuration: this one offers group sync.
  ASSERT_EQ(fake_.fault_queue(
                configuration_fault(200, R"({"apiVersion":1,"minimumClientProtocol":1,)"
                                         R"("features":["personal_sync","group_sync_v2"]})")),
            201);
  Computer a(fake_, device_);
  const std::string ids = R"("groupId":"g","skillId":"s")";
  struct Case {
    std::string method;
    std::string params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"groups.skill.delete", R"({"affectsGroup":"true",)" + ids + "}", "confirmation_required",
       "this deletes the skill for everyone in the group; confirm with affectsGroup"},
      {"groups.skill.revision.remove", "{}", "confirmation_required",
       "this removes the version for good and it cannot be restored; confirm with permanent"},
      {"groups.skill.restore", R"({"affectsGroup":true})", "invalid_input", "groupId is required"},
      {"groups.skill.restore", "{" + ids + "}", "confirmation_required",
       "this creates a new version for everyone in the group; confirm with affectsGroup"},
      {"groups.skill.restore",
       R"({"affectsGroup":true,"expectedVisibility":"neither",)" + ids + "}", "invalid_input",
       "expectedVisibility must be public or private"},
      {"groups.skill.resolve", R"({"affectsGroup":true,"expectedVisibility":null,)" + ids + "}",
       "invalid_input", "expectedVisibility is required"},
      {"groups.skill.restore",
       R"({"affectsGroup":true,"revisionId":"r","expectedRevisionId":"",)" + ids + "}",
       "invalid_input", "expectedRevisionId is required"},
      // No confirmation and no visibility are read for a discard: the engine refuses the id.
      {"groups.skill.discard", R"({"conflictId":"c","expectedVisibility":"neither",)" + ids + "}",
       "", "the service response could not be verified: invalid conflict"},
      {"groups.skill.move", R"({"audience":{"groupVersion":-1,"visibility":"public"}})",
       "invalid_input", "audience.groupVersion is required"},
      {"groups.skill.move", R"({"audience":{"groupVersion":2.5,"visibility":"public"}})",
       "invalid_input", "audience.groupVersion is required"},
      {"groups.skill.copy", R"({"audience":{"groupVersion":1}})", "invalid_input",
       "audience.visibility is required"},
      {"groups.skill.move", R"({"audience":null,)" + ids + "}", "",
       "the service response could not be verified: invalid group or skill"},
      {"groups.follow.remove",
       R"({"groupId":"c0ffee00-0000-4000-8000-000000000001","skillId":"c0ffee00-0000-4000-8000-000000000002"})",
       "local_conflict", "this group has nothing on this computer"},
  };
  for (const Case& c : cases) {
    const HostError error = a.refusal(c.method, c.params);
    if (!c.code.empty()) {
      EXPECT_EQ(error.code, c.code) << c.method << " " << c.params;
    }
    EXPECT_EQ(error.message, c.message) << c.method << " " << c.params;
  }

  // A service without group sync refuses before any parameter is read.
  Computer b(fake_, device_);
  const HostError off = b.refusal("groups.skill.delete", "{}");
  EXPECT_EQ(off.code, "unsupported");
  EXPECT_EQ(off.message, "following groups is not available on this service yet");
}

TEST_F(HostSync, TheSnapshotHoldsEveryPartAndIsServedFromItsCopyWhileTheEngineIsBusy) {
  Computer a(fake_, device_);
  const Value fresh = a.ok("status.snapshot");
  EXPECT_EQ(keys_of(fresh),
            (std::vector<std::string>{
                "account", "deviceRecoveryRequired", "eventCursor", "groupDetachRequiresRecovery",
                "host", "libraryInUse", "libraryWatch", "notifications", "offline",
                "pendingRevocation", "running", "scheduler", "session", "settings", "sync"}));
  EXPECT_EQ(*fresh.find("running"), Value::boolean(false));
  EXPECT_EQ(*fresh.find("offline"), Value::boolean(false));
  EXPECT_EQ(
      json_text(*fresh.find("sync")->find("attached")),
      R"({"accountID":")" + device_.account_id + R"(","deviceID":")" + device_.device_id + R"("})");
  EXPECT_EQ(*fresh.find("account")->find("signedIn"), Value::boolean(true));
  EXPECT_TRUE(fresh.find("scheduler")->find("lastOutcome")->is_null());

  // Another operation holds the engine: the copy comes back at once, marked running.
  std::unique_lock engine(a.state_->engine_lock);
  auto served = std::async(std::launch::async, [&] { return a.call("status.snapshot"); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  engine.unlock();
  const auto copy = served.get();
  ASSERT_TRUE(copy);
  Value expected = fresh;
  expected.set("running", Value::boolean(true));
  EXPECT_EQ(json_text(*copy), json_text(expected));
}

TEST_F(HostSync, AConflictOfARepositorySyncedSkillNamesItsSourceAndOnlyLinkedSkillsHaveALink) {
  Computer a(fake_, device_);
  struct Case {
    std::optional<std::string> link_kind;
    contracts::SkillStatus status;
    std::string detail;  // the failureDetail's JSON
    std::string link;    // the link's JSON, empty for none
  };
  const std::vector<Case> cases = {
      {"github", contracts::SkillStatus::Conflict,
       R"("Notes changed again on this computer, so GitHub's version wasn't used and your files )"
       R"(are as you left them.")",
       R"({"source":"GitHub","url":null})"},
      {"gitlab", contracts::SkillStatus::Conflict,
       R"("Notes changed again on this computer, so its repository's version wasn't used and )"
       R"(your files are as you left them.")",
       R"({"source":"its repository","url":null})"},
      {std::nullopt, contracts::SkillStatus::Conflict, "null", ""},
      {"github", contracts::SkillStatus::Installed, "null", R"({"source":"GitHub","url":null})"},
  };
  std::vector<std::string> ids;
  {
    const std::lock_guard engine(a.state_->engine_lock);
    contracts::Partition& partition = *a.sync().partition;
    for (const auto& c : cases) {
      const std::string id = contracts::new_random_id();
      ids.push_back(id);
      contracts::CloudSkill cloud;
      cloud.skill_id = id;
      cloud.owner.kind = "account";
      cloud.metadata.display_name = "Notes";
      cloud.state = "active";
      if (c.link_kind) cloud.link = contracts::SourceLink{*c.link_kind, std::nullopt};
      partition.cloud.emplace(id, cloud);
      contracts::SkillState mapping;
      mapping.cloud_id = id;
      mapping.enabled = true;
      mapping.status = c.status;
      mapping.failure_detail = "a detail that is not shown";
      partition.mappings.emplace(id, mapping);
    }
  }
  const Value sync = *a.ok("status.snapshot").find("sync");
  std::size_t seen = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& skill : sync.find("skills")->as_array()) {
      if (skill.find("skillId")->as_string() != ids[i]) continue;
      ++seen;
      EXPECT_EQ(json_text(*skill.find("failureDetail")), cases[i].detail) << i;
    }
    for (const auto& cloud : sync.find("cloud")->as_array()) {
      if (cloud.find("skillId")->as_string() != ids[i]) continue;
      const Value* link = cloud.find("link");
      EXPECT_EQ(link ? json_text(*link) : "", cases[i].link) << i;
      EXPECT_EQ(cloud.find("unresolvedConflicts"), nullptr);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2 * cases.size());
}

TEST_F(HostSync, PauseIsDurableOnceRefusesWhilePausedAndResumeClearsIt) {
  Computer a(fake_, device_);
  a.events();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(json_text(a.ok("sync.pause")), R"({"durable":true,"paused":true})");
  EXPECT_EQ(a.setting(core::kSettingSyncUserPaused), Value::boolean(true));
  EXPECT_EQ(a.events(),
            (std::vector<std::string>(
                2, R"(status.changed {"domains":["sync","scheduler"],"reason":"sync.pause"})")));
  const HostError paused = a.refusal("sync.once");
  EXPECT_EQ(paused.code, "paused");
  EXPECT_EQ(paused.message, "sync is paused; resume it first: kestrom sync resume");
  // No cycle ran.
  EXPECT_TRUE(a.events().empty());

  EXPECT_EQ(json_text(a.ok("sync.resume")), R"({"paused":false})");
  EXPECT_EQ(a.setting(core::kSettingSyncUserPaused), std::nullopt);
  const Value snapshot = a.ok("sync.once");
  EXPECT_EQ(*snapshot.find("sync")->find("paused"), Value::boolean(false));
  const auto events = a.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], R"(sync.cycle {"phase":"started","trigger":"manual"})");
  EXPECT_EQ(events[2], R"(sync.cycle {"failureCode":null,"phase":"finished","trigger":"manual"})");
  EXPECT_EQ(
      events[3],
      R"(status.changed {"domains":["sync","groups","hosted","library"],"reason":"sync.cycle"})");
  EXPECT_EQ(json_text(*snapshot.find("scheduler")->find("lastOutcome")), R"("ok")");
}

// The service's refusals of an account signed out here are remembered so that nothing is sent
// for it again; a new sign-in gives this computer a fresh authorization, so they are forgotten.
TEST_F(HostSync, ASignInForgetsTheRefusedAccountsAndASignOutEndsTheRunningStep) {
  Computer a(fake_, device_);
  (void)a.call("sync.once");
  const std::lock_guard engine(a.state_->engine_lock);
  ASSERT_NE(a.handlers_->sync_runtime().context(), nullptr);
  core::SyncContext& sync = a.sync();
  const core::AccountIdentity refused{"acct_old", "dev_old"};
  sync.service.identity_mark_signed_out(refused);
  ASSERT_TRUE(sync.service.identity_signed_out(refused));
  a.handlers_->sign_in_completed_locked(*a.state_);
  EXPECT_FALSE(sync.service.identity_signed_out(refused));

  const std::uint64_t before = sync.generation->load();
  a.handlers_->engine_sign_out_locked(*a.state_);
  EXPECT_GT(sync.generation->load(), before) << "a step still running ends at its next check";
}

TEST_F(HostSync, SignedOutResumeClearsThePauseAndSaysToSignIn) {
  Computer a(fake_, std::nullopt);
  a.ok("sync.pause");
  EXPECT_EQ(json_text(a.ok("sync.resume")), R"({"paused":false,"signInRequired":true})");
  EXPECT_EQ(a.setting(core::kSettingSyncUserPaused), std::nullopt);
  const HostError once = a.refusal("sync.once");
  EXPECT_EQ(once.code, "sign_in_required");
  EXPECT_EQ(once.message, "sign in to sync: kestrom auth login");
}

TEST_F(HostSync, APauseBeforeTheEngineLockEndsTheRunningStepAtItsNextCheck) {
  Computer a(fake_, device_);
  core::SyncContext& sync = a.sync();
  const core::GenerationGuard guard{*sync.generation, sync.generation->load()};
  // The pause's first step needs no engine lock, so it acts while a cycle holds the engine.
  std::unique_lock engine(a.state_->engine_lock);
  auto paused = std::async(std::launch::async, [&] { return a.call("sync.pause"); });
  for (int i = 0; i < 500 && !a.state_->user_paused.load(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(a.state_->user_paused.load());
  EXPECT_FALSE(guard.holds());
  core::HostedRequest request;
  request.method = "GET";
  request.path = "/sync/preferences";
  auto sent =
      core::request_execute(sync.service, request, {device_.account_id, device_.device_id}, guard);
  engine.unlock();
  ASSERT_TRUE(paused.get());
  ASSERT_FALSE(sent);
  EXPECT_EQ(core::sync_error_code(sent.error()), "paused");
}

// A reset and a fresh start raise the sync generation before they wait for the engine lock, so a
// step that holds the engine ends at its next check instead of making them wait for it; a request
// refused at its confirmation raises nothing.
TEST_F(HostSync, AResetOrAFreshStartEndsTheRunningStepBeforeItWaitsForTheEngine) {
  Computer a(fake_, device_);
  core::SyncContext& sync = a.sync();
  EXPECT_FALSE(a.call("installation.reset", R"({"confirm":"nope"})"));
  const std::uint64_t unconfirmed = sync.generation->load();
  const struct {
    const char* method;
    const char* params;
  } requests[] = {
      {"installation.reset", R"({"confirm":"reset-empty-connection","fingerprint":"f"})"},
      {"installation.freshStart", R"({"confirm":"reset-local-setup","fingerprint":"f"})"},
  };
  EXPECT_EQ(sync.generation->load(), unconfirmed);
  for (const auto& request : requests) {
    const core::GenerationGuard guard{*sync.generation, sync.generation->load()};
    std::unique_lock engine(a.state_->engine_lock);
    auto answered =
        std::async(std::launch::async, [&] { return a.call(request.method, request.params); });
    for (int i = 0; i < 500 && guard.holds(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(guard.holds()) << request.method;
    EXPECT_EQ(answered.wait_for(0ms), std::future_status::timeout) << request.method;
    engine.unlock();
    (void)answered.get();
  }
}

TEST_F(HostSync, SchedulerSetOnATemporaryHostAnswersTheSchedulerAndAnnouncesIt) {
  Computer a(fake_, device_);
  a.events();
  bool share = false;
  const Value status = a.handlers_->scheduler_set(*a.state_, share, SchedulerShare::Take);
  EXPECT_EQ(json_text(status),
            R"({"enabled":true,"intervalSeconds":60,"lastOutcome":null,"nextRunAt":)" +
                std::to_string(a.wall_clock_.now_seconds()) +
                R"(,"paused":false,"persistent":false,"requested":1})");
  EXPECT_EQ(a.events(),
            (std::vector<std::string>{
                R"(status.changed {"domains":["scheduler"],"reason":"scheduler.set"})"}));
  // The next pass is due: it runs a scheduled cycle.
  scheduler_pass(*a.state_, *a.handlers_);
  const auto events = a.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"(sync.cycle {"phase":"started","trigger":"scheduled"})");
  // Giving the share back turns automatic sync off; giving it back again changes nothing.
  for (int i = 0; i < 2; ++i) {
    const Value off = a.handlers_->scheduler_set(*a.state_, share, SchedulerShare::GiveBack);
    EXPECT_EQ(*off.find("requested"), Value::unsigned_integer(0));
    EXPECT_EQ(*off.find("enabled"), Value::boolean(false));
  }
}

TEST_F(HostSync, AHintWithinFourSecondsOfAHintCycleIsDropped) {
  Computer a(fake_, device_);
  HostStateServices services(*a.state_);
  bool share = false;
  a.handlers_->scheduler_set(*a.state_, share, SchedulerShare::Take);
  const std::uint64_t generation = a.state_->session_generation.load();
  ASSERT_TRUE(services.sync_run_request(SyncTrigger::Hint, generation));
  scheduler_pass(*a.state_, *a.handlers_);
  ASSERT_EQ(a.events()[1], R"(sync.cycle {"phase":"started","trigger":"hint"})");
  a.clock_.advance(3s);
  EXPECT_FALSE(services.sync_run_request(SyncTrigger::Hint, generation));
  a.clock_.advance(3s);
  EXPECT_TRUE(services.sync_run_request(SyncTrigger::Hint, generation));
  // A request from before the session generation moved is served as a scheduled cycle.
  a.state_->session_generation.fetch_add(1);
  scheduler_pass(*a.state_, *a.handlers_);
  const auto events = a.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"(sync.cycle {"phase":"started","trigger":"scheduled"})");
}

// How far the scheduler's next run lies ahead, in seconds of the host's clock.
std::int64_t next_run_in(Computer& computer) {
  const std::lock_guard guard(computer.state_->scheduler_lock);
  if (!computer.state_->scheduler.next_run) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(*computer.state_->scheduler.next_run -
                                                          computer.clock_.now())
      .count();
}

TEST_F(HostSync, AFailingLoadOfTheSyncStateBacksOffInsteadOfRunningEverySecond) {
  Computer a(fake_, device_, ServeMode{.temporary = false, .granted_scopes = {}});
  scheduler_pass(*a.state_, *a.handlers_);
  ASSERT_EQ(json_text(*a.ok("status.snapshot").find("scheduler")->find("lastOutcome")), R"("ok")");
  // The engine's next attempt passes, then its stored state can no longer be loaded.
  a.sync_clock_.advance(std::chrono::hours(1));
  a.clock_.advance(std::chrono::hours(1));
  ASSERT_TRUE(
      a.engine_->store().execute("UPDATE sync_partitions SET document = CAST('{' AS BLOB)"));
  scheduler_pass(*a.state_, *a.handlers_);
  const Value scheduler = *a.ok("status.snapshot").find("scheduler");
  EXPECT_NE(json_text(*scheduler.find("lastOutcome")), R"("ok")");
  EXPECT_GE(next_run_in(a), 59);
}

TEST_F(HostSync, AFailedRunStillAnnouncesBothPhasesAndAnswersItsError) {
  Computer a(fake_, device_);
  // The configuration is read first and kept, so the fault below meets the run's first request.
  a.ok("service.availability");
  a.events();
  ASSERT_EQ(
      fake_.fault_queue(R"({"kind":"answer","status":503,"code":"unavailable","retryable":true})"),
      201);
  const HostError error = a.refusal("sync.once");
  ASSERT_FALSE(error.code.empty());
  const auto events = a.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], R"(sync.cycle {"phase":"started","trigger":"manual"})");
  EXPECT_EQ(events[1], R"(sync.cycle {"failureCode":")" + error.code +
                           R"(","phase":"finished","trigger":"manual"})");
  EXPECT_EQ(
      events[2],
      R"(status.changed {"domains":["sync","groups","hosted","library"],"reason":"sync.cycle"})");
  const Value scheduler = *a.ok("status.snapshot").find("scheduler");
  EXPECT_EQ(json_text(*scheduler.find("lastOutcome")), "\"" + error.code + "\"");
  // The engine's retry time, kept within a second and ten minutes.
  EXPECT_GE(next_run_in(a), 0);
  EXPECT_LE(next_run_in(a), 600);
}

TEST_F(HostSync, SignedOutTheSchedulerLooksForAnAccountOncePerThirtySecondsAndGeneration) {
  Computer a(fake_, std::nullopt, ServeMode{.temporary = false, .granted_scopes = {}});
  const auto reads_during = [&](auto passes) {
    const int before = a.signed_in_reads_.load();
    passes();
    return a.signed_in_reads_.load() - before;
  };
  EXPECT_EQ(reads_during([&] { scheduler_pass(*a.state_, *a.handlers_); }), 1);
  EXPECT_EQ(reads_during([&] {
              for (int i = 0; i < 29; ++i) {
                a.clock_.advance(1s);
                scheduler_pass(*a.state_, *a.handlers_);
              }
            }),
            0);
  a.clock_.advance(1s);
  EXPECT_EQ(reads_during([&] { scheduler_pass(*a.state_, *a.handlers_); }), 1);
  // A change of the session generation ends the back-off at once.
  a.state_->session_generation.fetch_add(1);
  EXPECT_EQ(reads_during([&] { scheduler_pass(*a.state_, *a.handlers_); }), 1);
}

TEST_F(HostSync, PausedWithAutomaticSyncOffTheSchedulerLeavesTheEngineAlone) {
  Computer a(fake_, device_);
  a.ok("sync.pause");
  // Another operation holds the engine; a pass that wanted it would wait.
  std::unique_lock engine(a.state_->engine_lock);
  auto pass = std::async(std::launch::async, [&] { scheduler_pass(*a.state_, *a.handlers_); });
  EXPECT_EQ(pass.wait_for(5s), std::future_status::ready);
  engine.unlock();
  pass.get();
}

TEST_F(HostSync, TheServiceConfigurationIsCheckedMappedAndCached) {
  Computer a(fake_, std::nullopt);
  const std::int64_t before = fake_.count("requests");
  EXPECT_EQ(json_text(a.ok("service.availability")),
            R"({"agentSkillsBaseline":null,"changeNotifications":false,"groupSyncV2":false,)"
            R"("groups":false,"hosted":false,"limits":{},"personalSync":true,)"
            R"("publicDiscovery":false})");
  a.ok("service.availability", R"({"refresh":"true"})");
  EXPECT_EQ(fake_.count("requests"), before + 1);

  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"apiVersion":2,"minimumClientProtocol":1})", 200, "incompatible_protocol",
       "this service needs a newer kestrom"},
      {R"({"apiVersion":1.0,"minimumClientProtocol":1})", 200, "incompatible_protocol",
       "this service needs a newer kestrom"},
      {R"({"apiVersion":1,"minimumClientProtocol":"1"})", 200, "incompatible_protocol",
       "this service needs a newer kestrom"},
      {R"({"error":{"code":"down","message":"down"}})", 503, "unavailable",
       "the service answered 503"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fake_.fault_queue(configuration_fault(c.status, c.body)), 201);
    const HostError error = a.refusal("service.availability", R"({"refresh":true})");
    EXPECT_EQ(error.code, c.code) << c.body;
    EXPECT_EQ(error.message, c.message) << c.body;
  }
  // A failed read leaves the earlier record in use.
  EXPECT_EQ(*a.ok("service.availability").find("personalSync"), Value::boolean(true));

  ASSERT_EQ(fake_.fault_queue(
                configuration_fault(200, R"({"apiVersion":1,"minimumClientProtocol":1,)"
                                         R"("features":["hosted_publication","Groups",7]})")),
            201);
  EXPECT_EQ(json_text(a.ok("service.availability", R"({"refresh":true})")),
            R"({"agentSkillsBaseline":null,"changeNotifications":false,"groupSyncV2":false,)"
            R"("groups":false,"hosted":true,"limits":null,"personalSync":false,)"
            R"("publicDiscovery":true})");
}

TEST_F(HostSync, ASkillCreatedOnOneComputerReachesTheOtherWhenItsSchedulerRuns) {
  const auto device_b = fake_.device_add(device_.account_id, "computer B");
  Computer a(fake_, device_);
  Computer b(fake_, device_b);
  const Value created = a.ok("library.create", R"({"name":"shared-notes","agents":["claude"]})");
  const Value* local_id = created.find("id");
  ASSERT_NE(local_id, nullptr) << json_text(created);
  a.enroll(local_id->as_string());
  a.ok("sync.once");

  bool share = false;
  b.handlers_->scheduler_set(*b.state_, share, SchedulerShare::Take);
  scheduler_pass(*b.state_, *b.handlers_);
  const Value snapshot = b.ok("status.snapshot");
  const auto& skills = snapshot.find("sync")->find("skills")->as_array();
  ASSERT_EQ(skills.size(), 1u) << json_text(snapshot);
  EXPECT_EQ(json_text(*skills[0].find("status")), R"("installed")");
  ASSERT_NE(read_text((a.home_.shared() / "shared-notes" / "SKILL.md").string()), "");
  EXPECT_EQ(read_text((b.home_.shared() / "shared-notes" / "SKILL.md").string()),
            read_text((a.home_.shared() / "shared-notes" / "SKILL.md").string()))
      << json_text(skills[0]);
}

// This computer signed in again as a new device of the account whose sync state it keeps for the
// old device: the host says so everywhere, binds nothing and runs nothing until the person has
// reviewed and applied the device recovery, and asks only once per sign-in.
TEST_F(HostSync, ANewDeviceOfTheAccountWaitsForItsDeviceRecoveryReviewAndApply) {
  Computer a(fake_, device_);
  a.skill_create_and_enroll("shared-notes");
  a.ok("sync.once");
  a.ok("auth.logout");
  EXPECT_FALSE(a.ok("status.snapshot").find("deviceRecoveryRequired")->as_bool());
  const auto device_b = fake_.device_add(device_.account_id, "computer A again");
  {
    auto issued = issued_from_json(fake_.credential_issue(device_b.access_token));
    ASSERT_TRUE(issued);
    const std::lock_guard refresh(a.credentials_->refresh_lock());
    ASSERT_TRUE(a.credentials_->credential_store_new(*issued, std::nullopt));
  }
  a.events();

  const Value snapshot = a.ok("status.snapshot");
  EXPECT_EQ(*snapshot.find("deviceRecoveryRequired"), Value::boolean(true));
  EXPECT_EQ(a.events(), (std::vector<std::string>{
                            R"(status.changed {"domains":["sync","auth"],"reason":"account"})",
                            R"(auth.changed {"state":"deviceRecoveryRequired"})"}));
  EXPECT_EQ(*a.ok("auth.status").find("deviceRecoveryRequired"), Value::boolean(true));
  const HostError once = a.refusal("sync.once");
  EXPECT_EQ(once.code, "recovery_required");
  EXPECT_EQ(once.message,
            "review this account's earlier sync state first: kestrom sync recover-device");
  // Later checks with the same sign-in change nothing; the scheduler runs no cycle.
  const std::uint64_t session = a.state_->session_generation.load();
  bool share = false;
  a.handlers_->scheduler_set(*a.state_, share, SchedulerShare::Take);
  a.events();
  scheduler_pass(*a.state_, *a.handlers_);
  EXPECT_EQ(*a.ok("status.snapshot").find("deviceRecoveryRequired"), Value::boolean(true));
  EXPECT_EQ(a.events(), std::vector<std::string>{});
  EXPECT_EQ(a.state_->session_generation.load(), session);
  EXPECT_EQ(next_run_in(a), 60) << "a due pass rests a minute";

  const Value review = a.ok("review.deviceRecovery");
  ASSERT_NE(review.find("reviewToken"), nullptr) << json_text(review);
  EXPECT_EQ(*review.find("kind"), Value::string("deviceRecovery"));
  EXPECT_EQ(*review.find("previousDevice"), Value::string(device_.device_id));
  EXPECT_EQ(*review.find("newDevice"), Value::string(device_b.device_id));
  EXPECT_EQ(*review.find("localSkills"), Value::unsigned_integer(1));
  const Value other = a.ok("review.deviceRecovery");
  ASSERT_NE(other.find("reviewToken"), nullptr) << json_text(other);
  const auto token_of = [](const Value& issued) {
    return R"({"reviewToken":)" + json_text(*issued.find("reviewToken")) + "}";
  };
  a.events();
  EXPECT_EQ(json_text(a.ok("operation.apply", token_of(review))),
            R"({"oldDeviceId":null,"oldDeviceRevoked":false,"recovered":true})");
  const auto events = a.events();
  EXPECT_NE(std::find(events.begin(), events.end(), R"(auth.changed {"state":"signedIn"})"),
            events.end());
  EXPECT_EQ(a.refusal("operation.apply", token_of(other)).message,
            "the review expired or the account changed; review again");
  EXPECT_EQ(*a.ok("auth.status").find("deviceRecoveryRequired"), Value::boolean(false));

  // The new device syncs, with the carried-over skill waiting for the person.
  const Value after = a.ok("sync.once");
  ASSERT_NE(after.find("sync"), nullptr) << json_text(after);
  EXPECT_EQ(*after.find("deviceRecoveryRequired"), Value::boolean(false));
  const auto& skills = after.find("sync")->find("skills")->as_array();
  ASSERT_EQ(skills.size(), 1u) << json_text(after);
  EXPECT_EQ(json_text(*skills[0].find("status")), R"("recoveryRequired")");
  EXPECT_EQ(json_text(*skills[0].find("failureCode")), R"("new_device_requires_review")");
}

// A device whose revocation this computer still owes is settled by a listing that shows it
// revoked: the snapshot stops showing it and the clients are told once.
TEST_F(HostSync, ADeviceListingThatShowsAnOwedRevocationDoneSettlesItAndSaysSoOnce) {
  Computer a(fake_, device_);
  const auto other = fake_.device_add(device_.account_id, "computer B");
  auto issued = issued_from_json(fake_.credential_issue(other.access_token));
  ASSERT_TRUE(issued);
  ASSERT_TRUE(a.credentials_->this_device_record_pending(*issued, std::string("computer B")));
  const Value owed = a.ok("status.snapshot");
  ASSERT_NE(owed.find("pendingRevocation"), nullptr);
  EXPECT_EQ(json_text(*owed.find("pendingRevocation")->find("deviceId")),
            json_text(Value::string(other.device_id)));

  // Listed while still active: the revocation stays owed and nothing is said.
  (void)a.events();
  a.ok("devices.list");
  EXPECT_EQ(a.events(), std::vector<std::string>{});

  a.ok("devices.revoke", R"({"deviceId":")" + other.device_id + R"("})");
  (void)a.events();
  a.ok("devices.list");
  EXPECT_EQ(
      a.events(),
      (std::vector<std::string>{R"(status.changed {"domains":["auth"],"reason":"devices.list"})"}));
  EXPECT_EQ(*a.ok("status.snapshot").find("pendingRevocation"), Value());
  a.ok("devices.list");
  EXPECT_EQ(a.events(), std::vector<std::string>{});
}

// ---- publishing through the host ----------------------------------------------------------

// A synced skill of the account with the given extra file, as the publication methods see it.
struct PublishedSkill {
  std::string skill_id;
  std::string revision_id;
};

PublishedSkill synced_skill_for_publishing(Computer& a, std::string_view extra_file) {
  const Value created = a.ok("library.create", R"({"name":"shared-notes","agents":["claude"]})");
  const Value* local_id = created.find("id");
  EXPECT_NE(local_id, nullptr) << json_text(created);
  if (local_id == nullptr) return {};
  if (!extra_file.empty()) {
    write_text((a.home_.shared() / "shared-notes" / "notes.md").string(), std::string(extra_file));
  }
  a.enroll(local_id->as_string());
  a.ok("sync.once");
  const std::lock_guard engine(a.state_->engine_lock);
  for (const auto& [id, cloud] : a.sync().partition->cloud) {
    return PublishedSkill{id, cloud.current_revision_id};
  }
  ADD_FAILURE() << "no synced skill";
  return {};
}

std::string source_params(const PublishedSkill& skill) {
  return R"({"skillId":")" + skill.skill_id + R"(","revisionId":")" + skill.revision_id + R"("})";
}

std::string text_of(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : "";
}

TEST_F(HostSync, ASkillIsPublishedThroughSourceDraftReviewAndReleaseAndMadePrivateAgain) {
  Computer a(fake_, device_);
  const PublishedSkill skill = synced_skill_for_publishing(a, "");
  const Value source = a.ok("hosted.source", source_params(skill));
  EXPECT_EQ(json_text(*source.find("sensitiveFindings")), "[]");
  EXPECT_EQ(text_of(source, "skillId"), skill.skill_id);
  EXPECT_EQ(text_of(source, "bundleHash").size(), 64u);
  EXPECT_FALSE(source.find("files")->as_array().empty());
  const std::string token = text_of(source, "sourceToken");
  EXPECT_TRUE(contracts::is_uuid(token));

  // A publicationId that is not a lower-case UUID is refused; a number is no id at all.
  EXPECT_EQ(a.refusal("hosted.draft.save", R"({"sourceToken":")" + token +
                                               R"(","title":"Notes","license":"MIT",)"
                                               R"("publicationId":"ABC"})")
                .message,
            "publicationId must be a lower-case UUID");
  const Value saved = a.ok("hosted.draft.save", R"({"sourceToken":")" + token +
                                                    R"(","title":"Notes","license":"MIT",)"
                                                    R"("slug":"notes","publicationId":5})");
  const std::string publication = text_of(saved, "publicationId");
  ASSERT_TRUE(contracts::is_uuid(publication)) << json_text(saved);
  const std::int64_t version = saved.find("draft")->find("version")->as_i64().value_or(-1);

  // The rights are confirmed with JSON true only, and a refused review never reaches the service.
  const std::string review_base =
      R"({"sourceToken":")" + token + R"(","publicationId":")" + publication + R"(")";
  const std::int64_t requests = fake_.count("requests");
  for (const std::string rights : {"", R"(,"confirmRedistributionRights":"true")",
                                   R"(,"confirmRedistributionRights":false)"}) {
    const HostError refused = a.refusal("hosted.review", review_base + rights + "}");
    EXPECT_EQ(refused.code, "invalid_input") << rights;
    EXPECT_EQ(refused.message, "confirm you have the right to publish these files") << rights;
  }
  EXPECT_EQ(fake_.count("requests"), requests);
  const std::string confirmed = review_base + R"(,"confirmRedistributionRights":true)";
  const HostError changed = a.refusal(
      "hosted.review", confirmed + R"(,"expectedVersion":)" + std::to_string(version + 1) + "}");
  EXPECT_EQ(changed.code, "review_stale");
  EXPECT_EQ(changed.message, "the draft changed; read it again");
  const Value review =
      a.ok("hosted.review", confirmed + R"(,"expectedVersion":)" + std::to_string(version) + "}");
  EXPECT_EQ(text_of(review, "kind"), "hostedPublish");
  EXPECT_EQ(text_of(review, "publicationId"), publication);
  EXPECT_TRUE(review.find("expiresAt")->as_i64().has_value()) << json_text(review);
  const std::string review_token = text_of(review, "reviewToken");

  // operation.apply refuses a publication review and uses it up.
  const Value reviewed_again = a.ok("hosted.review", confirmed + "}");
  EXPECT_EQ(a.refusal("operation.apply",
                      R"({"reviewToken":")" + text_of(reviewed_again, "reviewToken") + R"("})")
                .message,
            "a publication review is applied with hosted.publish");

  const Value published = a.ok("hosted.publish", R"({"reviewToken":")" + review_token + R"("})");
  EXPECT_EQ(text_of(*published.find("release"), "publicationId"), publication)
      << json_text(published);
  const HostError used =
      a.refusal("hosted.publish", R"({"reviewToken":")" + review_token + R"("})");
  EXPECT_EQ(used.code, "review_stale");
  EXPECT_EQ(used.message, "unknown or already used review; review again");

  const Value mine = a.ok("hosted.mine");
  ASSERT_EQ(mine.find("publications")->as_array().size(), 1u) << json_text(mine);
  const Value visible = a.ok("hosted.visibility", R"({"skillId":")" + skill.skill_id + R"("})");
  const std::string visibility = text_of(visible, "visibility");
  EXPECT_TRUE(visibility == "public" || visibility == "hidden") << json_text(visible);
  EXPECT_EQ(visible.find("page") != nullptr, visibility == "public");
  const Value operations = a.ok("hosted.operations");
  for (const auto& operation : operations.find("operations")->as_array()) {
    EXPECT_EQ(*operation.find("completed"), Value::boolean(true)) << json_text(operation);
  }

  a.ok("hosted.makePrivate", R"({"skillId":")" + skill.skill_id + R"("})");
  const Value hidden = a.ok("hosted.visibility", R"({"skillId":")" + skill.skill_id + R"("})");
  EXPECT_EQ(text_of(hidden, "visibility"), "private") << json_text(hidden);
  EXPECT_EQ(text_of(*hidden.find("reusable"), "publicationId"), publication);
  EXPECT_EQ(a.refusal("hosted.makePrivate", R"({"skillId":")" + skill.skill_id + R"("})").message,
            "this skill is not public");
  const Value none = a.ok("hosted.visibility", R"({"skillId":"another"})");
  EXPECT_EQ(json_text(none), R"({"reusable":null,"visibility":"private"})");
}

TEST_F(HostSync, ASourceTokenServesFor599SecondsAndIsForgottenByAnEngineHandover) {
  Computer a(fake_, device_);
  const PublishedSkill skill = synced_skill_for_publishing(a, "");
  const HostError unknown = a.refusal("hosted.draft.save", R"({"sourceToken":"x"})");
  EXPECT_EQ(unknown.code, "review_stale");
  EXPECT_EQ(unknown.message, "review the source again (hosted.source)");

  const auto save = [&](const std::string& token) {
    return a.call("hosted.draft.save",
                  R"({"sourceToken":")" + token + R"(","title":"Notes","license":"MIT"})");
  };
  std::string token = text_of(a.ok("hosted.source", source_params(skill)), "sourceToken");
  a.clock_.advance(599s);
  auto young = save(token);
  EXPECT_TRUE(young) << young.error().message;
  auto again = save(token);
  EXPECT_TRUE(again) << again.error().message;
  a.clock_.advance(1s);
  auto old = save(token);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "review the source again (hosted.source)");

  token = text_of(a.ok("hosted.source", source_params(skill)), "sourceToken");
  {
    const std::lock_guard engine(a.state_->engine_lock);
    EXPECT_EQ(a.handlers_->publication_sources().size(), 1u) << "the aged reading is pruned";
    a.handlers_->handover_engine_forget_locked(*a.state_);
  }
  auto forgotten = save(token);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().message, "review the source again (hosted.source)");
}

TEST_F(HostSync, ASourceWithAKeyIsReviewedOnlyOnceThePersonConfirmsTheFindings) {
  Computer a(fake_, device_);
  const std::string key = "ghp_k8Vq2mZt9LwXp4Rn7sJd3HfB6yGc1Nu5QeTa";
  const PublishedSkill skill = synced_skill_for_publishing(a, "deploy with " + key + "\n");
  const Value source = a.ok("hosted.source", source_params(skill));
  const auto& findings = source.find("sensitiveFindings")->as_array();
  ASSERT_EQ(findings.size(), 1u) << json_text(source);
  EXPECT_EQ(text_of(findings[0], "category"), "github_token");
  EXPECT_EQ(text_of(findings[0], "path"), "notes.md");
  EXPECT_EQ(json_text(source).find(key), std::string::npos) << "the key itself is never shown";
  const std::string token = text_of(source, "sourceToken");
  const Value saved = a.ok("hosted.draft.save",
                           R"({"sourceToken":")" + token + R"(","title":"Notes","license":"MIT"})");
  const std::string review = R"({"sourceToken":")" + token + R"(","publicationId":")" +
                             text_of(saved, "publicationId") +
                             R"(","confirmRedistributionRights":true)";
  const std::int64_t requests = fake_.count("requests");
  for (const std::string sensitive : {"", R"(,"confirmSensitive":"true")"}) {
    const HostError refused = a.refusal("hosted.review", review + sensitive + "}");
    EXPECT_EQ(refused.code, "confirmation_required");
    EXPECT_EQ(refused.message,
              "this skill looks like it contains a key or personal data; review the findings and "
              "confirm with confirmSensitive");
  }
  EXPECT_EQ(fake_.count("requests"), requests);
  a.ok("hosted.review", review + R"(,"confirmSensitive":true})");
}

TEST_F(HostSync, HostedOperationsShowTheStoredRefusalAndTheSettleSetSkipsNonStrings) {
  Computer a(fake_, device_);
  a.ok("sync.once");
  {
    const std::lock_guard engine(a.state_->engine_lock);
    contracts::HostedOperation refused;
    refused.id = contracts::new_random_id();
    refused.publication_id = contracts::new_random_id();
    refused.kind = "draft";
    refused.method = "PUT";
    refused.path = "/publications/" + refused.publication_id + "/draft";
    refused.body = "{}";
    refused.response_status = 409;
    refused.response = R"({"error":{"code":"invalid_request","details":{"fields":["slug"]}}})";
    contracts::HostedOperation answered = refused;
    answered.id = contracts::new_random_id();
    answered.response_status = 200;
    answered.response = R"({"draft":{}})";
    auto& operations = a.sync().partition->hosted.operations;
    operations = {refused, answered};
    auto committed = core::sync_commit(a.sync());
    ASSERT_TRUE(committed) << committed.error().message();
  }
  const Value listed = a.ok("hosted.operations");
  const auto& operations = listed.find("operations")->as_array();
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(json_text(*operations[0].find("responseCode")), R"("invalid_request")");
  EXPECT_EQ(json_text(*operations[0].find("rejectedFields")), R"(["slug"])");
  EXPECT_EQ(json_text(*operations[0].find("responseStatus")), "409");
  EXPECT_TRUE(operations[1].find("responseCode")->is_null());
  EXPECT_EQ(json_text(*operations[1].find("rejectedFields")), "[]");

  for (const std::string_view params :
       {R"({"publicationId":"p"})", R"({"kind":"draft"})", R"({"existing":"a","kind":"draft"})"}) {
    EXPECT_EQ(a.refusal("hosted.settle", params).code, "invalid_input") << params;
  }
  EXPECT_EQ(a.refusal("hosted.resolve").message, "operationId is required");
  EXPECT_EQ(a.refusal("hosted.visibility", R"({"skillId":""})").message, "skillId is required");
}

namespace group_methods {

// The fake's configuration offering groups and group sync, as the next answer to the host's
// first configuration read (which the host then keeps while the test's clock stands still).
void groups_offered(FakeProgram& fake) {
  const std::string document =
      R"({"agentSkillsBaseline":null,"apiVersion":1,"features":["personal_sync","groups",)"
      R"("group_sync_v2"],"limits":{},"minimumClientProtocol":1})";
  ASSERT_EQ(fake.fault_queue(configuration_fault(200, document)) / 100, 2);
}

std::string group_create(FakeProgram& fake, const std::string& owner, const std::string& name) {
  auto answer = fake_service::program_request(
      "POST", fake.address() + "/__fake/groups",
      R"({"ownerAccountId":")" + owner + R"(","name":")" + name + R"(","visibility":"private"})");
  auto value = contracts::json::value_from_json(answer.body);
  return value && value->find("groupId") ? std::string(value->find("groupId")->as_string()) : "";
}

const Value* followed_group(const Value& status, const std::string& group_id) {
  for (const auto& group : status.find("groups")->as_array()) {
    if (group.find("groupId")->as_string() == group_id) return &group;
  }
  return nullptr;
}

}  // namespace group_methods

namespace intake_replies {

// The results of `requests` sent over a socket to the host's own intake, each put together from
// its parts as the command line does; `part_counts`, when given, takes how many parts each came
// in.
std::vector<Value> results_through_intake(Computer& a, const std::vector<std::string>& requests,
                                          std::vector<std::size_t>* part_counts = nullptr) {
  const std::string path = (a.home_.path() / "intake.sock").string();
  auto listener = platform::socket_listen_replacing_stale(path);
  EXPECT_TRUE(listener);
  if (!listener) return {};
  std::thread served([&] {
    auto stream = listener->accept();
    if (!stream) return;
    PipeConnection connection(std::move(*stream));
    (void)request_intake(*a.state_, connection, ConnectionOptions{},
                         IntakeSettings{a.handlers_.get()});
  });
  std::vector<Value> results;
  {
    PipeConnection client(*platform::socket_connect(path));
    for (const std::string& request : requests) {
      EXPECT_TRUE(frame_write_bytes(client, request));
      std::vector<Value> parts;
      for (;;) {
        auto frame = frame_read(client);
        EXPECT_TRUE(frame) << request;
        if (!frame) break;
        if (const Value* part = frame->find("part")) {
          parts.push_back(*part);
          continue;
        }
        if (part_counts != nullptr) part_counts->push_back(parts.size());
        auto joined = reply_parts_collect(std::move(parts), std::move(*frame));
        EXPECT_TRUE(joined) << request;
        results.push_back(joined ? std::move(*joined) : Value());
        break;
      }
    }
    client.stream().shutdown_both();
  }
  served.join();
  listener->shutdown();
  return results;
}

}  // namespace intake_replies

TEST_F(HostSync, AStatusSnapshotSentAgainWhileNothingTookTheEngineIsTheOneBuiltAfresh) {
  Computer a(fake_, device_);
  a.ok("sync.once");
  const std::string in_parts = R"({"id":1,"method":"status.snapshot","params":{"parts":true}})";
  const std::string whole = R"({"id":"w","method":"status.snapshot","params":{}})";
  // Built once, then sent again from what was written, in parts and whole.
  const auto written = [&] {
    const std::lock_guard guard(a.state_->last_status_snapshot_lock);
    return a.state_->last_status_sync_written;
  };
  auto sent = intake_replies::results_through_intake(a, {in_parts});
  const auto first = written();
  ASSERT_NE(first, nullptr);
  for (auto& again : intake_replies::results_through_intake(a, {in_parts, whole})) {
    sent.push_back(std::move(again));
  }
  EXPECT_EQ(written(), first);
  ASSERT_EQ(sent.size(), 3u);
  const Value fresh = a.ok("status.snapshot");
  for (const Value& snapshot : sent) {
    ASSERT_NE(snapshot.find("sync"), nullptr) << json_text(snapshot);
    EXPECT_EQ(json_text(*snapshot.find("sync")), json_text(*fresh.find("sync")));
    for (const char* key : {"account", "host", "offline", "running", "session", "settings"}) {
      EXPECT_EQ(json_text(*snapshot.find(key)), json_text(*fresh.find(key))) << key;
    }
  }
  // A change made under the engine lock is in the next snapshot.
  {
    const std::lock_guard engine(a.state_->engine_lock);
    a.sync().last_failure_code = "transport_unavailable";
  }
  const auto changed = intake_replies::results_through_intake(a, {in_parts, whole});
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(written(), first);
  for (const Value& snapshot : changed) {
    EXPECT_EQ(*snapshot.find("offline"), Value::boolean(true)) << json_text(snapshot);
    EXPECT_EQ(json_text(*snapshot.find("sync")->find("failureCode")), R"("transport_unavailable")");
  }
  // While other work holds the engine, the last snapshot is served marked running, with the
  // sync object written for it.
  {
    const std::lock_guard engine(a.state_->engine_lock);
    const auto busy = intake_replies::results_through_intake(a, {in_parts, whole});
    ASSERT_EQ(busy.size(), 2u);
    for (const Value& snapshot : busy) {
      EXPECT_EQ(*snapshot.find("running"), Value::boolean(true));
      EXPECT_EQ(json_text(*snapshot.find("sync")), json_text(*changed.back().find("sync")));
    }
  }
  // A snapshot built as a value leaves no written sync object behind it.
  const Value built = a.ok("status.snapshot");
  EXPECT_EQ(written(), nullptr);
  const std::lock_guard guard(a.state_->last_status_snapshot_lock);
  EXPECT_EQ(json_text(*a.state_->last_status_snapshot.find("sync")),
            json_text(*built.find("sync")));
}

// A run's answer through the intake is its snapshot with the sync object written from its items'
// texts: the bytes the writer gives the same object read back as a value, in parts when they are
// asked (as a snapshot's, since a large library's lists outgrow one frame) and whole otherwise,
// and the next status snapshot sends that written object again; one built as a value writes the
// same bytes.
TEST_F(HostSync, ASyncRunAnswersItsSnapshotWrittenFromItsItemsAndLeavesItForTheNextSnapshot) {
  Computer a(fake_, device_);
  for (const char* name : {"notes-one", "notes-two", "notes-three"}) {
    a.skill_create_and_enroll(name);
  }
  // The last snapshot holds its sync object written alone, and reads it back whole.
  const auto last = [&] {
    std::shared_ptr<const StatusSyncWritten> written;
    {
      const std::lock_guard guard(a.state_->last_status_snapshot_lock);
      EXPECT_EQ(a.state_->last_status_snapshot.find("sync"), nullptr);
      written = a.state_->last_status_sync_written;
    }
    const Value whole = last_status_snapshot_copy(*a.state_);
    EXPECT_NE(whole.find("sync"), nullptr) << json_text(whole);
    return std::pair{written, whole.find("sync") ? json_text(*whole.find("sync")) : ""};
  };
  const std::string run_in_parts = R"({"id":7,"method":"sync.once","params":{"parts":true}})";
  const std::string run = R"({"id":8,"method":"sync.once","params":{}})";
  const std::string snapshot = R"({"id":9,"method":"status.snapshot","params":{"parts":true}})";
  // The first run sends the three skills; the second changes nothing but its times.
  for (const std::string& request : {run_in_parts, run}) {
    std::vector<std::size_t> parts;
    const auto answered = intake_replies::results_through_intake(a, {request}, &parts);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_EQ(parts.size(), 1u);
    // The skills' list and the cloud records' list, one part each.
    EXPECT_EQ(parts[0], request == run_in_parts ? 2u : 0u) << request;
    const auto [written, kept] = last();
    ASSERT_NE(written, nullptr) << request;
    EXPECT_EQ(written->whole_text(), kept) << request;
    ASSERT_NE(answered[0].find("sync"), nullptr) << json_text(answered[0]);
    EXPECT_EQ(json_text(*answered[0].find("sync")), kept) << request;
    EXPECT_EQ(answered[0].find("sync")->find("skills")->as_array().size(), 3u) << kept;
  }
  const auto [written, kept] = last();
  const auto shown = intake_replies::results_through_intake(a, {snapshot});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(last().first, written);
  EXPECT_EQ(json_text(*shown[0].find("sync")), kept);
  // While other work holds the engine, a caller that takes values is served the whole object.
  {
    const std::lock_guard engine(a.state_->engine_lock);
    const Value busy =
        std::async(std::launch::async, [&] { return a.ok("status.snapshot"); }).get();
    EXPECT_EQ(*busy.find("running"), Value::boolean(true));
    ASSERT_NE(busy.find("sync"), nullptr) << json_text(busy);
    EXPECT_EQ(json_text(*busy.find("sync")), kept);
  }
  EXPECT_EQ(json_text(*a.ok("status.snapshot").find("sync")), kept);
}

// A run that rewrites no skill's entries leaves its snapshot the last one's skill lists whole;
// what those lists show besides the entries (a skill's receive failure, its exclusion, whether
// it waits to be received) still shows in the next snapshot, as in one built afresh.
TEST_F(HostSync, ASnapshotAfterARunThatRewroteNoSkillShowsWhatChangedBesideTheEntries) {
  Computer a(fake_, device_);
  a.skill_create_and_enroll("notes-one");
  a.ok("sync.once");
  // A skill of the account not received here, whose revision the service does not hold.
  const std::string waiting_id = contracts::new_random_id();
  {
    const std::lock_guard engine(a.state_->engine_lock);
    contracts::CloudSkill cloud;
    cloud.skill_id = waiting_id;
    cloud.owner.kind = "account";
    cloud.owner.account_id = a.sync().identity->account_id;
    cloud.metadata.display_name = "Waiting notes";
    cloud.current_revision_id = contracts::new_random_id();
    cloud.state = "active";
    cloud.version = 1;
    a.sync().partition->cloud.emplace(waiting_id, std::move(cloud));
    ASSERT_TRUE(core::sync_commit(a.sync()));
  }
  const std::string snapshot = R"({"id":9,"method":"status.snapshot","params":{"parts":true}})";
  const auto written_lists = [&] {
    const std::lock_guard guard(a.state_->last_status_snapshot_lock);
    return a.state_->last_status_sync_written ? a.state_->last_status_sync_written->lists
                                              : decltype(StatusSyncWritten::lists){};
  };
  // Each snapshot is built again: other work took the engine before it.
  const auto sent_after_engine_work = [&] {
    { const std::lock_guard engine(a.state_->engine_lock); }
    const auto sent = intake_replies::results_through_intake(a, {snapshot});
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() || sent[0].find("sync") == nullptr ? "" : json_text(*sent[0].find("sync"));
  };
  const auto afresh = [&] {
    const std::lock_guard engine(a.state_->engine_lock);
    a.state_->status_items_memo.reset();
    return json_text(*status_snapshot_build(*a.state_, *a.handlers_).find("sync"));
  };
  // The "sync" object of the run's answer.
  const auto run_through_intake = [&] {
    const auto answered = intake_replies::results_through_intake(
        a, {R"({"id":8,"method":"sync.once","params":{"parts":true}})"});
    EXPECT_EQ(answered.size(), 1u);
    const Value* sync = answered.empty() ? nullptr : answered[0].find("sync");
    return sync != nullptr ? json_text(*sync) : "";
  };
  run_through_intake();
  const std::string first = sent_after_engine_work();
  EXPECT_NE(first.find(R"("receiving":true,"skillId":")" + waiting_id), std::string::npos) << first;
  const auto lists = written_lists();
  ASSERT_FALSE(lists.empty());
  // A run that changed no skill: its answer holds the last snapshot's skill lists.
  run_through_intake();
  const auto again = written_lists();
  ASSERT_EQ(again.size(), lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // The queue's lists are written afresh.
    if (!lists[i]->empty()) {
      EXPECT_EQ(again[i], lists[i]);
    }
  }
  EXPECT_EQ(sent_after_engine_work(), afresh());
  // A run that sent an edit of one skill makes that skill's items again and keeps the other's; one
  // that enrolled a new skill makes the lists whole. Each answer is the one built afresh.
  const std::string edited_file = (a.home_.shared() / "notes-one" / "SKILL.md").string();
  sent_after_engine_work();
  const auto before_edit = written_lists();
  write_text(edited_file, read_text(edited_file) + "\nOne more line.\n");
  const std::string edited = run_through_intake();
  const auto after_edit = written_lists();
  ASSERT_EQ(after_edit.size(), before_edit.size());
  std::size_t items_kept = 0;
  std::size_t items_made = 0;
  for (std::size_t i = 0; i < before_edit.size(); ++i) {
    ASSERT_EQ(after_edit[i]->size(), before_edit[i]->size());
    for (std::size_t k = 0; k < before_edit[i]->size(); ++k) {
      ++((*after_edit[i])[k] == (*before_edit[i])[k] ? items_kept : items_made);
    }
  }
  // The waiting skill's two items, and the edited skill's.
  EXPECT_EQ(items_kept, 2u);
  EXPECT_EQ(items_made, 2u);
  EXPECT_EQ(edited, afresh());
  a.skill_create_and_enroll("notes-two");
  const std::string enrolled = run_through_intake();
  EXPECT_EQ(json_of(enrolled).find("skills")->as_array().size(), 3u) << enrolled;
  EXPECT_EQ(enrolled, afresh());
  const auto exclusion = [&](core::PersonalExclusionChange change) {
    return [&a, &waiting_id, change] {
      const std::lock_guard engine(a.state_->engine_lock);
      ASSERT_TRUE(core::personal_exclusion_set(a.sync(), *std::as_const(a.sync().partition),
                                               waiting_id, change));
    };
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* excluded;
    bool receiving;
  };
  const auto waiting_item = [&](const std::string& sync) {
    const Value read = json_of(sync);
    for (const Value& item : read.find("skills")->as_array()) {
      if (item.find("skillId")->as_string() == waiting_id) return item;
    }
    return Value();
  };
  const Case cases[] = {
      {"a run", [&] { a.ok("sync.once"); }, "null", true},
      {"an exclusion", exclusion(core::PersonalExclusionChange::Stop), R"("stopped")", false},
      {"a run", [&] { a.ok("sync.once"); }, R"("stopped")", false},
      {"the exclusion cleared", exclusion(core::PersonalExclusionChange::Clear), "null", true},
  };
  for (const Case& c : cases) {
    // The memo holds the last snapshot's items, as a running host's does.
    sent_after_engine_work();
    c.change();
    const std::string shown = sent_after_engine_work();
    const Value item = waiting_item(shown);
    ASSERT_TRUE(item.is_object()) << c.what << ": " << shown;
    EXPECT_EQ(json_text(*item.find("excluded")), c.excluded) << c.what;
    EXPECT_EQ(*item.find("receiving"), Value::boolean(c.receiving)) << c.what;
    EXPECT_EQ(shown, afresh()) << c.what;
  }
}

TEST_F(HostSync, WithoutGroupSyncTheFollowMethodsRefuseBeforeAnyParameterAndTheReadsStillAnswer) {
  Computer a(fake_, device_);
  for (const std::string method :
       {"groups.follow", "groups.unfollow", "groups.follow.agents.set", "groups.follow.active.set",
        "groups.skill.agents.set", "groups.skill.active.set", "groups.skill.share"}) {
    const HostError refused = a.refusal(method, "{}");
    EXPECT_EQ(refused.code, "unsupported") << method;
    EXPECT_EQ(refused.message, "following groups is not available on this service yet") << method;
  }
  const Value follows = a.ok("groups.follows");
  EXPECT_EQ(*follows.find("available"), Value::boolean(false));
  const Value status = a.ok("groups.status");
  EXPECT_EQ(json_text(*status.find("collections")), "[]");
  // The directory is the engine's to refuse, in its own words.
  const HostError directory = a.refusal("groups.directory", R"({"resource":"groups"})");
  EXPECT_EQ(directory.code, "unavailable");
  EXPECT_TRUE(directory.message.ends_with("groups are not available on this service"))
      << directory.message;
  EXPECT_EQ(a.refusal("groups.directory", "{}").message, "resource is required");
  // The stop and the personal copy answer too, with their parameter and engine refusals.
  const std::string same = R"("groupId":"d1c2d3e4-0000-4000-8000-000000000001")";
  const HostError equal_ids =
      a.refusal("review.groupPersonalCopy",
                "{" + same + R"(,"collectionId":"d1c2d3e4-0000-4000-8000-000000000001"})");
  EXPECT_EQ(equal_ids.code, "protocol_violation");
  EXPECT_TRUE(equal_ids.message.ends_with("invalid group or collection")) << equal_ids.message;
  const std::string ids = "{" + same + R"(,"collectionId":"c0c2d3e4-0000-4000-8000-000000000002")";
  EXPECT_EQ(a.refusal("review.groupPersonalCopy", ids + R"(,"agents":["cursor"]})").message,
            "unknown agent cursor");
  EXPECT_EQ(a.refusal("review.groupPersonalCopy", ids + R"(,"agents":"claude"})").message,
            "skillId is required");
  const HostError not_placed =
      a.refusal("review.groupPersonalCopy", ids + R"(,"skillId":"s","name":"notes"})");
  EXPECT_EQ(not_placed.code, "local_conflict");
  EXPECT_EQ(not_placed.message, "this collection is not placed here");
  const HostError not_here = a.refusal("groups.stopLocally", ids + "}");
  EXPECT_EQ(not_here.code, "local_conflict");
  EXPECT_EQ(not_here.message, "not subscribed here");
}

// The service's count of accepted answers to the method and path (after the API prefix).
std::int64_t service_succeeded(FakeProgram& fake, const std::string& method,
                               const std::string& path) {
  auto answer = fake_service::program_request(
      "GET", fake.address() + "/__fake/succeeded?method=" + method + "&path=" + path, "");
  auto value = contracts::json::value_from_json(answer.body);
  return value && value->find("count") ? value->find("count")->as_i64().value_or(-1) : -1;
}

// A follow change is queued by the request and sent by the next sync run: the request waits on no
// service call, and a second change of the group asked meanwhile by another client is refused.
TEST_F(HostSync, AFollowIsQueuedByTheRequestAndASecondChangeMeanwhileIsRefused) {
  group_methods::groups_offered(fake_);
  Computer a(fake_, device_);
  std::filesystem::create_directories(a.home_.path() / ".agents" / "skills");
  const std::string group_id = group_methods::group_create(fake_, device_.account_id, "Team");
  ASSERT_FALSE(group_id.empty());
  const std::string params = R"({"groupId":")" + group_id + R"("})";
  std::optional<Result<Value, HostError>> first;
  std::optional<Result<Value, HostError>> second;
  std::thread one([&] { first.emplace(a.call("groups.follow", params)); });
  std::thread two([&] { second.emplace(a.call("groups.follow", params)); });
  one.join();
  two.join();
  ASSERT_NE(first->has_value(), second->has_value()) << "exactly one change is queued";
  const HostError refused = first->has_value() ? second->error() : first->error();
  EXPECT_EQ(refused.code, "local_conflict");
  EXPECT_EQ(refused.message, "a follow change for this group is still being sent");
  const Value queued = first->has_value() ? **first : **second;
  EXPECT_TRUE(contracts::is_uuid(queued.find("operationId")->as_string())) << json_text(queued);
  const std::string follow_path = "/groups/" + group_id + "/follow";
  EXPECT_EQ(service_succeeded(fake_, "POST", follow_path), 0) << "the request sent nothing";

  a.ok("sync.once");
  EXPECT_EQ(service_succeeded(fake_, "POST", follow_path), 1) << "the run sent it, once";
  EXPECT_NE(group_methods::followed_group(a.ok("groups.follows"), group_id), nullptr);
  // Sent, the change no longer holds back the next one.
  a.ok("groups.unfollow", params);
  EXPECT_EQ(service_succeeded(fake_, "POST", "/groups/" + group_id + "/unfollow"), 0);
  a.ok("sync.once");
  EXPECT_EQ(service_succeeded(fake_, "POST", "/groups/" + group_id + "/unfollow"), 1);
}

TEST_F(HostSync, AFollowedGroupIsBrowsedFollowedAndSwitchedThroughTheHost) {
  group_methods::groups_offered(fake_);
  Computer a(fake_, device_);
  std::filesystem::create_directories(a.home_.path() / ".claude" / "skills");
  std::filesystem::create_directories(a.home_.path() / ".agents" / "skills");
  const std::string group_id = group_methods::group_create(fake_, device_.account_id, "Team");
  ASSERT_FALSE(group_id.empty());

  // "cursor" that is not a string asks for the first page.
  const Value page = a.ok("groups.directory", R"({"resource":"groups","cursor":5})");
  ASSERT_EQ(page.find("items")->as_array().size(), 1u) << json_text(page);
  EXPECT_TRUE(page.find("nextCursor")->is_null());
  const Value memberships = a.ok("groups.memberships");
  EXPECT_EQ(memberships.find("memberships")->as_array().size(), 1u) << json_text(memberships);
  const Value detail = a.ok("groups.group", R"({"groupId":")" + group_id + R"("})");
  EXPECT_EQ(detail.find("group")->find("groupId")->as_string(), group_id);

  const Value followed = a.ok("groups.follow", R"({"groupId":")" + group_id + R"("})");
  EXPECT_TRUE(contracts::is_uuid(followed.find("operationId")->as_string())) << json_text(followed);
  // The follow is queued; the next sync run sends it and reads the group in.
  a.ok("sync.once");
  const Value follows = a.ok("groups.follows");
  ASSERT_NE(group_methods::followed_group(follows, group_id), nullptr) << json_text(follows);
  // The status asked with the flag carries that same answer; asked without, it carries nothing
  // more than every client gets.
  const Value with_follows = a.ok("status.snapshot", R"({"groupFollows":true})");
  ASSERT_NE(with_follows.find("groupFollows"), nullptr) << json_text(with_follows);
  EXPECT_EQ(json_text(*with_follows.find("groupFollows")), json_text(follows));
  EXPECT_EQ(a.ok("status.snapshot").find("groupFollows"), nullptr);
  EXPECT_EQ(a.ok("status.snapshot", R"({"groupFollows":"true"})").find("groupFollows"), nullptr);

  // The agents reader's refusals, before the group id is read.
  const std::string group = R"("groupId":")" + group_id + R"(")";
  const HostError not_array =
      a.refusal("groups.follow.agents.set", R"({"agents":"claude",)" + group + "}");
  EXPECT_EQ(not_array.code, "invalid_input");
  EXPECT_TRUE(not_array.message.starts_with(R"(agents is required (["claude", )"))
      << not_array.message;
  EXPECT_EQ(
      a.refusal("groups.follow.agents.set", R"({"agents":["claude",3],)" + group + "}").message,
      "unknown agent ");
  EXPECT_EQ(a.refusal("groups.follow.active.set", R"({"active":"true",)" + group + "}").message,
            "active must be a boolean");
  EXPECT_EQ(a.refusal("groups.skill.share", R"({"affectsGroup":"true",)" + group + "}").message,
            "this sends your change to everyone in the group; confirm with affectsGroup");

  const Value chosen = a.ok("groups.follow.agents.set", R"({"agents":["claude"],)" + group + "}");
  ASSERT_NE(group_methods::followed_group(chosen, group_id), nullptr) << json_text(chosen);
  const Value inactive = a.ok("groups.follow.active.set", R"({"active":false,)" + group + "}");
  ASSERT_NE(group_methods::followed_group(inactive, group_id), nullptr);
  const HostError no_skill = a.refusal(
      "groups.skill.active.set",
      R"({"active":true,)" + group + R"(,"skillId":"a1b2c3d4-0000-4000-8000-000000000001"})");
  EXPECT_EQ(no_skill.code, "local_conflict");
  EXPECT_EQ(no_skill.message, "this group has no such skill on this computer");
  a.ok("groups.follow.active.set", R"({"active":true,)" + group + "}");

  // Stopped and included again here: "skillId" null stops the whole group.
  const Value stopped = a.ok("groups.follow.stop", "{" + group + R"(,"skillId":null})");
  EXPECT_EQ(*group_methods::followed_group(stopped, group_id)->find("stopped"),
            Value::boolean(true))
      << json_text(stopped);
  a.ok("groups.follow.include", "{" + group + "}");

  // A skill another member published lands here linked into Claude; switched off for Codex,
  // only its own entry of Codex's configuration changes.
  const std::string skill_id = "a1b2c3d4-0000-4000-8000-000000000007";
  const std::string skill_md = "---\nname: team-notes\ndescription: d\n---\nBody\n";
  ASSERT_EQ(fake_service::program_request(
                "POST", fake_.address() + "/__fake/group-skills",
                R"({"groupId":")" + group_id + R"(","skillId":")" + skill_id +
                    R"(","installName":"team-notes","displayName":"Team notes","files":[)"
                    R"({"path":"SKILL.md","dataBase64":")" +
                    contracts::base64_encode(skill_md) + R"("}]})")
                .status,
            201);
  const std::filesystem::path codex_config = a.home_.path() / ".codex" / "config.toml";
  std::filesystem::create_directories(codex_config.parent_path());
  const std::string other_entry =
      "[[skills.config]]\npath = \"/elsewhere/SKILL.md\"\nenabled = false\n";
  { std::ofstream(codex_config) << other_entry; }
  a.ok("groups.follow.agents.set", R"({"agents":["claude","codex","antigravity"],)" + group + "}");
  a.ok("sync.once");
  EXPECT_TRUE(std::filesystem::is_symlink(a.home_.path() / ".claude" / "skills" / "team-notes"))
      << json_text(a.ok("groups.follows"));
  const Value codex_off =
      a.ok("groups.skill.agents.set",
           R"({"agents":["claude"],)" + group + R"(,"skillId":")" + skill_id + R"("})");
  ASSERT_NE(group_methods::followed_group(codex_off, group_id), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(a.home_.path() / ".claude" / "skills" / "team-notes"));
  std::ifstream config(codex_config);
  const std::string toml((std::istreambuf_iterator<char>(config)), {});
  EXPECT_TRUE(toml.starts_with(other_entry)) << toml;
  const std::string own_entry = skill_id + "/SKILL.md\"\nenabled = false\n";
  EXPECT_NE(toml.find(own_entry, other_entry.size()), std::string::npos) << toml;
  // A skill of a group switched off here cannot be switched on by itself.
  a.ok("groups.follow.active.set", R"({"active":false,)" + group + "}");
  const HostError whole =
      a.refusal("groups.skill.active.set",
                R"({"active":true,)" + group + R"(,"skillId":")" + skill_id + R"("})");
  EXPECT_EQ(whole.code, "local_conflict");
  EXPECT_EQ(whole.message,
            "this whole group is inactive on this computer; activate the group first");
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(a.home_.path() / ".claude" / "skills" / "team-notes")));

  const Value unfollowed = a.ok("groups.unfollow", "{" + group + "}");
  EXPECT_TRUE(contracts::is_uuid(unfollowed.find("operationId")->as_string()));
}

// Two computers of the owner: A copies its synced skill into the group it made; B follows the
// group, and the copy lands in B's library linked into Claude.
TEST_F(HostSync, ASkillCopiedIntoAGroupOnOneComputerLandsOnTheOtherThatFollowsIt) {
  // Each host reads the configuration once.
  group_methods::groups_offered(fake_);
  group_methods::groups_offered(fake_);
  const auto device_b = fake_.device_add(device_.account_id, "computer B");
  // A was granted group editing; B only follows.
  Computer a(fake_, device_,
             ServeMode{.temporary = true, .granted_scopes = {"groups:publish", "skills:write"}});
  Computer b(fake_, device_b);
  for (const Computer* computer : {&a, &b}) {
    std::filesystem::create_directories(computer->home_.path() / ".claude" / "skills");
    std::filesystem::create_directories(computer->home_.path() / ".agents" / "skills");
  }
  const std::string group_id = group_methods::group_create(fake_, device_.account_id, "Team");
  ASSERT_FALSE(group_id.empty());
  a.skill_create_and_enroll("team-notes");
  a.ok("sync.once");
  const Value snapshot = a.ok("status.snapshot");
  const auto& synced = snapshot.find("sync")->find("skills")->as_array();
  ASSERT_EQ(synced.size(), 1u) << json_text(snapshot);
  const Value* cloud_id = synced[0].find("skillId");
  ASSERT_TRUE(cloud_id != nullptr && cloud_id->is_string()) << json_text(synced[0]);

  const Value copied = a.ok("groups.skill.copy", R"({"groupId":")" + group_id + R"(","skillId":")" +
                                                     std::string(cloud_id->as_string()) +
                                                     R"(","installName":"team-notes"})");
  ASSERT_NE(copied.find("groupSkillId"), nullptr) << json_text(copied);
  a.ok("sync.once");

  b.ok("groups.follow", R"({"groupId":")" + group_id + R"("})");
  b.ok("sync.once");
  const std::filesystem::path link = b.home_.path() / ".claude" / "skills" / "team-notes";
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << json_text(b.ok("groups.follows"));
  EXPECT_EQ(read_text((link / "SKILL.md").string()),
            read_text((a.home_.shared() / "team-notes" / "SKILL.md").string()));
}

TEST_F(HostSync, AReviewedPersonalCopyOfACollectionEntryIsMadeOnceByOperationApply) {
  Computer a(fake_, device_);
  const std::string group_id = "d1c2d3e4-0000-4000-8000-000000000001";
  const std::string collection_id = "c0c2d3e4-0000-4000-8000-000000000002";
  const std::string skill_id = "a1b2c3d4-0000-4000-8000-000000000003";
  const std::filesystem::path placed = a.home_.path() / ".kestrom" / "collections" / "team";
  std::filesystem::create_directories(placed / "notes");
  { std::ofstream(placed / "notes" / "SKILL.md") << "---\nname: notes\ndescription: d\n---\n"; }
  {
    // A collection placed here by the earlier form of group delivery.
    const std::lock_guard engine(a.state_->engine_lock);
    a.handlers_->library_account_check(*a.state_);
    core::SyncContext& sync = a.sync();
    ASSERT_TRUE(core::sync_begin(sync));
    contracts::LocalCollection collection;
    collection.key = {group_id, collection_id};
    collection.approved = true;
    collection.status = "installed";
    collection.entries.push_back(
        {skill_id, "r1", "notes", (placed / "notes").string(), "placed-hash"});
    sync.partition->groups.collections.emplace(group_id + "/" + collection_id, collection);
    ASSERT_TRUE(core::sync_commit(sync));
    ASSERT_TRUE(core::managed_placement_insert(a.engine_->store(), placed.string(),
                                               {device_.account_id, device_.device_id},
                                               {group_id, collection_id}));
  }
  const std::string ids = R"({"groupId":")" + group_id + R"(","collectionId":")" + collection_id +
                          R"(","skillId":")" + skill_id + R"(")";
  const HostError capitals = a.refusal("review.groupPersonalCopy", ids + R"(,"name":"My Notes"})");
  EXPECT_EQ(capitals.code, "local_conflict");
  EXPECT_EQ(capitals.message, "use a lower-case name of letters, digits and dashes");
  const Value review =
      a.ok("review.groupPersonalCopy", ids + R"(,"name":"my-notes","agents":["claude"]})");
  EXPECT_EQ(review.find("kind")->as_string(), "groupPersonalCopy");
  EXPECT_EQ(*review.find("locallyModified"), Value::boolean(true)) << json_text(review);
  EXPECT_EQ(review.find("destination")->as_string(),
            (a.home_.path() / ".agents" / "skills" / "my-notes").string());
  EXPECT_EQ(review.find("files")->as_array().size(), 1u);
  const std::string apply =
      R"({"reviewToken":")" + std::string(review.find("reviewToken")->as_string()) + R"("})";
  // Applying a review of a group kind reads the account's permissions and the service's group
  // flags into the engine first, as group work does.
  {
    const std::lock_guard engine(a.state_->engine_lock);
    a.sync().granted_scopes = "stale";
  }
  const Value copied = a.ok("operation.apply", apply);
  {
    const std::lock_guard engine(a.state_->engine_lock);
    EXPECT_NE(a.sync().granted_scopes, "stale");
  }
  // Claude reads the shared library in this home, so the copy is its as soon as it is there.
  EXPECT_TRUE(
      std::filesystem::exists(a.home_.path() / ".claude" / "skills" / "my-notes" / "SKILL.md"))
      << json_text(copied);
  EXPECT_EQ(copied.find("id")->as_string().empty(), false);
  EXPECT_EQ(a.refusal("operation.apply", apply).code, "review_stale");

  // A review whose folder is edited before its apply copies nothing.
  const Value again = a.ok("review.groupPersonalCopy", ids + R"(,"name":"second-notes"})");
  { std::ofstream(placed / "notes" / "SKILL.md", std::ios::app) << "edited\n"; }
  const HostError changed = a.refusal(
      "operation.apply",
      R"({"reviewToken":")" + std::string(again.find("reviewToken")->as_string()) + R"("})");
  EXPECT_EQ(changed.code, "local_conflict");
  EXPECT_EQ(changed.message, "the entry changed since the review; review again");
  EXPECT_FALSE(std::filesystem::exists(a.home_.path() / ".agents" / "skills" / "second-notes"));
}

}  // namespace
}  // namespace kestrom::host::testing

// The host's personal sync as the router and the scheduler drive it: each host has its own home,
// profile folder, engine state and credential, signed in on the fake service's program over real
// HTTP on 127.0.0.1. The host's monotonic clock and the sync engine's clock are the test's, so no
// test waits for the scheduler's real times.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "account_support.hpp"
#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/host/account/account_requests.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/records.hpp"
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
  Computer a(fake_, device_, ServeMode{.temporary = false});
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
  Computer a(fake_, std::nullopt, ServeMode{.temporary = false});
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
  const Value created = a.ok("library.create", R"({"name":"shared-notes","agents":["claude"]})");
  ASSERT_NE(created.find("id"), nullptr) << json_text(created);
  a.enroll(created.find("id")->as_string());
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

}  // namespace
}  // namespace kestrom::host::testing

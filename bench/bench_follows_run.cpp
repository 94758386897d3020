// The follows step of a sync run over 50 followed groups with nothing new, against the fake
// service's program over real HTTP, beside the same number of GETs through the engine's HTTP
// client alone (service_get over the same transport; the count the step itself sent, read from
// the fake's request log), in the same run. A step takes about a third of a millisecond, mostly
// the loopback round trip, so one pair of timings is at the mercy of the scheduler: each round
// times kPairsPerRound pairs, each pair back to back with the side that goes first alternating,
// and the round's ratio is the median of its steps over the median of its references. The
// counters give min, median and max of the rounds' ratios, ours / reference. Aim: within 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_program.hpp"
#include "groups/follows_run_steps.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kestrom::contracts::json;
using namespace kestrom;

constexpr int kGroups = 50;
// Pairs per round, odd so that each round has a middle timing on both sides.
constexpr int kPairsPerRound = 15;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Fixed, a run with nothing new finds its document as it stored it and writes nothing; moving,
// as on a person's computer, each run stores its new summary time, with the log's flush.
enum class RunTime : std::uint8_t { Fixed, Moving };

struct RunClock final : core::SyncClock {
  explicit RunClock(RunTime time) : time(time) {}
  std::int64_t now_millis() const override {
    return time == RunTime::Fixed ? 1'700'000'000'000 : 1'700'000'000'000 + ++ticks;
  }
  double random_fraction() const override { return 0.5; }
  RunTime time;
  mutable std::int64_t ticks = 0;
};

struct Account {
  std::string account_id;
  std::string device_id;
  std::string token;
};

std::optional<Account> account_made(const std::string& address, const std::string& name) {
  auto created =
      fake_service::http_send("POST", address + "/__fake/accounts", "",
                              R"({"displayName":")" + name + R"(","deviceName":"computer"})");
  auto fields = json::value_from_json(created.body);
  if (created.status != 201 || !fields) return std::nullopt;
  return Account{std::string(fields->find("accountId")->as_string()),
                 std::string(fields->find("deviceId")->as_string()),
                 std::string(fields->find("accessToken")->as_string())};
}

std::int64_t requests_answered(const std::string& address) {
  auto answer = fake_service::http_send("GET", address + "/__fake/requests", "", "");
  auto fields = json::value_from_json(answer.body);
  return fields ? fields->find("count")->as_i64().value_or(0) : 0;
}

void BM_FollowsRunIdle(benchmark::State& state, RunTime time) {
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-follows-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary folder");
  const fs::path base = fs::canonical(pattern);
  fake_service::FakeServiceProgram service({"--state-dir", (base / "service").string()});
  const auto owner = account_made(service.address(), "Ada");
  const auto follower = account_made(service.address(), "Bea");
  if (!owner || !follower) return state.SkipWithError("the fake did not answer");
  auto transport = std::make_shared<fake_service::FakeServiceHttpTransport>(service.address());
  const core::ServiceCredentials sent{follower->account_id, follower->device_id, follower->token};
  for (int i = 0; i < kGroups; ++i) {
    auto made = fake_service::http_send("POST", service.address() + "/__fake/groups", "",
                                        R"({"ownerAccountId":")" + owner->account_id +
                                            R"(","name":"Team )" + std::to_string(i) +
                                            R"(","visibility":"public"})");
    auto group = json::value_from_json(made.body);
    if (made.status != 201 || !group) return state.SkipWithError("no group made");
    const std::string id(group->find("groupId")->as_string());
    core::HostedRequest follow;
    follow.method = "POST";
    follow.path = "/groups/" + id + "/follow";
    follow.body = R"({"consent":true,"expectedVersion":0})";
    follow.idempotency_key = contracts::new_random_id();
    auto followed = transport->transport_send(follow, sent);
    if (!followed || followed->status != 200) return state.SkipWithError("no follow made");
  }

  fs::create_directories(base / "home");
  auto engine = core::engine_state_open(base / "state");
  if (!engine) return state.SkipWithError("no engine state");
  RunClock clock(time);
  auto credentials = std::make_shared<fake_service::FixedCredentials>(
      follower->account_id, follower->device_id, follower->token);
  core::SyncContext context(
      core::SyncContextParts{*engine, "https://kestrom.bench", transport, credentials, clock});
  context.identity = contracts::Account{follower->account_id, follower->device_id};
  context.paused = false;
  context.group_sync_enabled = true;
  context.home = base / "home";
  core::group_follows_attach(context);
  // The step as the sync run calls it: on the partition the run already loaded.
  if (!core::sync_begin(context)) return state.SkipWithError("no partition");
  const auto ours = [&] {
    context.transfer_page_budget = 10;
    auto ran = core::follows_run(context, core::engine_follows_run_steps());
    if (!ran) {
      std::fprintf(stderr, "follows step: %s\n", core::sync_error_display(ran.error()).c_str());
    }
    return ran.has_value();
  };
  // The first step takes the fifty groups in; from then on nothing is new.
  if (!ours() || context.partition->follows.groups.size() != kGroups) {
    return state.SkipWithError("the groups were not taken in");
  }
  const std::int64_t before = requests_answered(service.address());
  if (!ours()) return state.SkipWithError("the idle step failed");
  // The controls are outside the API and not logged.
  const std::int64_t gets = requests_answered(service.address()) - before;

  core::HostedRequest request;
  request.method = "GET";
  request.path = "/account/follows";
  // The engine's client: service_get, with its credentials, checks and generation guard.
  const auto reference = [&] {
    for (std::int64_t i = 0; i < gets; ++i) {
      if (!core::service_get(context, request.path)) return false;
    }
    return true;
  };

  std::vector<double> ratios;
  std::vector<double> references;
  int pair = 0;
  bool failed = false;
  for (auto _ : state) {
    if (failed) continue;
    std::vector<double> ours_seconds;
    std::vector<double> reference_seconds;
    for (int i = 0; i < kPairsPerRound; ++i) {
      const bench::PairedRound timed = bench::paired_round_time(pair++, reference, ours);
      if (!timed.ok()) {
        state.SkipWithError(timed.reference_ok ? "ours failed" : "the reference failed");
        failed = true;
        break;
      }
      ours_seconds.push_back(timed.ours_seconds);
      reference_seconds.push_back(timed.reference_seconds);
    }
    if (failed) continue;
    const double ours_median = median_of(std::move(ours_seconds));
    const double reference_median = median_of(std::move(reference_seconds));
    state.SetIterationTime(ours_median);
    ratios.push_back(ours_median / reference_median);
    references.push_back(reference_median);
  }
  if (!failed) {
    bench::paired_round_counters(state, std::move(ratios), std::move(references));
    state.counters["gets"] = static_cast<double>(gets);
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
}
BENCHMARK_CAPTURE(BM_FollowsRunIdle, time_fixed, RunTime::Fixed)
    ->UseManualTime()
    ->Iterations(101)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FollowsRunIdle, time_moving, RunTime::Moving)
    ->UseManualTime()
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

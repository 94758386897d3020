// Group skills on this computer against the fake service's program over real HTTP, each beside
// its reference in the same run:
// - placing a followed group of 200 skills of 10 files into an empty library (the follows step
//   that takes the group in: heads, revisions, an install review per skill, the snapshot store's
//   copy and the library's copy, the links) beside `cp -r` of the same tree followed by `sync`;
//   aim: within 2.3x; the row "unique:0" repeats each file but SKILL.md every 26 skills, as skills
//   of one group that share their notes do (the downloads copy such a file from the batch),
//   "unique:1" gives every skill files of its own, so every file is asked for;
// - the idle sync pass of that group (the local edit scan over every placed folder, no request
//   for heads, the placements checked) beside a plain walk that reads every file of the same
//   folders; aim: within 1.2x;
// - unfollowing that group again beside placing it, in the same round; aim: within 0.5x.
// Each round runs both back to back, alternating which goes first, once the disk is written back
// (`sync`, untimed, before each placement); the counters give min, median and max of the
// per-round ratio ours / reference.
// The fake service's program runs on the benchmark's own CPUs unless KESTROM_BENCH_SERVICE_CPUS
// names others (a list such as "8" or "8-9"): a hosted service runs on another machine, and its
// work competing with ours for the cores the benchmark is pinned to is not ours. The counter
// service_apart is 1 when the service's CPUs and the benchmark's share none, and service_ms the
// service's CPU time per round.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_program.hpp"
#include "groups/follows_run.hpp"
#include "groups/follows_run_steps.hpp"
#include "groups/sync_pass.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kestrom::contracts::json;
using namespace kestrom;

constexpr int kSkills = 200;
constexpr int kFiles = 10;

struct RunClock final : core::SyncClock {
  std::int64_t now_millis() const override { return 1'700'000'000'000; }
  double random_fraction() const override { return 0.5; }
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

std::string skill_id_of(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "b0b0b0b0-0000-4000-8000-%012d", n);
  return id;
}

enum class FileRepeats { EveryTwentySixSkills, None };

// The group's 200 skills (about 5 KB each: the fake's controls take form-sized bodies), published
// by the owner, and the same tree written as plain files for
// the reference copy.
bool group_fill(const std::string& address, const std::string& group_id, const fs::path& tree,
                FileRepeats repeats) {
  for (int n = 0; n < kSkills; ++n) {
    const std::string name = "team-" + std::to_string(n);
    json::Value files = json::Value::array();
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = f == 0 ? "SKILL.md" : "notes/" + std::to_string(f) + ".md";
      const std::string own = repeats == FileRepeats::None ? name + "\n" : "";
      const std::string bytes =
          f == 0 ? "---\nname: " + name + "\ndescription: bench\n---\nBody.\n"
                 : own + std::string(400 + f * 20, static_cast<char>('a' + (n + f) % 26)) + "\n";
      files.as_array().push_back(
          json::Value::object({{"dataBase64", json::Value::string(contracts::base64_encode(bytes))},
                               {"path", json::Value::string(path)}}));
      fs::create_directories((tree / name / path).parent_path());
      std::ofstream(tree / name / path, std::ios::binary) << bytes;
    }
    auto body = json::Value::object({{"displayName", json::Value::string(name)},
                                     {"files", std::move(files)},
                                     {"groupId", json::Value::string(group_id)},
                                     {"installName", json::Value::string(name)},
                                     {"skillId", json::Value::string(skill_id_of(n))}});
    auto answer =
        fake_service::http_send("POST", address + "/__fake/group-skills", "", json::to_json(body));
    if (answer.status != 201) return false;
  }
  return true;
}

// One computer of the follower: its engine, home and sync context.
struct Follower {
  Follower(const fs::path& base, const std::string& address, const Account& who)
      : engine(*core::engine_state_open(base / "state")),
        context(core::SyncContextParts{
            engine, "https://kestrom.bench",
            std::make_shared<fake_service::FakeServiceHttpTransport>(address),
            std::make_shared<fake_service::FixedCredentials>(who.account_id, who.device_id,
                                                             who.token),
            clock}) {
    fs::create_directories(base / "home" / ".agents" / "skills");
    fs::create_directories(base / "home" / ".claude" / "skills");
    context.identity = contracts::Account{who.account_id, who.device_id};
    context.paused = false;
    context.group_sync_enabled = true;
    context.home = fs::canonical(base / "home");
    core::group_follows_attach(context);
  }
  bool follow_and_place(const std::string& group_id) {
    if (!core::sync_begin(context)) return false;
    if (!core::follow_group(context, group_id, core::engine_follows_run_steps())) return false;
    context.transfer_page_budget = 10;
    auto ran = core::follows_run(context, core::engine_follows_run_steps());
    if (!ran)
      std::fprintf(stderr, "placement: %s\n", core::sync_error_display(ran.error()).c_str());
    return ran && context.partition->follows.groups.at(group_id).skills.size() == kSkills;
  }
  core::EngineState engine;
  RunClock clock;
  core::SyncContext context;
};

bool plain_walk(const fs::path& folder) {
  std::size_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.size();
  }
  return bytes > 0;
}

// The CPUs KESTROM_BENCH_SERVICE_CPUS names, empty when unset; a text that is no CPU list stops
// the benchmark rather than measuring with the service where it was not asked to run.
std::optional<std::vector<int>> service_cpus_asked() {
  const char* text = std::getenv("KESTROM_BENCH_SERVICE_CPUS");
  if (text == nullptr || *text == '\0') return std::vector<int>{};
  std::vector<int> cpus = fake_service::program_cpus_parse(text);
  if (cpus.empty()) {
    std::fprintf(stderr, "KESTROM_BENCH_SERVICE_CPUS=%s is not a list of CPUs\n", text);
    return std::nullopt;
  }
  return cpus;
}

std::string cpus_text(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

struct Fixture {
  fs::path base;
  std::optional<fake_service::FakeServiceProgram> service;
  std::optional<Account> owner;
  std::optional<Account> follower;
  std::string group_id;
  bool service_apart = false;
  bool ready = false;

  explicit Fixture(FileRepeats repeats = FileRepeats::EveryTwentySixSkills) {
    std::string pattern = (fs::temp_directory_path() / "kestrom-bench-groups-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    base = fs::canonical(pattern);
    const std::optional<std::vector<int>> cpus = service_cpus_asked();
    if (!cpus) return;
    service.emplace(std::vector<std::string>{"--state-dir", (base / "service").string()}, *cpus);
    const std::vector<int> service_on = service->cpus_allowed();
    const std::vector<int> ours_on = fake_service::program_cpus_allowed(0);
    service_apart = !service_on.empty() && std::none_of(ours_on.begin(), ours_on.end(), [&](int c) {
      return std::find(service_on.begin(), service_on.end(), c) != service_on.end();
    });
    std::fprintf(stderr, "service on CPUs %s, benchmark on CPUs %s\n",
                 cpus_text(service_on).c_str(), cpus_text(ours_on).c_str());
    owner = account_made(service->address(), "Ada");
    follower = account_made(service->address(), "Bea");
    if (!owner || !follower) return;
    auto made = fake_service::http_send(
        "POST", service->address() + "/__fake/groups", "",
        R"({"ownerAccountId":")" + owner->account_id + R"(","name":"Team","visibility":"public"})");
    auto group = json::value_from_json(made.body);
    if (made.status != 201 || !group) return;
    group_id = std::string(group->find("groupId")->as_string());
    ready = group_fill(service->address(), group_id, base / "tree", repeats);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

// Where the service ran, and its median CPU time per round when measured.
void service_counters(benchmark::State& state, const Fixture& fixture,
                      std::vector<double> service_seconds = {}) {
  state.counters["service_apart"] = fixture.service_apart ? 1 : 0;
  if (service_seconds.empty()) return;
  std::sort(service_seconds.begin(), service_seconds.end());
  state.counters["service_ms"] = service_seconds[service_seconds.size() / 2] * 1000;
}

void BM_GroupPlacementOf200Skills(benchmark::State& state) {
  Fixture fixture(state.range(0) == 0 ? FileRepeats::EveryTwentySixSkills : FileRepeats::None);
  if (!fixture.ready) return state.SkipWithError("the fake did not take the group");
  std::vector<double> ratios;
  std::vector<double> references;
  std::vector<double> service_seconds;
  int round = 0;
  for (auto _ : state) {
    const double service_before = fixture.service->cpu_seconds();
    const fs::path ours_base = fixture.base / ("ours-" + std::to_string(round));
    const fs::path copy = fixture.base / ("copy-" + std::to_string(round));
    const auto reference = [&] {
      const std::string command =
          "cp -r '" + (fixture.base / "tree").string() + "' '" + copy.string() + "' && sync";
      return std::system(command.c_str()) == 0;
    };
    const auto ours = [&] {
      Follower home(ours_base, fixture.service->address(), *fixture.follower);
      return home.follow_and_place(fixture.group_id);
    };
    // The round starts on a written-back disk: the last round's unfollow leaves its removals
    // unwritten, and the first flush of whichever side goes first would write them back.
    ::sync();
    const bench::PairedRound timed = bench::paired_round_time(round++, reference, ours);
    if (!timed.ok()) return state.SkipWithError("a round failed");
    state.SetIterationTime(timed.ours_seconds);
    ratios.push_back(timed.ratio());
    references.push_back(timed.reference_seconds);
    service_seconds.push_back(fixture.service->cpu_seconds() - service_before);
    // Unfollowed again, so the next round's computer follows from the start.
    Follower home(ours_base, fixture.service->address(), *fixture.follower);
    if (!core::sync_begin(home.context) ||
        !core::unfollow_group(home.context, fixture.group_id, core::engine_follows_run_steps())) {
      return state.SkipWithError("no unfollow");
    }
  }
  bench::paired_round_counters(state, ratios, references);
  service_counters(state, fixture, std::move(service_seconds));
}
BENCHMARK(BM_GroupPlacementOf200Skills)
    ->ArgName("unique")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Unfollowing the placed group (the unfollow request, then the follows step that settles it and
// takes the skills out of the agents' folders) beside placing that group in the same round; aim:
// within 0.5x of the placement, whose folders are written where the unfollow only removes.
void BM_GroupUnfollowOf200Skills(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ready) return state.SkipWithError("the fake did not take the group");
  std::vector<double> ratios;
  std::vector<double> references;
  int round = 0;
  for (auto _ : state) {
    const fs::path base = fixture.base / ("unfollow-" + std::to_string(round++));
    Follower home(base, fixture.service->address(), *fixture.follower);
    // As in the placement's rounds: the last round's unfollow is written back first, so the
    // placement it is compared with does not write it back.
    ::sync();
    bool placed = false;
    const double placing = bench::seconds_taken(
        [&] { return placed = home.follow_and_place(fixture.group_id); }, placed);
    if (!placed) return state.SkipWithError("no placement");
    bool unfollowed = false;
    const double unfollowing = bench::seconds_taken(
        [&] {
          return core::sync_begin(home.context) &&
                 core::unfollow_group(home.context, fixture.group_id,
                                      core::engine_follows_run_steps()) &&
                 core::sync_begin(home.context) &&
                 core::follows_run(home.context, core::engine_follows_run_steps());
        },
        unfollowed);
    if (!unfollowed) return state.SkipWithError("no unfollow");
    state.SetIterationTime(unfollowing);
    ratios.push_back(unfollowing / placing);
    references.push_back(placing);
  }
  bench::paired_round_counters(state, ratios, references);
  service_counters(state, fixture);
}
BENCHMARK(BM_GroupUnfollowOf200Skills)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_GroupIdlePassOf200Skills(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ready) return state.SkipWithError("the fake did not take the group");
  Follower home(fixture.base / "idle", fixture.service->address(), *fixture.follower);
  if (!home.follow_and_place(fixture.group_id)) return state.SkipWithError("no placement");
  const fs::path folder(*home.context.partition->follows.groups.at(fixture.group_id).folder);
  core::EngineGroupPassSteps pass_steps(core::engine_follows_run_steps());
  const auto ours = [&] {
    auto passed = core::group_skill_placement(home.context, fixture.group_id, pass_steps);
    if (!passed)
      std::fprintf(stderr, "pass: %s\n", core::sync_error_display(passed.error()).c_str());
    return passed.has_value();
  };
  const auto reference = [&] { return plain_walk(folder); };
  std::vector<double> ratios;
  std::vector<double> references;
  int round = 0;
  for (auto _ : state) {
    const bench::PairedRound timed = bench::paired_round_time(round++, reference, ours);
    if (!timed.ok()) return state.SkipWithError("a round failed");
    state.SetIterationTime(timed.ours_seconds);
    ratios.push_back(timed.ratio());
    references.push_back(timed.reference_seconds);
  }
  bench::paired_round_counters(state, ratios, references);
  service_counters(state, fixture);
}
BENCHMARK(BM_GroupIdlePassOf200Skills)
    ->UseManualTime()
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

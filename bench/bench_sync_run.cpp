// Sync runs over 1,000 account skills of three files each (SKILL.md, a 2 KiB reference, an
// executable script), uploaded to the in-process fake service by another computer:
//
// - BM_FirstRunReceive: a new computer with an empty library runs sync until every skill is
//   placed (the first run and the ones it asks for at once), beside `cp -r` of the same tree
//   followed by `sync`.
// - BM_SyncRunIdle: that computer runs sync again with nothing changed (the feed is read, every
//   folder is read and hashed by the local reconcile, nothing is sent), beside the plain
//   walk-and-hash reference of bench_library_scan over the same folders.
//
// Each round runs the reference and ours back to back, alternating which goes first, so both see
// the same load of a shared machine; the counters give min, median and max of the per-round
// ratio ours / reference, and the load when the benchmark ended (the time column is ours alone).
// Aim: the idle run within 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_transport.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "paired_rounds.hpp"
#include "two_computers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;
using bench::paired_round_counters;
using bench::paired_rounds_run;

constexpr int kSkills = 1000;

struct RunClock final : core::SyncClock {
  std::int64_t millis = 1'700'000'000'000;
  std::int64_t now_millis() const override { return millis; }
  double random_fraction() const override { return 0.5; }
};

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-sync-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return fs::canonical(pattern);
}

fake_service::FakeSkillFiles skill_files(const std::string& name) {
  return {{"SKILL.md", "---\nname: " + name + "\ndescription: benchmark skill " + name +
                           "\n---\n\nDo the thing, carefully.\n"},
          {"reference.md", std::string(2048, 'r')},
          {"scripts/run.sh", "#!/bin/sh\necho " + name + "\n"}};
}

// The account with its skills on the service, and the same tree on disk for the reference copy.
struct Account {
  fs::path base = temp_dir();
  fs::path tree = base / "tree";
  fake_service::FakeService service;
  fake_service::FakeAccount uploader = service.account_add("Ada", "computer A");
  int computers = 0;

  Account() {
    fake_service::FakeCredentialSource credentials(uploader.access_token);
    fake_service::FakeClient client(service, credentials);
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(10000 + i);
      const auto files = skill_files(name);
      auto answer = fake_service::fake_upload_skill(client, contracts::new_random_id(),
                                                    contracts::new_random_id(), 0, std::nullopt,
                                                    files, name, {"scripts/run.sh"});
      if (!contracts::accepted_from_json(answer.body)) std::abort();
      for (const auto& [path, bytes] : files) {
        const fs::path file = tree / name / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
      }
      fs::permissions(tree / name / "scripts/run.sh", fs::perms::owner_exec, fs::perm_options::add);
    }
  }
  ~Account() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

Account& account() {
  static Account shared;
  return shared;
}

// A computer of the account with its own state and library home.
struct Computer {
  fs::path base;
  std::optional<core::EngineState> engine;
  RunClock clock;
  std::unique_ptr<core::SyncContext> context;
  int runs = 0;

  explicit Computer(Account& account)
      : base(account.base / ("computer-" + std::to_string(account.computers++))) {
    fs::create_directories(base / "home");
    auto opened = core::engine_state_open(base / "state");
    if (!opened) std::abort();
    engine.emplace(std::move(*opened));
    const fake_service::FakeAccount device = account.service.device_add(
        account.uploader.account_id, "computer " + std::to_string(account.computers));
    context = std::make_unique<core::SyncContext>(core::SyncContextParts{
        *engine, "https://kestrom.example",
        std::make_shared<fake_service::FakeServiceTransport>(account.service),
        std::make_shared<fake_service::FakeServiceCredentials>(account.service, device), clock});
    context->identity = contracts::Account{device.account_id, device.device_id};
    context->paused = false;
    context->started = true;
    context->home = fs::canonical(base / "home");
  }
  ~Computer() {
    context.reset();
    engine.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  bool run() {
    clock.millis += 120'000;
    ++runs;
    return static_cast<bool>(core::sync_run(*context, core::SyncTrigger::Manual));
  }
  // The first run and those it asks for at once, until nothing is left to place.
  bool receive_all() {
    do {
      if (!run()) return false;
    } while (context->placement_left);
    return context->partition->mappings.size() == static_cast<std::size_t>(kSkills);
  }
  // The library folder every skill was placed in.
  fs::path library() const { return context->partition->mappings.begin()->second.local->root; }
};

void BM_FirstRunReceive(benchmark::State& state) {
  Account& shared = account();
  std::unique_ptr<Computer> computer;
  int runs = 0;
  int round = 0;
  const auto reference = [&] {
    const std::string command = "cp -r '" + shared.tree.string() + "' '" +
                                (shared.base / ("copy-" + std::to_string(round))).string() +
                                "' && sync";
    return std::system(command.c_str()) == 0;
  };
  const auto ours = [&] {
    computer = std::make_unique<Computer>(shared);
    const bool received = computer->receive_all();
    runs = computer->runs;
    return received;
  };
  const auto after = [&] {
    computer.reset();
    fs::remove_all(shared.base / ("copy-" + std::to_string(round++)));
  };
  (void)paired_rounds_run(state, reference, ours, after);
  state.counters["sync_runs"] = runs;
}
BENCHMARK(BM_FirstRunReceive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same files read whole and hashed by a plain directory walk, as bench_library_scan's
// reference does.
bool plain_read_and_hash(const fs::path& root) {
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    contracts::Sha256 digest;
    std::FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (!f) return false;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
      digest.update(std::string_view(buffer.data(), n));
    }
    std::fclose(f);
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  return true;
}

void BM_SyncRunIdle(benchmark::State& state) {
  Computer computer(account());
  // The runs that place everything, then one that settles what the first look records.
  if (!computer.receive_all() || !computer.run()) return state.SkipWithError("receiving failed");
  const fs::path library = computer.library();
  (void)paired_rounds_run(
      state, [&] { return plain_read_and_hash(library); }, [&] { return computer.run(); });
}
BENCHMARK(BM_SyncRunIdle)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

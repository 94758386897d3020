// An idle sync run: 1,000 mapped skills, all in step with the in-process fake service, run again
// with nothing changed (the feed is read, every folder is read and hashed by the local
// reconcile, nothing is sent). Beside it, in the same program, the plain walk-and-hash
// reference of bench_library_scan over the same folders.
//
// Run with --benchmark_repetitions to read min, median and max of each; the ratio of the two
// medians is the figure. Aim: within 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_transport.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/platform/tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;

constexpr int kSkills = 1000;

struct IdleClock final : core::SyncClock {
  std::int64_t millis = 1'700'000'000'000;
  std::int64_t now_millis() const override { return millis; }
  double random_fraction() const override { return 0.5; }
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct IdleAccount {
  fs::path base;
  fs::path root;
  fake_service::FakeService service;
  fake_service::FakeAccount account = service.account_add("Ada", "computer A");
  std::optional<core::EngineState> engine;
  IdleClock clock;
  std::unique_ptr<core::SyncContext> context;

  IdleAccount() {
    std::string pattern = (fs::temp_directory_path() / "kestrom-bench-sync-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = fs::canonical(pattern);
    root = base / "home" / "library";
    auto opened = core::engine_state_open(base / "state");
    if (!opened) std::abort();
    engine.emplace(std::move(*opened));
    context = std::make_unique<core::SyncContext>(core::SyncContextParts{
        *engine, "https://kestrom.example",
        std::make_shared<fake_service::FakeServiceTransport>(service),
        std::make_shared<fake_service::FakeServiceCredentials>(service, account), clock});
    context->identity = contracts::Account{account.account_id, account.device_id};
    context->paused = false;
    context->home = base / "home";
    if (!core::sync_run(*context, core::SyncTrigger::Manual)) std::abort();

    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(10000 + i);
      const fs::path dir = root / name;
      write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: benchmark skill " + name +
                                       "\n---\n\nDo the thing, carefully.\n");
      write_file(dir / "reference.md", std::string(2048, 'r'));
      write_file(dir / "scripts" / "run.sh", "#!/bin/sh\necho " + name + "\n");
    }
    if (!core::library_root_add(*engine, root.string())) std::abort();
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(10000 + i);
      auto adopted = core::skill_adopt(*engine, root.string(), name);
      auto read = platform::read_bundle_at((root / name).string());
      if (!adopted || !adopted->local_id || !read) std::abort();
      const std::string skill_id = contracts::new_random_id();
      const std::string revision_id = contracts::new_random_id();
      contracts::CloudSkill skill;
      skill.skill_id = skill_id;
      skill.owner.account_id = account.account_id;
      skill.version = 1;
      skill.current_revision_id = revision_id;
      skill.state = "active";
      context->partition->cloud[skill_id] = skill;
      contracts::SkillState& mapping = context->partition->mappings[skill_id];
      mapping.cloud_id = skill_id;
      mapping.local = contracts::LocalBinding{*adopted->local_id, root.string(), name};
      mapping.enabled = true;
      mapping.base = {1, revision_id};
      mapping.local_hash = contracts::manifest_digest(read->bundle.manifest());
      mapping.installed_revision_id = revision_id;
      mapping.desired_revision_id = revision_id;
      mapping.status = contracts::SkillStatus::Installed;
    }
    if (!core::sync_commit(*context)) std::abort();
    // Settles whatever the first look at the mappings records.
    if (!run()) std::abort();
  }
  ~IdleAccount() {
    context.reset();
    engine.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  bool run() {
    clock.millis += 120'000;
    return static_cast<bool>(core::sync_run(*context, core::SyncTrigger::Manual));
  }
};

IdleAccount& idle_account() {
  static IdleAccount account;
  return account;
}

void BM_SyncRunIdle(benchmark::State& bench) {
  IdleAccount& account = idle_account();
  for (auto _ : bench) {
    if (!account.run()) {
      bench.SkipWithError("sync run failed");
      break;
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kSkills);
}

// The same folders read whole and hashed by a plain directory walk.
void BM_PlainReadAndHash(benchmark::State& bench) {
  IdleAccount& account = idle_account();
  std::vector<char> buffer(1 << 16);
  for (auto _ : bench) {
    for (const auto& entry : fs::recursive_directory_iterator(account.root)) {
      if (!entry.is_regular_file()) continue;
      contracts::Sha256 digest;
      std::FILE* f = std::fopen(entry.path().c_str(), "rb");
      if (!f) std::abort();
      std::size_t n;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        digest.update(std::string_view(buffer.data(), n));
      }
      std::fclose(f);
      benchmark::DoNotOptimize(digest.finish_hex());
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kSkills);
}

BENCHMARK(BM_PlainReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncRunIdle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

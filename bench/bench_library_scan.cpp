// library_scan of a root whose skills were all adopted and scanned once already: the second
// scan, with nothing changed, as the host's library watcher and `library scan` run it.
//
// Each skill holds SKILL.md and two small files. Reported per skill count (500, 1000, 2000), so
// the growth per skill shows; the libraries are built once per count and kept for the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_home.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace fs = std::filesystem;
using namespace kestrom::core;

namespace {

struct Library {
  fs::path base;
  fs::path root;
  std::optional<EngineState> state;
  ~Library() {
    state.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

using kestrom::bench::write;

Library* library_of(int skills) {
  static std::map<int, std::unique_ptr<Library>> built;
  auto& slot = built[skills];
  if (slot) return slot.get();
  auto lib = std::make_unique<Library>();
  std::string templ = (fs::temp_directory_path() / "kestrom-bench-scan-XXXXXX").string();
  if (!::mkdtemp(templ.data())) std::abort();
  lib->base = fs::canonical(templ);
  lib->root = lib->base / "skills";
  for (int i = 0; i < skills; ++i) {
    const std::string name = "skill-" + std::to_string(10000 + i);
    const fs::path dir = lib->root / name;
    write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: benchmark skill " + name +
                                "\n---\n\nDo the thing, carefully.\n");
    write(dir / "reference.md", std::string(2048, 'r'));
    write(dir / "scripts" / "run.sh", "#!/bin/sh\necho " + name + "\n");
  }
  auto opened = engine_state_open(lib->base / "state");
  if (!opened) std::abort();
  lib->state.emplace(std::move(*opened));
  if (!library_root_add(*lib->state, lib->root.string())) std::abort();
  for (int i = 0; i < skills; ++i) {
    if (!skill_adopt(*lib->state, lib->root.string(), "skill-" + std::to_string(10000 + i))) {
      std::abort();
    }
  }
  // The first scan refreshes every file witness; the measured scans find nothing to change.
  if (!library_scan(*lib->state, lib->root.string())) std::abort();
  slot = std::move(lib);
  return slot.get();
}

void BM_LibraryScanUnchanged(benchmark::State& bench) {
  const int skills = static_cast<int>(bench.range(0));
  Library* lib = library_of(skills);
  for (auto _ : bench) {
    auto scanned = library_scan(*lib->state, lib->root.string());
    if (!scanned || scanned->size() != static_cast<std::size_t>(skills)) {
      bench.SkipWithError("scan failed");
      break;
    }
    benchmark::DoNotOptimize(scanned);
  }
  bench.SetItemsProcessed(bench.iterations() * skills);
  bench.counters["us_per_skill"] = benchmark::Counter(
      static_cast<double>(skills) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Reference in the same run: the same files read whole and hashed by a plain directory walk,
// with no witnesses, no database and no bundle rules.
void BM_PlainReadAndHash(benchmark::State& bench) {
  const int skills = static_cast<int>(bench.range(0));
  Library* lib = library_of(skills);
  std::vector<char> buffer(1 << 16);
  for (auto _ : bench) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(lib->root)) {
      if (!entry.is_regular_file()) continue;
      kestrom::contracts::Sha256 digest;
      std::FILE* f = std::fopen(entry.path().c_str(), "rb");
      if (!f) std::abort();
      std::size_t n;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        digest.update(std::string_view(buffer.data(), n));
      }
      std::fclose(f);
      benchmark::DoNotOptimize(digest.finish_hex());
      ++files;
    }
    benchmark::DoNotOptimize(files);
  }
  bench.SetItemsProcessed(bench.iterations() * skills);
  bench.counters["us_per_skill"] = benchmark::Counter(
      static_cast<double>(skills) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LibraryScanUnchanged)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainReadAndHash)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

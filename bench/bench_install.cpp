// Applying a reviewed 16 MiB, 256-file bundle over an existing version, beside `cp -r` of the
// same files followed by `sync`. The engine does more than the copy: it measures the
// destination twice, stages and flushes every file, proves the staged tree by digest, swaps
// atomically and keeps the prior version; the aim is to stay within 1.5x of the copy.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kestrom/core/install.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;

constexpr int kFiles = 256;
constexpr std::size_t kFileBytes = 16 * 1024 * 1024 / kFiles;

std::string temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Two versions of one skill with the same shape and different bytes.
void write_version(const fs::path& folder, std::uint32_t seed) {
  std::mt19937 random(seed);
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes;
    if (i == 0) {
      bytes = "---\nname: bench\ndescription: a large skill\n---\n";
      bytes.resize(kFileBytes, 'x');
    } else {
      bytes.resize(kFileBytes);
      for (auto& c : bytes) c = static_cast<char>(random());
    }
    const fs::path path =
        i == 0 ? folder / "SKILL.md"
               : folder / ("part" + std::to_string(i % 8)) / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
}

void BM_InstallApplyOverExisting(benchmark::State& state) {
  const std::string base = temp_dir();
  write_version(base + "/src-a/bench", 1);
  write_version(base + "/src-b/bench", 2);
  fs::create_directories(base + "/skills");
  fs::copy(base + "/src-a/bench", base + "/skills/bench", fs::copy_options::recursive);
  auto engine = core::engine_state_open(base + "/state");
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string source = base + (round++ % 2 == 0 ? "/src-b/bench" : "/src-a/bench");
    auto review = core::review_create(*engine, core::ReviewSource::skill_folder(source),
                                      base + "/skills", std::nullopt);
    if (!review) {
      state.SkipWithError(review.error().display().c_str());
      break;
    }
    state.ResumeTiming();
    auto applied = core::review_apply(*engine, review->review_id);
    if (!applied) {
      state.SkipWithError(applied.error().display().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(*applied->location);  // keep the disk from filling up with prior versions
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
  fs::remove_all(base);
}

// Review creation reads the skill folder, measures the destination and stores the bundle: a new
// bundle each round (one byte of SKILL.md differs), so the snapshot store writes all its files.
void BM_ReviewCreateNewBundle(benchmark::State& state) {
  const std::string base = temp_dir();
  write_version(base + "/src/bench", 3);
  fs::create_directories(base + "/skills");
  auto engine = core::engine_state_open(base + "/state");
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::string bytes =
          "---\nname: bench\ndescription: round " + std::to_string(round++) + "\n---\n";
      bytes.resize(kFileBytes, 'x');
      std::ofstream(base + "/src/bench/SKILL.md", std::ios::binary | std::ios::trunc) << bytes;
    }
    state.ResumeTiming();
    auto review =
        core::review_create(*engine, core::ReviewSource::skill_folder(base + "/src/bench"),
                            base + "/skills", std::nullopt);
    if (!review) {
      state.SkipWithError(review.error().display().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
  fs::remove_all(base);
}

void BM_CopyRecursiveThenSync(benchmark::State& state) {
  const std::string base = temp_dir();
  write_version(base + "/src/bench", 2);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = base + "/copy" + std::to_string(round++);
    state.ResumeTiming();
    const std::string command = "cp -r '" + base + "/src/bench' '" + target + "' && sync";
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
  fs::remove_all(base);
}

BENCHMARK(BM_InstallApplyOverExisting)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReviewCreateNewBundle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyRecursiveThenSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Install speed beside `cp -r` of the same files followed by an fsync of every file and folder it
// made (and of the folder it made them in): the durability an install gives, for a large skill
// (16 MiB in 256 files) and a small one (1 MiB in 10 files): applying a review over an existing
// version, creating a review of a new bundle, and creating one of a bundle already stored. The
// review of a stored bundle reads and proves what it already has, so it stands beside
// `sha256sum` of the source's and the destination's files instead.
//
// Each round runs the reference and ours back to back, alternating which goes first, so both
// see the same load of a shared machine; the counters give the min, median and max of the
// per-round ratio ours / reference (the time columns are ours alone). The engine does more
// than the copy: it measures the destination twice, stages and flushes every file, proves the
// staged tree by digest, swaps atomically and keeps the prior version, proven by digest too.
// Aims: apply within 1.5x, review of a new bundle within 2x (medians), on every core and on two
// (`taskset -c 0,1 bench_install`). The whole commands, run as a person runs them, are measured
// by bench/install_command.py. The counter load_1min is the load average when a benchmark ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kestrom/core/install.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;
using bench::paired_round_counters;
using bench::paired_round_time;
using bench::PairedRound;

struct Shape {
  int files;
  std::size_t total_bytes;
};
constexpr Shape kLarge{256, 16 * 1024 * 1024};
constexpr Shape kSmall{10, 1024 * 1024};

Shape shape_of(const benchmark::State& state) { return state.range(0) == 0 ? kLarge : kSmall; }

std::string temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string skill_md(std::size_t size, const std::string& description) {
  std::string bytes = "---\nname: bench\ndescription: " + description + "\n---\n";
  bytes.resize(size, 'x');
  return bytes;
}

// One version of a skill: SKILL.md and random files spread over 8 folders.
void write_version(const fs::path& folder, const Shape& shape, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::size_t file_bytes = shape.total_bytes / static_cast<std::size_t>(shape.files);
  fs::create_directories(folder);
  for (int i = 0; i < shape.files; ++i) {
    std::string bytes;
    if (i == 0) {
      bytes = skill_md(file_bytes, "a skill");
    } else {
      bytes.resize(file_bytes);
      for (auto& c : bytes) c = static_cast<char>(random());
    }
    const fs::path path =
        i == 0 ? folder / "SKILL.md"
               : folder / ("part" + std::to_string(i % 8)) / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
}

// fsync of the file or folder at `path`; false when it cannot be opened or flushed.
bool fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

// `cp -r source target`, then an fsync of every file and folder below target, of target itself
// and of the folder holding it: each byte and each name durable, as an install leaves them.
bool copy_and_flush(const fs::path& source, const fs::path& target) {
  const std::string command = "cp -r '" + source.string() + "' '" + target.string() + "'";
  if (std::system(command.c_str()) != 0) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(target, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const bool folder = it->is_directory(ec);
    if (!fsync_path(it->path(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY)) return false;
  }
  return !ec && fsync_path(target, O_RDONLY | O_DIRECTORY) &&
         fsync_path(target.parent_path(), O_RDONLY | O_DIRECTORY);
}

// `sha256sum` of every file below the folders, in one run.
bool sha256sum_files(const std::vector<fs::path>& folders) {
  std::string command = "sha256sum";
  for (const auto& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) command += " '" + entry.path().string() + "'";
    }
  }
  command += " >/dev/null";
  return std::system(command.c_str()) == 0;
}

// The rounds of one benchmark: the reference copy and ours, alternating which runs first.
class Rounds {
 public:
  explicit Rounds(std::string base) : base_(std::move(base)) {}

  // `prepare` runs untimed before ours; false from any step ends the benchmark. The reference
  // is the copy with its flushes, into a fresh folder each round.
  void run(benchmark::State& state, const fs::path& reference_source,
           const std::function<bool()>& prepare, const std::function<bool()>& ours,
           const std::function<void()>& after) {
    run_beside(
        state, [&](const std::string& target) { return copy_and_flush(reference_source, target); },
        prepare, ours, after);
  }

  void run_beside(benchmark::State& state,
                  const std::function<bool(const std::string&)>& reference_into,
                  const std::function<bool()>& prepare, const std::function<bool()>& ours,
                  const std::function<void()>& after) {
    int round = 0;
    for (auto _ : state) {
      const std::string target = base_ + "/copy" + std::to_string(round);
      auto reference = [&] { return reference_into(target); };
      if (!prepare()) return state.SkipWithError("preparing a round failed");
      const PairedRound timed = paired_round_time(round, reference, ours);
      if (!timed.ok())
        return state.SkipWithError(timed.reference_ok ? "ours failed" : "the reference failed");
      state.SetIterationTime(timed.ours_seconds);
      ratios_.push_back(timed.ratio());
      references_.push_back(timed.reference_seconds);
      fs::remove_all(target);
      after();
      ++round;
    }
    paired_round_counters(state, ratios_, references_);
  }

 private:
  std::string base_;
  std::vector<double> ratios_;
  std::vector<double> references_;
};

std::optional<core::EngineState> open_engine(benchmark::State& state, const std::string& dir) {
  auto engine = core::engine_state_open(dir);
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*engine);
}

void BM_ApplyOverExisting(benchmark::State& state) {
  const Shape shape = shape_of(state);
  const std::string base = temp_dir();
  write_version(base + "/src-a/bench", shape, 1);
  write_version(base + "/src-b/bench", shape, 2);
  fs::create_directories(base + "/skills");
  fs::copy(base + "/src-a/bench", base + "/skills/bench", fs::copy_options::recursive);
  auto engine = open_engine(state, base + "/state");
  if (!engine) return;
  int round = 0;
  std::string review_id;
  std::optional<std::string> kept;
  Rounds rounds(base);
  rounds.run(
      state, base + "/src-a/bench",
      [&] {
        const std::string source = base + (round++ % 2 == 0 ? "/src-b/bench" : "/src-a/bench");
        auto review = core::review_create(*engine, core::ReviewSource::skill_folder(source),
                                          base + "/skills", std::nullopt);
        if (!review) return false;
        review_id = review->review_id;
        return true;
      },
      [&] {
        auto applied = core::review_apply(*engine, review_id);
        if (!applied) return false;
        kept = applied->location;
        return true;
      },
      [&] {
        if (kept) fs::remove_all(*kept);  // keep the disk from filling up with prior versions
      });
  fs::remove_all(base);
}

// A new bundle each round (one byte of SKILL.md differs), so the snapshot store writes all its
// files; the destination exists, so it is measured too.
void BM_ReviewNewBundle(benchmark::State& state) {
  const Shape shape = shape_of(state);
  const std::string base = temp_dir();
  write_version(base + "/src/bench", shape, 3);
  fs::create_directories(base + "/skills");
  fs::copy(base + "/src/bench", base + "/skills/bench", fs::copy_options::recursive);
  auto engine = open_engine(state, base + "/state");
  if (!engine) return;
  int round = 0;
  Rounds rounds(base);
  rounds.run(
      state, base + "/src/bench",
      [&] {
        const std::size_t size = shape.total_bytes / static_cast<std::size_t>(shape.files);
        std::ofstream(base + "/src/bench/SKILL.md", std::ios::binary | std::ios::trunc)
            << skill_md(size, "round " + std::to_string(round++));
        return true;
      },
      [&] {
        return core::review_create(*engine, core::ReviewSource::skill_folder(base + "/src/bench"),
                                   base + "/skills", std::nullopt)
            .has_value();
      },
      [] {});
  fs::remove_all(base);
}

// The same bundle every round: the store finds it and proves its stored files by their digests,
// beside `sha256sum` of the source's and the destination's files.
void BM_ReviewStoredBundle(benchmark::State& state) {
  const Shape shape = shape_of(state);
  const std::string base = temp_dir();
  write_version(base + "/src/bench", shape, 4);
  fs::create_directories(base + "/skills");
  fs::copy(base + "/src/bench", base + "/skills/bench", fs::copy_options::recursive);
  auto engine = open_engine(state, base + "/state");
  if (!engine) return;
  auto review = [&] {
    return core::review_create(*engine, core::ReviewSource::skill_folder(base + "/src/bench"),
                               base + "/skills", std::nullopt)
        .has_value();
  };
  if (!review()) return state.SkipWithError("the first review failed");
  Rounds rounds(base);
  rounds.run_beside(
      state,
      [&](const std::string&) {
        return sha256sum_files({base + "/src/bench", base + "/skills/bench"});
      },
      [] { return true; }, review, [] {});
  fs::remove_all(base);
}

// Argument 0: 16 MiB in 256 files; 1: 1 MiB in 10 files.
BENCHMARK(BM_ApplyOverExisting)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReviewNewBundle)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReviewStoredBundle)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

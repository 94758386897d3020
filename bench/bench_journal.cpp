// A journal of many steps: every step stores the whole document with a synchronous write, so the
// cost per step is one fsync plus work that grows with the document. The reference run makes the
// same number of synchronous single-row writes of a constant small row in the same database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom::core;

struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kestrom-bench-journal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

EngineState open_engine(const fs::path& dir) {
  auto engine = engine_state_open(dir / "state");
  if (!engine) std::abort();
  return std::move(*engine);
}

// A step of realistic size: a path in the library and two digests (about 250 bytes of JSON).
Step file_step(int i) {
  std::string digest = kestrom::contracts::sha256_hex(std::to_string(i));
  return step::WriteFile{"/home/person/.agents/skills/skill-" + std::to_string(i) + "/SKILL.md",
                         "file-" + std::to_string(i), digest, digest};
}

void BM_JournalSteps(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  Scratch scratch;
  EngineState engine = open_engine(scratch.path);
  std::size_t document_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto journal = journal_begin(engine, "Library setup");
    if (!journal) std::abort();
    state.ResumeTiming();
    for (int i = 0; i < steps; ++i) {
      if (!journal_push_step(engine, *journal, file_step(i))) std::abort();
    }
    state.PauseTiming();
    document_bytes = journal_record_to_json(journal->record)->size();
    if (!journal_complete(engine, std::move(*journal))) std::abort();
    state.ResumeTiming();
  }
  state.SetComplexityN(steps);
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["document_bytes"] = static_cast<double>(document_bytes);
}
BENCHMARK(BM_JournalSteps)
    ->Arg(50)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity();

// The floor: one synchronous write of a constant small row per step.
void BM_SyncedRowWrites(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  Scratch scratch;
  EngineState engine = open_engine(scratch.path);
  if (!engine.store().execute("INSERT INTO file_journals VALUES ('bench', 'bench', 'x', 0)")) {
    std::abort();
  }
  for (auto _ : state) {
    for (int i = 0; i < steps; ++i) {
      if (!engine.store().execute(
              "UPDATE file_journals SET document = ?1 WHERE journal_id = 'bench'",
              {SqlValue(std::to_string(i))})) {
        std::abort();
      }
    }
  }
  state.SetComplexityN(steps);
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_SyncedRowWrites)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

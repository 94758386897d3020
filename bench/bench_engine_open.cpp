// Opening the engine on a 100 MB state database, whose cost is SQLite's quick check over every
// page, beside the sqlite3 command's own "PRAGMA quick_check" of the same file in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrom/core/state/engine_state.hpp"

extern char** environ;

namespace {

constexpr std::uintmax_t kTargetBytes = 100u * 1000u * 1000u;

// A state folder whose database holds about 100 MB of library records, made once per run.
class StateFolder {
 public:
  static StateFolder& get() {
    static StateFolder folder;
    return folder;
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path database() const { return dir_ / "state.sqlite3"; }
  ~StateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  StateFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrom-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = std::filesystem::path(pattern) / "state";
    auto state = kestrom::core::engine_state_open(dir_);
    if (!state) {
      std::fprintf(stderr, "%s\n", state.error().display().c_str());
      std::abort();
    }
    auto& store = state->store();
    // Identity events and skill metadata documents: many small rows, as a long-lived library has.
    while (std::filesystem::file_size(database()) < kTargetBytes) {
      auto filled = store.with_transaction(kestrom::core::TransactionMode::Immediate, [&store] {
        return store.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO identity_events (subject, kind, old_value, new_value, at) "
            "SELECT lower(hex(randomblob(16))), 'skill_renamed', printf('%.80c', 'o'), "
            "printf('%.80c', 'n'), i FROM n");
      });
      if (!filled || !store.query_row("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
    }
  }

  std::filesystem::path dir_;
};

void BM_EngineOpen(benchmark::State& state) {
  StateFolder& folder = StateFolder::get();
  for (auto _ : state) {
    auto opened = kestrom::core::engine_state_open(folder.dir());
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->path());
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(folder.database())) / 1e6;
}

// The reference: the sqlite3 command itself, one process per check.
void BM_Sqlite3CommandQuickCheck(benchmark::State& state) {
  StateFolder& folder = StateFolder::get();
  const std::string database = folder.database().string();
  for (auto _ : state) {
    const char* argv[] = {"sqlite3", database.c_str(), "PRAGMA quick_check", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}

// Wall time: the reference's work happens in a child process.
BENCHMARK(BM_EngineOpen)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Sqlite3CommandQuickCheck)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// `kestrom status` with a warm host, from process start to exit (connect, the snapshot and the
// follows request, the view), beside `git status` in an empty repository in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrom/platform/process.hpp"
#include "paired_rounds.hpp"

namespace {

using namespace kestrom;
using namespace std::chrono_literals;

// One temporary home per run; the commands this bench starts share it.
const std::string& status_bench_root() {
  static const std::string root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrom-bench-status-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(pattern + "/run");
    std::filesystem::create_directories(pattern + "/repo");
    ::setenv("LOCALAPPDATA", (pattern + "/local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
    ::setenv("HOME", pattern.c_str(), 1);
    return pattern;
  }();
  // The benchmarks stop the hosts they started; the folder goes when the run ends. Registered
  // after the text above is made, so it runs before that text is destroyed.
  [[maybe_unused]] static const int removal = std::atexit(+[] {
    std::error_code ignored;
    std::filesystem::remove_all(status_bench_root(), ignored);
  });
  return root;
}

#ifdef KESTROM_CLI_BINARY
void BM_StatusWithWarmHost(benchmark::State& state) {
  status_bench_root();
  // The first run creates the profile and starts its temporary host; every measured run finds it.
  auto first = platform::process_run_captured(KESTROM_CLI_BINARY,
                                              {"status", "--issuer", "https://example.test"}, 20s);
  if (!first) std::abort();
  // A host that does not serve the snapshot yet answers it with an error: the run then covers
  // the start, the connection and one round trip, but neither the follows request nor the view.
  if (first->exit_status != 0) state.SetLabel("snapshot refused by this host: one round trip");
  for (auto _ : state) {
    auto run = platform::process_run_captured(KESTROM_CLI_BINARY, {"status"}, 20s);
    if (!run || run->exit_status != first->exit_status) std::abort();
  }
  (void)platform::process_run_captured(KESTROM_CLI_BINARY, {"rpc", "service.stop"}, 20s);
}
BENCHMARK(BM_StatusWithWarmHost)->UseRealTime()->Unit(benchmark::kMillisecond);

// The two side by side: one `kestrom status` and one `git status` per round, their ratio per
// round, so a busy spell of the machine weighs on both alike.
void BM_StatusBesideGitStatus(benchmark::State& state) {
  const std::string repo = status_bench_root() + "/repo";
  (void)platform::process_run_captured("git", {"init", "-q", repo}, 20s);
  auto first = platform::process_run_captured(KESTROM_CLI_BINARY,
                                              {"status", "--issuer", "https://example.test"}, 20s);
  if (!first) std::abort();
  const auto ours = [&] {
    auto run = platform::process_run_captured(KESTROM_CLI_BINARY, {"status"}, 20s);
    return run && run->exit_status == first->exit_status;
  };
  const auto reference = [&] {
    auto run = platform::process_run_captured("git", {"-C", repo, "status"}, 20s);
    return run && run->exit_status == 0;
  };
  (void)bench::paired_rounds_run(state, reference, ours);
  (void)platform::process_run_captured(KESTROM_CLI_BINARY, {"rpc", "service.stop"}, 20s);
}
BENCHMARK(BM_StatusBesideGitStatus)
    ->UseManualTime()
    ->Iterations(301)
    ->Unit(benchmark::kMillisecond);
#endif

// The reference: `git status` in an empty repository.
void BM_GitStatusEmptyRepository(benchmark::State& state) {
  const std::string repo = status_bench_root() + "/repo";
  (void)platform::process_run_captured("git", {"init", "-q", repo}, 20s);
  for (auto _ : state) {
    auto run = platform::process_run_captured("git", {"-C", repo, "status"}, 20s);
    if (!run || run->exit_status != 0) std::abort();
  }
}
BENCHMARK(BM_GitStatusEmptyRepository)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

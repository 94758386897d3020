// One-skill switches under many readers: a real `kestrom serve` on a home of 500 skills; a Codex
// switch of one skill made through the command (`kestrom library agent disable|enable codex
// <skill>`) alone, one after another (the reference), then by 4 switchers at once while 28 clients
// loop the listing and the status snapshot with the parameters `library list --json` and
// `status --json` send. Every answer must be right (a refused request or a failed command stops
// the run). Prints the switch's p50 and p99 under load as ratios to the same figures alone, the
// readers' throughput, and the host's peak resident set.
//
// Usage: bench_switch_load [skills] [switches per switcher] [kestrom binary] [listing params]
//   The listing parameters default to those this build's command line sends; give a reference
//   build the ones its own command line sends.
#include <fcntl.h>
#include <spawn.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host_bench_client.hpp"

extern char** environ;

namespace {

using namespace kestrom::bench_host;
using namespace std::chrono_literals;

constexpr int kDefaultReaders = 28;
constexpr int kDefaultSwitchers = 4;
constexpr const char* kListingParams =
    R"({"duplicateContentHashes":true,"parts":true,"watched":true})";
constexpr const char* kStatusParams = R"({"parts":true})";

// One switch through the command, timed from its start to its exit.
Clock::duration switch_made(const char* binary, const std::string& skill, bool enable) {
  const char* argv[] = {binary,  "library",     "agent", enable ? "enable" : "disable",
                        "codex", skill.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, binary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    fail("spawn", binary);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("switch", skill + " exited " + std::to_string(status));
  }
  return took;
}

// The `i`th skill of the shared library, which every third skill made is in: Codex switches
// only those.
std::string skill_of(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "skill-%04d", i * 3);
  return name;
}

int count_from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int skills = argc > 1 ? std::atoi(argv[1]) : 500;
  const int switches = argc > 2 ? std::atoi(argv[2]) : 30;
  const char* binary = argc > 3 ? argv[3] : KESTROM_CLI_BINARY;
  const std::string listing_params = argc > 4 ? argv[4] : kListingParams;
  // KESTROM_BENCH_READERS and KESTROM_BENCH_SWITCHERS change the crowd, to tell what a switch
  // waits on: the readers or the other switchers.
  const int reader_count = count_from_environment("KESTROM_BENCH_READERS", kDefaultReaders);
  const int switcher_count = count_from_environment("KESTROM_BENCH_SWITCHERS", kDefaultSwitchers);
  const BenchHost host(binary, skills);
  {
    // The first listing starts the watcher, which then places its watches and reads once more.
    Client client(host.socket());
    client.call("library.list", listing_params);
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 2; ++i) client.call("library.list", listing_params);
  }

  // The reference: the same switches, one at a time, nothing else running. Each skill goes off,
  // on, off... as its switcher turns it under load, so that every switch alone writes too: a
  // switch to the state a skill is in already changes nothing and would be no reference.
  std::vector<Clock::duration> alone;
  for (int i = 0; i < switches * 2; ++i) {
    alone.push_back(
        switch_made(binary, skill_of(i % switcher_count), (i / switcher_count) % 2 == 1));
  }

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::uint64_t peak_kib = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      peak_kib = std::max(peak_kib, rss_kib(host.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < reader_count; ++r) {
    readers.emplace_back([&] {
      Client client(host.socket());
      while (!done.load()) {
        client.call("library.list", listing_params);
        client.call("status.snapshot", kStatusParams);
        reads.fetch_add(2);
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the readers are all in
  const std::uint64_t reads_before = reads.load();
  const auto start = Clock::now();
  std::mutex lock;
  std::vector<Clock::duration> loaded;
  std::vector<std::thread> switchers;
  for (int s = 0; s < switcher_count; ++s) {
    switchers.emplace_back([&, s] {
      std::vector<Clock::duration> own;
      for (int i = 0; i < switches; ++i)
        own.push_back(switch_made(binary, skill_of(s), i % 2 == 1));
      const std::lock_guard guard(lock);
      loaded.insert(loaded.end(), own.begin(), own.end());
    });
  }
  for (auto& t : switchers) t.join();
  const double seconds = ms(Clock::now() - start) / 1000.0;
  const std::uint64_t reads_during = reads.load() - reads_before;
  done.store(true);
  for (auto& t : readers) t.join();
  sampler.join();

  const double alone_p50 = percentile(alone, 0.5);
  const double alone_p99 = percentile(alone, 0.99);
  const double loaded_p50 = percentile(loaded, 0.5);
  const double loaded_p99 = percentile(loaded, 0.99);
  std::printf("skills %d, %d readers, %d switchers x %d switches, listing params %s\n", skills,
              reader_count, switcher_count, switches, listing_params.c_str());
  std::printf("switch alone: p50 %.1f ms, p99 %.1f ms\n", alone_p50, alone_p99);
  std::printf(
      "switch under load: p50 %.1f ms (x%.2f alone), p99 %.1f ms (x%.2f alone's p99, "
      "x%.2f alone's p50)\n",
      loaded_p50, loaded_p50 / alone_p50, loaded_p99, loaded_p99 / alone_p99,
      loaded_p99 / alone_p50);
  std::printf("readers: %.0f requests/s while switching\n",
              static_cast<double>(reads_during) / seconds);
  std::printf("host peak rss %.1f MiB\n", static_cast<double>(peak_kib) / 1024.0);
  return 0;
}

// Import of a 200-file, 5 MiB skill folder from the local GitHub: the GitHub client's fetch (ref,
// tree, downloads six at a time) and writing the files, beside `curl --parallel --parallel-max 6`
// downloading the same files into a folder, in the same run. The counter "ratio" of the import
// is its time over the reference's median, measured just before it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "github_fake.hpp"
#include "remote/github.hpp"

namespace {

namespace fs = std::filesystem;
using kestrom::github_fake::FakeCommit;
using kestrom::github_fake::FakeEntry;
using kestrom::github_fake::GithubFake;

// Serves one generated skill folder from a local fake and times two ways of bringing it to disk.
// Both benchmarks share the single Setup behind setup(): the curl one leaves its median in
// reference_seconds and the import one divides by it. The curl benchmark therefore has to be
// registered, and so run, first.
constexpr int kFiles = 200;
constexpr std::size_t kFolderBytes = 5 << 20;

struct Setup {
  GithubFake fake;
  std::vector<std::string> paths;
  fs::path scratch;
  double reference_seconds = 0;

  Setup() {
    std::vector<FakeEntry> entries;
    // Integer division: 5,242,880 / 200 gives 26,214 bytes a file, 80 bytes short of 5 MiB in
    // total.
    const std::size_t each = kFolderBytes / kFiles;
    for (int i = 0; i < kFiles; ++i) {
      // Twenty files to a folder, part-0 to part-9; file 45 is skill/part-2/file-45.md.
      std::string path =
          "skill/part-" + std::to_string(i / 20) + "/file-" + std::to_string(i) + ".md";
      std::string bytes(each, static_cast<char>('a' + i % 26));
      // The path is copied here because the next statement moves it into paths, from which curl's
      // list is made.
      entries.push_back({path, "blob", i % 10 == 0 ? "100755" : "100644", std::move(bytes)});
      paths.push_back(std::move(path));
    }
    fake.commit_add("bench/repo", kestrom::github_fake::fake_sha(1),
                    FakeCommit{std::move(entries)});
    fake.ref_set("bench/repo", "main", kestrom::github_fake::fake_sha(1));
    // The process id keeps two runs at the same time out of each other's folder.
    scratch = fs::temp_directory_path() / ("kestrom-bench-github-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
  }
  ~Setup() { fs::remove_all(scratch); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double curl_once(Setup& s) {
  const fs::path out = s.scratch / "curl";
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path config = s.scratch / "curl.config";
  {
    // The inner scope closes the file before curl starts to read it.
    std::ofstream file(config);
    for (const auto& path : s.paths) {
      file << "url = \"" << s.fake.raw_base() << "/bench/repo/" << kestrom::github_fake::fake_sha(1)
           << "/" << path << "\"\noutput = \"" << (out / path).string() << "\"\n";
    }
  }
  // With --fail an HTTP error counts as a failed transfer instead of being saved as if it were the
  // file.
  const std::string command =
      "curl --silent --fail --create-dirs --parallel --parallel-max 6 -K " + config.string();
  // Emptying the folder and writing the config stay outside the time; starting the shell and curl
  // is inside it.
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CurlParallelSix(benchmark::State& state) {
  Setup& s = setup();
  std::vector<double> times;
  for (auto _ : state) {
    const double seconds = curl_once(s);
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(times.begin(), times.end());
  // Of the 15 sorted times, index 7 is the middle one.
  s.reference_seconds = times[times.size() / 2];
}
BENCHMARK(BM_CurlParallelSix)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_GithubImport(benchmark::State& state) {
  Setup& s = setup();
  kestrom::host::ScopedGithubBases bases(s.fake.api_base(), s.fake.raw_base());
  std::vector<double> times;
  for (auto _ : state) {
    // Cleared before the clock starts, so no round can profit from what an earlier one left in the
    // cache.
    kestrom::host::github_tree_cache_clear();
    const fs::path out = s.scratch / "import";
    fs::remove_all(out);
    const auto start = std::chrono::steady_clock::now();
    auto listing = kestrom::host::github_skill_tree_fetch(kestrom::host::github_client_new(),
                                                          {"bench", "repo"}, "skill", "main", {});
    // A short listing would mean less work and a flattering ratio, so it ends the run.
    if (!listing || listing->files.size() != kFiles) std::abort();
    for (const auto& file : listing->files) {
      const fs::path target = out / file.path;
      fs::create_directories(target.parent_path());
      // The temporary stream is closed by the end of this statement, before the mode is set.
      // Writing is timed because curl's time includes writing its files too.
      std::ofstream(target, std::ios::binary)
          .write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
      ::chmod(target.c_str(), file.executable ? 0755 : 0644);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(times.begin(), times.end());
  // The reference stays 0 when the curl benchmark was filtered out; the counter is then left out
  // rather than divided by zero.
  if (s.reference_seconds > 0) {
    state.counters["ratio"] = times[times.size() / 2] / s.reference_seconds;
  }
}
BENCHMARK(BM_GithubImport)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();

// destination_digest over a tree of 20,000 small files and over a tree of 256 MiB, beside
// `sha256sum` and `openssl dgst -sha256` of the same files (find -print0 | xargs -0) in the same
// run. The closing lines give the ratios; the reference tools run as child processes, so every
// figure is wall-clock time with the files in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "kestrom/platform.hpp"

namespace {

namespace fs = std::filesystem;

std::string g_base;

void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// 20,000 files of 200 to 4,000 bytes in one folder (a review holds at most 20,000 lines, and
// every subfolder would take one), and 64 files of 4 MiB (256 MiB in all).
void make_trees() {
  char pattern[] = "/tmp/kestrom-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  g_base = pattern;
  fs::create_directories(g_base + "/small");
  fs::create_directories(g_base + "/large");
  std::mt19937_64 random(7);
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    bytes.resize(200 + random() % 3800);
    for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
    write_file(g_base + "/small/file-" + std::to_string(i) + ".md", bytes);
  }
  bytes.assign(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t r = random();
    std::memcpy(&bytes[i], &r, 8);
  }
  for (int i = 0; i < 64; ++i) {
    bytes[0] = static_cast<char>(i);
    write_file(g_base + "/large/blob-" + std::to_string(i) + ".bin", bytes);
  }
}

void BM_DestinationDigest(benchmark::State& state, const char* tree) {
  auto root = kestrom::platform::root_open(g_base);
  if (!root) {
    state.SkipWithError("root_open failed");
    return;
  }
  for (auto _ : state) {
    auto review = kestrom::platform::destination_digest(*root, tree);
    if (!review || !review->has_value()) {
      state.SkipWithError(review ? "absent" : review.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize((*review)->digest.data());
  }
}

void BM_Command(benchmark::State& state, const char* tree, const char* tool) {
  const std::string command =
      "find " + g_base + "/" + tree + " -type f -print0 | xargs -0 " + tool + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("command failed");
      return;
    }
  }
}

BENCHMARK_CAPTURE(BM_DestinationDigest, small, "small")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, small_sha256sum, "small", "sha256sum")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, small_openssl, "small", "openssl dgst -sha256")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DestinationDigest, large, "large")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, large_sha256sum, "large", "sha256sum")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, large_openssl, "large", "openssl dgst -sha256")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps each run's wall-clock time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (const char* tree : {"small", "large"}) {
      const std::string ours = find("BM_DestinationDigest/" + std::string(tree));
      double t = time_of(ours);
      double sum = time_of(find(std::string("BM_Command/") + tree + "_sha256sum"));
      double ssl = time_of(find(std::string("BM_Command/") + tree + "_openssl"));
      if (t <= 0 || sum <= 0 || ssl <= 0) continue;
      std::printf(
          "%s tree: destination_digest %.1f ms; sha256sum %.1f ms (%.2fx ours); "
          "openssl dgst %.1f ms (%.2fx ours)\n",
          tree, t, sum, sum / t, ssl, ssl / t);
    }
  }

 private:
  std::string find(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.rfind(prefix, 0) == 0) return name;
    }
    return {};
  }
  double time_of(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_trees();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ec;
  fs::remove_all(g_base, ec);
  benchmark::Shutdown();
  return 0;
}

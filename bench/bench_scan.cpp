// The sensitive-content scan over about 100 MiB of generated skill text (Markdown, shell
// scripts and JSON, with a few planted secrets), beside `rg -j1` with equivalent patterns over
// the same files in the same run. Both read the files from the page cache; the closing lines
// give min / median / max of the per-repetition time ratio (ours / rg).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrom/core/scan.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_base;
std::vector<fs::path> g_files;
constexpr std::size_t kTotalBytes = 100u << 20;
constexpr std::size_t kFileBytes = 256u << 10;
constexpr int kRepetitions = 7;

const char* const kWords[] = {
    "the",    "skill",  "agent",   "reads", "files",  "before", "running", "a",      "command",
    "with",   "review", "output",  "when",  "folder", "holds",  "script",  "value",  "step",
    "format", "check",  "library", "and",   "of",     "to",     "install", "config", "update",
    "each",   "line",   "build",   "tests", "note",   "use",    "return",  "state",  "remote",
};

std::string words(std::mt19937_64& random, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[random() % std::size(kWords)];
  }
  return out;
}

std::string markdown(std::mt19937_64& random) {
  std::string out =
      "---\nname: " + words(random, 2) + "\ndescription: " + words(random, 12) + "\n---\n\n";
  while (out.size() < kFileBytes) {
    switch (random() % 6) {
      case 0:
        out += "## " + words(random, 4) + "\n\n";
        break;
      case 1:
        out += "- " + words(random, 9) + " (see `" + words(random, 1) + ".md`)\n";
        break;
      case 2:
        out += "```bash\nexport PATH=\"$HOME/bin:$PATH\"\nrun --" + words(random, 1) + "=" +
               std::to_string(random() % 1000) + " ./scripts/" + words(random, 1) + ".sh\n```\n";
        break;
      case 3:
        out += "Version 2.4." + std::to_string(random() % 50) + " on 2026-03-" +
               std::to_string(10 + random() % 18) + ", see https://docs.kestrom.dev/" +
               words(random, 1) + "#" + words(random, 1) + "\n";
        break;
      default:
        out += words(random, 14) + ". " + words(random, 11) + ": " + words(random, 6) + ".\n";
        break;
    }
  }
  return out;
}

std::string script(std::mt19937_64& random) {
  std::string out = "#!/usr/bin/env bash\nset -euo pipefail\n";
  while (out.size() < kFileBytes) {
    out += "if [ -f \"$dir/" + words(random, 1) + ".json\" ]; then\n  count=$((count + " +
           std::to_string(random() % 9) + "))\n  echo \"" + words(random, 6) + ": $count\"\nfi\n";
  }
  return out;
}

std::string json_file(std::mt19937_64& random) {
  std::string out = "{\n  \"items\": [\n";
  while (out.size() < kFileBytes) {
    out += "    {\"id\": " + std::to_string(random() % 100000) + ", \"name\": \"" +
           words(random, 2) + "\", \"size\": " + std::to_string(random() % 5000) +
           ", \"tags\": [\"" + words(random, 1) + "\"], \"ratio\": 0." +
           std::to_string(random() % 1000) + "},\n";
  }
  return out + "    {}\n  ]\n}\n";
}

const char* const kPlanted[] = {
    "token: ghp_k8Vq2mZt9LwXp4Rn7sJd3HfB6yGc1Nu5QeTa\n",
    "password = \"k8Vq2mZt9LwX\"\n",
    "Phone: +49 30 9087 6152\n",
    "card 4539 1488 0343 6467\n",
    "Authorization: Bearer k8Vq2mZt9LwXp4Rn7sJd3HfB6y\n",
    "aws_key AKIAQ7ZK2M9XW4RT8NBV\n",
};

void make_files() {
  char pattern[] = "/tmp/kestrom-bench-scan-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  g_base = pattern;
  std::mt19937_64 random(11);
  std::size_t written = 0;
  for (int i = 0; written < kTotalBytes; ++i) {
    const fs::path folder = g_base / ("skill-" + std::to_string(i / 3));
    fs::create_directories(folder);
    std::string bytes;
    fs::path path;
    switch (i % 3) {
      case 0:
        bytes = markdown(random);
        path = folder / "SKILL.md";
        break;
      case 1:
        bytes = script(random);
        path = folder / "run.sh";
        break;
      default:
        bytes = json_file(random);
        path = folder / "data.json";
        break;
    }
    if (i % 25 == 0) bytes.insert(bytes.size() / 2, kPlanted[(i / 25) % std::size(kPlanted)]);
    std::ofstream(path, std::ios::binary) << bytes;
    g_files.push_back(path);
    written += bytes.size();
  }
}

std::string read_file(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void BM_SensitiveScan(benchmark::State& state) {
  std::size_t findings = 0;
  for (auto _ : state) {
    kestrom::core::SensitiveScan scan;
    for (const fs::path& path : g_files) {
      const std::string bytes = read_file(path);
      kestrom::core::sensitive_scan_file(path.string(), bytes, scan);
    }
    findings = scan.findings.size();
    benchmark::DoNotOptimize(scan.findings.data());
  }
  state.counters["findings"] = static_cast<double>(findings);
}

// Patterns of the same categories as the scanner's detectors.
const char* const kRgPatterns[] = {
    "-----BEGIN [A-Z ]*PRIVATE KEY-----",
    "\\b(ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36}\\b",
    "github_pat_[A-Za-z0-9_]{70,}",
    "\\b(xox[bpares]|xapp)-[A-Za-z0-9-]{20,}",
    "\\b(AKIA|ASIA)[A-Z0-9]{16}\\b",
    "\\bsk-(ant-|proj-|svcacct-|admin-)?[A-Za-z0-9_-]{32,}",
    "\\bAIza[A-Za-z0-9_-]{35}\\b",
    "\\b[sr]k_live_[A-Za-z0-9]{20,}",
    "\\beyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]{20,}",
    "(?i)authorization.*\\bbearer[ \\t]+[A-Za-z0-9+/=._~-]{20,}",
    "(?i)(password|passwd|secret|token|apikey)[\"']?[ ]*[:=]>?[ \\t]*[\"'`]?[^\\s\"'`]{8,200}",
    "\\+[1-9][0-9 ().-]{8,25}[0-9]",
    "\\b[2-6][0-9]{3}[ -]?[0-9]{4,6}[ -]?[0-9]{4,5}([ -]?[0-9]{1,4})?\\b",
    "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
};

// The patterns go in a file beside the scanned folder: some hold quotes a shell would take.
std::string rg_command() {
  const fs::path patterns = g_base.string() + ".patterns";
  std::ofstream out(patterns, std::ios::binary);
  for (const char* p : kRgPatterns) out << p << "\n";
  return "rg -j1 --no-config --no-ignore --hidden -c -f " + patterns.string() + " " +
         g_base.string() + " > /dev/null";
}

void BM_Ripgrep(benchmark::State& state) {
  const std::string command = rg_command();
  for (auto _ : state) {
    const int status = std::system(command.c_str());
    if (status != 0) {
      state.SkipWithError("rg failed (is ripgrep installed?)");
      return;
    }
  }
}

BENCHMARK(BM_SensitiveScan)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Ripgrep)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions);

// Keeps every repetition's wall-clock time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto ours = times_.find("BM_SensitiveScan");
    const auto rg = times_.find("BM_Ripgrep");
    if (ours == times_.end() || rg == times_.end()) return;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ours->second.size(), rg->second.size()); ++i) {
      ratios.push_back(ours->second[i] / rg->second[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    if (ratios.empty()) return;
    std::printf("scan / rg -j1 over %zu files (%.0f MiB): min %.2fx, median %.2fx, max %.2fx\n",
                g_files.size(), static_cast<double>(kTotalBytes) / (1 << 20), ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_files();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ec;
  fs::remove_all(g_base, ec);
  fs::remove(g_base.string() + ".patterns", ec);
  benchmark::Shutdown();
  return 0;
}

// managed_skills_list over a home whose shared library holds N skills, Claude's skills folder
// linked to it and Codex and Pi configured, listed again with nothing changed (the host's library
// view and the switches list this way). Two homes per count: agent files with no skill entries,
// and agent files holding an entry per skill, as they are right after switching every skill off
// for Claude (an override each) and for Codex (a `skills.config` entry each).
//
// Reference in the same run: a plain walk of the same roots that lstats every entry, resolves the
// links and reads every SKILL.md. Compare the two per count (ours ÷ the walk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_home.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace fs = std::filesystem;
using namespace kestrom::core;

namespace {

enum class AgentEntries { None, PerSkill };

using Home = kestrom::bench::BenchHome;

using kestrom::bench::write;

std::string skill_name(int i) { return "skill-" + std::to_string(10000 + i); }

Home* home_of(int skills, AgentEntries entries) {
  static std::map<std::pair<int, AgentEntries>, std::unique_ptr<Home>> built;
  auto& slot = built[{skills, entries}];
  if (slot) return slot.get();
  auto made = std::make_unique<Home>();
  std::string templ = (fs::temp_directory_path() / "kestrom-bench-inventory-XXXXXX").string();
  if (!::mkdtemp(templ.data())) std::abort();
  made->base = fs::canonical(templ);
  made->home = made->base / "home";
  const fs::path shared = made->home / ".agents/skills";
  std::string overrides;
  std::string config = "model = \"gpt\"\n";
  for (int i = 0; i < skills; ++i) {
    const std::string name = skill_name(i);
    const fs::path dir = shared / name;
    write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: benchmark skill " + name +
                                "\n---\n\nDo the thing, carefully.\n");
    write(dir / "reference.md", std::string(2048, 'r'));
    if (i > 0) overrides += ",";
    overrides += "\"" + name + "\":\"off\"";
    config +=
        "\n[[skills.config]]\npath = \"" + (dir / "SKILL.md").string() + "\"\nenabled = false\n";
  }
  fs::create_directories(made->home / ".claude");
  fs::create_directory_symlink(shared, made->home / ".claude/skills");
  const bool per_skill = entries == AgentEntries::PerSkill;
  write(made->home / ".claude/settings.json",
        per_skill ? "{\"skillOverrides\":{" + overrides + "}}\n" : "{}\n");
  write(made->home / ".codex/config.toml", per_skill ? config : "model = \"gpt\"\n");
  write(made->home / ".pi/agent/settings.json", "{}\n");
  auto opened = engine_state_open(made->base / "state");
  if (!opened) std::abort();
  made->state.emplace(std::move(*opened));
  // The first listing adopts every folder; the measured ones find nothing new.
  if (!managed_skills_list(*made->state, made->home)) std::abort();
  slot = std::move(made);
  return slot.get();
}

void per_skill_counter(benchmark::State& bench, int skills) {
  bench.SetItemsProcessed(bench.iterations() * skills);
  bench.counters["us_per_skill"] = benchmark::Counter(
      static_cast<double>(skills) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void listing(benchmark::State& bench, AgentEntries entries) {
  const int skills = static_cast<int>(bench.range(0));
  Home* home = home_of(skills, entries);
  for (auto _ : bench) {
    auto listed = managed_skills_list(*home->state, home->home);
    if (!listed || listed->skills.size() != static_cast<std::size_t>(skills)) {
      bench.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  per_skill_counter(bench, skills);
}

void BM_ListingUnchanged(benchmark::State& bench) { listing(bench, AgentEntries::None); }
void BM_ListingWithAgentEntries(benchmark::State& bench) { listing(bench, AgentEntries::PerSkill); }

// The walk a plain script would do over the same roots: lstat each entry, resolve a link, read
// the SKILL.md whole.
void BM_PlainWalk(benchmark::State& bench) {
  const int skills = static_cast<int>(bench.range(0));
  Home* home = home_of(skills, AgentEntries::None);
  std::vector<char> buffer(1 << 16);
  const fs::path roots[] = {home->home / ".agents/skills", home->home / ".claude/skills"};
  for (auto _ : bench) {
    std::size_t read = 0;
    for (const fs::path& root : roots) {
      for (const auto& entry : fs::directory_iterator(root)) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) != 0) std::abort();
        char resolved[PATH_MAX];
        if (::realpath(entry.path().c_str(), resolved) == nullptr) std::abort();
        const std::string skill_md = std::string(resolved) + "/SKILL.md";
        const int fd = ::open(skill_md.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
          read += static_cast<std::size_t>(n);
        ::close(fd);
      }
    }
    benchmark::DoNotOptimize(read);
  }
  per_skill_counter(bench, skills);
}

// Interleaved per count, so each ratio compares runs under the same load.
void counts(benchmark::internal::Benchmark* b) {
  b->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PlainWalk)->Apply(counts);
BENCHMARK(BM_ListingUnchanged)->Apply(counts);
BENCHMARK(BM_ListingWithAgentEntries)->Apply(counts);

}  // namespace

BENCHMARK_MAIN();

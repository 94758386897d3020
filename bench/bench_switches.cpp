// Switching every skill of a 500-skill shared library off and on again for Codex and for Claude
// (agent_availability_set_all, as `library.agents.setAll` runs it), beside a plain per-skill
// script in the same run: for each skill it reads the agent's file, edits it, and replaces it
// atomically and durably (temporary sibling, fsync, rename, fsync of the folder); for Claude it
// also removes or makes the skill's link. One iteration is the run off plus the run on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bench_home.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace fs = std::filesystem;
using namespace kestrom::core;

namespace {

constexpr int kSkills = 500;

using Home = kestrom::bench::BenchHome;

using kestrom::bench::write;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starting at 10000 gives every name the same length (skill-10000 to skill-10499), so no name is a
// prefix of another and each text edit handles keys of equal size.
std::string skill_name(int i) { return "skill-" + std::to_string(10000 + i); }

// Builds the home on the first call for an agent and hands back the same one afterwards. The
// benchmark library may call a benchmark function several times while settling its iteration
// count, and both benchmarks of an agent use this home, so the 500 skills are written once per
// agent.
Home* home_for(const std::string& agent) {
  static std::map<std::string, std::unique_ptr<Home>> built;
  auto& slot = built[agent];
  if (slot) return slot.get();
  auto made = std::make_unique<Home>();
  // mkdtemp overwrites the X characters in place, so the string must be mutable and holds the real
  // folder name afterwards.
  std::string templ = (fs::temp_directory_path() / "kestrom-bench-switch-XXXXXX").string();
  if (!::mkdtemp(templ.data())) std::abort();
  made->base = fs::canonical(templ);
  made->home = made->base / "home";
  const fs::path shared = made->home / ".agents/skills";
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = skill_name(i);
    write(shared / name / "SKILL.md",
          "---\nname: " + name + "\ndescription: benchmark skill " + name + "\n---\n\nBody.\n");
  }
  // Every skill starts with its link present, the "on" state, so the first run off has a link to
  // remove for each.
  fs::create_directories(made->home / ".claude/skills");
  for (int i = 0; i < kSkills; ++i) {
    fs::create_directory_symlink(shared / skill_name(i),
                                 made->home / ".claude/skills" / skill_name(i));
  }
  write(made->home / ".claude/settings.json", "{}\n");
  write(made->home / ".codex/config.toml", "model = \"gpt\"\n");
  auto opened = engine_state_open(made->base / "state");
  if (!opened) std::abort();
  made->state.emplace(std::move(*opened));
  // Runs once here, before any timed loop, so its cost stays out of the figures.
  if (!managed_skills_list(*made->state, made->home)) std::abort();
  slot = std::move(made);
  return slot.get();
}

void BM_SetAll(benchmark::State& bench, const char* agent) {
  Home* home = home_for(agent);
  for (auto _ : bench) {
    // Off comes first because the home starts switched on, and ending on restores that start. Each
    // pass then has all 500 skills to change, which the check on `changed` relies on.
    for (const AgentSwitch to : {AgentSwitch::Off, AgentSwitch::On}) {
      auto done = agent_availability_set_all(*home->state, home->home, agent, to);
      if (!done || !done->skipped.empty() || done->changed.size() != kSkills) {
        bench.SkipWithError(done ? "a skill was skipped or left alone"
                                 : done.error().display().c_str());
        return;
      }
    }
  }
  // The counter's value is 2 × 500 × 0.001 = 1, thousands of switches per iteration. The rate flag
  // multiplies by iterations and divides by seconds, and the invert flag turns that over, so an
  // iteration of 2 s reads as 2 ms per skill.
  bench.counters["ms_per_skill"] =
      benchmark::Counter(2.0 * kSkills * 1e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void durable_replace(const fs::path& file, const std::string& text) {
  // The temporary file sits in the target's own folder because rename is atomic only within one
  // filesystem.
  const fs::path temp = file.parent_path() / (".tmp-" + file.filename().string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file. A short write counts as failure.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0) {
    std::abort();
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) std::abort();
  // The rename is a change to the folder, so the folder needs its own fsync to make it durable.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
}

// The script's Codex edit: the skill's entry appended, or its `enabled` flipped in place.
void script_codex(const fs::path& home, int i, bool on) {
  const fs::path config = home / ".codex/config.toml";
  std::string text = read(config);
  const std::string path = (home / ".agents/skills" / skill_name(i) / "SKILL.md").string();
  // The searched text runs through "enabled = ", so one find locates both the skill's entry and
  // the position of its value.
  const std::string entry = "path = \"" + path + "\"\nenabled = ";
  const std::size_t at = text.find(entry);
  if (at == std::string::npos) {
    text += "\n[[skills.config]]\n" + entry + (on ? "true" : "false") + "\n";
  } else {
    const std::size_t value = at + entry.size();
    // The value ends at the newline that the append branch always writes, so only "true" or
    // "false" is replaced.
    text.replace(value, text.find('\n', value) - value, on ? "true" : "false");
  }
  durable_replace(config, text);
}

// The script's Claude edit: the override set in settings.json (parsed no further than a plain
// text edit needs), then the link removed or made.
void script_claude(const fs::path& home, int i, bool on) {
  const fs::path settings = home / ".claude/settings.json";
  std::string text = read(settings);
  // The key includes the value's opening quote, as in "skill-10003":", so the value starts right
  // after the match.
  const std::string key = "\"" + skill_name(i) + "\":\"";
  const std::size_t at = text.find(key);
  const std::string value = on ? "on" : "off";
  if (at == std::string::npos) {
    const std::size_t open = text.find("\"skillOverrides\":{");
    if (open == std::string::npos) {
      // Replaces the whole text, which loses nothing because the benchmark starts this file as an
      // empty object.
      text = "{\"skillOverrides\":{" + key + value + "\"}}\n";
    } else {
      // 18 is the length of "skillOverrides":{ with its quotes, colon and brace. The new entry
      // goes in front with a trailing comma, valid because an earlier entry always follows.
      text.insert(open + 18, key + value + "\",");
    }
  } else {
    const std::size_t start = at + key.size();
    text.replace(start, text.find('"', start) - start, value);
  }
  durable_replace(settings, text);
  const fs::path link = home / ".claude/skills" / skill_name(i);
  // Creating a link that already exists throws, so an on call must follow an off call for the same
  // skill. Removal deletes the link itself, not the skill folder behind it.
  if (on) {
    fs::create_directory_symlink(home / ".agents/skills" / skill_name(i), link);
  } else {
    fs::remove(link);
  }
}

void BM_PlainScript(benchmark::State& bench, const char* agent) {
  Home* home = home_for(agent);
  // The script edits its own configuration and links here, leaving those used by BM_SetAll
  // untouched; only the skill folders are shared, through a link.
  const fs::path scratch = home->base / "script";
  fs::create_directories(scratch / ".codex");
  fs::create_directories(scratch / ".claude/skills");
  fs::create_directories(scratch / ".agents");
  if (!fs::exists(scratch / ".agents/skills")) {
    fs::create_directory_symlink(home->home / ".agents/skills", scratch / ".agents/skills");
  }
  // Resetting both files on each call makes the first run off add 500 entries, while later runs
  // edit them in place.
  write(scratch / ".codex/config.toml", "model = \"gpt\"\n");
  write(scratch / ".claude/settings.json", "{}\n");
  const bool codex = std::string(agent) == "codex";
  // For Codex the condition is false at once, so no links are made. For Claude, links left by an
  // earlier call are kept.
  for (int i = 0; !codex && i < kSkills; ++i) {
    if (!fs::is_symlink(scratch / ".claude/skills" / skill_name(i))) {
      fs::create_directory_symlink(home->home / ".agents/skills" / skill_name(i),
                                   scratch / ".claude/skills" / skill_name(i));
    }
  }
  for (auto _ : bench) {
    for (const bool on : {false, true}) {
      for (int i = 0; i < kSkills; ++i) {
        codex ? script_codex(scratch, i, on) : script_claude(scratch, i, on);
      }
    }
  }
  bench.counters["ms_per_skill"] =
      benchmark::Counter(2.0 * kSkills * 1e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

// Interleaved, reference first, so each ratio compares runs under the same load.
BENCHMARK_CAPTURE(BM_PlainScript, codex, "codex")->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is used because waiting on fsync takes little CPU time and would otherwise
// hardly count.
BENCHMARK_CAPTURE(BM_SetAll, codex, "codex")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainScript, claude, "claude")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SetAll, claude, "claude")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

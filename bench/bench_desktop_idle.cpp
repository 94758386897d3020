// The desktop's memory while idle, WebKit included: kestrom-desktop under Xvfb with its page
// loaded and no engine, measured once its web process has run for a few seconds, as the resident
// and the proportional set of the program and every process it started (WebKit's web and network
// processes), beside the budget of 120 MiB. Xvfb itself is not counted. Each round also measures
// a bare WebKit view (webkit_view_floor.cpp) the same way, in alternating order, so the ratio to
// it shows what the desktop adds over what WebKit, GTK and Mesa hold by themselves; the file
// pages a process maps depend on the page cache, which other programs' work moves, and the pair
// sees the same cache.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kBudgetMiB = 120.0;

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::string command_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// kB of a field of /proc/<pid>/smaps_rollup.
double field_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

struct TreeMemory {
  double rss_mib = 0;
  double pss_mib = 0;
  double pss_anon_mib = 0;
  int processes = 0;
  bool ok = false;
};

// The program and what it started; not the X server or the script around them.
std::set<int> program_tree(int root) {
  const auto tree = parents();
  std::set<int> inside = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, parent] : tree) {
      if (inside.count(parent) && inside.insert(child).second) grew = true;
    }
  }
  std::set<int> out;
  for (int p : inside) {
    const std::string name = command_of(p);
    if (name != "Xvfb" && name != "xvfb-run" && name != "xauth") out.insert(p);
  }
  return out;
}

bool web_process_started(const std::set<int>& tree) {
  for (int p : tree) {
    if (command_of(p) == "WebKitWebProces") return true;
  }
  return false;
}

// Starts the program under its own Xvfb, waits for its web process and then for the page's first
// load to settle, and sums the tree's memory.
TreeMemory idle_memory_of(const std::string& program, const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                   program};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const bool spawned =
      ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data()) == 0;
  posix_spawnattr_destroy(&attributes);
  TreeMemory memory;
  if (!spawned) return memory;
  for (int i = 0; i < 80 && !web_process_started(program_tree(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Before the updater's first check at 8 s, so no download is counted.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto tree = program_tree(pid);
  memory.ok = web_process_started(tree);
  for (int p : tree) {
    memory.rss_mib += field_kib(p, "Rss") / 1024.0;
    memory.pss_mib += field_kib(p, "Pss") / 1024.0;
    memory.pss_anon_mib += field_kib(p, "Pss_Anon") / 1024.0;
    ++memory.processes;
  }
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return memory;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_DesktopIdleMemory(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-desktop-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path home = pattern;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::vector<std::string> environment = {"HOME=" + (home / "home").string(),
                                                "LOCALAPPDATA=" + (home / "local").string(),
                                                "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                                "KESTROM_NO_AUTO_SERVICE=1", "PATH=/usr/bin:/bin"};
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> pss, rss, floor_pss, ratios, anon, floor_anon;
  int processes = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      TreeMemory ours;
      TreeMemory floor;
      // Odd rounds start with ours, so neither side always meets the cache the other warmed.
      if (round % 2 == 0) {
        floor = idle_memory_of(KESTROM_WEBKIT_VIEW_FLOOR_BINARY, environment);
        ours = idle_memory_of(KESTROM_DESKTOP_BINARY, environment);
      } else {
        ours = idle_memory_of(KESTROM_DESKTOP_BINARY, environment);
        floor = idle_memory_of(KESTROM_WEBKIT_VIEW_FLOOR_BINARY, environment);
      }
      if (!ours.ok || !floor.ok) {
        state.SkipWithError("a program under Xvfb did not start its web process");
        break;
      }
      pss.push_back(ours.pss_mib);
      rss.push_back(ours.rss_mib);
      floor_pss.push_back(floor.pss_mib);
      anon.push_back(ours.pss_anon_mib);
      floor_anon.push_back(floor.pss_anon_mib);
      ratios.push_back(ours.pss_mib / floor.pss_mib);
      processes = ours.processes;
    }
  }
  if (!pss.empty()) {
    state.counters["pss_mib_median"] = median_of(pss);
    state.counters["pss_mib_min"] = *std::min_element(pss.begin(), pss.end());
    state.counters["pss_mib_max"] = *std::max_element(pss.begin(), pss.end());
    state.counters["rss_mib_median"] = median_of(rss);
    state.counters["floor_pss_mib_median"] = median_of(floor_pss);
    // The anonymous part is the steady one: the mapped file part shrinks when the machine
    // reclaims page cache.
    state.counters["pss_anon_mib_median"] = median_of(anon);
    state.counters["floor_pss_anon_mib_median"] = median_of(floor_anon);
    state.counters["pss_to_budget"] = median_of(pss) / kBudgetMiB;
    state.counters["floor_to_budget"] = median_of(floor_pss) / kBudgetMiB;
    state.counters["processes"] = processes;
    // ratio_* are the desktop's PSS over the bare view's, round by round.
    kestrom::bench::paired_round_counters(state, ratios);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
}
BENCHMARK(BM_DesktopIdleMemory)->Arg(5)->ArgName("rounds")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

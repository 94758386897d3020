// The desktop's memory while idle, WebKit included: kestrom-desktop under Xvfb with its page
// loaded and no engine, measured after five seconds as the resident and the proportional set of
// the program and every process it started (WebKit's web and network processes), beside the
// budget of 120 MiB. Xvfb itself is not counted.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                   KESTROM_DESKTOP_BINARY};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double rss = 0;
  double pss = 0;
  int processes = 0;
  for (auto _ : state) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data()) != 0) {
      state.SkipWithError("xvfb-run could not be started");
      break;
    }
    posix_spawnattr_destroy(&attributes);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto tree = parents();
    std::set<int> inside = {pid};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [child, parent] : tree) {
        if (inside.count(parent) && inside.insert(child).second) grew = true;
      }
    }
    rss = pss = 0;
    processes = 0;
    for (int p : inside) {
      const std::string name = command_of(p);
      // The program and what it started; not the X server or the script around them.
      if (name == "Xvfb" || name == "xvfb-run" || name == "xauth") continue;
      rss += field_kib(p, "Rss") / 1024.0;
      pss += field_kib(p, "Pss") / 1024.0;
      ++processes;
    }
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.counters["rss_mib"] = rss;
  state.counters["pss_mib"] = pss;
  state.counters["processes"] = processes;
  state.counters["rss_to_budget"] = rss / kBudgetMiB;
  state.counters["pss_to_budget"] = pss / kBudgetMiB;
  std::error_code ignored;
  fs::remove_all(home, ignored);
}
BENCHMARK(BM_DesktopIdleMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

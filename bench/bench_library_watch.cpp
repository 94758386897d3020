// The library watcher of a real `kestrom serve` on a home of 2,000 skills: the inotify watches
// it holds per skill folder, what the host's memory grows by once it watches, what an idle
// watched library costs (processor time and wake-ups of the host over 10 quiet seconds, with a
// subscriber connected), and the time from a SKILL.md edit to its library.changed event over
// 1,000 edits. Each figure is printed beside its target, with their ratio.
//
// Usage: bench_library_watch [skills] [edits]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_bench_client.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/profile.hpp"
#include "process_cpu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kestrom::bench_host;

std::string skill_text(int i, int edit) {
  char name[32];
  std::snprintf(name, sizeof name, "skill-%04d", i);
  return std::string("---\nname: ") + name + "\ndescription: Does task " + std::to_string(i) +
         ", edit " + std::to_string(edit) + ".\n---\n\n# Task\n";
}

fs::path skill_folder(const fs::path& home, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "skill-%04d", i);
  return home / ".agents/skills" / name;
}

// Skills in the shared folder, each a SKILL.md and a script in a folder of its own.
void shared_skills_make(const fs::path& home, int count) {
  for (int i = 0; i < count; ++i) {
    write(skill_folder(home, i) / "SKILL.md", skill_text(i, 0));
    write(skill_folder(home, i) / "scripts/run.sh", "#!/bin/sh\necho run\n");
  }
}

// inotify watches held by the process (one "inotify wd:" line per watch in its fdinfo).
std::size_t inotify_watches(int pid) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
  }
  return count;
}

// Voluntary context switches of each thread (by thread id): each is a wake-up after a sleep.
std::map<std::string, std::uint64_t> wakeups(int pid) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[task.path().filename().string()] = std::strtoull(line.c_str() + 24, nullptr, 10);
      }
    }
  }
  return out;
}

// An event stream: the arrival time of every library.changed frame.
class Subscriber {
 public:
  explicit Subscriber(const std::string& socket) {
    connection_.emplace(connection_after_hello(socket));
    const auto request =
        contracts::json::value_from_json(R"({"id":1,"method":"events.subscribe","params":{}})");
    if (auto sent = host::frame_write_json(*connection_, *request); !sent) {
      fail("subscribe", sent.error().message);
    }
    reader_ = std::thread([this] {
      for (;;) {
        auto frame = host::frame_read(*connection_);
        if (!frame) return;
        const auto* event = frame->find("event");
        if (event == nullptr || !event->is_string() || event->as_string() != "library.changed") {
          continue;
        }
        const std::lock_guard guard(lock_);
        arrivals_.push_back(Clock::now());
        wake_.notify_all();
      }
    });
  }
  ~Subscriber() {
    connection_->stream().shutdown_both();
    reader_.join();
  }
  std::size_t count() {
    const std::lock_guard guard(lock_);
    return arrivals_.size();
  }
  // The arrival of event number `n` (from 0), or none within the time.
  std::optional<Clock::time_point> wait_for(std::size_t n, Clock::duration within) {
    std::unique_lock guard(lock_);
    if (!wake_.wait_for(guard, within, [&] { return arrivals_.size() > n; })) return std::nullopt;
    return arrivals_[n];
  }

 private:
  std::optional<host::PipeConnection> connection_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Clock::time_point> arrivals_;
};

void line(const char* what, double value, double target, const char* unit) {
  std::printf("%-44s %10.2f %-4s target %8.2f  ratio %.3f\n", what, value, unit, target,
              target == 0 ? 0.0 : value / target);
}

}  // namespace

int main(int argc, char** argv) {
  const int skills = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int edits = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-watch-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "run");
  shared_skills_make(root, skills);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(KESTROM_CLI_BINARY, KESTROM_CLI_BINARY, "serve", "--profile", "default", "--issuer",
            "https://example.test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto location =
      host::profile_location_new("default", (root / "local/kestrom/default").string());
  std::string socket;
  for (int i = 0; i < 1000 && socket.empty(); ++i) {
    if (auto record = host::host_endpoint_record_of_holder(location.folder)) {
      socket = record->socket;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (socket.empty()) return 1;

  {
    // Measured once the listing's connection has closed: the host gives back what the
    // connection's work freed, so what stays is what the watching keeps (snapshot and watches).
    const std::uint64_t before_kib = rss_kib(pid);
    const std::uint64_t before_anon_kib = proc_status_kib(pid, "RssAnon:");
    Client(socket).call("library.list", R"({"parts":true})");
    std::this_thread::sleep_for(1s);  // the second plan, with the skill folders, is applied
    const std::uint64_t watching_kib = rss_kib(pid);
    const std::uint64_t watching_anon_kib = proc_status_kib(pid, "RssAnon:");
    Client client(socket);
    const std::size_t watches = inotify_watches(pid);
    std::printf("skills %d, host RSS %.1f MiB before the first listing, %.1f MiB watching\n",
                skills, before_kib / 1024.0, watching_kib / 1024.0);
    line("inotify watches per skill folder", static_cast<double>(watches) / skills, 2.0, "");
    line("RSS growth once watching (MiB)", (watching_kib - before_kib) / 1024.0, 8.0, "MiB");
    // The rest of the growth is file pages: the program's own code, read in as the listing
    // first runs it, which the kernel can drop and read again at any time.
    std::printf(
        "  of which heap and other anonymous memory: %.1f MiB\n",
        (static_cast<double>(watching_anon_kib) - static_cast<double>(before_anon_kib)) / 1024.0);

    Subscriber subscriber(socket);
    std::this_thread::sleep_for(500ms);
    const double cpu0 = tests::process_cpu_seconds(pid);
    const auto wake0 = wakeups(pid);
    std::this_thread::sleep_for(10s);
    const double cpu_percent = 100.0 * (tests::process_cpu_seconds(pid) - cpu0) / 10.0;
    const auto wake1 = wakeups(pid);
    double busiest = 0;
    std::printf("idle, 10 s with a subscriber: CPU %.2f %%; wake-ups/s per thread:", cpu_percent);
    for (const auto& [tid, count] : wake1) {
      const auto was = wake0.find(tid);
      const double rate = (count - (was == wake0.end() ? 0 : was->second)) / 10.0;
      std::printf(" %s:%.1f", tid.c_str(), rate);
      busiest = std::max(busiest, rate);
    }
    std::printf(" (the main thread is %d)\n", pid);
    line("idle wake-ups/s, busiest thread", busiest, 1.0, "/s");

    std::vector<double> latencies;
    std::size_t lost = 0;
    for (int e = 0; e < edits; ++e) {
      const int skill = (e * 7919) % skills;
      const std::size_t seen = subscriber.count();
      const auto start = Clock::now();
      write(skill_folder(root, skill) / "SKILL.md", skill_text(skill, e + 1));
      const auto arrived = subscriber.wait_for(seen, 5s);
      if (!arrived) {
        ++lost;
        continue;
      }
      latencies.push_back(ms(*arrived - start));
      // Whatever else the edit caused arrives before the next one starts.
      std::this_thread::sleep_for(20ms);
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      if (latencies.empty()) return 0.0;
      return latencies[std::min(latencies.size() - 1,
                                static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("edits %d, events missed %zu, latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                edits, lost, pct(0.5), pct(0.99), latencies.empty() ? 0.0 : latencies.back());
    line("edit-to-event latency p99 (ms)", pct(0.99), 400.0, "ms");
    line("edit-to-event latency p50 over the 300 ms quiet", pct(0.5), 300.0, "ms");
    client.call("service.stop", "{}");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

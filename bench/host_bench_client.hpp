// The host benchmarks' client: one connection to a real host that says hello and sends requests
// one at a time, with the process and timing figures they print.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/profile.hpp"

namespace kestrom::bench_host {

using Clock = std::chrono::steady_clock;

// One "Key:  N kB" line of /proc/<pid>/status ("VmRSS:", "RssAnon:", "RssFile:").
inline std::uint64_t proc_status_kib(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

inline std::uint64_t rss_kib(int pid) { return proc_status_kib(pid, "VmRSS:"); }

// The host a benchmark started, stopped when it fails: left running, it would hold the
// benchmark's output open.
inline pid_t& started_host() {
  static pid_t pid = -1;
  return pid;
}

[[noreturn]] inline void fail(std::string_view what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", std::string(what).c_str(), message.c_str());
  if (started_host() > 0) ::kill(started_host(), SIGTERM);
  std::exit(1);
}

// A connection to the host at `socket` that has said hello, with no read time-out.
inline host::PipeConnection connection_after_hello(const std::string& socket) {
  auto connection = host::pipe_connect(socket);
  if (!connection) fail("connect", connection.error().message);
  if (auto hello = host::host_client_handshake(*connection, "bench"); !hello) {
    fail("hello", hello.error().message);
  }
  (void)connection->set_read_timeout(std::nullopt);
  return std::move(*connection);
}

class Client {
 public:
  explicit Client(const std::string& socket) {
    connection_.emplace(connection_after_hello(socket));
  }
  // One request and its reply (with its parts, as the command line asks for a listing); the
  // time it took.
  Clock::duration call(std::string_view method, std::string_view params) {
    const auto start = Clock::now();
    const std::string text = "{\"id\":" + std::to_string(++id_) + ",\"method\":\"" +
                             std::string(method) + "\",\"params\":" + std::string(params) + "}";
    if (auto sent = host::frame_write_json(*connection_, *contracts::json::value_from_json(text));
        !sent) {
      fail("request", sent.error().message);
    }
    for (;;) {
      auto frame = host::frame_read(*connection_);
      if (!frame) fail("reply", frame.error().message);
      if (frame->find("part") != nullptr) continue;
      if (frame->find("result") == nullptr) {
        std::fprintf(stderr, "%s failed: %s\n", std::string(method).c_str(),
                     contracts::json::to_json(*frame).c_str());
        std::abort();
      }
      break;
    }
    return Clock::now() - start;
  }

 private:
  std::optional<host::PipeConnection> connection_;
  std::uint64_t id_ = 0;
};

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<Clock::duration> samples, double at) {
  std::sort(samples.begin(), samples.end());
  return ms(samples[static_cast<std::size_t>(at * static_cast<double>(samples.size() - 1))]);
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Skills spread over the folders of three agents, each a SKILL.md, a script and a nested file.
inline void skills_make(const std::filesystem::path& home, int count) {
  const std::filesystem::path folders[] = {home / ".agents/skills", home / ".claude/skills",
                                           home / ".codex/skills"};
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "skill-%04d", i);
    const std::filesystem::path skill = folders[i % 3] / name;
    write(skill / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: Does task " +
                                  std::to_string(i) + ".\n---\n\n# Task\n");
    write(skill / "scripts/run.sh", "#!/bin/sh\necho run\n");
    write(skill / "reference/deep/notes.md", "Notes.\n");
  }
}

// A real `kestrom serve` over a temporary home of `skills` skills; this process's HOME,
// LOCALAPPDATA and XDG_RUNTIME_DIR lead to it, so commands started from here reach it too.
class BenchHost {
 public:
  BenchHost(const char* binary, int skills) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrom-bench-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "run");
    skills_make(root_, skills);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(binary, binary, "serve", "--profile", "default", "--issuer", "https://example.test",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started_host() = pid_;
    const auto location =
        host::profile_location_new("default", (root_ / "local/kestrom/default").string());
    for (int i = 0; i < 1000 && socket_.empty(); ++i) {
      if (auto record = host::host_endpoint_record_of_holder(location.folder)) {
        socket_ = record->socket;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (socket_.empty()) fail("serve", "the host did not start");
  }
  ~BenchHost() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  const std::string& socket() const { return socket_; }
  int pid() const { return pid_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace kestrom::bench_host

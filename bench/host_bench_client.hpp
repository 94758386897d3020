// The host benchmarks' client: one connection to a real host that says hello and sends requests
// one at a time, with the process and timing figures they print.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"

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

[[noreturn]] inline void fail(std::string_view what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", std::string(what).c_str(), message.c_str());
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

}  // namespace kestrom::bench_host

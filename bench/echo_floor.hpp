// The floor of the host's round trips: an echo thread over a Unix stream socket that reads one
// frame and writes it back, so a benchmark's ratio counts only what the host adds.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/platform/socket.hpp"

namespace kestrom::bench_host {

// One round trip of `request` per iteration, through a socket at `socket_path`. The thread
// answers each frame with `reply`, read as `reply_frames` frames, or with the frame itself when
// `reply` is empty.
inline void echo_round_trips(benchmark::State& state, const std::string& socket_path,
                             const std::string& request, const std::string& reply = {},
                             std::size_t reply_frames = 1) {
  std::filesystem::remove(socket_path);
  auto listener = *platform::socket_listen_replacing_stale(socket_path);
  std::thread echo([&] {
    auto stream = listener.accept();
    if (!stream) return;
    for (;;) {
      char header[4];
      if (!stream->read_exact(header, 4)) return;
      const std::uint32_t n = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                              (std::uint32_t(std::uint8_t(header[1])) << 16) |
                              (std::uint32_t(std::uint8_t(header[2])) << 8) |
                              std::uint32_t(std::uint8_t(header[3]));
      std::string body(n, '\0');
      if (!stream->read_exact(body.data(), n)) return;
      if (!stream->write_all(reply.empty() ? std::string(header, 4) + body : reply)) return;
    }
  });
  host::PipeConnection connection(*platform::socket_connect(socket_path));
  for (auto _ : state) {
    if (!host::frame_write_bytes(connection, request)) std::abort();
    for (std::size_t i = 0; i < reply_frames; ++i) {
      auto answer = host::frame_read(connection);
      if (!answer) std::abort();
      benchmark::DoNotOptimize(answer);
    }
  }
  connection.stream().shutdown_both();
  listener.shutdown();
  echo.join();
}

}  // namespace kestrom::bench_host

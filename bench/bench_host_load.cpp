// The host under many clients: a real `kestrom serve` on a home of 1,000 skills, listed by one
// client at a time (the reference), then by 32 clients at once, then by 32 clients that also ask
// for the setup health; the host's memory after its first listing, at its peak and once the
// clients are gone. Prints each figure and its ratio to the reference measured in the same run.
//
// Usage: bench_host_load [skills] [rounds per client] [kestrom binary, to compare another build]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_bench_client.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kestrom::bench_host;

constexpr int kClients = 32;

struct Burst {
  std::vector<Clock::duration> listing;
  std::vector<Clock::duration> health;
  Clock::duration wall{};
  std::uint64_t peak_kib = 0;
};

// kClients clients at once, each on its own connection, `rounds` times each.
Burst burst(const std::string& socket, int pid, int rounds, bool with_health) {
  Burst out;
  std::mutex lock;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      out.peak_kib = std::max(out.peak_kib, rss_kib(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      Client client(socket);
      std::vector<Clock::duration> listing;
      std::vector<Clock::duration> health;
      for (int r = 0; r < rounds; ++r) {
        listing.push_back(client.call("library.list", R"({"parts":true})"));
        if (with_health) health.push_back(client.call("library.setupHealth", "{}"));
      }
      const std::lock_guard guard(lock);
      out.listing.insert(out.listing.end(), listing.begin(), listing.end());
      out.health.insert(out.health.end(), health.begin(), health.end());
    });
  }
  for (auto& t : clients) t.join();
  out.wall = Clock::now() - start;
  done.store(true);
  sampler.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int skills = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  const char* binary = argc > 3 ? argv[3] : KESTROM_CLI_BINARY;
  const BenchHost host(binary, skills);
  const std::string& socket = host.socket();
  const int pid = host.pid();

  // The reference: one client, one request at a time.
  std::vector<Clock::duration> serial_listing;
  std::vector<Clock::duration> serial_health;
  std::uint64_t first_kib = 0;
  {
    Client client(socket);
    for (int i = 0; i < 10; ++i) {
      serial_listing.push_back(client.call("library.list", R"({"parts":true})"));
      if (i == 0) first_kib = rss_kib(pid);
      serial_health.push_back(client.call("library.setupHealth", "{}"));
    }
  }
  const double serial_list_ms = percentile(serial_listing, 0.5);
  const double serial_health_ms = percentile(serial_health, 0.5);

  const Burst listing = burst(socket, pid, rounds, false);
  const Burst mixed = burst(socket, pid, rounds, true);
  // The clients are gone; the host is idle.
  std::this_thread::sleep_for(2s);
  const std::uint64_t after_kib = rss_kib(pid);

  const double listing_p50 = percentile(listing.listing, 0.5);
  const double mixed_list_p50 = percentile(mixed.listing, 0.5);
  const double mixed_health_p50 = percentile(mixed.health, 0.5);
  std::printf("skills %d, %d clients x %d rounds\n", skills, kClients, rounds);
  std::printf("serial: listing p50 %.1f ms, setup health p50 %.1f ms, %.1f requests/s\n",
              serial_list_ms, serial_health_ms, 1000.0 / (serial_list_ms + serial_health_ms) * 2);
  std::printf("32 listing: p50 %.1f ms (x%.2f serial), p90 %.1f ms (x%.2f), %.1f listings/s\n",
              listing_p50, listing_p50 / serial_list_ms, percentile(listing.listing, 0.9),
              percentile(listing.listing, 0.9) / serial_list_ms,
              static_cast<double>(listing.listing.size()) / (ms(listing.wall) / 1000.0));
  std::printf(
      "32 listing + setup health: listing p50 %.1f ms (x%.2f), setup health p50 %.1f ms (x%.2f), "
      "%.1f requests/s\n",
      mixed_list_p50, mixed_list_p50 / serial_list_ms, mixed_health_p50,
      mixed_health_p50 / serial_health_ms,
      static_cast<double>(mixed.listing.size() + mixed.health.size()) / (ms(mixed.wall) / 1000.0));
  std::printf(
      "rss: after first listing %.1f MiB, peak %.1f MiB, after the clients left %.1f MiB "
      "(x%.2f of after first listing)\n",
      first_kib / 1024.0, std::max(listing.peak_kib, mixed.peak_kib) / 1024.0, after_kib / 1024.0,
      static_cast<double>(after_kib) / static_cast<double>(first_kib));

  return 0;
}

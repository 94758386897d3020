// 1,000 sequential GETs of an answer of about 1 KiB from the fake service's program over plain
// HTTP, through the hosted request builder (which keeps no idle connection for http://), beside
// the curl program fetching the same 1,000 URLs one after another in one process, in the same
// run. Counters: ours_ms, curl_ms and ratio (ours / curl), where curl closes each connection as
// ours does; and curl_reuse_ms with ratio_reuse for curl keeping its one connection open (which
// the fake's server answers slowly: it sends without TCP_NODELAY, so each answer on a kept
// connection waits for the delayed acknowledgement).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "account_support.hpp"

namespace {

namespace account_test = kestrom::account_test;

void BM_HostedGetsBesideCurl(benchmark::State& state) {
  account_test::FakeProgram fake;
  const auto device = fake.account_add("Ada", "computer A");
  // Devices make the list answer about 1 KiB.
  for (int i = 0; i < 4; ++i) fake.device_add(device.account_id, "computer " + std::to_string(i));
  auto client = account_test::loopback_client(fake.address());
  kestrom::core::HostedRequest request;
  request.method = "GET";
  request.path = "/devices";
  auto probe = kestrom::host::hosted_request(*client, request, device.access_token);
  if (!probe || probe->status != 200) {
    state.SkipWithError("the fake did not answer");
    return;
  }
  constexpr int kRequests = 1000;
  account_test::TempFolder folder;
  for (const bool closing : {true, false}) {
    std::ofstream config(folder / (closing ? "close.config" : "reuse.config"));
    config << "silent\nheader = \"X-Kestrom-Protocol: 1\"\nheader = \"Accept: application/json\"\n"
           << "header = \"Authorization: Bearer " << device.access_token << "\"\n";
    if (closing) config << "header = \"Connection: close\"\n";
    for (int i = 0; i < kRequests; ++i) {
      config << "url = \"" << fake.address() << "/api/native/v1/devices\"\noutput = /dev/null\n";
    }
  }
  const std::string curl = "curl --noproxy '*' --config " + (folder / "close.config");
  const std::string curl_reuse = "curl --noproxy '*' --config " + (folder / "reuse.config");
  double curl_reuse_ms = 0;
  double ours_ms = 0;
  double curl_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < kRequests; ++i) {
      auto answer = kestrom::host::hosted_request(*client, request, device.access_token);
      if (!answer) {
        state.SkipWithError("a request failed");
        return;
      }
      bytes += answer->body.size();
    }
    const auto middle = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const auto end = std::chrono::steady_clock::now();
    if (std::system(curl_reuse.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const auto reuse_end = std::chrono::steady_clock::now();
    ours_ms += std::chrono::duration<double, std::milli>(middle - start).count();
    curl_ms += std::chrono::duration<double, std::milli>(end - middle).count();
    curl_reuse_ms += std::chrono::duration<double, std::milli>(reuse_end - end).count();
    state.counters["answer_bytes"] = static_cast<double>(bytes / kRequests);
  }
  state.counters["ours_ms"] = ours_ms / static_cast<double>(state.iterations());
  state.counters["curl_ms"] = curl_ms / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours_ms / curl_ms;
  state.counters["curl_reuse_ms"] = curl_reuse_ms / static_cast<double>(state.iterations());
  state.counters["ratio_reuse"] = ours_ms / curl_reuse_ms;
}
BENCHMARK(BM_HostedGetsBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

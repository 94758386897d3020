// The host's road, each beside its floor in the same run: one 200-byte request and its reply to
// a running host beside a minimal echo over the same kind of socket; a 1 MiB reply in parts
// beside a raw write and read of the same bytes; and a host-connected command of the real
// `kestrom` from process start to exit beside `git --version`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/process.hpp"

namespace {

using namespace kestrom;
using namespace std::chrono_literals;
using contracts::json::Value;

std::string temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// One temporary folder per run; the bench process and the commands it starts share it.
const std::string& bench_root() {
  static const std::string root = [] {
    std::string r = temp_root();
    std::filesystem::create_directories(r + "/run");
    ::setenv("LOCALAPPDATA", (r + "/local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (r + "/run").c_str(), 1);
    ::setenv("HOME", r.c_str(), 1);
    return r;
  }();
  return root;
}

// A host of its own profile, served in this process on a real socket.
class BenchHost {
 public:
  static BenchHost& get() {
    static BenchHost host;
    return host;
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  BenchHost() {
    bench_root();
    host::ProfileContext context;
    location_ = host::profile_location_new("bench", bench_root() + "/local/kestrom/bench");
    endpoint_ = *host::pipe_name_for_profile(context, location_);
    auto lock = host::host_lock_acquire(location_.folder);
    host::ServeSettings settings;
    settings.options.profile = "bench";
    settings.options.library_home = bench_root();
    settings.location = location_;
    settings.log = [](const std::string&) {};
    thread_ = std::thread([settings = std::move(settings),
                           held = std::move(std::get<host::HostLock>(*lock))]() mutable {
      (void)host::serve(std::move(settings), std::move(held));
    });
    thread_.detach();  // ends with the benchmark process
    for (int i = 0; i < 500 && !host::pipe_connect(endpoint_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  host::ProfileLocation location_;
  std::string endpoint_;
  std::thread thread_;
};

// A 200-byte request frame body.
std::string request_200() {
  std::string body = R"({"id":1,"method":"runtime.handover.cancel","params":{"pad":"")";
  body.insert(body.size() - 1, std::string(200 - body.size() - 3, 'x'));
  body += "}}";
  return body;
}

void BM_HostRoundTrip200(benchmark::State& state) {
  auto connection = *host::pipe_connect(BenchHost::get().endpoint());
  (void)host::host_client_handshake(connection, "bench");
  const std::string request = request_200();
  for (auto _ : state) {
    if (!host::frame_write_bytes(connection, request)) std::abort();
    auto reply = host::frame_read(connection);
    if (!reply) std::abort();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_HostRoundTrip200)->UseRealTime();

// The floor: an echo thread over a Unix stream socket that reads one frame and writes it back.
void BM_EchoRoundTrip200(benchmark::State& state) {
  const std::string path = bench_root() + "/echo.sock";
  std::filesystem::remove(path);
  auto listener = *platform::socket_listen_replacing_stale(path);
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
      if (!stream->write_all(std::string(header, 4) + body)) return;
    }
  });
  host::PipeConnection connection(*platform::socket_connect(path));
  const std::string request = request_200();
  for (auto _ : state) {
    if (!host::frame_write_bytes(connection, request)) std::abort();
    auto reply = host::frame_read(connection);
    if (!reply) std::abort();
    benchmark::DoNotOptimize(reply);
  }
  connection.stream().shutdown_both();
  listener.shutdown();
  echo.join();
}
BENCHMARK(BM_EchoRoundTrip200)->UseRealTime();

// A status snapshot whose lists hold 1 MiB of items, sent in parts and joined.
Value big_snapshot() {
  Value::Array skills;
  std::size_t bytes = 0;
  for (int i = 0; bytes < 1024 * 1024; ++i) {
    std::string item = "skill-" + std::to_string(i) + std::string(90, 's');
    bytes += item.size() + 3;
    skills.push_back(Value::string(std::move(item)));
  }
  Value sync = Value::object();
  sync.set("skills", Value::array(std::move(skills)));
  Value result = Value::object();
  result.set("sync", std::move(sync));
  return host::rpc_reply(Value::unsigned_integer(1), std::move(result));
}

void BM_ReplyPartsOneMiB(benchmark::State& state) {
  auto pair = *platform::SocketStream::connected_pair();
  host::PipeConnection writer(std::move(pair.first));
  host::PipeConnection reader(std::move(pair.second));
  const Value snapshot = big_snapshot();
  const auto lists = host::reply_part_lists("status.snapshot");
  for (auto _ : state) {
    // The host hands over the reply it built, as the intake does; the copy is not its work.
    state.PauseTiming();
    Value reply = snapshot;
    state.ResumeTiming();
    std::thread send([&] { (void)host::reply_parts_send(writer, std::move(reply), lists); });
    std::vector<Value> parts;
    for (;;) {
      auto frame = *host::frame_read(reader);
      // Gathered as the command line's client gathers them.
      if (Value* part = frame.find("part")) {
        parts.push_back(std::move(*part));
        continue;
      }
      benchmark::DoNotOptimize(host::reply_parts_collect(std::move(parts), frame));
      break;
    }
    send.join();
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_ReplyPartsOneMiB)->UseRealTime();

void BM_RawOneMiB(benchmark::State& state) {
  auto pair = *platform::SocketStream::connected_pair();
  const std::string bytes = contracts::json::to_json(big_snapshot());
  std::string into(bytes.size(), '\0');
  for (auto _ : state) {
    std::thread send([&] { (void)pair.first.write_all(bytes); });
    (void)pair.second.read_exact(into.data(), into.size());
    send.join();
    benchmark::DoNotOptimize(into);
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_RawOneMiB)->UseRealTime();

#ifdef KESTROM_CLI_BINARY
void BM_CommandWithRunningHost(benchmark::State& state) {
  bench_root();
  // The first run creates the profile and starts its temporary host; every measured run finds it.
  (void)platform::process_run_captured(KESTROM_CLI_BINARY,
                                       {"rpc", "--list", "--issuer", "https://example.test"}, 20s);
  for (auto _ : state) {
    auto run = platform::process_run_captured(KESTROM_CLI_BINARY, {"rpc", "--list"}, 20s);
    if (!run || run->exit_status != 0) std::abort();
  }
  (void)platform::process_run_captured(KESTROM_CLI_BINARY, {"rpc", "service.stop"}, 20s);
}
BENCHMARK(BM_CommandWithRunningHost)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GitVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto run = platform::process_run_captured("git", {"--version"}, 20s);
    if (!run || run->exit_status != 0) std::abort();
  }
}
BENCHMARK(BM_GitVersion)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();

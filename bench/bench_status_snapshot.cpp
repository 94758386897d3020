// status.snapshot over the host's socket on a library of 2,000 synced skills, beside its floors in
// the same run: a 200-byte frame echoed over the same kind of socket, and a reply of the
// snapshot's own frames and bytes. The snapshot is measured every way the host answers it: the
// copy it serves while other work holds the engine, what it wrote last while nothing changed,
// and a fresh build after other work took the engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "echo_floor.hpp"
#include "host_without_engine.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/host/account/credential_store.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/socket.hpp"
#include "service/engine_handlers.hpp"
#include "service/sync_runtime.hpp"
#include "sync/partition_notes.hpp"

namespace {

using namespace kestrom;
using namespace std::chrono_literals;

constexpr int kSyncedSkills = 2'000;

const std::string& bench_root() {
  static const std::string root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrom-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(pattern + "/run");
    ::setenv("LOCALAPPDATA", (pattern + "/local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
    ::setenv("HOME", pattern.c_str(), 1);
    return pattern;
  }();
  return root;
}

// The synced skills of the signed-in account, as a finished sync leaves them.
void synced_skills_add(core::SyncContext& sync, const std::string& account_id) {
  contracts::Partition& partition = *sync.partition;
  const std::string root = bench_root() + "/.agents/skills";
  for (int i = 0; i < kSyncedSkills; ++i) {
    const std::string id = contracts::new_random_id();
    const std::string revision = contracts::new_random_id();
    contracts::CloudSkill cloud;
    cloud.skill_id = id;
    cloud.owner.kind = "account";
    cloud.owner.account_id = account_id;
    cloud.version = 3;
    cloud.metadata.display_name = "skill-" + std::to_string(i);
    cloud.metadata.description = "Writes release notes from git log output.";
    cloud.current_revision_id = revision;
    cloud.state = "active";
    cloud.updated_at = "2026-12-01T10:00:00Z";
    partition.cloud.emplace(id, std::move(cloud));
    contracts::SkillState mapping;
    mapping.cloud_id = id;
    mapping.local =
        contracts::LocalBinding{contracts::new_random_id(), root, "skill-" + std::to_string(i)};
    mapping.enabled = true;
    mapping.base.version = 3;
    mapping.base.revision_id = revision;
    mapping.installed_revision_id = revision;
    mapping.desired_revision_id = revision;
    mapping.status = contracts::SkillStatus::Installed;
    partition.mappings.emplace(id, std::move(mapping));
  }
  if (!core::sync_commit(sync)) std::abort();
}

// The engine's handlers with the host's state kept, so the bench can hold the engine as other
// work does; the scheduler and the watcher stay off, so nothing but the bench's requests runs.
class BenchHandlers final : public kestrom::testing::HostWithoutEngine {
 public:
  BenchHandlers(std::shared_ptr<host::EngineHandlers> inner, std::string account)
      : inner_(std::move(inner)), account_(std::move(account)) {}
  void serve_started(host::HostState& state) override {
    inner_->serve_started(state);
    const std::lock_guard engine(state.engine_lock);
    synced_skills_add(*inner_->sync_runtime().context(), account_);
    state_ = &state;
  }
  Result<contracts::json::Value, host::HostError> rpc_dispatch(
      host::HostState& state, std::string_view method,
      const contracts::json::Value& params) override {
    return inner_->rpc_dispatch(state, method, params);
  }
  Result<void, host::HostError> engine_claim_refresh(host::HostState& state) override {
    return inner_->engine_claim_refresh(state);
  }
  Result<contracts::json::Value, host::HostError> status_snapshot_build(
      host::HostState& state) override {
    return inner_->status_snapshot_build(state);
  }
  std::atomic<host::HostState*> state_{nullptr};
  host::EngineHandlers& inner() { return *inner_; }

 private:
  std::shared_ptr<host::EngineHandlers> inner_;
  std::string account_;
};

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
    const std::string account = contracts::new_random_id();
    const std::string device = contracts::new_random_id();
    host::EngineHandlersOptions options;
    options.context = context;
    options.issuer = "http://127.0.0.1:9";
    // Never asked: a snapshot sends nothing to the service.
    options.http = *host::http_agent_new(options.issuer, host::LoopbackOrigin::Accepted);
    options.credentials = std::make_shared<host::HostCredentials>(
        host::HostCredentialsParts{.client = options.http,
                                   .client_id = "bench",
                                   .store = std::make_shared<host::MemoryCredentialStore>()});
    options.signed_in = [account, device] {
      return std::optional<host::AccountIdentity>(host::AccountIdentity{account, device});
    };
    options.log = [](const std::string&) {};
    handlers_ = std::make_shared<BenchHandlers>(
        std::make_shared<host::EngineHandlers>(std::move(options)), account);
    host::ServeSettings settings;
    settings.options.profile = "bench";
    settings.options.library_home = bench_root();
    settings.location = location_;
    settings.log = [](const std::string&) {};
    settings.handlers = handlers_;
    settings.listening = [this] { listening_ = true; };
    thread_ = std::thread([this, settings = std::move(settings),
                           held = std::move(std::get<host::HostLock>(*lock))]() mutable {
      // The state lives on the serving thread; the bench reaches it through the handlers.
      (void)host::serve(std::move(settings), std::move(held));
    });
    thread_.detach();  // ends with the benchmark process
    for (int i = 0; i < 1000 && !listening_; ++i) std::this_thread::sleep_for(10ms);
    // The first snapshot leaves the copy that a busy engine serves.
    auto connection = connect();
    call(connection);
  }

 public:
  host::HostState& state() { return *handlers_->state_.load(); }
  host::EngineHandlers& handlers() { return handlers_->inner(); }
  host::PipeConnection connect() {
    auto connection = host::pipe_connect(endpoint_);
    if (!connection || !host::host_client_handshake(*connection, "bench")) std::abort();
    (void)connection->set_read_timeout(std::nullopt);
    return std::move(*connection);
  }
  // One status.snapshot and its reply, with its parts.
  static std::size_t call(host::PipeConnection& connection) {
    static const std::string request = R"({"id":1,"method":"status.snapshot","params":{}})";
    return call_with(connection, request);
  }
  // The form the command line and the desktop ask for: the long lists in parts.
  static std::size_t call_in_parts(host::PipeConnection& connection) {
    static const std::string request =
        R"({"id":1,"method":"status.snapshot","params":{"parts":true}})";
    return call_with(connection, request);
  }
  static std::size_t call_with(host::PipeConnection& connection, const std::string& request) {
    if (!host::frame_write_bytes(connection, request)) std::abort();
    std::size_t frames = 0;
    for (;;) {
      auto reply = host::frame_read(connection);
      if (!reply) std::abort();
      ++frames;
      if (reply->find("part") == nullptr) break;
    }
    return frames;
  }
  // The frames of one reply in parts as they came, each behind its length.
  std::vector<std::string> reply_in_parts_frames() {
    auto connection = connect();
    static const std::string request =
        R"({"id":1,"method":"status.snapshot","params":{"parts":true}})";
    if (!host::frame_write_bytes(connection, request)) std::abort();
    std::vector<std::string> frames;
    for (;;) {
      std::string frame(4, '\0');
      if (!connection.stream().read_exact(frame.data(), 4)) std::abort();
      const std::size_t n = (std::size_t(std::uint8_t(frame[0])) << 24) |
                            (std::size_t(std::uint8_t(frame[1])) << 16) |
                            (std::size_t(std::uint8_t(frame[2])) << 8) |
                            std::size_t(std::uint8_t(frame[3]));
      frame.resize(4 + n);
      if (!connection.stream().read_exact(frame.data() + 4, n)) std::abort();
      const bool last = frame.find(R"("part":)") == std::string::npos;
      frames.push_back(std::move(frame));
      if (last) break;
    }
    return frames;
  }

 private:
  host::ProfileLocation location_;
  std::string endpoint_;
  std::shared_ptr<BenchHandlers> handlers_;
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

// The floor: a 200-byte request echoed over a bare socket.
void BM_EchoRoundTrip200(benchmark::State& state) {
  std::string request = R"({"id":1,"method":"echo","params":{"pad":""}})";
  request.insert(request.size() - 3, std::string(200 - request.size(), 'x'));
  bench_host::echo_round_trips(state, bench_root() + "/echo.sock", request);
}
BENCHMARK(BM_EchoRoundTrip200)->UseRealTime();

// The floor of the snapshot's reply in parts: a 200-byte request answered with that reply's own
// frames, byte for byte, read as the client reads them, over the same kind of socket.
void BM_EchoRoundTripSnapshotSize(benchmark::State& state) {
  const std::vector<std::string> replied = BenchHost::get().reply_in_parts_frames();
  std::string frames;
  for (const std::string& frame : replied) frames += frame;
  std::string request = R"({"id":1,"method":"echo","params":{"pad":""}})";
  request.insert(request.size() - 3, std::string(200 - request.size(), 'x'));
  bench_host::echo_round_trips(state, bench_root() + "/echo-large.sock", request, frames,
                               replied.size());
  state.counters["reply_bytes"] = static_cast<double>(frames.size());
  state.counters["frames"] = static_cast<double>(replied.size());
}
BENCHMARK(BM_EchoRoundTripSnapshotSize)->UseRealTime();

// With the engine free, asked as the command line and the desktop ask: the lists in parts.
void BM_StatusSnapshotFreshInParts(benchmark::State& state) {
  BenchHost& host = BenchHost::get();
  auto connection = host.connect();
  for (auto _ : state) benchmark::DoNotOptimize(BenchHost::call_in_parts(connection));
}
BENCHMARK(BM_StatusSnapshotFreshInParts)->UseRealTime();

// Other work took the engine before each snapshot: built afresh from the sync overview.
void BM_StatusSnapshotAfterEngineWorkInParts(benchmark::State& state) {
  BenchHost& host = BenchHost::get();
  auto connection = host.connect();
  for (auto _ : state) {
    { const std::lock_guard engine(host.state().engine_lock); }
    benchmark::DoNotOptimize(BenchHost::call_in_parts(connection));
  }
}
BENCHMARK(BM_StatusSnapshotAfterEngineWorkInParts)->UseRealTime();

// A run changed one skill's mapping before each snapshot, as an edit sent or received does; the
// change and its commit are not timed.
void BM_StatusSnapshotAfterOneSkillChangedInParts(benchmark::State& state) {
  BenchHost& host = BenchHost::get();
  auto connection = host.connect();
  core::SyncContext& sync = *host.handlers().sync_runtime().context();
  std::string skill_id;
  {
    const std::lock_guard engine(host.state().engine_lock);
    skill_id = std::next(std::as_const(sync.partition)->mappings.begin(), kSyncedSkills / 2)->first;
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      const std::lock_guard engine(host.state().engine_lock);
      core::partition_entries_noting_begin(sync);
      core::partition_entry_noted(sync, core::PartitionEntryMap::Mappings, skill_id);
      sync.partition->mappings.at(skill_id).base.version = static_cast<std::int64_t>(++round);
      if (!core::sync_commit_of_noted_entries(sync)) std::abort();
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(BenchHost::call_in_parts(connection));
  }
}
BENCHMARK(BM_StatusSnapshotAfterOneSkillChangedInParts)->UseRealTime();

// While other work holds the engine: the last snapshot's copy, marked running.
void BM_StatusSnapshotWhileBusy(benchmark::State& state) {
  BenchHost& host = BenchHost::get();
  auto connection = host.connect();
  const std::lock_guard engine(host.state().engine_lock);
  for (auto _ : state) benchmark::DoNotOptimize(BenchHost::call(connection));
  std::string copy;
  {
    const std::lock_guard guard(host.state().last_status_snapshot_lock);
    copy = contracts::json::to_json(host.state().last_status_snapshot);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(copy.size());
}
BENCHMARK(BM_StatusSnapshotWhileBusy)->UseRealTime();

// With the engine free and nothing done since the last snapshot: its sync object as written.
void BM_StatusSnapshotFresh(benchmark::State& state) {
  BenchHost& host = BenchHost::get();
  auto connection = host.connect();
  for (auto _ : state) benchmark::DoNotOptimize(BenchHost::call(connection));
}
BENCHMARK(BM_StatusSnapshotFresh)->UseRealTime();

// An idle scheduler tick (automatic sync on, nothing due), beside the one clock read it makes.
void BM_SchedulerIdlePass(benchmark::State& state) {
  BenchHost& host = BenchHost::get();
  {
    // Nothing is due for the next ten minutes.
    const std::lock_guard guard(host.state().scheduler_lock);
    host.state().scheduler.next_run = std::chrono::steady_clock::now() + 600s;
  }
  for (auto _ : state) host::scheduler_pass(host.state(), host.handlers());
}
BENCHMARK(BM_SchedulerIdlePass);

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_ClockRead);

}  // namespace

BENCHMARK_MAIN();

// The host's road, each beside its floor in the same run: one 200-byte request and its reply to
// a running host beside a minimal echo over the same kind of socket; a 1 MiB reply of records in
// parts beside a raw write and read of the same frame bytes plus simdjson's DOM parse of each
// frame (and the same reply with the client's time split into its phases, and made with
// RapidJSON's mutable tree on both ends); and a host-connected command of the real `kestrom`
// from process start to exit beside `git --version`.
#include <benchmark/benchmark.h>
// RapidJSON's fastest string scan: SSE2, which every x86-64 processor has, over a text that ends
// with a zero byte.
#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "echo_floor.hpp"
#include "json/structural_index.hpp"
#include "kestrom/contracts/json/reader.hpp"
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

// The floor: the same request echoed over a bare socket.
void BM_EchoRoundTrip200(benchmark::State& state) {
  bench_host::echo_round_trips(state, bench_root() + "/echo.sock", request_200());
}
BENCHMARK(BM_EchoRoundTrip200)->UseRealTime();

// One library listing entry, built member by member in the handler's order, as the host builds
// its records.
Value skill_record(int i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::uint64_t seed, std::size_t n) {
    std::string out(n, '0');
    for (std::size_t k = 0; k < n; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      out[k] = kHex[(seed >> 33) % 16];
    }
    return out;
  };
  const std::string name = "skill-" + std::to_string(i);
  const std::string folder = "/home/someone/.local/state/kestrom/default/library/skills/" + name;
  const auto texts = [](std::initializer_list<std::string> items) {
    Value::Array out;
    for (const auto& item : items) out.push_back(Value::string(item));
    return Value::array(std::move(out));
  };
  Value claude = Value::object();
  claude.set("state", Value::string("on"));
  claude.set("reason", Value());
  Value codex = Value::object();
  codex.set("state", Value::string("off"));
  codex.set("reason", Value::string("switched off for this agent"));
  Value availability = Value::object();
  availability.set("claude", std::move(claude));
  availability.set("codex", std::move(codex));
  Value out = Value::object();
  out.set("id", Value::string(hex(i, 8) + "-" + hex(i + 1, 4) + "-4" + hex(i + 2, 3) + "-8" +
                              hex(i + 3, 3) + "-" + hex(i + 4, 12)));
  out.set("localId", Value::string("local-" + std::to_string(i)));
  out.set("folder", Value::string(folder));
  out.set("skillFile", Value::string(folder + "/SKILL.md"));
  out.set("revision", Value::string(hex(i + 5, 64)));
  out.set("name", Value::string(name));
  out.set("summary", Value::string("Writes release notes from \"git log\" output; handles "
                                   "café-style names and paths like C:\\tools\\bin."));
  out.set("scopes", texts({"user"}));
  out.set("agents", texts({"claude", "codex"}));
  out.set("agentAvailability", std::move(availability));
  out.set("managed", Value::string("library"));
  out.set("plugin", Value());
  out.set("locations", texts({folder}));
  out.set("modified", Value::integer(1765900000 + i));
  out.set("availability", Value::string("available"));
  out.set("warnings", Value::array());
  out.set("active", Value::boolean(i % 3 != 0));
  out.set("fingerprint", Value::string(hex(i + 6, 16)));
  return out;
}

// A status snapshot whose list holds 1 MiB of records, sent in parts and joined.
Value big_snapshot() {
  Value::Array skills;
  std::size_t bytes = 0;
  for (int i = 0; bytes < 1024 * 1024; ++i) {
    Value item = skill_record(i);
    bytes += contracts::json::to_json(item).size() + 1;
    skills.push_back(std::move(item));
  }
  Value sync = Value::object();
  sync.set("skills", Value::array(std::move(skills)));
  Value result = Value::object();
  result.set("sync", std::move(sync));
  return host::rpc_reply(Value::unsigned_integer(1), std::move(result));
}

std::uint32_t frame_length(const char* header) {
  return (std::uint32_t(std::uint8_t(header[0])) << 24) |
         (std::uint32_t(std::uint8_t(header[1])) << 16) |
         (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
}

// The frames the host writes for the snapshot, header and body, in sending order.
const std::vector<std::string>& snapshot_frames() {
  static const std::vector<std::string> frames = [] {
    auto pair = *platform::SocketStream::connected_pair();
    host::PipeConnection writer(std::move(pair.first));
    std::thread send([&] {
      (void)host::reply_parts_send(writer, big_snapshot(),
                                   host::reply_part_lists("status.snapshot"));
    });
    std::vector<std::string> out;
    for (;;) {
      char header[4];
      if (!pair.second.read_exact(header, 4)) std::abort();
      std::string frame(header, 4);
      frame.resize(4 + frame_length(header));
      if (!pair.second.read_exact(frame.data() + 4, frame.size() - 4)) std::abort();
      const bool part = std::string_view(frame).substr(4).find("\"part\":") < 20;
      out.push_back(std::move(frame));
      if (!part) break;
    }
    send.join();
    return out;
  }();
  return frames;
}

std::int64_t snapshot_frame_bytes() {
  std::int64_t total = 0;
  for (const auto& frame : snapshot_frames()) total += static_cast<std::int64_t>(frame.size());
  return total;
}

// The host's connection thread sending the snapshot's reply it built itself, as the intake does;
// that thread's copy of the reply is made before `start` and is not its sending work.
class SnapshotSender {
 public:
  SnapshotSender(host::PipeConnection& writer, const Value& snapshot,
                 std::span<const std::string_view> lists)
      : thread_([&writer, &snapshot, lists, this] {
          Value reply = snapshot;
          std::unique_lock held(lock_);
          built_ = true;
          changed_.notify_all();
          changed_.wait(held, [&] { return go_; });
          held.unlock();
          (void)host::reply_parts_send(writer, std::move(reply), lists);
        }) {
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return built_; });
  }
  void start() {
    {
      std::lock_guard held(lock_);
      go_ = true;
    }
    changed_.notify_all();
  }
  void join() { thread_.join(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool built_ = false;
  bool go_ = false;
  std::thread thread_;
};

// A connection's two ends, and the snapshot's reply that the host's end sends once per run.
class SnapshotRoad {
 public:
  SnapshotRoad() : SnapshotRoad(*platform::SocketStream::connected_pair()) {}
  host::PipeConnection& reader() { return reader_; }
  void send(benchmark::State& state) {
    state.PauseTiming();
    sender_.emplace(writer_, snapshot_, lists_);
    state.ResumeTiming();
    sender_->start();
  }
  void sent() {
    sender_->join();
    sender_.reset();
  }

 private:
  explicit SnapshotRoad(platform::SocketStreamPair pair)
      : writer_(std::move(pair.first)), reader_(std::move(pair.second)) {}

  host::PipeConnection writer_;
  host::PipeConnection reader_;
  const Value snapshot_ = big_snapshot();
  const std::span<const std::string_view> lists_ = host::reply_part_lists("status.snapshot");
  std::optional<SnapshotSender> sender_;
};

void BM_ReplyPartsOneMiB(benchmark::State& state) {
  SnapshotRoad road;
  for (auto _ : state) {
    road.send(state);
    std::vector<Value> parts;
    for (;;) {
      auto frame = *host::frame_read(road.reader());
      // Gathered as the command line's client gathers them.
      if (Value* part = frame.find("part")) {
        parts.push_back(std::move(*part));
        continue;
      }
      benchmark::DoNotOptimize(host::reply_parts_collect(std::move(parts), std::move(frame)));
      break;
    }
    road.sent();
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_ReplyPartsOneMiB)->UseRealTime();

// The same reply with the client's time split into its phases, in microseconds per reply: waiting
// for and reading the frames' bytes, parsing them, joining the parts, and freeing the result.
// The frames are read as `frame_read` reads them, with the parse timed apart.
void BM_ReplyPartsOneMiBPhases(benchmark::State& state) {
  SnapshotRoad road;
  host::PipeConnection& reader = road.reader();
  using Clock = std::chrono::steady_clock;
  Clock::duration read{}, parse{}, collect{}, release{};
  std::vector<char> body;
  for (auto _ : state) {
    road.send(state);
    std::vector<Value> parts;
    for (;;) {
      const auto before_read = Clock::now();
      char header[4];
      if (!reader.stream().read_exact(header, 4)) std::abort();
      body.resize(frame_length(header));
      if (!reader.stream().read_exact(body.data(), body.size())) std::abort();
      const auto before_parse = Clock::now();
      auto frame = *contracts::json::value_from_json(std::string_view(body.data(), body.size()));
      const auto parsed = Clock::now();
      read += before_parse - before_read;
      parse += parsed - before_parse;
      if (Value* part = frame.find("part")) {
        parts.push_back(std::move(*part));
        continue;
      }
      auto result = host::reply_parts_collect(std::move(parts), std::move(frame));
      const auto collected = Clock::now();
      collect += collected - parsed;
      benchmark::DoNotOptimize(result);
      result = Value();
      release += Clock::now() - collected;
      break;
    }
    road.sent();
  }
  const auto per_reply = [&](Clock::duration d) {
    return benchmark::Counter(std::chrono::duration<double, std::micro>(d).count() /
                              static_cast<double>(state.iterations()));
  };
  state.counters["read_us"] = per_reply(read);
  state.counters["parse_us"] = per_reply(parse);
  state.counters["collect_us"] = per_reply(collect);
  state.counters["free_us"] = per_reply(release);
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_ReplyPartsOneMiBPhases)->UseRealTime();

// The reference: the same frame bytes written raw through the same kind of socket, read raw, and
// each body parsed by simdjson's DOM parser.
void BM_RawOneMiBSimdjson(benchmark::State& state) {
  auto pair = *platform::SocketStream::connected_pair();
  const auto& frames = snapshot_frames();
  std::size_t largest = 0;
  for (const auto& frame : frames) largest = std::max(largest, frame.size());
  std::vector<char> into(largest + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::thread send([&] {
      for (const auto& frame : frames) (void)pair.first.write_all(frame);
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
      char header[4];
      if (!pair.second.read_exact(header, 4)) std::abort();
      const std::uint32_t n = frame_length(header);
      if (!pair.second.read_exact(into.data(), n)) std::abort();
      auto doc = parser.parse(into.data(), n, false);
      if (doc.error()) std::abort();
      benchmark::DoNotOptimize(doc);
    }
    send.join();
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_RawOneMiBSimdjson)->UseRealTime();

// One frame's body read raw into `into`, which has room for it and a zero byte after it (for
// RapidJSON's reading of a text that ends with one).
std::string_view frame_body_read_zero_ended(platform::SocketStream& stream,
                                            std::vector<char>& into) {
  char header[4];
  if (!stream.read_exact(header, 4)) std::abort();
  const std::uint32_t n = frame_length(header);
  if (!stream.read_exact(into.data(), n)) std::abort();
  into[n] = '\0';
  return std::string_view(into.data(), n);
}

// A reply read with RapidJSON: each frame's body (from `body_read`, ending with a zero byte)
// parsed into a document of its own, and every part's items moved into the final reply's list,
// as `reply_parts_collect` joins them. The parts' documents hold the items' memory.
struct RapidJsonReply {
  std::vector<rapidjson::Document> parts;
  rapidjson::Document reply;
};
template <typename BodyRead>
RapidJsonReply rapidjson_reply_read(const BodyRead& body_read) {
  RapidJsonReply read;
  for (;;) {
    rapidjson::Document frame;
    frame.Parse(body_read().data());
    if (frame.HasParseError()) std::abort();
    if (frame.HasMember("part")) {
      read.parts.push_back(std::move(frame));
      continue;
    }
    read.reply = std::move(frame);
    rapidjson::Value& list = read.reply["result"]["sync"]["skills"];
    for (auto& part : read.parts) {
      for (auto& item : part["part"]["items"].GetArray()) {
        list.PushBack(item.Move(), read.reply.GetAllocator());
      }
    }
    return read;
  }
}

// A mutable tree beside ours: RapidJSON on both ends of the same round, over the same kind of
// socket. The host's side writes each frame from a document of its own (built beforehand, as
// the host builds its records); the client parses each frame into a document, moves every
// part's items into the final reply's list, as `reply_parts_collect` does, and frees it all.
void BM_RapidJsonReplyInParts(benchmark::State& state) {
  auto pair = *platform::SocketStream::connected_pair();
  const auto& frames = snapshot_frames();
  std::vector<rapidjson::Document> documents(frames.size());
  std::size_t largest = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    documents[i].Parse(frames[i].data() + 4, frames[i].size() - 4);
    if (documents[i].HasParseError()) std::abort();
    largest = std::max(largest, frames[i].size());
  }
  std::vector<char> into(largest + 1);
  for (auto _ : state) {
    std::thread send([&] {
      rapidjson::StringBuffer body;
      for (const auto& document : documents) {
        body.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(body);
        document.Accept(writer);
        char header[4];
        host::frame_header_write(header, body.GetSize());
        (void)pair.first.write_all(std::string_view(header, 4));
        (void)pair.first.write_all(std::string_view(body.GetString(), body.GetSize()));
      }
    });
    benchmark::DoNotOptimize(
        rapidjson_reply_read([&] { return frame_body_read_zero_ended(pair.second, into); }));
    send.join();
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_RapidJsonReplyInParts)->UseRealTime();

// The same raw frame bytes as the reference's, each parsed into a mutable tree: ours, with the
// parts joined as `reply_parts_collect` joins them, and RapidJSON's, joined the same way; each
// result is freed inside the round. Beside `BM_RawOneMiBSimdjson`, they show what the client's
// tree costs apart from the host's writing.
template <typename Round>
void raw_frames_read_each_round(benchmark::State& state, Round round) {
  auto pair = *platform::SocketStream::connected_pair();
  const auto& frames = snapshot_frames();
  std::size_t largest = 0;
  for (const auto& frame : frames) largest = std::max(largest, frame.size());
  std::vector<char> into(largest + 1);
  for (auto _ : state) {
    std::thread send([&] {
      for (const auto& frame : frames) (void)pair.first.write_all(frame);
    });
    round([&] { return frame_body_read_zero_ended(pair.second, into); });
    send.join();
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}

void BM_RawOneMiBOurs(benchmark::State& state) {
  raw_frames_read_each_round(state, [](const auto& body_read) {
    std::vector<Value> parts;
    for (;;) {
      auto frame = *contracts::json::value_from_json(body_read());
      if (Value* part = frame.find("part")) {
        parts.push_back(std::move(*part));
        continue;
      }
      benchmark::DoNotOptimize(host::reply_parts_collect(std::move(parts), std::move(frame)));
      break;
    }
  });
}
BENCHMARK(BM_RawOneMiBOurs)->UseRealTime();

void BM_RawOneMiBRapidJson(benchmark::State& state) {
  raw_frames_read_each_round(state, [](const auto& body_read) {
    benchmark::DoNotOptimize(rapidjson_reply_read(body_read));
  });
}
BENCHMARK(BM_RawOneMiBRapidJson)->UseRealTime();

// A raw write and read of the same bytes alone, without a parse.
void BM_RawOneMiB(benchmark::State& state) {
  auto pair = *platform::SocketStream::connected_pair();
  const auto& frames = snapshot_frames();
  std::size_t largest = 0;
  for (const auto& frame : frames) largest = std::max(largest, frame.size());
  std::string into(largest, '\0');
  for (auto _ : state) {
    std::thread send([&] {
      for (const auto& frame : frames) (void)pair.first.write_all(frame);
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
      char header[4];
      if (!pair.second.read_exact(header, 4)) std::abort();
      if (!pair.second.read_exact(into.data(), frame_length(header))) std::abort();
    }
    send.join();
    benchmark::DoNotOptimize(into);
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_RawOneMiB)->UseRealTime();

// The sending alone: the host's `reply_parts_send` of the snapshot's reply into a socket whose far
// end a thread drains, beside `BM_RawOneMiB`'s raw write and read of the same bytes. Each run
// lasts until the last byte is read, as a client waits: the sender's freeing of the reply after
// that is not counted. The copy of the reply that the sending consumes is made beforehand.
void BM_ReplyPartsSendOneMiB(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto pair = *platform::SocketStream::connected_pair();
  host::PipeConnection writer(std::move(pair.first));
  const Value snapshot = big_snapshot();
  const auto lists = host::reply_part_lists("status.snapshot");
  std::string into(static_cast<std::size_t>(snapshot_frame_bytes()), '\0');
  const std::size_t first_frame = snapshot_frames().front().size();
  Clock::duration first_part{};
  for (auto _ : state) {
    Value reply = snapshot;
    const auto start = Clock::now();
    Clock::time_point first_read;
    Clock::time_point read;
    std::thread drain([&] {
      if (!pair.second.read_exact(into.data(), first_frame)) std::abort();
      first_read = Clock::now();
      if (!pair.second.read_exact(into.data() + first_frame, into.size() - first_frame)) {
        std::abort();
      }
      read = Clock::now();
    });
    if (!host::reply_parts_send(writer, std::move(reply), lists)) std::abort();
    drain.join();
    first_part += first_read - start;
    state.SetIterationTime(std::chrono::duration<double>(read - start).count());
  }
  // Until the first part's last byte is read: when a client can start parsing.
  state.counters["first_part_us"] =
      benchmark::Counter(std::chrono::duration<double, std::micro>(first_part).count() /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_ReplyPartsSendOneMiB)->UseManualTime();

// The reading alone: each frame's body of the snapshot's reply parsed and freed in turn, with no
// socket, beside simdjson's DOM parser over the same bodies (`BM_FramesOneMiBSimdjson`).
void BM_FramesOneMiBParse(benchmark::State& state) {
  const auto& frames = snapshot_frames();
  for (auto _ : state) {
    for (const auto& frame : frames) {
      auto value = contracts::json::value_from_json(std::string_view(frame).substr(4));
      if (!value) std::abort();
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_FramesOneMiBParse)->UseRealTime();

// The freeing of the joined reply alone, as the client frees it in `BM_ReplyPartsOneMiB`: the
// frames parsed one after the other, their parts gathered and joined before the clock starts, so
// that the nodes of the first parts have left the core's caches when the free reads them.
void BM_ReplyPartsOneMiBFree(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& frames = snapshot_frames();
  for (auto _ : state) {
    std::vector<Value> parts;
    Value joined;
    for (const auto& frame : frames) {
      auto value = *contracts::json::value_from_json(std::string_view(frame).substr(4));
      if (Value* part = value.find("part")) {
        parts.push_back(std::move(*part));
        continue;
      }
      joined = *host::reply_parts_collect(std::move(parts), std::move(value));
    }
    const auto start = Clock::now();
    joined = Value();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ReplyPartsOneMiBFree)->UseManualTime();

// The same bodies read byte by byte, as texts that the structural index leaves aside are read.
void BM_FramesOneMiBParseByteByByte(benchmark::State& state) {
  const auto& frames = snapshot_frames();
  for (auto _ : state) {
    for (const auto& frame : frames) {
      contracts::json::Reader reader(std::string_view(frame).substr(4));
      Value value;
      if (!reader.read_value(value) || !reader.end_document()) std::abort();
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_FramesOneMiBParseByteByByte)->UseRealTime();

// The structural index alone, the first pass of `BM_FramesOneMiBParse`'s reading, over the same
// bodies.
void BM_FramesOneMiBIndex(benchmark::State& state) {
  const auto& frames = snapshot_frames();
  contracts::json::StructuralIndex index;
  std::vector<std::uint32_t> counts;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      if (!index.built(std::string_view(frame).substr(4), contracts::json::Reader::kDepthBudget,
                       counts)) {
        std::abort();
      }
      benchmark::DoNotOptimize(index.begin());
    }
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_FramesOneMiBIndex)->UseRealTime();

void BM_FramesOneMiBSimdjson(benchmark::State& state) {
  const auto& frames = snapshot_frames();
  std::vector<simdjson::padded_string> bodies;
  for (const auto& frame : frames) bodies.emplace_back(std::string_view(frame).substr(4));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& body : bodies) {
      auto doc = parser.parse(body);
      if (doc.error()) std::abort();
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * snapshot_frame_bytes());
}
BENCHMARK(BM_FramesOneMiBSimdjson)->UseRealTime();

// The items of the snapshot's list.
const Value::Array& snapshot_items() {
  static const Value snapshot = big_snapshot();
  return snapshot.find("result")->find("sync")->find("skills")->as_array();
}

// The JSON writing alone: every item of the list written by one writer into one text, as the
// parts are filled, beside a plain copy of the same bytes.
void BM_WriterOneMiBItems(benchmark::State& state) {
  const auto& items = snapshot_items();
  std::string out;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    contracts::json::Writer writer(out);
    for (std::size_t i = 0; i < items.size(); ++i) {
      contracts::json::ask_ahead_of_element(items, i);
      writer.value(items[i]);
      out += ',';
    }
    bytes = static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_WriterOneMiBItems)->UseRealTime();

// The bound of the items that the sending finds before it writes them.
void BM_SizeBoundOneMiBItems(benchmark::State& state) {
  const auto& items = snapshot_items();
  for (auto _ : state) {
    benchmark::DoNotOptimize(contracts::json::largest_compact_json_size_bound(items, 0));
  }
}
BENCHMARK(BM_SizeBoundOneMiBItems)->UseRealTime();

void BM_MemcpyOneMiBItems(benchmark::State& state) {
  std::string text;
  {
    contracts::json::Writer writer(text);
    for (const Value& item : snapshot_items()) {
      writer.value(item);
      text += ',';
    }
  }
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MemcpyOneMiBItems)->UseRealTime();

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

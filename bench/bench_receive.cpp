// Receiving speed: 1,000 account skills of 10 files each (10 MiB in all) placed by sync from the
// in-process fake service into an empty library, beside `cp -r` of the same tree followed by
// `sync`, in the same round.
//
// Each round runs the reference and ours back to back, alternating which goes first, so both see
// the same load of a shared machine; the counters give the min, median and max of the per-round
// ratio ours / reference (the time column is ours alone). Ours does much more than the copy:
// every file is downloaded, decoded and proven by SHA-256, each skill is reviewed, staged,
// flushed, proven by tree digest and swapped in under its own journal, and the partition is
// committed before and after each batch of installs (the placements of one run). Aim: within 2.5x
// (median; the snapshot store's second copy of every file is the floor, 1.8-2.2x).
//
// The counters also give the bytes SQLite wrote to the state database and its write-ahead log
// during one receive, the median over the rounds, and their sum over the bytes received
// (written_per_received; aim: at most 2), and the commits of one receive. With
// KESTROM_BENCH_WAL_TABLES=1 each round also prints its log's bytes by table and index.
//
// KESTROM_BENCH_PERF_CONTROL=CTL,ACK names the control and acknowledgement fifos of
// `perf record --delay=-1 --control=fifo:CTL,ACK`: the recording is then enabled during the
// receives only, not the upload, the reference copy or the teardown, which dominate the process.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_transport.hpp"
#include "harness.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "paired_rounds.hpp"
#include "sqlite_writes.hpp"
#include "two_computers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrom;
using bench::paired_round_counters;
using bench::paired_round_time;
using bench::PairedRound;

constexpr int kFilesPerSkill = 10;
constexpr std::size_t kFileBytes = 1024 * 1024 * 10 / (1000 * kFilesPerSkill);
// 1,000 skills; KESTROM_BENCH_RECEIVE_SKILLS gives another count, of files of the same size.
const int kSkills = [] {
  const char* given = std::getenv("KESTROM_BENCH_RECEIVE_SKILLS");
  const int count = given != nullptr ? std::atoi(given) : 0;
  return count > 0 ? count : 1000;
}();

struct BenchClock final : core::SyncClock {
  std::int64_t now_millis() const override { return 1'700'000'000'000; }
  double random_fraction() const override { return 0.5; }
};

std::string temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrom-bench-receive-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

fake_service::FakeSkillFiles skill_files(int skill) {
  const std::string name = "skill-" + std::to_string(skill);
  fake_service::FakeSkillFiles files;
  for (int i = 0; i < kFilesPerSkill; ++i) {
    std::string bytes = i == 0 ? "---\nname: " + name + "\ndescription: a benchmark skill\n---\n"
                               : "part " + std::to_string(i) + " of " + name + "\n";
    bytes.resize(kFileBytes, static_cast<char>('a' + (skill + i) % 26));
    files.emplace_back(
        i == 0 ? "SKILL.md" : "part" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".md",
        std::move(bytes));
  }
  return files;
}

// The account with its skills on the service, and the same tree on disk for the reference copy.
struct Account {
  fake_service::FakeService service;
  fake_service::FakeAccount uploader = service.account_add("Ada", "computer A");
  fake_service::FakeAccount receiver = service.device_add(uploader.account_id, "computer B");
  std::vector<contracts::CloudSkill> skills;

  bool upload_all(const fs::path& tree) {
    fake_service::FakeCredentialSource credentials(uploader.access_token);
    fake_service::FakeClient client(service, credentials);
    for (int skill = 0; skill < kSkills; ++skill) {
      const auto files = skill_files(skill);
      auto answer = fake_service::fake_upload_skill(client, contracts::new_random_id(),
                                                    contracts::new_random_id(), 0, std::nullopt,
                                                    files, "skill-" + std::to_string(skill));
      auto accepted = contracts::accepted_from_json(answer.body);
      if (!accepted) return false;
      skills.push_back(accepted->skill);
      for (const auto& [path, bytes] : files) {
        const fs::path file = tree / ("skill-" + std::to_string(skill)) / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
      }
    }
    return true;
  }
};

// One computer that receives every skill into its empty library.
bool receive_all(Account& account, const std::string& base) {
  fs::create_directories(base + "/home");
  auto engine = core::engine_state_open(base + "/state");
  if (!engine) return false;
  auto transport = std::make_shared<fake_service::FakeServiceTransport>(account.service);
  auto credentials =
      std::make_shared<fake_service::FakeServiceCredentials>(account.service, account.receiver);
  BenchClock clock;
  core::SyncContext context{
      core::SyncContextParts{*engine, "https://kestrom.example", transport, credentials, clock}};
  context.identity = contracts::Account{account.receiver.account_id, account.receiver.device_id};
  context.paused = false;
  context.started = true;
  context.home = fs::canonical(base + "/home");
  if (!core::sync_begin(context)) return false;
  for (const auto& skill : account.skills) context.partition->cloud.emplace(skill.skill_id, skill);
  do {
    if (!core::placement_pass(context, core::RunStart::Scheduled)) return false;
  } while (context.placement_left);
  return context.partition->mappings.size() == account.skills.size();
}

// Where one receive's log bytes went, the largest first (KESTROM_BENCH_WAL_TABLES=1).
void wal_breakdown_print(const bench::WalBreakdown& breakdown) {
  std::vector<std::pair<std::uint64_t, std::string>> tables;
  for (const auto& [table, bytes] : breakdown.bytes_by_table) tables.emplace_back(bytes, table);
  std::sort(tables.rbegin(), tables.rend());
  std::fprintf(stderr, "%llu commits; WAL bytes by table and index:\n",
               static_cast<unsigned long long>(breakdown.commits));
  for (const auto& [bytes, table] : tables) {
    if (bytes < 64 * 1024) break;
    std::fprintf(stderr, "  %-44s %7.2f MiB\n", table.c_str(), bytes / 1048576.0);
  }
}

// The fifos of a perf recording to enable during the receives, when the run names them.
struct PerfControl {
  std::string control, acknowledgement;
};
const std::optional<PerfControl> kPerfControl = []() -> std::optional<PerfControl> {
  const char* given = std::getenv("KESTROM_BENCH_PERF_CONTROL");
  if (given == nullptr) return std::nullopt;
  const std::string text = given;
  const auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  return PerfControl{text.substr(0, comma), text.substr(comma + 1)};
}();

// Sends "enable" or "disable" to the recording and waits for its answer, so that nothing of the
// receive runs before the recording is on, and nothing after it is recorded.
void perf_recording_command(const char* command) {
  if (!kPerfControl) return;
  std::ofstream(kPerfControl->control) << command << '\n' << std::flush;
  std::string answer;
  std::ifstream(kPerfControl->acknowledgement) >> answer;
}

// CPU seconds (user and system, every thread) this process has used so far.
double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ReceiveThousandSkills(benchmark::State& state) {
  if (!bench::sqlite_writes_count()) return state.SkipWithError("no counting VFS");
  const std::string base = temp_dir();
  Account account;
  if (!account.upload_all(base + "/tree")) return state.SkipWithError("uploading failed");
  std::vector<double> ratios;
  std::vector<double> wal_bytes, database_bytes, commits;
  double cpu_ours = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string target = base + "/copy" + std::to_string(round);
    const std::string computer = base + "/b" + std::to_string(round);
    auto reference = [&] {
      const std::string command = "cp -r '" + base + "/tree' '" + target + "' && sync";
      return std::system(command.c_str()) == 0;
    };
    auto ours = [&] {
      const double cpu_before = cpu_seconds();
      const bench::SqliteWrites writes_before = bench::sqlite_writes_so_far();
      perf_recording_command("enable");
      const bool ok = receive_all(account, computer);
      perf_recording_command("disable");
      const bench::SqliteWrites writes_after = bench::sqlite_writes_so_far();
      cpu_ours += cpu_seconds() - cpu_before;
      wal_bytes.push_back(static_cast<double>(writes_after.wal - writes_before.wal));
      database_bytes.push_back(static_cast<double>(writes_after.database - writes_before.database));
      return ok;
    };
    const PairedRound timed = paired_round_time(round, reference, ours);
    // Read after the timings: only ours writes to SQLite in a round.
    const auto breakdown = bench::wal_breakdown_take(computer + "/state/state.sqlite3");
    commits.push_back(static_cast<double>(breakdown.commits));
    if (std::getenv("KESTROM_BENCH_WAL_TABLES") != nullptr) wal_breakdown_print(breakdown);
    if (!timed.ok())
      return state.SkipWithError(timed.reference_ok ? "receiving failed" : "cp failed");
    const double mine = timed.ours_seconds, ref = timed.reference_seconds;
    state.SetIterationTime(mine);
    ratios.push_back(timed.ratio());
    // Each round as it ends: a round takes minutes on a loaded machine.
    std::fprintf(stderr,
                 "round %d: ours %.1f s, cp -r + sync %.1f s, ratio %.2f; wrote %.1f MiB of WAL, "
                 "%.1f MiB of database\n",
                 round, mine, ref, mine / ref, wal_bytes.back() / 1048576.0,
                 database_bytes.back() / 1048576.0);
    // Each round's trees stay until the last round ends: on ext4 without a journal the inode
    // allocator steps over every inode deleted in the last minute, so removing 30,000 entries
    // here would slow the next round's creations, ours (two files per file received) more than
    // the copy's, which no receive into a person's library meets.
    ++round;
  }
  // CPU time of one receive (user and system, all threads), the mean over the rounds.
  if (!ratios.empty()) state.counters["cpu_s"] = cpu_ours / static_cast<double>(ratios.size());
  paired_round_counters(state, ratios);
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  if (!wal_bytes.empty()) {
    const double received = static_cast<double>(kSkills) * kFilesPerSkill * kFileBytes;
    const double wal = median(wal_bytes), database = median(database_bytes);
    state.counters["wal_mib"] = wal / 1048576.0;
    state.counters["db_mib"] = database / 1048576.0;
    state.counters["written_per_received"] = (wal + database) / received;
    state.counters["commits"] = median(commits);
  }
  fs::remove_all(base);
}
BENCHMARK(BM_ReceiveThousandSkills)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Sync runs killed at random moments, as a person's computer loses power or kills a program: a
// child process runs sync over a library of mapped skills, some of them just edited, against the
// fake service's program over real HTTP, and gets SIGKILL after a random delay over the whole run
// (inside a read of a folder, a request, a commit, an fsync). Then the stored partition must load
// whole, and new runs in this process must bring every edit to the account.
//
// A second test removes a skill's folder and writes it again under its name, edited, as `rm -rf`
// and a copy or a checkout of a dotfiles repository do, and kills the run that finds it. The
// next run must not call itself clean while the skill waits: its outcome, the overview and the
// device status say that it needs attention, with the command that settles it; once the person
// runs that command the edit reaches the account.
//
// KESTROM_CYCLE_KILL_RUNS (default 16, a third of it under a sanitizer, which adds nothing to what
// the kills prove: tests/support/child_kill.hpp) sets the number of runs; scripts/kill-soak runs
// more. KESTROM_REPLACED_KILL_RUNS or CRASH_RUNS (default 8) sets those of the second test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "http_transport.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sending_support.hpp"
#include "sync/library_lookups.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;

constexpr int kCycleKillSkills = 6;

int cycle_kill_runs() {
  const char* text = std::getenv("KESTROM_CYCLE_KILL_RUNS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : tests::quick_kill_runs(16);
}

struct CycleKillAccount {
  std::string account_id;
  std::string device_id;
  std::string token;
};

// One process's engine and sync context over HTTP; its clock starts at `millis`.
struct CycleKillHome {
  CycleKillHome(const journal_test::Workspace& ws, const std::string& address,
                const CycleKillAccount& a, std::int64_t millis)
      : engine(ws.open()),
        context(SyncContextParts{
            engine, std::string(sync_test::kIssuer),
            std::make_shared<fake_service::FakeServiceHttpTransport>(address),
            std::make_shared<fake_service::FixedCredentials>(a.account_id, a.device_id, a.token),
            clock}) {
    clock.millis = millis;
    context.identity = contracts::Account{a.account_id, a.device_id};
    context.paused = false;
    context.started = true;
    context.home = fs::canonical(ws.home());
  }
  Result<void, SyncError> run() {
    clock.millis += 120'000;
    return sync_run(context, SyncTrigger::Manual);
  }
  EngineState engine;
  sync_test::FixedSyncClock clock;
  SyncContext context;
};

std::string cycle_kill_name(int skill) { return "skill-" + std::to_string(100 + skill); }

void cycle_kill_write_into(const fs::path& folder, int skill, int edit) {
  journal_test::write_text(folder / "SKILL.md", "---\nname: " + cycle_kill_name(skill) +
                                                    "\ndescription: one of a few\n---\nEdit " +
                                                    std::to_string(edit) + ".\n" +
                                                    std::string(4096, 'x'));
  journal_test::write_text(folder / "notes" / "more.md",
                           "notes of edit " + std::to_string(edit) + "\n");
}

void cycle_kill_write(const fs::path& library, int skill, int edit) {
  cycle_kill_write_into(library / cycle_kill_name(skill), skill, edit);
}

// Every skill of the library mapped and queued for its first upload.
void cycle_kill_map_all(CycleKillHome& home, const fs::path& library) {
  ASSERT_TRUE(library_root_add(home.engine, library.string()));
  ASSERT_TRUE(sync_begin(home.context));
  for (int skill = 0; skill < kCycleKillSkills; ++skill) {
    const std::string name = cycle_kill_name(skill);
    ASSERT_TRUE(skill_adopt(home.engine, library.string(), name));
    auto local_id = skill_local_id_by_path(home.engine, library, name);
    ASSERT_TRUE(local_id && *local_id);
    const contracts::LocalBinding binding{**local_id, library.string(), name};
    auto read = mapped_skill_read(home.engine, binding);
    ASSERT_TRUE(read) << read.error();
    const std::string skill_id = contracts::new_random_id();
    contracts::SkillState& mapping = home.context.partition->mappings[skill_id];
    mapping.cloud_id = skill_id;
    mapping.local = binding;
    mapping.enabled = true;
    ASSERT_TRUE(bundle_snapshot_save(home.context, skill_id, read->bundle, std::nullopt,
                                     sync_test::skill_metadata(name)));
  }
  ASSERT_TRUE(sync_commit(home.context));
}

// Runs until a run succeeds with every mapped folder's content on the account.
void cycle_kill_converge(CycleKillHome& home, int run) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    // A run waiting for its back-off is moved past it.
    home.clock.millis += 90'000'000;
    auto ran = home.run();
    if (!ran) continue;
    bool all_sent = home.context.partition->queue.empty();
    for (const auto& [skill_id, mapping] : home.context.partition->mappings) {
      auto read = mapped_skill_read(home.engine, *mapping.local);
      ASSERT_TRUE(read) << "run " << run << ": " << read.error();
      const std::string hash = contracts::manifest_digest(read->bundle.manifest());
      all_sent = all_sent && mapping.local_hash == hash &&
                 mapping.status == contracts::SkillStatus::Installed;
    }
    if (all_sent) return;
  }
  FAIL() << "run " << run << ": the edits did not reach the account";
}

TEST(CycleRandomKill, AKilledRunLeavesTheStoredPartitionWholeAndLosesNoEdit) {
  journal_test::Workspace ws;
  fs::create_directories(ws.home());
  std::vector<std::string> args = {"--state-dir", (ws.root.path() / "service").string()};
  fs::create_directories(ws.root.path() / "service");
  fake_service::FakeServiceProgram service(args);
  auto created = fake_service::http_send("POST", service.address() + "/__fake/accounts", "",
                                         R"({"displayName":"Ada","deviceName":"computer A"})");
  ASSERT_TRUE(created.ok && created.status == 201) << created.body;
  auto fields = contracts::json::value_from_json(created.body);
  ASSERT_TRUE(fields);
  const CycleKillAccount account{std::string(fields->find("accountId")->as_string()),
                                 std::string(fields->find("deviceId")->as_string()),
                                 std::string(fields->find("accessToken")->as_string())};
  const fs::path library = fs::canonical(ws.home()) / "library";
  for (int skill = 0; skill < kCycleKillSkills; ++skill) cycle_kill_write(library, skill, 0);
  std::int64_t millis = 1'700'000'000'000;
  {
    CycleKillHome home(ws, service.address(), account, millis);
    ASSERT_NO_FATAL_FAILURE(cycle_kill_map_all(home, library));
    ASSERT_NO_FATAL_FAILURE(cycle_kill_converge(home, 0));
    millis = home.clock.millis;
  }

  std::mt19937 random(std::random_device{}());
  unsigned run_micros = 0;
  int killed = 0;
  const int runs = cycle_kill_runs();
  for (int run = 0; run <= runs; ++run) {
    // Two skills edited since the last run: the run reads, queues, sends and commits.
    for (int skill : {run % kCycleKillSkills, (run + 3) % kCycleKillSkills}) {
      cycle_kill_write(library, skill, run + 1);
    }
    if (run == 0) {
      // Run 0 measures a whole run; every later run is killed somewhere within that time.
      // The span counts opening the home as well as the run, so that some kills fall after the
      // run has ended and the finished outcome is checked too.
      const auto started = std::chrono::steady_clock::now();
      CycleKillHome home(ws, service.address(), account, millis);
      ASSERT_TRUE(home.run());
      run_micros = tests::micros_since(started);
    } else {
      const auto status = tests::child_killed_after(
          tests::random_kill_delay(run_micros, random), [&](const auto& ready) {
            CycleKillHome home(ws, service.address(), account, millis);
            ready();
            return home.run() ? 0 : 22;
          });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }

    CycleKillHome home(ws, service.address(), account, millis + 1'000'000);
    auto stored = partition_load_or_new(home.engine, sync_test::kIssuer, *home.context.identity,
                                        PartitionStoreDocuments{});
    ASSERT_TRUE(stored) << "run " << run << ": " << stored.error();
    EXPECT_EQ(stored->mappings.size(), static_cast<std::size_t>(kCycleKillSkills));
    ASSERT_NO_FATAL_FAILURE(cycle_kill_converge(home, run));
    millis = home.clock.millis;
  }
  std::printf("sync run kills: %d runs, %d killed mid-run, run of %lld us\n", runs, killed,
              static_cast<long long>(run_micros));
}

// The folder of `skill` removed and written again under its name with edit `edit`: the new folder
// is written beside it first, so it is a new folder whatever the file system reuses.
void cycle_kill_replace(const fs::path& library, int skill, int edit) {
  const fs::path folder = library / cycle_kill_name(skill);
  const fs::path fresh = library / (cycle_kill_name(skill) + ".new");
  cycle_kill_write_into(fresh, skill, edit);
  fs::remove_all(folder);
  fs::rename(fresh, folder);
}

std::string cycle_kill_skill_id(CycleKillHome& home, const fs::path& library, int skill) {
  for (const auto& [skill_id, mapping] : home.context.partition->mappings) {
    if (mapping.local && mapping.local->name == cycle_kill_name(skill)) return skill_id;
  }
  ADD_FAILURE() << "no mapping of " << cycle_kill_name(skill) << " in " << library;
  return {};
}

TEST(CycleRandomKill, AReplacedFolderIsNeverReportedSyncedAndIsSentOnceApproved) {
  journal_test::Workspace ws;
  fs::create_directories(ws.root.path() / "service");
  std::vector<std::string> args = {"--state-dir", (ws.root.path() / "service").string()};
  fake_service::FakeServiceProgram service(args);
  auto created = fake_service::http_send("POST", service.address() + "/__fake/accounts", "",
                                         R"({"displayName":"Ada","deviceName":"computer A"})");
  ASSERT_TRUE(created.ok && created.status == 201) << created.body;
  auto fields = contracts::json::value_from_json(created.body);
  ASSERT_TRUE(fields);
  const CycleKillAccount account{std::string(fields->find("accountId")->as_string()),
                                 std::string(fields->find("deviceId")->as_string()),
                                 std::string(fields->find("accessToken")->as_string())};
  const fs::path library = fs::canonical(ws.home()) / "library";
  for (int skill = 0; skill < kCycleKillSkills; ++skill) cycle_kill_write(library, skill, 0);
  std::int64_t millis = 1'700'000'000'000;
  unsigned run_micros = 0;
  {
    CycleKillHome home(ws, service.address(), account, millis);
    ASSERT_NO_FATAL_FAILURE(cycle_kill_map_all(home, library));
    ASSERT_NO_FATAL_FAILURE(cycle_kill_converge(home, 0));
    cycle_kill_write(library, 1, 1);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(home.run());
    run_micros = tests::micros_since(started);
    millis = home.clock.millis;
  }

  std::mt19937 random(std::random_device{}());
  int killed = 0;
  const int runs = tests::kill_runs("KESTROM_REPLACED_KILL_RUNS", 8);
  for (int run = 1; run <= runs; ++run) {
    const int skill = run % kCycleKillSkills;
    cycle_kill_replace(library, skill, 100 + run);
    const auto status = tests::child_killed_after(
        tests::random_kill_delay(run_micros, random), [&](const auto& ready) {
          CycleKillHome home(ws, service.address(), account, millis);
          ready();
          (void)home.run();  // its outcome is checked below, in a new process
          return 0;
        });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
    if (WIFSIGNALED(*status)) ++killed;

    CycleKillHome home(ws, service.address(), account, millis + 1'000'000);
    home.clock.millis += 90'000'000;  // past any back-off the killed run left
    auto ran = home.run();
    ASSERT_TRUE(home.context.partition);
    const std::string skill_id = cycle_kill_skill_id(home, library, skill);
    const std::string command = "kestrom sync approve-location " + skill_id;
    ASSERT_FALSE(ran) << "run " << run << ": a run reported clean while the folder waits";
    EXPECT_EQ(ran.error().kind(), SyncError::Kind::RecoveryRequired);
    EXPECT_NE(ran.error().message().find(command), std::string::npos) << ran.error().message();
    const SyncStateOverview overview = sync_state_overview(home.context);
    EXPECT_EQ(overview.failure_code, "recovery_required");
    for (const contracts::SkillState& state : overview.skills) {
      if (state.cloud_id != skill_id) continue;
      EXPECT_EQ(state.status, contracts::SkillStatus::RecoveryRequired);
      ASSERT_TRUE(state.failure_detail);
      EXPECT_NE(state.failure_detail->find(command), std::string::npos) << *state.failure_detail;
    }
    const auto device = device_status_compute(home.context, false);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->sync_state, "failed");
    EXPECT_EQ(device->failure_code, "storage");

    // The person takes the folder as it is now; the edit then reaches the account.
    ASSERT_TRUE(sync_binding_approve(home.context, skill_id)) << "run " << run;
    ASSERT_NO_FATAL_FAILURE(cycle_kill_converge(home, run));
    EXPECT_FALSE(home.context.last_failure_code);
    const auto clean = device_status_compute(home.context, false);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->sync_state, "up_to_date");
    millis = home.clock.millis;
  }
  std::printf("replaced folder kills: %d runs, %d killed mid-run, run of %u us\n", runs, killed,
              run_micros);
}

}  // namespace
}  // namespace kestrom::core

// Drains killed at random moments, as a person's computer loses power or kills a program: a child
// process drains queued uploads to the fake service's program over real HTTP and gets SIGKILL
// after a random delay over the whole drain (inside a request, a commit, an fsync, not only
// between durable steps); then a new drain in a new process finishes the queue. No revision may
// reach the account twice and no queued change may be lost.
//
// Each run queues a few skills, or many: the answers kept for every change sent before pile up
// from run to run, so the larger queue is killed over a state of hundreds of entries.
//
// KESTROM_SEND_KILL_RUNS (default 24, a third of it under a sanitizer, which adds nothing to what
// the kills prove: tests/support/child_kill.hpp) sets the number of runs of the few skills, a
// quarter of it those of the many; scripts/kill-soak runs more. KESTROM_SEND_KILL_SKILLS (say
// "200,1000") adds queues of those sizes, whose drains stop at their step budget and go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "http_transport.hpp"
#include "sending_support.hpp"

namespace kestrom::core {
namespace {

using sync_test::skill_bundle;

int kill_runs() {
  const char* text = std::getenv("KESTROM_SEND_KILL_RUNS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : tests::quick_kill_runs(24);
}

// The fake service's program on a free port of 127.0.0.1, keeping its state in `state_dir`.
class ServiceProgram : public fake_service::FakeServiceProgram {
 public:
  explicit ServiceProgram(const std::filesystem::path& state_dir)
      : FakeServiceProgram(state_dir_made(state_dir)) {}

 private:
  static std::vector<std::string> state_dir_made(const std::filesystem::path& state_dir) {
    std::filesystem::create_directories(state_dir);
    return {"--state-dir", state_dir.string()};
  }
};

struct HttpAccount {
  std::string account_id;
  std::string device_id;
  std::string token;
};

// One process's engine and sync context over HTTP.
struct HttpHome {
  HttpHome(const journal_test::Workspace& ws, const std::string& address, const HttpAccount& a)
      : engine(ws.open()),
        context(SyncContextParts{
            engine, std::string(sync_test::kIssuer),
            std::make_shared<fake_service::FakeServiceHttpTransport>(address),
            std::make_shared<fake_service::FixedCredentials>(a.account_id, a.device_id, a.token),
            clock}) {
    context.identity = contracts::Account{a.account_id, a.device_id};
    context.paused = false;
    context.downloads = &downloads;
    context.removed_revisions = &removed;
    context.cycle_steps = &cycle;
  }
  EngineState engine;
  sync_test::FixedSyncClock clock;
  SyncContext context;
  sync_test::ServiceDownloads downloads;
  sync_test::RecordingCycleSteps cycle;
  sync_test::RecordingRemovedRevisions removed;
};

struct QueuedChange {
  std::string skill_id;
  std::string bundle_hash;
};

std::vector<QueuedChange> changes_queue(HttpHome& home, int run, int skills) {
  std::vector<QueuedChange> queued;
  if (!sync_begin(home.context)) std::abort();
  for (int i = 0; i < skills; ++i) {
    const std::string skill = contracts::new_random_id();
    const contracts::Bundle bundle =
        skill_bundle(2 + i % 4, "run " + std::to_string(run) + " skill " + std::to_string(i));
    if (!bundle_snapshot_save(home.context, skill, bundle, std::nullopt,
                              sync_test::skill_metadata())) {
      std::abort();
    }
    queued.push_back({skill, contracts::manifest_digest(bundle.manifest())});
  }
  if (!sync_commit(home.context)) std::abort();
  return queued;
}

// Drains until no step budget stops one: a large queue takes several, as the sync cycle runs
// them back to back.
Result<void, SyncError> queue_drained_whole(SyncContext& context) {
  for (;;) {
    auto drained = queue_drain(context, QueueSelection::all_except_skills({}));
    if (drained || !queue_drain_stopped_at_budget(drained.error())) return drained;
  }
}

// The sizes of queue every run makes: a few skills, many, and those KESTROM_SEND_KILL_SKILLS adds.
std::vector<int> queued_skill_counts() {
  std::vector<int> counts{4, 60};
  for (const int skills : tests::kill_sizes_from_environment("KESTROM_SEND_KILL_SKILLS")) {
    counts.push_back(skills);
  }
  return counts;
}

// The skills a run queues.
class QueueRandomKill : public ::testing::TestWithParam<int> {};

TEST_P(QueueRandomKill, AKilledDrainNeverSendsARevisionTwiceNorLosesAChange) {
  const int skills = GetParam();
  journal_test::Workspace ws;
  ServiceProgram service(ws.root.path() / "service");
  ASSERT_EQ(service.address().rfind("http://127.0.0.1:", 0), 0u) << service.address();
  auto created = fake_service::http_send("POST", service.address() + "/__fake/accounts", "",
                                         R"({"displayName":"Ada","deviceName":"computer A"})");
  ASSERT_TRUE(created.ok && created.status == 201) << created.body;
  auto fields = contracts::json::value_from_json(created.body);
  ASSERT_TRUE(fields);
  const HttpAccount account{std::string(fields->find("accountId")->as_string()),
                            std::string(fields->find("deviceId")->as_string()),
                            std::string(fields->find("accessToken")->as_string())};

  std::mt19937 random(std::random_device{}());
  unsigned drain_micros = 0;
  int killed = 0;
  const int runs = skills <= 4 ? kill_runs() : std::max(1, kill_runs() / (skills <= 60 ? 4 : 8));
  for (int run = 0; run <= runs; ++run) {
    std::vector<QueuedChange> queued;
    {
      HttpHome home(ws, service.address(), account);
      queued = changes_queue(home, run, skills);
    }
    if (run == 0) {
      // Run 0 measures a whole drain; every later run is killed somewhere within that time. The
      // span counts opening the home as well, so that some kills fall after the drain has ended.
      const auto started = std::chrono::steady_clock::now();
      HttpHome home(ws, service.address(), account);
      ASSERT_TRUE(sync_begin(home.context));
      ASSERT_TRUE(queue_drained_whole(home.context));
      drain_micros = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
    } else {
      const auto status = tests::child_killed_after(
          tests::random_kill_delay(drain_micros, random), [&](const auto& ready) {
            HttpHome home(ws, service.address(), account);
            if (!sync_begin(home.context)) return 20;
            ready();
            return queue_drained_whole(home.context) ? 0 : 22;
          });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0)
          << "run " << run << " status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }

    HttpHome home(ws, service.address(), account);
    ASSERT_TRUE(sync_begin(home.context));
    auto finished = queue_drained_whole(home.context);
    ASSERT_TRUE(finished) << "run " << run << ": " << finished.error();
    EXPECT_TRUE(home.context.partition->queue.empty()) << "run " << run;
    EXPECT_TRUE(home.context.partition->retained.empty()) << "run " << run;
    for (const QueuedChange& change : queued) {
      auto history = service_get(home.context, "/skills/" + change.skill_id + "/revisions");
      ASSERT_TRUE(history) << "run " << run << ": " << history.error();
      auto value = contracts::json::value_from_json(*history);
      ASSERT_TRUE(value);
      const auto& items = value->find("items")->as_array();
      ASSERT_EQ(items.size(), 1u) << "run " << run << " skill " << change.skill_id;
      EXPECT_EQ(items[0].find("bundleHash")->as_string(), change.bundle_hash);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("queue drain kills of %d skills: %d runs, %d killed mid-drain, drain of %lld us\n",
              skills, runs, killed, static_cast<long long>(drain_micros));
}

INSTANTIATE_TEST_SUITE_P(QueuedSkills, QueueRandomKill, ::testing::ValuesIn(queued_skill_counts()));

}  // namespace
}  // namespace kestrom::core

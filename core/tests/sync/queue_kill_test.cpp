// Drains killed at random moments, as a person's computer loses power or kills a program: a child
// process drains queued uploads to the fake service's program over real HTTP and gets SIGKILL
// after a random delay over the whole drain (inside a request, a commit, an fsync, not only
// between durable steps); then a new drain in a new process finishes the queue. No revision may
// reach the account twice and no queued change may be lost.
//
// Each run queues a few skills, or many: the answers kept for every change sent before pile up
// from run to run, so the larger queue is killed over a state of hundreds of entries.
//
// Enrollments are killed the same way, over their reviews and applies (the snapshots written
// ahead, their flush and the commits): every snapshot row left must name a whole folder, and the
// skills enrolled again after the kill must reach the account with exactly their folders' bytes.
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
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "http_transport.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/platform/tree.hpp"
#include "sending_support.hpp"
#include "sync/library_lookups.hpp"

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

// A fresh account of the service, for a fresh computer.
HttpAccount account_created(const std::string& address) {
  auto created = fake_service::http_send("POST", address + "/__fake/accounts", "",
                                         R"({"displayName":"Ada","deviceName":"computer A"})");
  if (!created.ok || created.status != 201) std::abort();
  auto fields = contracts::json::value_from_json(created.body);
  if (!fields) std::abort();
  return {std::string(fields->find("accountId")->as_string()),
          std::string(fields->find("deviceId")->as_string()),
          std::string(fields->find("accessToken")->as_string())};
}

// The one revision the account holds of `skill_id`: `bundle_hash`.
void expect_one_revision(SyncContext& context, const std::string& skill_id,
                         std::string_view bundle_hash, int run) {
  auto history = service_get(context, "/skills/" + skill_id + "/revisions");
  ASSERT_TRUE(history) << "run " << run << ": " << history.error();
  auto value = contracts::json::value_from_json(*history);
  ASSERT_TRUE(value);
  const auto& items = value->find("items")->as_array();
  ASSERT_EQ(items.size(), 1u) << "run " << run << " skill " << skill_id;
  EXPECT_EQ(items[0].find("bundleHash")->as_string(), bundle_hash) << "run " << run;
}

// A killed child's status: killed, or finished its work; counts the kills.
void expect_killed_or_finished(const std::optional<int>& status, int run, int& killed) {
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0)
      << "run " << run << " status " << *status;
  if (WIFSIGNALED(*status)) ++killed;
}

// The skills a run queues.
class QueueRandomKill : public ::testing::TestWithParam<int> {};

TEST_P(QueueRandomKill, AKilledDrainNeverSendsARevisionTwiceNorLosesAChange) {
  const int skills = GetParam();
  journal_test::Workspace ws;
  ServiceProgram service(ws.root.path() / "service");
  ASSERT_EQ(service.address().rfind("http://127.0.0.1:", 0), 0u) << service.address();
  const HttpAccount account = account_created(service.address());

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
      drain_micros = tests::micros_since(started);
    } else {
      const auto status = tests::child_killed_after(
          tests::random_kill_delay(drain_micros, random), [&](const auto& ready) {
            HttpHome home(ws, service.address(), account);
            if (!sync_begin(home.context)) return 20;
            ready();
            return queue_drained_whole(home.context) ? 0 : 22;
          });
      expect_killed_or_finished(status, run, killed);
      if (::testing::Test::HasFatalFailure()) return;
    }

    HttpHome home(ws, service.address(), account);
    ASSERT_TRUE(sync_begin(home.context));
    auto finished = queue_drained_whole(home.context);
    ASSERT_TRUE(finished) << "run " << run << ": " << finished.error();
    EXPECT_TRUE(home.context.partition->queue.empty()) << "run " << run;
    EXPECT_TRUE(home.context.partition->retained.empty()) << "run " << run;
    for (const QueuedChange& change : queued) {
      expect_one_revision(home.context, change.skill_id, change.bundle_hash, run);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("queue drain kills of %d skills: %d runs, %d killed mid-drain, drain of %lld us\n",
              skills, runs, killed, static_cast<long long>(drain_micros));
}

INSTANTIATE_TEST_SUITE_P(QueuedSkills, QueueRandomKill, ::testing::ValuesIn(queued_skill_counts()));

// ---- enrollments killed at random moments: inside the reviews' writes ahead, the first apply's
// flush of them, and the applies' commits

// Skills of a SKILL.md and four files (one a script, one private), each of its own bytes; each
// folder's name with its bundle's hash.
std::map<std::string, std::string> local_skills_written(const std::filesystem::path& library,
                                                        int skills) {
  std::map<std::string, std::string> hashes;
  for (int i = 0; i < skills; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    const std::filesystem::path folder = library / name;
    journal_test::write_text(folder / "SKILL.md",
                             "---\nname: " + name + "\ndescription: enrolled\n---\nBody.\n");
    for (int f = 0; f < 4; ++f) {
      journal_test::write_text(
          folder / "references" / ("part-" + std::to_string(f) + ".md"),
          std::string(3000 + 977 * f, static_cast<char>('a' + (i + f) % 26)) + name + "\n");
    }
    std::filesystem::permissions(folder / "references" / "part-1.md",
                                 std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::permissions(
        folder / "references" / "part-2.md",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    auto read = platform::read_bundle_at(folder.string());
    if (!read) std::abort();
    hashes[name] = contracts::manifest_digest(read->bundle.manifest());
  }
  return hashes;
}

// Every local skill of `library` with no mapping yet reviewed, then every review applied, as
// `sync add` does: the reviews write their snapshots ahead and the first apply flushes them.
bool local_skills_enrolled(HttpHome& home, const std::filesystem::path& library) {
  if (!sync_begin(home.context)) return false;
  std::vector<SyncUploadReview> reviews;
  for (const auto& entry : std::filesystem::directory_iterator(library)) {
    const std::string name = entry.path().filename().string();
    bool mapped = false;
    for (const auto& [skill_id, state] : home.context.partition->mappings) {
      mapped = mapped || (state.local && state.local->name == name);
    }
    if (mapped) continue;
    auto id = skill_local_id_by_path(home.engine, library, name);
    if (!id || !*id) return false;
    auto review = sync_enrollment_review_create(home.context, **id, sync_test::skill_metadata());
    if (!review) return false;
    reviews.push_back(std::move(*review));
  }
  for (const SyncUploadReview& review : reviews) {
    if (!sync_enrollment_apply(home.context, review)) return false;
  }
  return true;
}

// Every snapshot row names a whole folder (each file its manifest's size and digest), every
// mapping and queued upload names a stored snapshot, and each mapping's is its folder's bundle.
void expect_rows_name_whole_snapshots(HttpHome& home,
                                      const std::map<std::string, std::string>& hashes, int run) {
  auto rows = home.engine.store().query_rows("SELECT bundle_hash FROM snapshots");
  ASSERT_TRUE(rows);
  for (const SqlRow& row : *rows) {
    const std::string hash(*row.text(0));
    auto loaded = snapshot_load(home.engine, hash);
    EXPECT_TRUE(loaded) << "run " << run << " snapshot " << hash << ": " << loaded.error();
  }
  const contracts::Partition& partition = *home.context.partition;
  for (const contracts::PendingOperation& operation : partition.queue) {
    ASSERT_TRUE(operation.bundle_hash) << "run " << run;
    EXPECT_TRUE(snapshot_load(home.engine, *operation.bundle_hash)) << "run " << run;
  }
  for (const auto& [skill_id, state] : partition.mappings) {
    ASSERT_TRUE(state.local) << "run " << run;
    ASSERT_TRUE(state.local_hash) << "run " << run;
    EXPECT_EQ(*state.local_hash, hashes.at(state.local->name)) << "run " << run;
    EXPECT_TRUE(snapshot_load(home.engine, *state.local_hash)) << "run " << run;
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(home.engine.path() / kSnapshotsFolder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << "run " << run;
  }
}

// The skills a run enrolls: a few, whose first flush fsyncs each file, and enough for it to be a
// flush of the whole file system.
class EnrollRandomKill : public ::testing::TestWithParam<int> {};

TEST_P(EnrollRandomKill, AKilledEnrollmentLeavesOnlyWholeSnapshotsAndUploadsTheReviewedBytes) {
  const int skills = GetParam();
  journal_test::Workspace service_ws;
  ServiceProgram service(service_ws.root.path() / "service");
  std::mt19937 random(std::random_device{}());
  unsigned enroll_micros = 0;
  int killed = 0;
  const int runs = std::max(2, kill_runs() / (skills <= 4 ? 2 : 4));
  for (int run = 0; run <= runs; ++run) {
    journal_test::Workspace ws;
    const HttpAccount account = account_created(service.address());
    const std::filesystem::path library = std::filesystem::canonical(ws.home()) / "library";
    std::map<std::string, std::string> hashes;
    {
      HttpHome home(ws, service.address(), account);
      std::filesystem::create_directories(library);
      ASSERT_TRUE(library_root_add(home.engine, library.string()));
      hashes = local_skills_written(library, skills);
      for (const auto& [name, hash] : hashes) {
        ASSERT_TRUE(skill_adopt(home.engine, library.string(), name));
      }
    }
    if (run == 0) {
      // Run 0 measures the reviews and applies; every later run is killed within that time.
      const auto started = std::chrono::steady_clock::now();
      HttpHome home(ws, service.address(), account);
      ASSERT_TRUE(local_skills_enrolled(home, library));
      enroll_micros = tests::micros_since(started);
    } else {
      const auto status = tests::child_killed_after(
          tests::random_kill_delay(enroll_micros, random), [&](const auto& ready) {
            HttpHome home(ws, service.address(), account);
            ready();
            return local_skills_enrolled(home, library) ? 0 : 22;
          });
      expect_killed_or_finished(status, run, killed);
      if (::testing::Test::HasFatalFailure()) return;
    }

    HttpHome home(ws, service.address(), account);
    ASSERT_TRUE(sync_begin(home.context));
    expect_rows_name_whole_snapshots(home, hashes, run);
    // The skills the kill left out are enrolled again, over whatever folders it left without a
    // row, and the queue is sent.
    ASSERT_TRUE(local_skills_enrolled(home, library)) << "run " << run;
    ASSERT_TRUE(queue_drained_whole(home.context)) << "run " << run;
    const contracts::Partition& partition = *home.context.partition;
    EXPECT_TRUE(partition.queue.empty()) << "run " << run;
    ASSERT_EQ(partition.mappings.size(), hashes.size()) << "run " << run;
    for (const auto& [skill_id, state] : partition.mappings) {
      expect_one_revision(home.context, skill_id, hashes.at(state.local->name), run);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("enrollment kills of %d skills: %d runs, %d killed mid-enroll, enroll of %lld us\n",
              skills, runs, killed, static_cast<long long>(enroll_micros));
}

INSTANTIATE_TEST_SUITE_P(EnrolledSkills, EnrollRandomKill, ::testing::Values(4, 30));

}  // namespace
}  // namespace kestrom::core

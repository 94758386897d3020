// A child process applying a received revision over a synced folder, or placing a batch of account
// skills into the shared library, is killed at a random moment; a new process then begins a sync
// step. Each folder must be exactly the old version or exactly the new one (every path, byte and
// mode; a placement's old version is no folder at all), and the stored partition must say which.
// KESTROM_RECEIVE_KILL_RUNS (or CRASH_RUNS) sets the number of kills of each test, which keep CI
// quick by default (a third of them under a sanitizer, which adds nothing to what the kills prove:
// tests/support/child_kill.hpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "child_kill.hpp"
#include "install/context.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/seams.hpp"
#include "receive_fixture.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using sync_test::ReceiveHome;

const std::string kSkillId = "b1c2d3e4-0000-4000-8000-0000000000a1";
const std::string kOldRevision = "b1c2d3e4-0000-4000-8000-0000000000b1";
const std::string kNewRevision = "b1c2d3e4-0000-4000-8000-0000000000b2";

contracts::Bundle bundle_of(std::vector<contracts::BundleFile> files) {
  auto bundle = contracts::bundle_from_files(std::move(files));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

const contracts::Bundle kOld = bundle_of({
    {"SKILL.md", "---\nname: killed\ndescription: old\n---\nOld.\n", false},
    {"notes/a.md", "only in the old version\n", false},
    {"scripts/run.sh", "#!/bin/sh\necho old\n", true},
});
const contracts::Bundle kNew = bundle_of({
    {"SKILL.md", "---\nname: killed\ndescription: new\n---\nNew.\n", false},
    {"docs/b.md", "only in the new version\n", false},
    {"scripts/new.sh", "#!/bin/sh\necho new\n", true},
    {"scripts/run.sh", "#!/bin/sh\necho old\n", false},
});

contracts::CloudSkill cloud_skill(const std::string& account_id, std::int64_t version,
                                  const std::string& revision) {
  contracts::CloudSkill skill;
  skill.skill_id = kSkillId;
  skill.owner.kind = "account";
  skill.owner.account_id = account_id;
  skill.version = version;
  skill.metadata.display_name = "Killed";
  skill.metadata.description = "applied while killed";
  skill.current_revision_id = revision;
  skill.state = "active";
  skill.updated_at = "2026-12-01T00:00:00Z";
  return skill;
}

// Every entry below the folder: its mode, and a file's bytes.
using Tree = std::map<std::string, std::pair<unsigned, std::string>>;
Tree tree_of(const fs::path& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string relative = fs::relative(entry.path(), folder).string();
    tree[relative] = {static_cast<unsigned>(st.st_mode),
                      entry.is_regular_file() ? journal_test::read_text(entry.path()) : ""};
  }
  return tree;
}

Result<void, SyncError> apply_version(ReceiveHome& home, const contracts::Bundle& bundle,
                                      std::int64_t version, const std::string& revision) {
  KESTROM_TRY_ASSIGN(
      ApplyPlan plan,
      received_revision_plan(home.context, cloud_skill(home.account.account_id, version, revision),
                             bundle, home.library, "killed"));
  return received_revision_apply(home.context, plan, std::nullopt);
}

// The number of kills: the environment's, else the test's own.
int kill_runs(int fallback) {
  const char* text = std::getenv("KESTROM_RECEIVE_KILL_RUNS");
  if (text == nullptr) text = std::getenv("CRASH_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : tests::quick_kill_runs(fallback);
}

// Spreads the install's steps out, so random moments fall between all of them.
const std::function<void(std::string_view)> kSpreadSteps = [](std::string_view) { ::usleep(400); };

// The old version applied and recorded; the tree it left.
Tree old_version_place(const journal_test::Workspace& ws) {
  ReceiveHome home(&ws);
  if (!apply_version(home, kOld, 1, kOldRevision)) std::abort();
  return tree_of(home.library / "killed");
}

TEST(ReceiveKill, AKilledApplyLeavesTheOldOrTheNewFolderAndAPartitionThatSaysWhich) {
  // What an apply that runs to its end leaves, for comparison, and how long it takes: the kills
  // fall anywhere in that span and a little past it.
  Tree new_tree;
  unsigned span_micros = 0;
  {
    journal_test::Workspace ws;
    old_version_place(ws);
    ReceiveHome home(&ws);
    home.context.install_hook = kSpreadSteps;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(apply_version(home, kNew, 2, kNewRevision));
    span_micros = tests::micros_since(start);
    new_tree = tree_of(home.library / "killed");
  }

  std::random_device seed;
  std::mt19937 random(seed());
  int old_seen = 0;
  int new_seen = 0;
  const int runs = kill_runs(24);
  for (int run = 0; run < runs; ++run) {
    journal_test::Workspace ws;
    const Tree old_tree = old_version_place(ws);
    ASSERT_NE(old_tree, new_tree);
    const unsigned delay = tests::random_kill_delay(span_micros, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      ReceiveHome home(&ws);
      home.context.install_hook = kSpreadSteps;
      ready();
      return apply_version(home, kNew, 2, kNewRevision) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    ReceiveHome after(&ws);  // its sync_begin settles what the child left
    const contracts::Partition stored = after.stored();
    ASSERT_TRUE(stored.mappings.contains(kSkillId)) << "delay " << delay;
    const contracts::SkillState& state = stored.mappings.at(kSkillId);
    EXPECT_FALSE(state.pending_apply) << "delay " << delay;
    EXPECT_EQ(state.status, contracts::SkillStatus::Installed) << "delay " << delay;
    const Tree now = tree_of(after.library / "killed");
    if (state.installed_revision_id == kNewRevision) {
      ++new_seen;
      EXPECT_EQ(now, new_tree) << "delay " << delay;
      EXPECT_EQ(state.local_hash, contracts::manifest_digest(kNew.manifest()));
    } else {
      ++old_seen;
      EXPECT_EQ(state.installed_revision_id, kOldRevision);
      EXPECT_EQ(now, old_tree) << "delay " << delay;
      EXPECT_EQ(state.local_hash, contracts::manifest_digest(kOld.manifest()));
    }
    EXPECT_TRUE(operations_require_settled(after.engine.store()));
  }
  // Both outcomes should turn up over the runs; either alone is still sound.
  std::cout << "kills that left the old version: " << old_seen << ", the new one: " << new_seen
            << " (span " << span_micros << " us)\n";
}

// The account skills a placement run receives, uploaded and recorded as the receive pass would;
// each with a script.
// The notes of each placed skill: few, or so many that the batch's snapshots and staging (150
// files) are made durable by one flush of the file system instead of an fsync each.
constexpr std::size_t kNotesPerSkill[] = {3, 23};

// A whole placement: the skills' notes, and how many skills; more than one run's placements make
// the first run write the second's snapshots ahead, into its installs' flush, and more than two
// runs' of skills whose batches are flushed by a flush of the file system make each run write
// the snapshots of the run after the next while that flush waits.
struct PlacementSize {
  std::size_t notes;
  std::size_t skills;
};
// KESTROM_RECEIVE_KILL_SKILLS (say "200,1000") adds first receives of those many skills, of 10
// notes each, to the placement runs killed at random.
const std::vector<PlacementSize>& placement_sizes() {
  static const std::vector<PlacementSize> sizes = [] {
    std::vector<PlacementSize> made{
        {kNotesPerSkill[0], 6}, {kNotesPerSkill[1], 6}, {2, 30}, {5, 80}};
    for (const int skills : tests::kill_sizes_from_environment("KESTROM_RECEIVE_KILL_SKILLS")) {
      made.push_back({10, static_cast<std::size_t>(skills)});
    }
    return made;
  }();
  return sizes;
}

void placement_candidates_record(ReceiveHome& home, std::size_t notes, std::size_t skills = 6) {
  for (std::size_t i = 0; i < skills; ++i) {
    const std::string name = "placed-" + std::to_string(i);
    fake_service::FakeSkillFiles files = sync_test::skill_files(name, notes, 2048);
    files.emplace_back("scripts/run.sh", "#!/bin/sh\necho " + name + "\n");
    home.cloud_record(home.upload(files, name, {"scripts/run.sh"}).skill);
  }
}

// A folder of the person's own beside the placements, which no placement or recovery may touch:
// a private file, a script, an empty folder and a nested git repository.
constexpr std::string_view kOwnFolder = "own-tools";
void own_folder_make(const fs::path& shared) {
  const fs::path own = shared / kOwnFolder;
  journal_test::write_text(own / "private.md", "mine alone\n");
  fs::permissions(own / "private.md", fs::perms::owner_read | fs::perms::owner_write);
  journal_test::write_text(own / "run.sh", "#!/bin/sh\necho mine\n");
  fs::permissions(own / "run.sh", fs::perms(0755));
  fs::create_directories(own / "empty");
  journal_test::write_text(own / ".git" / "HEAD", "ref: refs/heads/main\n");
  journal_test::write_text(own / ".git" / "objects" / "ab" / "cdef", "object\n");
  fs::permissions(own / ".git" / "objects" / "ab" / "cdef", fs::perms::owner_read);
}

// Every run until none is left, as the sync cycle runs them.
Result<void, SyncError> placement_runs(SyncContext& context) {
  do {
    KESTROM_TRY(placement_pass(context, RunStart::Scheduled));
  } while (context.placement_left);
  return {};
}

// What a killed placement left, once a new process (itself killed at a random moment) and then
// another have settled it.
struct PlacementRecovered {
  std::size_t folders = 0;  // placed and recorded
  bool recovery_killed = false;
};

// The recovery a new process begins with is killed at a random moment, then a second one settles
// what the two children left; each folder in the shared folder must then be whole and recorded,
// and the person's folder untouched.
void placement_recover_and_check(const journal_test::Workspace& ws,
                                 const std::map<std::string, Tree>& placed_trees,
                                 const Tree& own_tree, unsigned span_micros, std::mt19937& random,
                                 unsigned delay, PlacementRecovered& recovered) {
  const unsigned recovery_delay = tests::random_kill_delay(span_micros / 2, random);
  const auto recovery_status = tests::child_killed_after(recovery_delay, [&](const auto& ready) {
    ready();
    ReceiveHome recovering(&ws);  // its sync_begin settles what the child left
    return 0;
  });
  ASSERT_TRUE(recovery_status);
  ASSERT_TRUE(WIFSIGNALED(*recovery_status) ? WTERMSIG(*recovery_status) == SIGKILL
                                            : WEXITSTATUS(*recovery_status) == 0)
      << "status " << *recovery_status;
  recovered.recovery_killed = WIFSIGNALED(*recovery_status);

  ReceiveHome after(&ws);  // its sync_begin settles what the two children left
  const contracts::Partition stored = after.stored();
  std::map<std::string, std::string> mapped_names;
  for (const auto& [skill_id, state] : stored.mappings) {
    EXPECT_FALSE(state.pending_apply) << "delay " << delay;
    EXPECT_EQ(state.status, contracts::SkillStatus::Installed) << "delay " << delay;
    ASSERT_TRUE(state.local) << "delay " << delay;
    mapped_names[state.local->name] = skill_id;
  }
  // Nothing in the shared folder that the partition does not record, and each recorded folder
  // whole.
  const fs::path shared = after.home / ".agents" / "skills";
  std::size_t folders = 0;
  if (fs::exists(shared)) {
    for (const auto& entry : fs::directory_iterator(shared)) {
      const std::string name = entry.path().filename().string();
      if (name == kOwnFolder) continue;
      ++folders;
      ASSERT_TRUE(mapped_names.contains(name)) << name << ", delay " << delay;
      EXPECT_EQ(tree_of(entry.path()), placed_trees.at(name)) << name << ", delay " << delay;
    }
  }
  EXPECT_EQ(folders, mapped_names.size()) << "delay " << delay;
  EXPECT_EQ(tree_of(shared / kOwnFolder), own_tree) << "delay " << delay;
  // The batch's snapshot rows commit with its reviews and intents: every row left names a whole
  // snapshot, and every review a stored one.
  const auto snapshot_rows = after.engine.store().query_rows("SELECT bundle_hash FROM snapshots");
  ASSERT_TRUE(snapshot_rows);
  for (const auto& row : *snapshot_rows) {
    const std::string hash = row.text(0).value_or("");
    EXPECT_TRUE(snapshot_load(after.engine, hash)) << hash << ", delay " << delay;
  }
  const auto unstored_reviews = after.engine.store().query_rows(
      "SELECT review_id FROM reviews WHERE bundle_hash NOT IN (SELECT bundle_hash FROM "
      "snapshots)");
  ASSERT_TRUE(unstored_reviews);
  EXPECT_TRUE(unstored_reviews->empty()) << "delay " << delay;
  EXPECT_TRUE(operations_require_settled(after.engine.store()));
  recovered.folders = folders;
}

// Every folder a whole placement of one size places, how long it takes, and how long from its
// first rename into place on.
struct WholeRun {
  std::map<std::string, Tree> placed_trees;
  unsigned span_micros = 0;
  unsigned renamed_span_micros = 0;
};
void placement_whole_run(std::size_t size, WholeRun& run) {
  auto& placed_trees = run.placed_trees;
  journal_test::Workspace ws;
  own_folder_make(fs::canonical(ws.home()) / ".agents" / "skills");
  ReceiveHome home(&ws);
  placement_candidates_record(home, placement_sizes()[size].notes, placement_sizes()[size].skills);
  std::optional<std::chrono::steady_clock::time_point> renamed_at;
  home.context.install_hook = [&](std::string_view at) {
    kSpreadSteps(at);
    if (at == detail::install_point::kFreshRenamed && !renamed_at) {
      renamed_at = std::chrono::steady_clock::now();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(placement_runs(home.context));
  const auto end = std::chrono::steady_clock::now();
  const auto micros_since = [&](std::chrono::steady_clock::time_point since) {
    return static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - since).count());
  };
  run.span_micros = micros_since(start);
  ASSERT_TRUE(renamed_at);
  run.renamed_span_micros = micros_since(*renamed_at);
  for (const auto& entry : fs::directory_iterator(home.home / ".agents" / "skills")) {
    if (entry.path().filename() == kOwnFolder) continue;
    placed_trees[entry.path().filename().string()] = tree_of(entry.path());
  }
  ASSERT_EQ(placed_trees.size(), placement_sizes()[size].skills);
  // Every snapshot a run wrote ahead for the next one was taken by it: one row per folder.
  std::size_t snapshot_folders = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(fs::path(ws.state()) / "snapshots")) {
    ++snapshot_folders;
  }
  EXPECT_EQ(snapshot_folders, placement_sizes()[size].skills);
  const auto snapshot_rows = home.engine.store().query_row("SELECT COUNT(*) FROM snapshots");
  ASSERT_TRUE(snapshot_rows && *snapshot_rows);
  EXPECT_EQ((*snapshot_rows)->integer(0).value_or(-1),
            static_cast<std::int64_t>(placement_sizes()[size].skills));
  for (const auto& [name, tree] : placed_trees) {
    ASSERT_TRUE(tree.contains("scripts/run.sh")) << name;
    EXPECT_EQ(tree.at("scripts/run.sh").first & 0777u, 0755u) << name;
  }
}

// Where a kill's clock starts: the placement run's start, or its batch's first rename into place
// (from which the folders placed fresh are in place or whole in their txn while their rows still
// say only "intent", up to the batch's last commit).
enum class KillClockFrom { PlacementStart, FirstFreshRename };

struct KilledRunsSeen {
  std::size_t placed = 0;     // folders placed and recorded after the kills
  std::size_t placeable = 0;  // skills the killed runs would have placed
  int recoveries_killed = 0;
};

// Placement runs of each size in turn, each killed at a random moment from `from` on; each folder
// must then be found whole and recorded, or absent, and the person's folder untouched.
void placement_runs_killed_at_random(KillClockFrom from, int runs, KilledRunsSeen& seen) {
  std::vector<WholeRun> whole(placement_sizes().size());
  for (std::size_t size = 0; size < whole.size(); ++size) {
    placement_whole_run(size, whole[size]);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::random_device seed;
  std::mt19937 random(seed());
  for (int run = 0; run < runs; ++run) {
    const std::size_t size = static_cast<std::size_t>(run) % whole.size();
    journal_test::Workspace ws;
    const fs::path shared_folder = fs::canonical(ws.home()) / ".agents" / "skills";
    own_folder_make(shared_folder);
    const Tree own_tree = tree_of(shared_folder / kOwnFolder);
    const unsigned span = from == KillClockFrom::PlacementStart ? whole[size].span_micros
                                                                : whole[size].renamed_span_micros;
    const unsigned delay = tests::random_kill_delay(span, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      ReceiveHome home(&ws);
      placement_candidates_record(home, placement_sizes()[size].notes,
                                  placement_sizes()[size].skills);
      // Outside the branch: the hook reads it at every later rename, until the kill.
      bool renamed = false;
      if (from == KillClockFrom::PlacementStart) {
        home.context.install_hook = kSpreadSteps;
        ready();
      } else {
        home.context.install_hook = [&](std::string_view at) {
          kSpreadSteps(at);
          if (at == detail::install_point::kFreshRenamed && !renamed) {
            renamed = true;
            ready();
          }
        };
      }
      return placement_runs(home.context) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    PlacementRecovered recovered;
    placement_recover_and_check(ws, whole[size].placed_trees, own_tree, whole[size].span_micros,
                                random, delay, recovered);
    if (::testing::Test::HasFatalFailure()) return;
    if (recovered.recovery_killed) ++seen.recoveries_killed;
    seen.placed += recovered.folders;
    seen.placeable += placement_sizes()[size].skills;
  }
}

TEST(ReceiveKill, AKilledPlacementRunLeavesEachFolderAbsentOrWholeAndRecorded) {
  KilledRunsSeen seen;
  const int runs = kill_runs(16);
  placement_runs_killed_at_random(KillClockFrom::PlacementStart, runs, seen);
  std::cout << "folders placed before the kills: " << seen.placed << " of " << seen.placeable
            << "; recoveries killed: " << seen.recoveries_killed << " of " << runs << "\n";
}

TEST(ReceiveKill, AKillAfterTheRenamesBeforeTheLastCommitLeavesEachFolderWholeAndRecorded) {
  KilledRunsSeen seen;
  placement_runs_killed_at_random(KillClockFrom::FirstFreshRename, kill_runs(12), seen);
  std::cout << "folders placed after kills from the first rename on: " << seen.placed << " of "
            << seen.placeable << "\n";
}

// The placement batch stopped at each durable point of its install. Its skills are placed fresh,
// so until its last commit the installs' rows say only "intent". Stopped before a rename, the
// next process rolls every placement back, the staged trees too; from the renames on each bundle
// found in place by its digest, txn or no txn, is finished forward and the others rolled back;
// and once the last commit has stored "complete" with the partition's outcomes, nothing is left
// to finish.
struct BatchStop {
  std::string_view point;
  std::size_t placed;  // skills of the batch placed
};

class PlacementBatchStop : public ::testing::TestWithParam<BatchStop> {};

TEST_P(PlacementBatchStop, ANewProcessFinishesOrRollsBackEveryPlacement) {
  const BatchStop& stop = GetParam();
  std::map<std::string, Tree> placed_trees;
  {
    journal_test::Workspace ws;
    ReceiveHome home(&ws);
    placement_candidates_record(home, kNotesPerSkill[1]);
    ASSERT_TRUE(placement_pass(home.context, RunStart::Scheduled));
    for (const auto& entry : fs::directory_iterator(home.home / ".agents" / "skills")) {
      placed_trees[entry.path().filename().string()] = tree_of(entry.path());
    }
  }
  journal_test::Workspace ws;
  const fs::path shared = fs::canonical(ws.home()) / ".agents" / "skills";
  own_folder_make(shared);
  const Tree own_tree = tree_of(shared / kOwnFolder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReceiveHome home(&ws);
    placement_candidates_record(home, kNotesPerSkill[1]);
    home.context.install_hook = [&](std::string_view at) {
      if (at == stop.point) ::kill(::getpid(), SIGKILL);
    };
    ::_exit(placement_pass(home.context, RunStart::Scheduled) ? 10 : 11);  // never stopped
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not stop at " << stop.point << " (status " << status << ")";
  // Read before any recovery: the batch's first and last commits store the installs' records
  // with the partition's, so the two agree right after each; and between them nothing is
  // committed.
  const auto settled_with = [&](std::string_view phase) {
    return (stop.point == detail::install_point::kComplete) == (phase == "complete");
  };
  for (const std::string_view phase : {"intent", "complete"}) {
    if (!settled_with(phase)) continue;
    auto left = state_store_open(fs::path(ws.state()) / kStateDatabaseFile);
    ASSERT_TRUE(left);
    const auto count = [&](const std::string& sql) {
      return left->query_row(sql).value()->integer(0).value();
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE phase = '" + std::string(phase) + "'"),
              6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 6);
    // The stored document as its readers join it from its parts.
    auto documents = partition_rows_by_account(*left);
    ASSERT_TRUE(documents && documents->size() == 1);
    const std::string& document = documents->front().document;
    std::int64_t pending = 0;
    for (auto at = document.find("\"pendingApply\":{"); at != std::string::npos;
         at = document.find("\"pendingApply\":{", at + 1)) {
      ++pending;
    }
    EXPECT_EQ(pending, phase == "intent" ? 6 : 0);
  }

  ReceiveHome after(&ws);  // its sync_begin settles what the child left
  const contracts::Partition stored = after.stored();
  std::size_t mapped = 0;
  for (const auto& [skill_id, state] : stored.mappings) {
    EXPECT_FALSE(state.pending_apply) << skill_id;
    EXPECT_EQ(state.status, contracts::SkillStatus::Installed) << skill_id;
    ASSERT_TRUE(state.local) << skill_id;
    ASSERT_TRUE(placed_trees.contains(state.local->name)) << state.local->name;
    EXPECT_EQ(tree_of(shared / state.local->name), placed_trees.at(state.local->name))
        << state.local->name;
    ++mapped;
  }
  EXPECT_EQ(mapped, stop.placed);
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(shared)) {
    if (entry.path().filename() != kOwnFolder) ++folders;
  }
  EXPECT_EQ(folders, mapped);  // no txn folder, nothing unrecorded
  EXPECT_EQ(tree_of(shared / kOwnFolder), own_tree);
  EXPECT_TRUE(operations_require_settled(after.engine.store()));
}

// The batch's snapshots are flushed while its reviews are made. That flush failing (one flush of
// the state folder's file system, the batch being large) must leave no row naming them: the
// batch's rows are rolled back and each skill is reviewed alone, storing its own bundle, so the
// run still places every skill, and every row it leaves names a whole snapshot.
TEST(PlacementSnapshotsFlush, AFailedFlushLeavesNoRowOfTheBatchAndEachSkillIsPlacedAlone) {
  journal_test::Workspace ws;
  ReceiveHome home(&ws);
  placement_candidates_record(home, kNotesPerSkill[1]);
  const std::string state_root = home.engine.root().path();
  int failed = 0;
  {
    platform::PlatformSeams seams;
    seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
      if (op != "flush" || path != state_root) return std::nullopt;
      ++failed;
      return EIO;
    };
    platform::ScopedPlatformSeams scoped(seams);
    auto placed = placement_pass(home.context, RunStart::Scheduled);
    ASSERT_TRUE(placed) << placed.error();
  }
  EXPECT_EQ(failed, 1);  // the batch's flush alone: each skill's own store flushes its few files
  const contracts::Partition stored = home.stored();
  EXPECT_EQ(stored.mappings.size(), 6u);
  for (const auto& [skill_id, state] : stored.mappings) {
    EXPECT_EQ(state.status, contracts::SkillStatus::Installed) << skill_id;
    EXPECT_FALSE(state.pending_apply) << skill_id;
  }
  const auto snapshot_rows = home.engine.store().query_rows("SELECT bundle_hash FROM snapshots");
  ASSERT_TRUE(snapshot_rows);
  EXPECT_EQ(snapshot_rows->size(), 6u);
  for (const auto& row : *snapshot_rows) {
    EXPECT_TRUE(snapshot_load(home.engine, row.text(0).value_or("")));
  }
  EXPECT_TRUE(operations_require_settled(home.engine.store()));
}

// Killed while that flush runs (the folders already under their final names, their rows written
// but not committed): the next process finds no row of the batch and nothing placed, and its run
// stores the bundles again over the folders left without rows and places every skill.
TEST(PlacementSnapshotsFlush, AKillDuringTheFlushLeavesNoRowAndTheNextRunPlacesEverySkill) {
  journal_test::Workspace ws;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReceiveHome home(&ws);
    placement_candidates_record(home, kNotesPerSkill[1]);
    const std::string state_root = home.engine.root().path();
    platform::PlatformSeams seams;
    seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
      if (op == "flush" && path == state_root) ::kill(::getpid(), SIGKILL);
      return std::nullopt;
    };
    platform::ScopedPlatformSeams scoped(seams);
    ::_exit(placement_pass(home.context, RunStart::Scheduled) ? 10 : 11);  // never stopped
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  ReceiveHome after(&ws);
  const auto count = [&](std::string_view table) {
    return after.engine.store()
        .query_row("SELECT COUNT(*) FROM " + std::string(table))
        .value()
        ->integer(0)
        .value();
  };
  EXPECT_EQ(count("snapshots"), 0);
  EXPECT_EQ(count("reviews"), 0);
  EXPECT_TRUE(after.stored().mappings.empty());
  const fs::path shared = after.home / ".agents" / "skills";
  EXPECT_TRUE(!fs::exists(shared) || fs::is_empty(shared));

  placement_candidates_record(after, kNotesPerSkill[1]);
  ASSERT_TRUE(placement_pass(after.context, RunStart::Scheduled));
  EXPECT_EQ(after.stored().mappings.size(), 6u);
  const auto snapshot_rows = after.engine.store().query_rows("SELECT bundle_hash FROM snapshots");
  ASSERT_TRUE(snapshot_rows);
  EXPECT_EQ(snapshot_rows->size(), 6u);
  for (const auto& row : *snapshot_rows) {
    EXPECT_TRUE(snapshot_load(after.engine, row.text(0).value_or("")));
  }
}

namespace point = detail::install_point;
INSTANTIATE_TEST_SUITE_P(
    Points, PlacementBatchStop,
    ::testing::Values(BatchStop{point::kIntent, 0}, BatchStop{point::kStaged, 0},
                      BatchStop{point::kSwapping, 0},
                      BatchStop{point::kFreshRenamed, 1},  // the first renamed, the rest staged
                      BatchStop{point::kSwapped, 6}, BatchStop{point::kTxnCleared, 6},
                      BatchStop{point::kComplete, 6}),
    [](const ::testing::TestParamInfo<BatchStop>& info) {
      std::string name(info.param.point);
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace kestrom::core

// Deletion cleanup over real folders: a skill removed from the account elsewhere is archived whole
// (private files, scripts, an empty folder) only when every safety condition holds, stays in place
// otherwise, and a process killed at a random moment of the archive (and of the recovery after
// it) leaves the folder either in place or whole in the removed area, with the rows and the sync
// state agreeing; the next run finishes the job.
//
// KESTROM_CLEANUP_KILL_RUNS=<n> runs more kills than the few that keep CI quick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "receive_fixture.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/library_lookups.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using CleanupTree = std::map<std::string, std::string>;

// Puts a real skill folder in a library, marks its account skill as deleted, runs
// deletion_cleanup_run and compares the folder, the removed area, the database rows and the sync
// state. CleanupHome does the preparation: place() has to run first, and a test then changes one
// thing before calling cleanup(). Snapshots of the whole tree show whether a folder stayed or
// moved intact. The kill test runs the same work in forked children over a shared workspace, stops
// them at random moments, recovers in the parent and sorts what it finds into one of two permitted
// outcomes.
constexpr std::string_view kCleanupSkillId = "6f1c2d1e-0d8e-4b7a-9c55-0a1b2c3d4e5f";

// Every entry under the folder with its kind, permission bits and bytes.
CleanupTree cleanup_tree_of(const fs::path& folder) {
  CleanupTree tree;
  std::error_code ignored;
  // A missing folder gives an empty tree instead of an exception, so comparing it with a filled
  // one simply fails.
  if (!fs::exists(folder, ignored)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // lstat describes the entry itself and does not follow a link.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const bool file = S_ISREG(st.st_mode);
    // Keys are relative to the folder, so a tree taken in the library can equal one taken in the
    // archive. The mode is printed in decimal: private.md with 0600 becomes "file 384 mine alone"
    // and its newline, and 0755 shows as 493.
    tree[fs::relative(entry.path(), folder).string()] =
        std::string(file ? "file " : "dir ") + std::to_string(st.st_mode & 0777) + " " +
        (file ? journal_test::read_text(entry.path()) : "");
  }
  return tree;
}

// The one archived folder of the removed area, or none.
std::optional<fs::path> cleanup_archived_folder(const fs::path& state) {
  std::error_code ignored;
  std::optional<fs::path> found;
  for (auto it = fs::directory_iterator(library_area_folders(state).removed, ignored);
       it != fs::directory_iterator(); ++it) {
    // A second entry also gives nullopt, so a filled result means exactly one entry in the removed
    // area.
    if (found) return std::nullopt;
    // The path is put together without checking that "skill" exists. A caller that cares has to
    // test for it, as the kill test does.
    found = it->path() / "skill";
  }
  return found;
}

// Says the transfer list was read to its end, as the group follows would.
class CleanupTransfersRead final : public TransferList {
 public:
  Result<bool, SyncError> transfers_fetch(SyncContext& context) override {
    ++calls;
    // The answer goes into the context as well as into the return value. An unfinished list is
    // thus a successful call that returns false, not an error.
    context.transfers_complete = complete;
    return complete;
  }
  bool complete = true;
  int calls = 0;
};

// A library skill "demo" mapped to an account skill that was deleted on another computer after
// this one set its cutoff: private notes 0600, a script 0755, an empty folder.
struct CleanupHome : sync_test::ReceiveHome {
  explicit CleanupHome(const journal_test::Workspace* shared = nullptr) : ReceiveHome(shared) {
    context.group_sync_enabled = true;
    // The context gets the address of this object's own member, which is good only while this home
    // lives and stays where it is.
    context.transfer_list = &transfers;
  }

  fs::path folder = library / "demo";
  CleanupTransfersRead transfers;

  void place() {
    journal_test::write_text(folder / "SKILL.md",
                             "---\nname: demo\ndescription: cleaned up\n---\nBody.\n");
    journal_test::write_text(folder / "notes" / "private.md", "mine alone\n");
    fs::permissions(folder / "notes" / "private.md", fs::perms(0600));
    journal_test::write_text(folder / "scripts" / "run.sh", "#!/bin/sh\necho demo\n");
    fs::permissions(folder / "scripts" / "run.sh", fs::perms(0755));
    fs::create_directories(folder / "empty");
    // Adoption comes after all files, modes and the empty folder are in place, so the skill is
    // taken on in its final form.
    if (!skill_adopt(engine, library.string(), "demo")) std::abort();
    auto local_id = skill_local_id_by_path(engine, library, "demo");
    // Two different failures are caught here: the lookup itself failing, and a lookup that works
    // but finds no skill.
    if (!local_id || !*local_id) std::abort();
    const contracts::LocalBinding binding{**local_id, library.string(), "demo"};
    auto read = mapped_skill_read(engine, binding);
    if (!read) std::abort();
    // The cutoff is set while the skill is still active, so its deletion comes after it.
    if (!cleanup_cutoff_establish(context)) std::abort();
    contracts::SkillState& mapping = context.partition->mappings[std::string(kCleanupSkillId)];
    mapping.cloud_id = std::string(kCleanupSkillId);
    mapping.local = binding;
    mapping.enabled = true;
    mapping.status = contracts::SkillStatus::CloudDeleted;
    // The digest comes from a read of the folder as it stands now. This is the baseline for
    // "unchanged": a later edit to a file makes the folder differ from it.
    mapping.local_hash = contracts::manifest_digest(read->bundle.manifest());
    contracts::CloudSkill gone;
    gone.skill_id = std::string(kCleanupSkillId);
    gone.state = "deleted";
    gone.metadata.display_name = "Demo";
    // The cached account record has to say "deleted" as well as the mapping. Cases below remove
    // this record or make it active, and the folder then stays.
    context.partition->cloud[gone.skill_id] = gone;
    // Written to the store so that another process opening the same workspace finds the mapping,
    // which the kill test relies on.
    if (!sync_commit(context)) std::abort();
  }

  Result<std::uint64_t, SyncError> cleanup() {
    // The guard pairs the live generation counter with its value at this moment, so it has to be
    // made anew for each run.
    const GenerationGuard guard{*context.generation, context.generation->load()};
    auto count = deletion_cleanup_run(context, guard);
    // The cleanup changes the partition in memory, and this commit stores it. After a failed run
    // nothing is committed.
    if (count && !sync_commit(context)) std::abort();
    return count;
  }

  std::int64_t rows(const char* sql) {
    // A failed query, an empty result and a value that is not an integer all give -1, which cannot
    // be mistaken for a count of 0.
    auto found = engine.store().query_rows(sql);
    if (!found || found->empty()) return -1;
    return found->front().integer(0).value_or(-1);
  }
};

TEST(DeletionCleanup, AnUnchangedCopyIsArchivedWholeAndUnmapped) {
  CleanupHome home;
  home.place();
  const CleanupTree before = cleanup_tree_of(home.folder);
  auto count = home.cleanup();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(home.context.deletion_cleanup_count, 1u);
  EXPECT_FALSE(fs::exists(home.folder));
  const auto archived = cleanup_archived_folder(home.ws.state());
  ASSERT_TRUE(archived);
  EXPECT_EQ(cleanup_tree_of(*archived), before);
  EXPECT_FALSE(home.stored().mappings.contains(std::string(kCleanupSkillId)));
  // The row leaves skills and one appears in removed_skills with its reason, so the archive is
  // recorded and not merely moved on disk.
  EXPECT_EQ(home.rows("SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(home.rows("SELECT COUNT(*) FROM removed_skills WHERE "
                      "json_extract(document, '$.reason') = 'deleted_remotely'"),
            1);
  // Checked before the second cleanup, which might fetch the list again and raise the count.
  EXPECT_EQ(home.transfers.calls, 1);
  // Nothing is left to do on the next run.
  auto again = home.cleanup();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(DeletionCleanup, ACopyStaysUnlessEveryConditionHolds) {
  // Each entry breaks one condition on a home that would otherwise be archived, so a folder that
  // moves points at the condition that was not honoured.
  const std::pair<const char*, std::function<void(CleanupHome&)>> cases[] = {
      {"one byte edited",
       [](CleanupHome& h) {
         // One added character is enough to make the content differ from the recorded digest.
         journal_test::write_text(h.folder / "notes" / "private.md", "mine alone!\n");
       }},
      {"a script's executable bit dropped",
       [](CleanupHome& h) { fs::permissions(h.folder / "scripts" / "run.sh", fs::perms(0644)); }},
      {"in a git checkout", [](CleanupHome& h) { fs::create_directories(h.folder / ".git"); }},
      {"a nested git checkout",
       [](CleanupHome& h) { fs::create_directories(h.folder / "vendor" / "lib" / ".git"); }},
      {"a sensitive hold",
       [](CleanupHome& h) {
         contracts::PendingOperation held;
         held.id = "op-1";
         // The hold counts because it names this skill; the same goes for the retained operation
         // in the next case.
         held.skill_id = std::string(kCleanupSkillId);
         held.automatic = true;
         held.blocked = "sensitive_content";
         h.context.partition->queue.push_back(held);
       }},
      {"a retained uncertain operation",
       [](CleanupHome& h) {
         contracts::PendingOperation kept;
         kept.id = "op-2";
         kept.skill_id = std::string(kCleanupSkillId);
         kept.uncertain = true;
         h.context.partition->retained.push_back(kept);
       }},
      {"deleted before the cutoff",
       [](CleanupHome& h) {
         auto map = cutoff_map_read(h.context);
         // Listing the id in the cutoff marks the skill as already gone when the cutoff was set.
         // begin() is usable because place() has established a cutoff entry.
         map.begin()->second.personal.insert(std::string(kCleanupSkillId));
         ASSERT_TRUE(cleanup_cutoff_write(h.context, map));
       }},
      {"no cached account record",
       [](CleanupHome& h) { h.context.partition->cloud.erase(std::string(kCleanupSkillId)); }},
      {"active again on the account",
       [](CleanupHome& h) {
         // The mapping still says CloudDeleted here, so the account record alone is enough to keep
         // the folder.
         h.context.partition->cloud[std::string(kCleanupSkillId)].state = "active";
       }},
      {"the preference off",
       [](CleanupHome& h) {
         ASSERT_TRUE(setting_put(h.engine, kSettingRemoveDeletedFromComputers,
                                 contracts::json::Value::boolean(false)));
       }},
      {"no group sync on the service",
       [](CleanupHome& h) { h.context.group_sync_enabled = false; }},
      {"the transfer list not read to its end",
       [](CleanupHome& h) { h.transfers.complete = false; }},
      {"a transfer recorded from it",
       [](CleanupHome& h) {
         contracts::LocalTransfer transfer;
         // The source skill id links the transfer to this folder. A skill that was transferred is
         // not treated as a plain deletion.
         transfer.transfer.source_skill_id = std::string(kCleanupSkillId);
         h.context.partition->follows.transfers["g1"] = transfer;
       }},
  };
  for (const auto& [label, change] : cases) {
    CleanupHome home;
    home.place();
    change(home);
    // Taken after the change, so the edit itself is part of what must survive.
    const CleanupTree before = cleanup_tree_of(home.folder);
    auto count = home.cleanup();
    ASSERT_TRUE(count) << label << ": " << count.error();
    // Leaving a folder alone is a normal outcome, a success with count 0, and the mapping stays
    // with it.
    EXPECT_EQ(*count, 0u) << label;
    EXPECT_EQ(cleanup_tree_of(home.folder), before) << label;
    EXPECT_FALSE(cleanup_archived_folder(home.ws.state())) << label;
    EXPECT_TRUE(home.context.partition->mappings.contains(std::string(kCleanupSkillId))) << label;
    EXPECT_EQ(home.rows("SELECT COUNT(*) FROM removed_skills"), 0) << label;
  }
}

TEST(DeletionCleanup, AnUnreadablePreferenceDeletesNothing) {
  CleanupHome home;
  home.place();
  // A string where a boolean belongs. The run fails as a whole instead of falling back to either
  // setting, and the folder stays.
  ASSERT_TRUE(setting_put(home.engine, kSettingRemoveDeletedFromComputers,
                          contracts::json::Value::string("yes")));
  EXPECT_FALSE(home.cleanup());
  EXPECT_TRUE(fs::exists(home.folder / "SKILL.md"));
}

TEST(DeletionCleanup, AStoredJournalStopsTheRun) {
  CleanupHome home;
  home.place();
  // The journal is begun and never completed, so it is still stored when the cleanup starts.
  auto journal = journal_begin(home.engine, "Remove skill");
  ASSERT_TRUE(journal);
  auto count = home.cleanup();
  ASSERT_FALSE(count);
  // library_error() can be null for other kinds of error, so it is tested before the next line
  // dereferences it.
  ASSERT_NE(count.error().library_error(), nullptr);
  EXPECT_EQ(count.error().library_error()->kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_TRUE(fs::exists(home.folder / "SKILL.md"));
}

// Eight runs unless the environment variable gives another number.
int cleanup_kill_runs() {
  if (const char* runs = std::getenv("KESTROM_CLEANUP_KILL_RUNS")) return std::atoi(runs);
  return 8;
}

enum class CleanupChildEnd { Finished, Killed };

// What a child runs over the shared workspace: the cleanup of a sync run, or the recovery of the
// next start.
enum class CleanupChildWork { Cleanup, Recovery };

// Runs the work in a child and kills it after `delay` (or lets it finish first).
CleanupChildEnd cleanup_child_run(const journal_test::Workspace& ws, CleanupChildWork work,
                                  std::chrono::microseconds delay) {
  // Over this pipe the child says that its setup is done. The delay then counts from the start of
  // the real work, not from fork or from opening the store.
  int started[2];
  if (::pipe(started) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(started[0]);
    // The child opens the workspace afresh after the fork. It leaves through _exit on each path,
    // which skips destructors and the test framework's own exit handling.
    sync_test::SyncHome child(&ws);
    if (work == CleanupChildWork::Recovery) {
      (void)::write(started[1], "s", 1);
      ::_exit(journals_undo_all(child.engine) ? 0 : 3);
    }
    CleanupTransfersRead transfers;
    child.context.home = fs::canonical(ws.home());
    child.context.started = true;
    child.context.group_sync_enabled = true;
    child.context.transfer_list = &transfers;
    // Status 2 means that the sync could not begin, 3 that the work itself failed, so a bad status
    // in the parent's message tells which.
    if (!sync_begin(child.context)) ::_exit(2);
    (void)::write(started[1], "s", 1);
    const GenerationGuard guard{*child.context.generation, child.context.generation->load()};
    auto count = deletion_cleanup_run(child.context, guard);
    ::_exit(count && *count == 1 && sync_commit(child.context) ? 0 : 3);
  }
  ::close(started[1]);
  // The read blocks until the child sends its byte. If the child dies earlier, the read still
  // returns, because the parent has closed its own copy of the write end.
  char byte = 0;
  (void)::read(started[0], &byte, 1);
  ::close(started[0]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  // A child that has already exited stays a zombie until waitpid, so its pid cannot have passed to
  // another process when the signal is sent.
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  // Only death by SIGKILL counts as killed. Any other ending has to be a normal exit with status
  // 0, or the test fails.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return CleanupChildEnd::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return CleanupChildEnd::Finished;
}

TEST(DeletionCleanupKilled, EveryKillLeavesTheFolderInPlaceOrWholeInTheArchive) {
  // The fixed seed repeats the same random sequence, but where a kill lands still depends on the
  // speed of the machine.
  std::mt19937 random(20261217);
  CleanupTree original;
  std::chrono::microseconds took{};
  {
    // One undisturbed run gives both the reference tree and the time that the kill delays are
    // scaled to.
    CleanupHome home;
    home.place();
    original = cleanup_tree_of(home.folder);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(home.cleanup());
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 began);
  }
  std::map<std::string, int> outcomes;
  for (int run = 0; run < cleanup_kill_runs(); ++run) {
    journal_test::Workspace ws;
    fs::path folder;
    {
      // This home is closed at the end of the block, before the fork, so parent and child never
      // hold the workspace open together. Only the folder path is carried out.
      CleanupHome home(&ws);
      home.place();
      folder = home.folder;
    }
    // The range goes past the measured time so that some children finish. If the run took 10000
    // microseconds, delays go up to 15200, and about a third of them fall after the work should be
    // done.
    std::uniform_int_distribution<std::int64_t> delay(0, took.count() * 3 / 2 + 200);
    cleanup_child_run(ws, CleanupChildWork::Cleanup, std::chrono::microseconds(delay(random)));
    // Every other run, the recovery itself is killed too before the last one finishes it.
    if (run % 2 == 1) {
      std::uniform_int_distribution<std::int64_t> recovery_delay(0, took.count() + 200);
      cleanup_child_run(ws, CleanupChildWork::Recovery,
                        std::chrono::microseconds(recovery_delay(random)));
    }

    // Recovery, as the next start of the host runs it, then the checks of both sides.
    sync_test::SyncHome after(&ws);
    // Undoing stored journals has to come before the checks, since a killed archive may stand half
    // done until then.
    auto undone = journals_undo_all(after.engine);
    ASSERT_TRUE(undone) << undone.error();
    const bool mapped = after.stored().mappings.contains(std::string(kCleanupSkillId));
    const auto archived = cleanup_archived_folder(ws.state());
    auto removed_rows = after.engine.store().query_rows("SELECT COUNT(*) FROM removed_skills");
    ASSERT_TRUE(removed_rows);
    const std::int64_t removed = removed_rows->front().integer(0).value_or(-1);
    std::string side;
    // An undone archive may leave an entry in the removed area, which is accepted as long as it
    // holds no skill folder.
    if (cleanup_tree_of(folder) == original && mapped && removed == 0 &&
        (!archived || !fs::exists(*archived))) {
      side = "in place";
    } else if (!fs::exists(folder) && archived && cleanup_tree_of(*archived) == original &&
               !mapped && removed == 1) {
      // The folder is gone, the archived tree equals the original, the mapping is dropped and one
      // row is recorded. All of these must agree.
      side = "archived";
    } else {
      // Any mixture of the two sides, such as a moved folder whose mapping remains, ends up here.
      side = "torn";
    }
    EXPECT_NE(side, "torn") << "run " << run << ": mapped " << mapped << ", removed rows "
                            << removed;
    ++outcomes[side];

    // The next run finishes what the killed one began.
    CleanupTransfersRead transfers;
    // SyncHome does not do the setup that CleanupHome does, so the context is prepared by hand
    // before the sync begins.
    after.context.home = fs::canonical(ws.home());
    after.context.group_sync_enabled = true;
    after.context.transfer_list = &transfers;
    ASSERT_TRUE(sync_begin(after.context));
    const GenerationGuard guard{*after.context.generation, after.context.generation->load()};
    auto count = deletion_cleanup_run(after.context, guard);
    ASSERT_TRUE(count) << count.error();
    // A folder still in place is archived by this run, giving 1. If the killed run had already
    // archived it, nothing is left and the count is 0.
    EXPECT_EQ(*count, side == "in place" ? 1u : 0u);
    EXPECT_FALSE(fs::exists(folder));
    const auto finished = cleanup_archived_folder(ws.state());
    // Both outcomes have to end with exactly one entry in the removed area, whole, whatever the
    // kills left behind.
    ASSERT_TRUE(finished);
    EXPECT_EQ(cleanup_tree_of(*finished), original);
  }
  // Indexing the map creates a zero for an outcome that never came up, so both figures can be
  // printed.
  std::printf("cleanup killed %d times: in place %d, archived %d\n", cleanup_kill_runs(),
              outcomes["in place"], outcomes["archived"]);
}

}  // namespace
}  // namespace kestrom::core

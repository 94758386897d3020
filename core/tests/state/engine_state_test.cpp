#include "kestrom/core/state/engine_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "kestrom/core/state.hpp"
#include "small_disk.hpp"
#include "state_test_support.hpp"

extern char** environ;

namespace kestrom::core {
namespace {

using testing::LeaseHolder;
using testing::mode_of;
using testing::RawDb;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::set<std::string> kSchema21Tables = {
    "file_journals",
    "group_agent_choices",
    "group_agent_connections",
    "group_inactive",
    "group_saved_agents",
    "identity_events",
    "managed_placements",
    "meta",
    "operation_events",
    "operations",
    "personal_agent_connections",
    "removed_skills",
    "retained",
    "reviews",
    "roots",
    "settings",
    "skill_file_records",
    "skill_meta",
    "skills",
    "snapshots",
    "sync_archives",
    "sync_exclusions",
    "sync_partition_entries",
    "sync_partitions",
};

std::set<std::string> tables_of(const std::filesystem::path& db) {
  RawDb raw(db, true);
  std::set<std::string> names;
  for (auto& row : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                            "AND name NOT LIKE 'sqlite_%'")) {
    names.insert(row[0]);
  }
  return names;
}

TEST(EngineStateTest, FreshOpenMakesThePrivateLayoutAndSchema21) {
  TempDir tmp;
  const auto dir = tmp / "a/b/state";  // parents that do not exist yet
  auto state = engine_state_open(dir);
  ASSERT_TRUE(state) << state.error();

  EXPECT_EQ(state->path(), std::filesystem::canonical(dir));
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(tmp / "a"), 0700);
  EXPECT_EQ(mode_of(dir / "engine.lock"), 0600);
  EXPECT_EQ(mode_of(dir / "state.sqlite3"), 0600);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "snapshots"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "recovery"));
  EXPECT_FALSE(std::filesystem::exists(dir / "migration-backups"));

  auto mode = state->store().query_row("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)->text(0).value(), "wal");
  auto sync = state->store().query_row("PRAGMA synchronous");
  EXPECT_EQ((*sync)->integer(0).value(), 2);  // FULL
  auto fk = state->store().query_row("PRAGMA foreign_keys");
  EXPECT_EQ((*fk)->integer(0).value(), 1);

  EXPECT_EQ(tables_of(dir / "state.sqlite3"), kSchema21Tables);
  RawDb raw(dir / "state.sqlite3", true);
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "23");
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'min_writer_version'"), "23");
  for (auto& row : raw.rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                            "AND name NOT LIKE 'sqlite_%'")) {
    EXPECT_NE(row[1].find("STRICT"), std::string::npos) << row[0] << " is not STRICT";
  }
}

// A write the disk holding the state refuses for want of room is the person's to mend: Input, in
// a sentence naming the state folder and what to do; the database stays whole, and the same write
// succeeds once there is room again.
TEST(EngineStateTest, AFullDiskIsToldWithTheStateFolderAndTheWriteSucceedsOnceFreed) {
  TempDir dir;
  tests::SmallDisk disk(dir.path() / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  const std::filesystem::path folder = dir.path() / "disk" / "state";
  auto opened = engine_state_open(folder, EngineOpenOptions{});
  ASSERT_TRUE(opened) << opened.error().display();
  StateStore& store = opened->store();
  ASSERT_TRUE(store.execute("CREATE TABLE filler(x BLOB)"));
  disk.fill();
  const std::string insert = "INSERT INTO filler VALUES (zeroblob(300000))";
  auto refused = store.execute(insert);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(refused.error().message(),
            "The disk that holds the state folder " + folder.string() +
                " is full, so this change was not recorded. Nothing was lost: free some space on "
                "that disk and run the command again.");
  EXPECT_EQ(refused.error().storage_refusal(), platform::StorageRefusal::Full);
  disk.free();
  ASSERT_TRUE(store.execute(insert));
  auto checked = store.query_row("PRAGMA integrity_check");
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ(*(**checked).text(0), "ok");
}

TEST(EngineStateTest, ReopensOverWhatAnEarlierOpenLeftAndKeepsForeignEntries) {
  TempDir tmp;
  const auto dir = tmp / "state";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "snapshots") << "a file the person put here";
  ::chmod(dir.c_str(), 0755);
  {
    auto state = engine_state_open(dir);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(mode_of(dir), 0700);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "snapshots"));
  EngineOpenOptions quick;
  quick.lease_wait = std::chrono::milliseconds(0);  // a dropped state never keeps the lease
  auto again = engine_state_open(dir, quick);
  ASSERT_TRUE(again) << again.error();
}

// A close leaves the write-ahead log with its commits for the next open, and empties one grown
// long into the database, so that no open has a long log to read first.
TEST(EngineStateTest, TheLogOutlivesAConnectionAndALongOneIsEmptiedAtClose) {
  TempDir tmp;
  const auto dir = tmp / "state";
  const auto log = dir / "state.sqlite3-wal";
  {
    auto state = engine_state_open(dir);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(setting_put(*state, "kept", contracts::json::Value::string("in the log")));
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_GT(std::filesystem::file_size(log), 0u);
  {
    auto state = engine_state_open(dir);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(setting_get(*state, "kept").value(), contracts::json::Value::string("in the log"));
    // 6 MiB in one commit: the log passes 4 MiB whatever the automatic checkpoint did.
    ASSERT_TRUE(state->store().execute("CREATE TABLE filler (x BLOB)"));
    ASSERT_TRUE(state->store().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1536) "
        "INSERT INTO filler SELECT randomblob(4000) FROM n"));
    EXPECT_GT(std::filesystem::file_size(log), std::uintmax_t{4} << 20);
  }
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  auto state = engine_state_open(dir);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(setting_get(*state, "kept").value(), contracts::json::Value::string("in the log"));
  auto rows = state->store().query_row("SELECT COUNT(*) FROM filler");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows)[0], SqlValue(std::int64_t{1536}));
}

// A link is never followed to its target, whatever the target is: a state folder, an empty one.
TEST(EngineStateTest, ALinkedDirectoryIsRefusedAndItsTargetUntouched) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0755);
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  auto state = engine_state_open(tmp / "link");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(state.error().message(),
            (tmp / "link").string() +
                " is a symbolic link, and a state folder is never reached through one; give the "
                "folder itself");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "real"));
  EXPECT_EQ(mode_of(tmp / "real"), 0755);
}

// What the engine takes over: its own folder, an empty one (whose mode is the person's), a new
// one; a folder of other files is refused before anything is written, and so is a path no system
// call can take, without leaving a single folder of it behind.
TEST(EngineStateTest, OnlyItsOwnEmptyOrNewFoldersAreTakenOver) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty");
  ::chmod((tmp / "empty").c_str(), 0755);
  {
    auto state = engine_state_open(tmp / "empty");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(mode_of(tmp / "empty"), 0755);
    EXPECT_EQ(mode_of(tmp / "empty" / "state.sqlite3"), 0600);
  }
  std::filesystem::create_directories(tmp / "notes");
  std::ofstream(tmp / "notes" / "a.txt") << "mine";
  auto foreign = engine_state_open(tmp / "notes");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "notes"), {}), 1);

  std::string deep = (tmp / "deep").string();
  while (deep.size() < 5000) deep += "/abcdefghij";
  auto too_long = engine_state_open(deep);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), LibraryErrorKind::Input);
  EXPECT_FALSE(std::filesystem::exists(tmp / "deep"));
}

// A new state that a failed command recorded nothing in goes away with the folders made for it;
// one holding a journal, a snapshot or anything not the engine's, or one still open, stays.
TEST(EngineStateTest, ANewStateThatHoldsNothingIsTakenAwayAndOnlyThat) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "a");
  const auto kept_beside = tmp / "a" / "mine.txt";
  std::ofstream(kept_beside) << "mine";
  struct Row {
    const char* name;
    const char* added;  // a file the command left, relative to the state folder; none when empty
    bool removed;
  };
  const Row rows[] = {
      {"nothing recorded", nullptr, true},
      {"a journal", "library/journals/j1/journal.json", false},
      {"a snapshot", "snapshots/abc/0", false},
      {"a kept copy", "recovery/op/SKILL.md", false},
      {"a file of someone else's", "notes.txt", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto made_from = tmp / "a" / "b";
    const auto dir = made_from / "c" / "state";
    {
      auto state = engine_state_open(dir);
      ASSERT_TRUE(state) << state.error();
      auto open_elsewhere = state_folder_remove_unused(dir, made_from);
      ASSERT_TRUE(open_elsewhere) << open_elsewhere.error();
      EXPECT_FALSE(*open_elsewhere);
    }
    std::filesystem::create_directories(dir / "library" / "journals");
    if (row.added != nullptr) {
      std::filesystem::create_directories((dir / row.added).parent_path());
      std::ofstream(dir / row.added) << "x";
    }
    auto removed = state_folder_remove_unused(dir, made_from);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, row.removed);
    EXPECT_EQ(std::filesystem::exists(made_from), !row.removed);
    EXPECT_TRUE(std::filesystem::exists(kept_beside));
    std::filesystem::remove_all(made_from);
  }
}

TEST(EngineStateTest, AFileInThePathCannotBecomeTheStateDirectory) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto state = engine_state_open(tmp / "file" / "state");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(state.error().message().rfind(
                "cannot create state directory " + (tmp / "file" / "state").string() + ": ", 0),
            0u)
      << state.error();
}

// The slow cases: each waits out the full lease time once.
TEST(EngineStateLeaseTest, ASecondOpenInTheSameProcessIsBusyAfterTwoSeconds) {
  TempDir tmp;
  const auto dir = tmp / "state";
  auto first = engine_state_open(dir);
  ASSERT_TRUE(first) << first.error();
  const auto started = Clock::now();
  auto second = engine_state_open(dir);
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), LibraryErrorKind::Busy);
  EXPECT_EQ(second.error().display(), "busy: another kestrom process owns " + dir.string());
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
}

TEST(EngineStateLeaseTest, AnotherProcessHoldingTheLeaseMakesOpenBusyThenLetsGo) {
  TempDir tmp;
  const auto dir = tmp / "state";
  LeaseHolder holder(dir);
  ASSERT_TRUE(holder.held());

  const auto started = Clock::now();
  auto busy = engine_state_open(dir);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1950));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "busy: another kestrom process owns " + dir.string());

  // A holder that lets go while an open waits: the open succeeds on a following attempt.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.release();
  });
  const auto waiting = Clock::now();
  auto opened = engine_state_open(dir);
  const auto waited = Clock::now() - waiting;
  releaser.join();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST(EngineStateLeaseTest, AChildProcessDoesNotInheritTheLease) {
  TempDir tmp;
  const auto dir = tmp / "state";
  pid_t child = -1;
  {
    auto state = engine_state_open(dir);
    ASSERT_TRUE(state) << state.error();
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // The spawn returns while the child is still inside exec, holding copies of every descriptor
    // until exec closes the close-on-exec ones; its command name changes only after that.
    const auto spawned = Clock::now();
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    while (Clock::now() - spawned < std::chrono::seconds(10)) {
      std::string name;
      std::getline(std::ifstream(comm) >> std::ws, name);
      if (name == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The holder is gone; the still running child must not keep the lock alive.
  EngineOpenOptions quick;
  quick.lease_wait = std::chrono::milliseconds(0);
  auto again = engine_state_open(dir, quick);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace kestrom::core

// The engine's own files as a person's computer (or another process) may leave them: folders
// swapped under a waiting opener, links, fifos and folders planted where the database lives, and
// kills in the middle of a backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "kestrom/core/state.hpp"
#include "state/schema.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::LeaseHolder;
using testing::mode_of;
using testing::RawDb;
using testing::store_open_killed_at_random;
using testing::store_open_span;
using testing::TempDir;
using namespace std::chrono_literals;

// Runs `body` in a child process that is stopped by SIGALRM after `limit`; gives what the body
// wrote to its pipe, or "<timed out>" / "<crashed>".
template <typename Body>
std::string in_child_with_time_limit(std::chrono::seconds limit, Body body) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
    const std::string answer = body();
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "<timed out>" : "<crashed>";
  return answer;
}

std::string open_verdict(const std::filesystem::path& dir) {
  auto state = engine_state_open(dir);
  return state ? std::string("opened") : state.error().display();
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StateFolderSwapTest, AFolderSwappedWhileAnOpenerWaitsIsRefusedAndNoDatabaseIsShared) {
  TempDir tmp;
  const auto dir = tmp / "state";
  LeaseHolder holder(dir);
  ASSERT_TRUE(holder.held());

  // The second opener: it holds the first folder open and waits for its lease.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    holder.forget_in_child();
    ::close(out[0]);
    ::alarm(20);
    EngineOpenOptions patient;
    patient.lease_wait = 15s;
    auto state = engine_state_open(dir, patient);
    std::string verdict = state ? "opened" : state.error().display();
    if (state) (void)setting_put(*state, "writer", contracts::json::Value::string("waiter"));
    (void)!::write(out[1], verdict.data(), verdict.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::this_thread::sleep_for(400ms);

  // Meanwhile the folder is moved away and another state folder takes its place.
  {
    auto other = engine_state_open(tmp / "other");
    ASSERT_TRUE(other) << other.error();
  }
  std::filesystem::rename(dir, tmp / "moved");
  std::filesystem::rename(tmp / "other", dir);
  holder.release();

  std::string verdict;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) verdict.append(buffer, got);
  ::close(out[0]);
  ::waitpid(waiter, nullptr, 0);

  EXPECT_NE(verdict, "opened");
  EXPECT_NE(verdict.find("was replaced or moved"), std::string::npos) << verdict;
  // The folder now at the path belongs to whoever opens it next, and nobody wrote into it.
  auto now = engine_state_open(dir);
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(setting_get(*now, "writer").value(), std::nullopt);
}

struct PlantedCase {
  const char* name;
  enum Kind { LinkToDatabase, Fifo, Folder } kind;
};

TEST(StateFilesTest, ALinkFifoOrFolderPlantedAsADatabaseFileIsRefusedWithoutWaiting) {
  const PlantedCase cases[] = {
      {"state.sqlite3", PlantedCase::LinkToDatabase},
      {"state.sqlite3-wal", PlantedCase::LinkToDatabase},
      {"state.sqlite3-shm", PlantedCase::LinkToDatabase},
      {"state.sqlite3", PlantedCase::Fifo},
      {"state.sqlite3-wal", PlantedCase::Fifo},
      {"state.sqlite3-shm", PlantedCase::Fifo},
      {"state.sqlite3", PlantedCase::Folder},
  };
  for (const PlantedCase& c : cases) {
    TempDir tmp;
    const auto dir = tmp / "state";
    ASSERT_EQ(open_verdict(dir), "opened");
    // A database of its own outside the folder, which must stay untouched.
    { ASSERT_EQ(open_verdict(tmp / "outside"), "opened"); }
    const auto outside = tmp / "outside" / "state.sqlite3";
    const auto outside_log = tmp / "outside" / "state.sqlite3-wal";
    const std::string outside_before = read_bytes(outside);
    const std::string outside_log_before = read_bytes(outside_log);

    const auto planted = dir / c.name;
    std::filesystem::remove(planted);
    switch (c.kind) {
      case PlantedCase::LinkToDatabase:
        std::filesystem::create_symlink(outside, planted);
        break;
      case PlantedCase::Fifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
      case PlantedCase::Folder:
        std::filesystem::create_directory(planted);
        break;
    }
    const std::string verdict = in_child_with_time_limit(10s, [&dir] { return open_verdict(dir); });
    EXPECT_EQ(verdict.rfind("recovery required: " + planted.string() + " is not a regular file", 0),
              0u)
        << c.name << " " << c.kind << ": " << verdict;
    EXPECT_EQ(read_bytes(outside), outside_before) << c.name;
    EXPECT_EQ(read_bytes(outside_log), outside_log_before) << c.name;
  }
}

TEST(StateFilesTest, TheProbeRefusesAFifoWithoutBlocking) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "state.sqlite3").c_str(), 0600), 0);
  const std::string verdict = in_child_with_time_limit(10s, [&tmp] {
    auto probe = state_store_probe(tmp.path());
    return probe ? std::string("probed") : probe.error().display();
  });
  EXPECT_EQ(verdict,
            "internal error: " + (tmp / "state.sqlite3").string() + ": is not a regular file");
}

// Always the same identifiers, so a test can plant something where the next backup goes.
class CountingRandom final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = 0x11;
  }
};

TEST(StateBackupTest, ALinkPlantedAsTheNextBackupFolderIsRefusedAndNothingIsWrittenThrough) {
  TempDir tmp;
  CountingRandom random;
  StateStoreOptions options;
  options.random = &random;
  auto store = state_store_open(tmp / "state.sqlite3", options);
  ASSERT_TRUE(store) << store.error();
  const std::string next = "local-setup-" + contracts::new_random_id(random);
  std::filesystem::create_directories(tmp / "reset-backups");
  std::filesystem::create_directories(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "reset-backups" / next);

  auto copy =
      state_store_backup(*store, tmp / "state.sqlite3", kResetBackupsFolder, kResetBackupStem);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), LibraryErrorKind::RecoveryRequired) << copy.error();
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

// A kill at any moment of a migration backup leaves no copy that others can read.
TEST(StateBackupTest, ACopyIsPrivateFromItsCreationEvenWhenTheBackupIsKilled) {
  TempDir tmp;
  const auto seed = tmp / "seed.sqlite3";
  {
    RawDb raw(seed);
    raw.exec("PRAGMA journal_mode = WAL");
    for (int v = 1; v <= 3; ++v) {
      raw.exec(std::string(state_schema_script(v)));
      if (v == 2) raw.exec("DROP TABLE installations;");
    }
    raw.exec(
        "INSERT INTO meta (key, value) VALUES ('schema_version', '3'), "
        "('min_writer_version', '3')");
    // Enough pages that the copy takes a while to write.
    raw.exec("CREATE TABLE filler (x BLOB)");
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO filler SELECT randomblob(2000) FROM n");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto whole = store_open_span(seed, tmp / "whole");
  std::mt19937 rng(20261217);
  int copies = 0;
  for (int run = 0; run < 24; ++run) {
    const auto dir = tmp / ("run" + std::to_string(run));
    store_open_killed_at_random(seed, dir, whole, rng);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir / "migration-backups", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "state.sqlite3") {
        ++copies;
        EXPECT_EQ(mode_of(it->path()), 0600) << it->path();
      }
    }
  }
  EXPECT_GT(copies, 0);  // some kills came after the copy was begun
}

}  // namespace
}  // namespace kestrom::core

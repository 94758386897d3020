// The runtime check of a standalone command against real folders: a fresh folder, a selection of
// another engine, state databases of other schemas, formats this engine cannot read, and the
// configuration lock held by another process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "profile_fixture.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
using testing::ProfileFixture;
using testing::read_text;
using testing::write_text;

void state_meta_set(const std::string& folder, const std::string& key, const std::string& value) {
  { ASSERT_TRUE(core::state_store_open(folder + "/state.sqlite3")); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/state.sqlite3").c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE meta SET value = '" + value + "' WHERE key = '" + key + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(StandaloneCheck, RefusalsAndTheirKinds) {
  using Kind = RuntimeRefusal::Kind;
  struct Case {
    std::string name;
    std::function<void(const std::string& folder, ProfileFixture& f)> prepare;
    Kind kind;
    std::string message;  // "{folder}" stands for the folder, "{other}" for the other engine
  };
  const std::vector<Case> cases = {
      {"schema 24",
       [](const std::string& folder, ProfileFixture&) {
         state_meta_set(folder, "schema_version", "24");
       },
       Kind::Incompatible,
       "compatibility_refused: the state has schema 24 and the engine writes 23"},
      {"writer 24",
       [](const std::string& folder, ProfileFixture&) {
         state_meta_set(folder, "min_writer_version", "24");
       },
       Kind::Incompatible,
       "compatibility_refused: the state has schema 23 and the engine writes 23"},
      {"newer vault",
       [](const std::string& folder, ProfileFixture&) {
         ASSERT_TRUE(recorded_formats_record(folder, {"vault.2"}));
       },
       Kind::Incompatible,
       "compatibility_refused: an engine that served this profile wrote formats this one cannot "
       "read: vault.2"},
      {"other engine",
       [](const std::string& folder, ProfileFixture& f) {
         write_text(f.path("other"), "another engine");
         const EngineRecord other{"sha256:" + std::string(64, 'a'), f.path("other"), Value()};
         contracts::ManualClock clock{1700000000};
         ASSERT_TRUE(runtime_selection_write(folder, 0, other, FollowInstalled::No, clock));
       },
       Kind::NotSelected,
       "not_selected: {folder} is managed by its selected engine sha256:" + std::string(64, 'a') +
           " ({other}); run this command with that engine, or use the profile's commands "
           "(--profile-dir) so its host does the work"},
      {"unreadable selection",
       [](const std::string& folder, ProfileFixture&) {
         std::filesystem::create_directories(folder + "/runtime");
         write_text(folder + "/runtime/selection.json", "{not json");
       },
       Kind::Incompatible,
       "selection_unreadable: {folder}/runtime/selection.json cannot be read by this kestrom; use "
       "the engine that selected it"},
  };
  for (const auto& c : cases) {
    ProfileFixture f;
    const std::string folder = f.path("state");
    std::filesystem::create_directories(folder);
    c.prepare(folder, f);
    auto checked = runtime_check_standalone(f.context(), folder);
    ASSERT_FALSE(checked) << c.name;
    std::string want = c.message;
    for (auto [mark, value] : {std::pair{std::string("{folder}"), folder},
                               std::pair{std::string("{other}"), f.path("other")}}) {
      if (auto at = want.find(mark); at != std::string::npos) want.replace(at, mark.size(), value);
    }
    EXPECT_EQ(checked.error().message, want) << c.name;
    EXPECT_EQ(checked.error().kind, c.kind) << c.name;
    // A refusal leaves no lock behind.
    EXPECT_TRUE(config_lock_try_acquire(folder).value().has_value()) << c.name;
  }
}

TEST(StandaloneCheck, AFreshFolderIsGrantedHeldAndItsFormatsRecorded) {
  ProfileFixture f;
  const std::string folder = f.path("new/state");
  {
    auto lock = runtime_check_standalone(f.context(), folder);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(config_lock_try_acquire(folder).value().has_value());
    std::vector<std::string> startup = engine_startup_formats();
    EXPECT_EQ(recorded_formats_load(folder).value(),
              std::set<std::string>(startup.begin(), startup.end()));
  }
  EXPECT_TRUE(config_lock_try_acquire(folder).value().has_value());
  // An older state is migrated by the engine when no selection pins the folder.
  state_meta_set(folder, "schema_version", "15");
  EXPECT_TRUE(runtime_check_standalone(f.context(), folder));
  // Pinned to this very program, the folder may not be migrated behind the selection's back.
  const auto own = runtime_id_current();
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(runtime_id_current().value(), *own);
  contracts::ManualClock clock{1700000000};
  ASSERT_TRUE(runtime_selection_write(folder, 0, EngineRecord{*own, f.path("self"), Value()},
                                      FollowInstalled::No, clock));
  auto pinned = runtime_check_standalone(f.context(), folder);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind, RuntimeRefusal::Kind::Incompatible);
  EXPECT_EQ(pinned.error().message,
            "compatibility_refused: the engine would migrate the state from schema 15 to 23");
}

TEST(StandaloneCheck, AnotherProcessHoldingTheConfigurationLockFailsTheCheck) {
  ProfileFixture f;
  const std::string folder = f.path("state");
  testing::HoldingChild holder([&] {
    static std::optional<ConfigLock> held;
    auto lock = config_lock_acquire(folder, std::chrono::milliseconds(0));
    if (!lock) return false;
    held.emplace(std::move(*lock));
    return true;
  });
  ASSERT_TRUE(holder.holding());
  auto busy = runtime_check_standalone(f.context(), folder);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, RuntimeRefusal::Kind::Busy);
  EXPECT_EQ(busy.error().message,
            "another kestrom process is changing this profile's engine or settings");
}

// The program's digest is remembered by its stamp: read once, then taken from the cache until any
// of the stamp's parts changes; a file changed within the last second is not remembered.
TEST(RuntimeId, RememberedByTheFileStampAndReadAgainWhenItChanges) {
  ProfileFixture f;
  const std::string program = f.path("program");
  const std::string cache = f.path("cache");
  std::filesystem::create_directories(cache);
  write_text(program, std::string(3 << 20, 'a'));
  const contracts::ManualClock later{contracts::unix_now_seconds() + 60};
  const std::string first = engine_file_digest(program).value();
  EXPECT_EQ(engine_file_digest_remembered(program, cache, later).value(), first);
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(cache)) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // A remembered id is answered without reading the file: shown by planting another valid id.
  std::string line = read_text(kept[0].string());
  const std::string planted = "sha256:" + std::string(64, 'b');
  write_text(kept[0].string(), line.substr(0, line.size() - 72) + planted + "\n");
  EXPECT_EQ(engine_file_digest_remembered(program, cache, later).value(), planted);
  // Same size, same modification time, new bytes: the status-change time still tells.
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);
  write_text(program, std::string(3 << 20, 'c'));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  const std::string changed = engine_file_digest(program).value();
  EXPECT_NE(changed, first);
  EXPECT_EQ(engine_file_digest_remembered(program, cache, later).value(), changed);
  // Torn or foreign caches are misses, never answers.
  for (const std::string& torn : {std::string(), line.substr(0, 20), std::string("garbage\n")}) {
    write_text(kept[0].string(), torn);
    EXPECT_EQ(engine_file_digest_remembered(program, cache, later).value(), changed);
  }
  // Changed within the last second by the clock: computed, not remembered. The clock stands at
  // the file's change time, not the wall's: on a loaded machine more than a second can pass here.
  std::filesystem::remove(kept[0]);
  struct stat after {};
  ASSERT_EQ(::stat(program.c_str(), &after), 0);
  const contracts::ManualClock now{after.st_ctim.tv_sec};
  EXPECT_EQ(engine_file_digest_remembered(program, cache, now).value(), changed);
  EXPECT_TRUE(std::filesystem::is_empty(cache));
  // Without a cache folder the digest is still given.
  EXPECT_EQ(engine_file_digest_remembered(program, f.path("absent"), later).value(), changed);
}

}  // namespace
}  // namespace kestrom::host

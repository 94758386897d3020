/*
 * Checks that settings are kept as JSON text stamped with the clock's time, read back as equal
 * values and deleted by putting no value. The engine state runs on a manual clock that starts at
 * 50, so the stamps can be compared exactly. Expected rows are read through a separate raw
 * connection, while store_raw writes past the setting functions to plant text that is not JSON or
 * not of the expected type.
 */
#include "kestrom/core/state.hpp"

#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

namespace json = contracts::json;
using testing::RawDb;
using testing::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOpenOptions options;
    options.clock = &clock_;
    auto state = engine_state_open(tmp_ / "state", options);
    ASSERT_TRUE(state) << state.error();
    state_.emplace(std::move(*state));
  }
  // Opens the database file afresh on each call, so it shows what was committed and not what the
  // engine's own connection may hold.
  std::vector<std::vector<std::string>> rows() {
    return RawDb(tmp_ / "state" / "state.sqlite3", true)
        .rows("SELECT key, value, updated_at FROM settings ORDER BY key");
  }
  void store_raw(const std::string& key, const std::string& text) {
    ASSERT_TRUE(state_->store().execute(
        "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, 0)",
        {key, text}));
  }

  TempDir tmp_;
  // Declared before state_, which was opened with a pointer to it: members are destroyed in
  // reverse order, so the clock outlives the state.
  contracts::ManualClock clock_{50};
  std::optional<EngineState> state_;
};

TEST_F(SettingsTest, PutGetAndDelete) {
  auto value = json::value_from_json(R"({"z":1,"a":[true,null]})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(setting_put(*state_, kSettingDeletionCleanupCutoff, *value));
  clock_.set_seconds(60);
  ASSERT_TRUE(setting_put(*state_, kSettingSyncUserPaused, json::Value::boolean(true)));
  ASSERT_TRUE(setting_put(*state_, kSettingSyncUserPaused, json::Value::boolean(true)));
  // Object members come out in key order, so z, a is stored as a, z. The cutoff keeps stamp 50
  // because the clock moved to 60 after it was put, and putting the pause twice leaves one row.
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                        {"sync.deletionCleanup.cutoff", R"({"a":[true,null],"z":1})", "50"},
                        {"sync.userPaused", "true", "60"}}));

  auto read = setting_get(*state_, kSettingDeletionCleanupCutoff);
  ASSERT_TRUE(read) << read.error();
  // The result tells whether the read worked, and the optional inside it whether the setting
  // exists; a deleted setting is a successful read with nothing in it.
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, *value);

  ASSERT_TRUE(setting_put(*state_, kSettingSyncUserPaused, std::nullopt));
  // Deleting a key that has no row succeeds too, so callers need not look first.
  ASSERT_TRUE(setting_put(*state_, "never.stored", std::nullopt));
  auto gone = setting_get(*state_, kSettingSyncUserPaused);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(SettingsTest, AStoredTextThatIsNotJsonIsAnInternalError) {
  store_raw("broken", "{\"a\":");
  auto read = setting_get(*state_, "broken");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), LibraryErrorKind::Internal);
  EXPECT_EQ(read.error().message().rfind("setting broken: ", 0), 0u) << read.error();
  EXPECT_NE(read.error().message().find(" at line 1 column "), std::string::npos) << read.error();
}

TEST_F(SettingsTest, RemovingDeletedSkillsNeverFollowsFromAFault) {
  StateStore& store = state_->store();
  EXPECT_TRUE(setting_remove_deleted_from_computers(store));  // absent: the default
  // Just the JSON value true gives true: the string "true", the number 1 and text cut short all
  // count as false, though a missing row counts as true.
  const std::pair<const char*, bool> stored[] = {
      {"true", true}, {"false", false}, {"\"true\"", false}, {"1", false}, {"{\"a\":", false}};
  for (auto [text, expected] : stored) {
    store_raw(std::string(kSettingRemoveDeletedFromComputers), text);
    EXPECT_EQ(setting_remove_deleted_from_computers(store), expected) << text;
  }
  // A read that fails in the database counts as false too.
  store_raw(std::string(kSettingRemoveDeletedFromComputers), "true");
  // The stored value is "true" and the table is then renamed away, so a false answer can come from
  // the failed query alone, and a missing table is not taken for a missing row.
  ASSERT_TRUE(store.execute("ALTER TABLE settings RENAME TO settings_gone"));
  EXPECT_FALSE(setting_remove_deleted_from_computers(store));
}

}  // namespace
}  // namespace kestrom::core

// The fresh start of the local setup over a real state folder: the preference it leaves, the
// refusal while local work waits, the fingerprint of the 22 tables, and the backup taken before
// any row is deleted.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core::fresh_start_test {
namespace {

using sync_test::kIssuer;
using sync_test::SyncHome;

struct FreshHome : SyncHome {
  FreshHome() {
    std::filesystem::create_directories(library);
    if (!library_root_add(engine, library.string())) std::abort();
    journal_test::write_text(library / "notes" / "SKILL.md",
                             "---\nname: notes\ndescription: kept on disk\n---\n");
    if (!skill_adopt(engine, library.string(), "notes")) std::abort();
    context.identity.reset();
  }
  std::filesystem::path library = std::filesystem::canonical(ws.home()) / "library";
  std::int64_t rows_of(std::string_view table) {
    auto row = engine.store().query_row("SELECT count(*) FROM " + std::string(table));
    if (!row || !*row) std::abort();
    return *(*row)->integer(0);
  }
};

TEST(FreshStart, ThePreferenceReadsFalseOnlyForAStoredFalse) {
  FreshHome home;
  EXPECT_TRUE(remove_deleted_preference_read(home.context)) << "missing";
  struct Case {
    const char* json;
    bool expected;
  };
  for (const Case& c : {Case{"\"false\"", true}, Case{"0", true}, Case{"null", true},
                        Case{"true", true}, Case{"false", false}}) {
    auto value = contracts::json::value_from_json(c.json);
    ASSERT_TRUE(value);
    ASSERT_TRUE(setting_put(home.engine, kSettingRemoveDeletedFromComputers, *value));
    EXPECT_EQ(remove_deleted_preference_read(home.context), c.expected) << c.json;
  }
}

TEST(FreshStart, BacksUpThenEmptiesTheLocalSetupWhileItsFingerprintHolds) {
  FreshHome home;
  auto first = fresh_start_review(home.context, kIssuer);
  ASSERT_TRUE(first) << first.error().message();
  auto again = fresh_start_review(home.context, kIssuer);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->fingerprint, again->fingerprint);

  // Any value written since the review changes the fingerprint.
  ASSERT_TRUE(setting_put(home.engine, "some.setting", contracts::json::Value::integer(1)));
  auto stale = host_fresh_start(home.context, first->fingerprint);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Local setup changed. Review it again before starting fresh.");
  EXPECT_EQ(home.rows_of("roots"), 1);

  auto review = fresh_start_review(home.context, kIssuer);
  ASSERT_TRUE(review);
  EXPECT_NE(review->fingerprint, first->fingerprint);
  home.context.identity = contracts::Account{home.account.account_id, home.account.device_id};
  EXPECT_EQ(host_fresh_start(home.context, review->fingerprint).error().kind(),
            SyncError::Kind::Busy);
  home.context.identity.reset();

  const std::uint64_t generation = home.context.generation->load();
  auto backup = host_fresh_start(home.context, review->fingerprint);
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(home.context.generation->load(), generation + 1);
  for (const std::string_view table : {"roots", "skills", "settings", "skill_files"}) {
    EXPECT_EQ(home.rows_of(table), 0) << table;
  }
  EXPECT_TRUE(std::filesystem::exists(home.library / "notes" / "SKILL.md"));
  EXPECT_TRUE(remove_deleted_preference_read(home.context));
  // The backup holds the whole former database.
  ASSERT_TRUE(std::filesystem::exists(*backup));
  EXPECT_TRUE(backup->string().find("reset-backups") != std::string::npos);
}

TEST(FreshStart, LocalWorkWaitingForReviewRefusesAndNothingIsDiscarded) {
  FreshHome home;
  auto journal = journal_begin(home.engine, "an interrupted change");
  ASSERT_TRUE(journal);
  const std::int64_t journals = home.rows_of("file_journals");
  ASSERT_GT(journals, 0);
  auto refused = fresh_start_review(home.context, kIssuer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::RecoveryRequired);
  EXPECT_EQ(refused.error().message(),
            "Local work or recovery copies still need review. Keep this setup when uninstalling; "
            "nothing was discarded.");
  EXPECT_EQ(home.rows_of("file_journals"), journals);
  EXPECT_EQ(home.rows_of("roots"), 1);
  auto pinned = fresh_start_review(home.context, "ssh://hub.example");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind(), SyncError::Kind::RecoveryRequired);
}

}  // namespace
}  // namespace kestrom::core::fresh_start_test

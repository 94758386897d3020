// The fresh start of the local setup over a real state folder: the preference it leaves, the
// refusal while local work waits, the fingerprint of the 22 tables, and the backup taken before
// any row is deleted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "child_kill.hpp"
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

// Runs the review and the fresh start over a state folder seeded with one library root, one
// adopted skill and one setting. A review yields a fingerprint, and host_fresh_start accepts it
// only while the setup is unchanged and no identity is set, then returns the path of its backup.
// The fixture seeds a workspace once: opened again on the same one, it finds the notes folder and
// leaves the rows alone. The kill test depends on this, since the parent seeds the workspace and
// the forked child reopens it.
struct FreshHome : SyncHome {
  explicit FreshHome(const journal_test::Workspace* shared = nullptr) : SyncHome(shared) {
    // Cleared before the early return, so a reopened home is signed out as well.
    context.identity.reset();
    if (std::filesystem::exists(library / "notes")) return;
    std::filesystem::create_directories(library);
    // A constructor cannot use gtest's ASSERT macros, so a failed setup step ends the process.
    if (!library_root_add(engine, library.string())) std::abort();
    journal_test::write_text(library / "notes" / "SKILL.md",
                             "---\nname: notes\ndescription: kept on disk\n---\n");
    if (!skill_adopt(engine, library.string(), "notes")) std::abort();
    if (!setting_put(engine, "some.setting", contracts::json::Value::integer(7))) std::abort();
  }
  // This initialiser runs after the SyncHome base is built and before the constructor body, so ws
  // is ready here and the body can already use the path.
  std::filesystem::path library = std::filesystem::canonical(ws.home()) / "library";
  std::int64_t rows_of(std::string_view table) {
    // A table name cannot be a bound parameter, so it is joined into the statement; pass fixed
    // names only.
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
  // The first case is a JSON string, not a boolean. Only the boolean false turns the preference
  // off; 0 and null leave it on, as a missing setting does.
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
  // With no write in between, a second review must give the same fingerprint, so reviewing must
  // not alter what it measures.
  auto again = fresh_start_review(home.context, kIssuer);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->fingerprint, again->fingerprint);

  // Any value written since the review changes the fingerprint.
  ASSERT_TRUE(setting_put(home.engine, "some.setting", contracts::json::Value::integer(1)));
  // The setting went from 7 to 1 without changing the number of rows, so the fingerprint has to
  // cover values and not just counts.
  auto stale = host_fresh_start(home.context, first->fingerprint);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Local setup changed. Review it again before starting fresh.");
  EXPECT_EQ(home.rows_of("roots"), 1);

  auto review = fresh_start_review(home.context, kIssuer);
  ASSERT_TRUE(review);
  EXPECT_NE(review->fingerprint, first->fingerprint);
  // The fingerprint is current here, so the identity alone causes the refusal. The same
  // fingerprint is accepted below once the identity is cleared.
  home.context.identity = contracts::Account{home.account.account_id, home.account.device_id};
  EXPECT_EQ(host_fresh_start(home.context, review->fingerprint).error().kind(),
            SyncError::Kind::Busy);
  home.context.identity.reset();

  // Read just before the successful call, because that call must raise the generation by exactly
  // one.
  const std::uint64_t generation = home.context.generation->load();
  auto backup = host_fresh_start(home.context, review->fingerprint);
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(home.context.generation->load(), generation + 1);
  for (const std::string_view table : {"roots", "skills", "settings", "skill_files"}) {
    EXPECT_EQ(home.rows_of(table), 0) << table;
  }
  // Only database rows are emptied; the skill's folder on disk stays.
  EXPECT_TRUE(std::filesystem::exists(home.library / "notes" / "SKILL.md"));
  // The settings table is now empty, so the preference falls back to the true of a missing
  // setting.
  EXPECT_TRUE(remove_deleted_preference_read(home.context));
  // The backup holds the whole former database.
  ASSERT_TRUE(std::filesystem::exists(*backup));
  EXPECT_TRUE(backup->string().find("reset-backups") != std::string::npos);
}

TEST(FreshStart, LocalWorkWaitingForReviewRefusesAndNothingIsDiscarded) {
  FreshHome home;
  auto journal = journal_begin(home.engine, "an interrupted change");
  ASSERT_TRUE(journal);
  // Counted before the review, so the check below shows that the refusal removed no journal.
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

TEST(FreshStart, AKilledFreshStartLeavesTheWholeSetupOrNoneOfIt) {
  // Reviews and applies in one go, so the fingerprint is fresh; the result is false if either step
  // fails.
  const auto apply = [](FreshHome& home) {
    auto review = fresh_start_review(home.context, kIssuer);
    return review && host_fresh_start(home.context, review->fingerprint);
  };
  // Times one undisturbed run in a home of its own, to scale the random delays below.
  unsigned span_micros = 0;
  {
    FreshHome home;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(apply(home));
    span_micros = tests::micros_since(start);
  }
  std::random_device seed;
  std::mt19937 random(seed());
  int whole = 0;
  int cleared = 0;
  for (int run = 0; run < 16; ++run) {
    journal_test::Workspace ws;
    { FreshHome before(&ws); }
    // The child writes one byte once its home is open, so the delay counts from about the start of
    // the apply and leaves out the opening.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and gtest's own shutdown. Codes 30
    // and 31 mark a failed write and a failed apply.
    if (child == 0) {
      ::close(ready[0]);
      FreshHome home(&ws);
      if (::write(ready[1], "r", 1) != 1) ::_exit(30);
      ::_exit(apply(home) ? 0 : 31);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end by now, so a child that dies early gives a read of 0
    // and a failed assertion instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // With a span of 5000 us the delay lies between 0 and 10000 us, so kills can land during the
    // run and after it.
    const unsigned delay = std::uniform_int_distribution<unsigned>(0, 2 * span_micros)(random);
    ::usleep(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished before the kill keeps its exit status, so 0 is accepted beside a death
    // by signal.
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "status " << status;

    EngineState engine = ws.open();
    const auto count = [&](std::string_view table) {
      auto row = engine.store().query_row("SELECT count(*) FROM " + std::string(table));
      // A failed query gives -1, which matches neither the 1 nor the 0 expected below.
      return row && *row ? *(*row)->integer(0) : -1;
    };
    const std::int64_t roots = count("roots");
    // The roots table picks the expected side and the other tables must agree with it; a mixture
    // would mean a partly cleared setup.
    if (roots == 1) {
      ++whole;
      EXPECT_EQ(count("skills"), 1) << "delay " << delay;
      EXPECT_EQ(count("settings"), 1) << "delay " << delay;
    } else {
      ++cleared;
      EXPECT_EQ(roots, 0) << "delay " << delay;
      EXPECT_EQ(count("skills"), 0) << "delay " << delay;
      EXPECT_EQ(count("settings"), 0) << "delay " << delay;
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::canonical(ws.home()) / "library" /
                                        "notes" / "SKILL.md"));
  }
  // The tallies are printed and not asserted, since random delays may put every kill on one side.
  std::cout << "kills that left the setup: " << whole << ", cleared it: " << cleared << " (span "
            << span_micros << " us)\n";
}

}  // namespace
}  // namespace kestrom::core::fresh_start_test

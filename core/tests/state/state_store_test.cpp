#include "kestrom/core/state/state_store.hpp"

#include <gtest/gtest.h>

#include "sqlite_counting_vfs.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::TempDir;

// Before any test opens a database, so that every file of the program is counted.
const bool kFlushesCounted = test_support::sqlite_counting_vfs_install();

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state_store_open(tmp_ / "state.sqlite3");
    ASSERT_TRUE(store) << store.error();
    store_.emplace(std::move(*store));
  }
  std::int64_t count() {
    return (*store_->query_row("SELECT COUNT(*) FROM settings"))->integer(0).value();
  }
  TempDir tmp_;
  std::optional<StateStore> store_;
};

TEST_F(StateStoreTest, ValuesTravelAsBoundParametersOnly) {
  // A value that looks like SQL stays a value.
  const std::string hostile = "x'); DROP TABLE settings; --";
  ASSERT_TRUE(store_->execute("INSERT INTO settings VALUES (?1, ?2, ?3)", {hostile, "v", 7}));
  auto row = store_->query_row("SELECT key, value, updated_at FROM settings");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0).value(), hostile);
  EXPECT_EQ((*row)->integer(2).value(), 7);
  EXPECT_FALSE((*row)->integer(0));  // a text is not an integer
  EXPECT_FALSE((*row)->text(5));     // no such column

  // One statement per call; a wrong parameter count is refused before anything runs.
  EXPECT_FALSE(store_->execute("DELETE FROM settings; DROP TABLE settings"));
  EXPECT_TRUE(store_->execute("DELETE FROM settings WHERE key = 'none'; -- a comment"));
  EXPECT_FALSE(store_->execute("DELETE FROM settings WHERE key = ?1"));
  EXPECT_FALSE(store_->execute("DELETE FROM settings WHERE key = ?1", {"a", "b"}));
  EXPECT_EQ(count(), 1);

  auto nulls = store_->query_row(
      "SELECT ?1, ?2", {std::optional<std::string>(), SqlValue::blob(std::string("\0b", 2))});
  ASSERT_TRUE(nulls && *nulls);
  EXPECT_EQ((*nulls)->optional_text(0).value(), std::nullopt);
  EXPECT_EQ((*nulls)->blob(1).value(), std::string("\0b", 2));
}

TEST_F(StateStoreTest, ReusedStatementsEndEveryRunAndFollowTheSchema) {
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(store_->execute("INSERT INTO settings VALUES (?1, 'v', 0)", {key}));
  }
  // A failed run leaves the statement ready for the next one.
  EXPECT_FALSE(store_->execute("INSERT INTO settings VALUES (?1, 'v', 0)", {"a"}));
  EXPECT_TRUE(store_->execute("INSERT INTO settings VALUES (?1, 'v', 0)", {"d"}));
  // A first row read from many ends the run: nothing stays in progress to stop a VACUUM.
  for (int round = 0; round < 2; ++round) {
    auto first = store_->query_row("SELECT key FROM settings ORDER BY key");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->text(0).value(), "a");
    EXPECT_TRUE(store_->execute("VACUUM")) << "round " << round;
  }
  ASSERT_TRUE(
      store_->execute_script("CREATE TABLE extra (a INTEGER); INSERT INTO extra VALUES (1)"));
  EXPECT_EQ((*store_->query_rows("SELECT * FROM extra"))[0].size(), 1u);
  ASSERT_TRUE(store_->execute_script("ALTER TABLE extra ADD COLUMN b INTEGER DEFAULT 2"));
  auto widened = store_->query_rows("SELECT * FROM extra");
  ASSERT_TRUE(widened && widened->size() == 1);
  EXPECT_EQ((*widened)[0].integer(1).value(), 2);
  EXPECT_EQ(count(), 4);
}

// Queries keep their statements prepared between calls; a kept one must hold no read snapshot
// (another connection's write is seen at the next call) and must follow a schema change.
TEST_F(StateStoreTest, KeptStatementsSeeLaterWritesAndSchemas) {
  auto other = state_store_open(tmp_ / "state.sqlite3");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(other->execute("INSERT INTO settings VALUES ('a', '1', 0)"));
  EXPECT_EQ(count(), 1);
  // The writer is not kept waiting by a statement the first store ran and kept.
  ASSERT_TRUE(
      other->with_transaction(TransactionMode::Immediate, [&]() -> Result<int, LibraryError> {
        if (auto done = other->execute("DELETE FROM settings"); !done)
          return unexpected(done.error());
        return 0;
      }));
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(store_->execute_script("CREATE TABLE kept_probe (a INTEGER)"));
  ASSERT_TRUE(store_->execute("INSERT INTO kept_probe VALUES (1)"));
  auto before = store_->query_row("SELECT * FROM kept_probe");
  ASSERT_TRUE(before && *before);
  EXPECT_FALSE((*before)->integer(1));
  ASSERT_TRUE(store_->execute_script("ALTER TABLE kept_probe ADD COLUMN b INTEGER DEFAULT 2"));
  auto after = store_->query_row("SELECT * FROM kept_probe");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->integer(1).value(), 2);
  EXPECT_EQ((*after)->column_name(1), "b");
}

// A mark read earlier stands for the store's mark only while this connection changed no row
// since and no transaction is open; another connection's commit is seen by the next read alone.
TEST_F(StateStoreTest, AMarkReadEarlierStandsOnlyWhileThisConnectionChangedNothing) {
  auto read = store_->committed_write_mark();
  ASSERT_TRUE(read && *read);
  const StateWriteMark mark = **read;
  ASSERT_TRUE(store_->query_row("SELECT COUNT(*) FROM settings"));
  EXPECT_EQ(store_->write_mark_unchanged_here_since(mark), mark) << "a read changes nothing";

  auto other = state_store_open(tmp_ / "state.sqlite3");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->execute("INSERT INTO settings VALUES ('a', '1', 0)"));
  EXPECT_EQ(store_->write_mark_unchanged_here_since(mark), mark);
  auto fresh = store_->write_mark();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, mark) << "the other connection's commit is seen by a read";
  EXPECT_EQ(other->write_mark_unchanged_here_since(mark), std::nullopt) << "another connection";

  auto tx = store_->begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(store_->write_mark_unchanged_here_since(*fresh), std::nullopt) << "in a transaction";
  tx->rollback();
  EXPECT_EQ(store_->write_mark_unchanged_here_since(*fresh), *fresh);
  ASSERT_TRUE(store_->execute("UPDATE settings SET value = '2'"));
  EXPECT_EQ(store_->write_mark_unchanged_here_since(*fresh), std::nullopt) << "a row changed here";
  // A statement that changes no row leaves the count, and so the mark, as it was.
  auto after = store_->write_mark();
  ASSERT_TRUE(after);
  ASSERT_TRUE(store_->execute("DELETE FROM settings WHERE key = 'none'"));
  EXPECT_EQ(store_->write_mark_unchanged_here_since(*after), *after);
}

TEST_F(StateStoreTest, TransactionsCommitOrRollBackWhole) {
  auto failed =
      store_->with_transaction(TransactionMode::Immediate, [&]() -> Result<int, LibraryError> {
        if (auto done = store_->execute("INSERT INTO settings VALUES ('a', '1', 0)"); !done) {
          return unexpected(done.error());
        }
        EXPECT_TRUE(store_->in_transaction());
        return unexpected(LibraryError::conflict("stop"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_FALSE(store_->in_transaction());
  EXPECT_EQ(count(), 0);

  {
    auto tx = store_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->execute("INSERT INTO settings VALUES ('b', '1', 0)"));
  }  // dropped without commit
  EXPECT_EQ(count(), 0);

  auto committed =
      store_->with_transaction(TransactionMode::Deferred, [&]() -> Result<int, LibraryError> {
        if (auto done = store_->execute("INSERT INTO settings VALUES ('c', '1', 0)"); !done) {
          return unexpected(done.error());
        }
        return 3;
      });
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, 3);
  EXPECT_EQ(count(), 1);

  // A commit the database refuses (a deferred foreign key) rolls back and reports.
  auto refused =
      store_->with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        if (auto done = store_->execute("PRAGMA defer_foreign_keys = ON"); !done) return done;
        return store_->execute(
            "INSERT INTO skills VALUES ('s', 'no-root', 'n', '-', NULL, 'adopted', NULL, 0, 0)");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("state database: ", 0), 0u);
  EXPECT_FALSE(store_->in_transaction());
}

TEST_F(StateStoreTest, OnlyTheCommitTakenAsLosableInAPowerCutIsLeftUnflushed) {
  ASSERT_TRUE(kFlushesCounted);
  int n = 0;
  const auto insert = [&]() -> Result<void, LibraryError> {
    return store_->execute("INSERT INTO settings VALUES (?1, '1', 0)", {"k" + std::to_string(n++)});
  };
  const auto flushes_of = [&](auto&& step) {
    const std::uint64_t before = test_support::sqlite_flushes_so_far();
    step();
    return test_support::sqlite_flushes_so_far() - before;
  };
  const auto level = [&] { return (*store_->query_row("PRAGMA synchronous"))->integer(0).value(); };
  // Again and again, since the level is set while its statement is prepared: each scope's
  // commit alone is left unflushed, and the connection flushes again right after it.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(flushes_of([&] {
                const CommitLosableInPowerCut losable(*store_);
                ASSERT_TRUE(store_->with_transaction(TransactionMode::Immediate, insert));
              }),
              0U)
        << "round " << round;
    EXPECT_EQ(level(), 2) << "FULL again right after";
    // The next commits flush as before: in a transaction, alone, or after a rollback.
    EXPECT_GE(flushes_of([&] {
                ASSERT_TRUE(store_->with_transaction(TransactionMode::Immediate, insert));
              }),
              1U);
    EXPECT_GE(flushes_of([&] { ASSERT_TRUE(insert()); }), 1U);
  }
  // The scope covers one transaction: the second under it flushes.
  EXPECT_GE(flushes_of([&] {
              const CommitLosableInPowerCut losable(*store_);
              ASSERT_TRUE(store_->with_transaction(TransactionMode::Immediate, insert));
              const std::uint64_t first = test_support::sqlite_flushes_so_far();
              ASSERT_TRUE(store_->with_transaction(TransactionMode::Immediate, insert));
              EXPECT_GE(test_support::sqlite_flushes_so_far() - first, 1U);
            }),
            1U);
  // A rolled-back one sets the level back too, and a scope that no transaction took, or taken
  // inside a transaction begun before it, leaves every commit flushed.
  {
    const CommitLosableInPowerCut losable(*store_);
    auto tx = store_->begin(TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert());
    tx->rollback();
  }
  EXPECT_EQ(level(), 2);
  { const CommitLosableInPowerCut unused(*store_); }
  EXPECT_GE(flushes_of([&] { ASSERT_TRUE(insert()); }), 1U);
  EXPECT_GE(flushes_of([&] {
              auto tx = store_->begin(TransactionMode::Immediate);
              ASSERT_TRUE(tx);
              const CommitLosableInPowerCut losable(*store_);
              ASSERT_TRUE(insert());
              ASSERT_TRUE(tx->commit());
            }),
            1U);
  // The unflushed commits are as durable as any once the program ends: a new connection reads
  // them all.
  const std::int64_t rows = count();
  store_.reset();
  auto again = state_store_open(tmp_ / "state.sqlite3");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again->query_row("SELECT COUNT(*) FROM settings"))->integer(0).value(), rows);
}

}  // namespace
}  // namespace kestrom::core

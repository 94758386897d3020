// Tests of the sync area: skill meta.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "state/state_test_support.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace {

using testing::TempDir;
namespace json = contracts::json;

// Checks how skill_meta documents are read and written, by comparing the exact text in the row of
// one skill, L1. SetUp opens an engine state and inserts the root and skill that the row belongs
// to. put() plants a document and document() reads it back, both by plain SQL, so a test can store
// text the writers would not produce and see whether a refusal left it alone. The journaled tests
// begin a journal on the same state, write through it, and end it by completing or aborting.
class SkillMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = engine_state_open(tmp_ / "state");
    ASSERT_TRUE(state) << state.error();
    state_.emplace(std::move(*state));
    // skill_meta rows belong to skills of a root.
    ASSERT_TRUE(store().execute(
        "INSERT INTO roots (root_id, path, identity, bound_at) VALUES ('r', '/lib', '-', 0)"));
    // Comes after the root's row, because it refers to root 'r'.
    ASSERT_TRUE(store().execute(
        "INSERT INTO skills (local_id, root_id, name, identity, origin, created_at, updated_at) "
        "VALUES ('L1', 'r', 'alpha', '-', 'installed', 0, 0)"));
  }
  StateStore& store() { return state_->store(); }
  std::string document() {
    auto row = store().query_row("SELECT document FROM skill_meta WHERE local_id = 'L1'");
    if (!row || !*row) return "<none>";
    return (**row)[0].bytes();
  }
  // A failed ASSERT in this helper returns from the helper alone; the calling test goes on with
  // the row unchanged.
  void put(const std::string& document) {
    ASSERT_TRUE(store().execute(
        "INSERT OR REPLACE INTO skill_meta (local_id, document, updated_at) VALUES ('L1', ?1, 0)",
        {document}));
  }

  TempDir tmp_;
  // Optional because the state is opened in SetUp. Declared after tmp_, so it is destroyed before
  // the directory it was opened in.
  std::optional<EngineState> state_;
};

TEST_F(SkillMetaTest, ReadGivesAnEmptyRecordForNoRowAndRefusesADocumentThatDoesNotRead) {
  auto none = skill_meta_read(store(), "L1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, contracts::SkillMeta{});
  // The first document is cut off and is not JSON; the second is valid JSON but not an object.
  // Both are refused with the same kind, not read as an empty record.
  for (const char* stored : {"{\"agents\":", "7"}) {
    put(stored);
    auto meta = skill_meta_read(store(), "L1");
    ASSERT_FALSE(meta) << stored;
    EXPECT_EQ(meta.error().kind(), LibraryErrorKind::IncompatibleState) << stored;
    EXPECT_EQ(document(), stored);
  }
  put(R"({"agents":{"claude":true},"source":null,"baseline":null,"installName":"alpha"})");
  auto meta = skill_meta_read(store(), "L1");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->install_name, "alpha");
}

TEST_F(SkillMetaTest, UpsertReplacesOnlyTheSource) {
  ASSERT_TRUE(skill_meta_upsert(*state_, "L1", json::Value::string("first")));
  // With no row yet, the upsert creates one: agents and baseline are written as null, while
  // installName and active are left out.
  EXPECT_EQ(document(), R"({"agents":null,"source":"first","baseline":null})");
  put(R"({"agents":{"codex":false},"source":null,"baseline":null,"active":false})");
  ASSERT_TRUE(skill_meta_upsert(*state_, "L1", json::Value::string("second")));
  EXPECT_EQ(document(),
            R"({"agents":{"codex":false},"source":"second","baseline":null,"active":false})");
}

// A stored document that does not read is never written over, by either writer.
TEST_F(SkillMetaTest, WritersRefuseARowThatDoesNotRead) {
  // Well-formed JSON with a number where installName needs a string, so the refusal comes from
  // reading the fields, not from parsing.
  const std::string damaged = R"({"agents":{"claude":true},"installName":7})";
  put(damaged);
  auto upserted = skill_meta_upsert(*state_, "L1", json::Value::string("s"));
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error().kind(), LibraryErrorKind::IncompatibleState);
  EXPECT_NE(upserted.error().message().find("the recorded metadata of skill L1 cannot be read"),
            std::string::npos)
      << upserted.error();
  EXPECT_EQ(document(), damaged);

  auto journal = journal_begin(*state_, "agents");
  ASSERT_TRUE(journal) << journal.error();
  contracts::SkillMeta meta;
  meta.install_name = "alpha";
  auto written = skill_meta_write(*state_, *journal, "L1", meta);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), LibraryErrorKind::IncompatibleState);
  // The refused write must leave no step behind, since a step in the record would have the journal
  // account for a change that was not made.
  EXPECT_TRUE(journal->record.steps.empty());
  EXPECT_EQ(document(), damaged);
  ASSERT_TRUE(journal_complete(*state_, std::move(*journal)));
}

TEST_F(SkillMetaTest, AJournaledWriteIsUndoneToThePreviousDocumentOrToNoRow) {
  contracts::SkillMeta meta;
  meta.active = true;
  // The first pass begins without a row and must end without one; the second begins with a
  // document that has to come back byte for byte.
  for (const bool existed : {false, true}) {
    const std::string before = R"({"agents":null,"source":"kept","baseline":null})";
    if (existed) put(before);
    auto journal = journal_begin(*state_, "activate");
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_TRUE(skill_meta_write(*state_, *journal, "L1", meta));
    // Unlike the upsert, this writer replaces the whole document: in the second pass the source
    // "kept" becomes null until the abort restores it.
    EXPECT_EQ(document(), R"({"agents":null,"source":null,"baseline":null,"active":true})");
    // The abort undoes the steps and hands back the error it was given, so kind Input shows that
    // the undo added no failure of its own.
    const LibraryError reported =
        journal_abort(*state_, std::move(*journal), LibraryError::input("stop"));
    EXPECT_EQ(reported.kind(), LibraryErrorKind::Input) << reported;
    EXPECT_EQ(document(), existed ? before : "<none>");
  }
}

}  // namespace
}  // namespace kestrom::core

// The commit of a document it already stored, over a real state database: it may leave the row
// alone only while no row changed since, so whatever else wrote the row in between (the same
// connection, another connection, a rolled-back transaction) is always written over again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sync_fixture.hpp"

namespace kestrom::core::commit_test {
namespace {

using sync_test::SyncHome;

std::string stored_document(StateStore& store) {
  auto rows = partition_rows_by_account(store);
  if (!rows || rows->size() != 1) std::abort();
  return rows->front().document;
}

TEST(SyncCommit, AnUnchangedDocumentIsWrittenAgainWheneverTheRowMayHaveMovedSince) {
  struct Row {
    const char* label;
    // Changes the stored row (or not) behind the in-memory copy's back.
    std::function<void(SyncHome&)> meddle;
  };
  const Row rows[] = {
      {"nothing in between", [](SyncHome&) {}},
      {"the same connection writes the row",
       [](SyncHome& home) {
         contracts::Partition other = *home.context.partition;
         other.cursor = "elsewhere";
         ASSERT_TRUE(partition_upsert(home.engine.store(), other));
       }},
      {"another connection writes the row",
       [](SyncHome& home) {
         auto other = state_store_open(home.engine.store().path());
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE(other->execute("UPDATE sync_partitions SET document = CAST('{}' AS BLOB)"));
       }},
      {"the last write is rolled back",
       [](SyncHome& home) {
         contracts::Partition& partition = *home.context.partition;
         auto tx = home.engine.store().begin();
         ASSERT_TRUE(tx);
         partition.cursor = "rolled back";
         ASSERT_TRUE(sync_commit(home.context));
         tx->rollback();
       }},
      {"the row is changed and put back",
       [](SyncHome& home) {
         const std::string before = stored_document(home.engine.store());
         ASSERT_TRUE(home.engine.store().execute(
             "UPDATE sync_partitions SET document = CAST('{}' AS BLOB)"));
         ASSERT_TRUE(home.engine.store().execute("UPDATE sync_partitions SET document = ?1",
                                                 {SqlValue::blob(before)}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SyncHome home;
    ASSERT_TRUE(sync_begin(home.context));
    home.context.partition->last_sequence = "7";
    ASSERT_TRUE(sync_commit(home.context));
    row.meddle(home);
    ASSERT_TRUE(sync_commit(home.context));
    const contracts::Partition in_memory = *home.context.partition;
    EXPECT_TRUE(home.stored() == in_memory);
    auto text = contracts::partition_document_write(in_memory);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(home.engine.store()), *text);
    // And once more with nothing in between: still the same bytes.
    ASSERT_TRUE(sync_commit(home.context));
    EXPECT_EQ(stored_document(home.engine.store()), *text);
  }
}

}  // namespace
}  // namespace kestrom::core::commit_test

// Tests of the sync area: partition documents.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "state/state_test_support.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace {

using contracts::Partition;
using testing::TempDir;

// A valid UUID whose last group is `n`.
std::string numbered_uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// Every test gets its own state store, opened in a folder of its own. The order of the two members
// matters: they are destroyed in reverse, so the store goes away before the folder it was opened
// in.
class PartitionDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = engine_state_open(tmp_ / "state");
    ASSERT_TRUE(state) << state.error();
    state_.emplace(std::move(*state));
  }
  StateStore& store() { return state_->store(); }
  // The account takes the given number and its device the next one: partition(20) has an account
  // id ending in 20 and a device id ending in 21. Tests that need several rows space the numbers
  // apart so no id is shared.
  Partition partition(int account, std::string_view issuer = "https://svc.test") {
    return contracts::partition_document_new(issuer,
                                             {numbered_uuid(account), numbered_uuid(account + 1)});
  }

  TempDir tmp_;
  std::optional<EngineState> state_;
};

TEST_F(PartitionDocumentsTest, LoadGivesAFreshDocumentThenTheStoredOneChecked) {
  const PartitionStoreDocuments documents;
  const contracts::Account account{numbered_uuid(1), numbered_uuid(2)};
  auto fresh = partition_load_or_new(*state_, "https://svc.test", account, documents);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, partition(1));

  Partition stored = partition(1);
  // Sets the stored document apart from a fresh one, so the load below shows that it read the row.
  stored.retry_count = 3;
  ASSERT_TRUE(partition_upsert(store(), stored));
  auto loaded = partition_load_or_new(*state_, "https://svc.test", account, documents);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->retry_count, 3u);
  // The same row read for another device of the account does not belong to it.
  auto other = partition_load_or_new(*state_, "https://svc.test",
                                     {numbered_uuid(1), numbered_uuid(9)}, documents);
  // Account 1 has a row, but it was stored for device 2 and device 9 asks. The answer is an error,
  // not a fresh document.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), SyncError::account_mismatch());
}

TEST_F(PartitionDocumentsTest, SaveOfAPartitionStoresItsWrittenText) {
  Partition p = partition(1);
  ASSERT_TRUE(partition_upsert(store(), p));
  p.conflict_counts_stale = true;
  auto step = partition_save(store(), p);
  ASSERT_TRUE(step) << step.error();
  // The save only returns a statement to run; its second parameter is the document. Comparing it
  // with the writer's own output keeps this test free of the format's details.
  EXPECT_EQ(step->forward.params.at(1).as_string(), contracts::partition_document_write(p).value());
  // One entry more than the 1000 that the partition store tests show to be accepted.
  p.queue.resize(1001);
  auto over = partition_save(store(), p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SyncError::recovery_required("sync state exceeds its bounds"));
}

TEST_F(PartitionDocumentsTest, FencedDocumentsOfAnIssuer) {
  auto none = partition_document_by_issuer(store(), "https://svc.test");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(partition_upsert(store(), partition(10)));
  Partition fenced = partition(20);
  fenced.hub_history_fenced = true;
  ASSERT_TRUE(partition_upsert(store(), fenced));
  // Account 10 is not fenced and account 20 is, so a single fenced document is enough for true.
  EXPECT_TRUE(*partition_document_by_issuer(store(), "https://svc.test"));

  // Documents of other issuers are never read, damaged or not.
  ASSERT_TRUE(
      store().execute("INSERT INTO sync_partitions (account_id, device_id, issuer, document, "
                      "updated_at) VALUES (?1, 'd', 'https://other.test', ?2, 0)",
                      {numbered_uuid(30), SqlValue::blob(std::string("{"))}));
  // Only the issuer column changes and the document keeps its fence. The false that follows shows
  // that rows are picked by the column.
  ASSERT_TRUE(
      store().execute("UPDATE sync_partitions SET issuer = 'https://gone.test' WHERE "
                      "account_id = ?1",
                      {numbered_uuid(20)}));
  auto sound = partition_document_by_issuer(store(), "https://svc.test");
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_FALSE(*sound);

  // A damaged document of the issuer and no fenced one: the check's error.
  ASSERT_TRUE(
      store().execute("UPDATE sync_partitions SET issuer = 'https://svc.test' WHERE "
                      "account_id = ?1",
                      {numbered_uuid(30)}));
  // The issuer now has account 10, sound and unfenced, and account 30, whose text is a lone brace.
  // Answering false would hide that the second could not be read, so an error is expected.
  auto damaged = partition_document_by_issuer(store(), "https://svc.test");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), SyncError::Kind::RecoveryRequired);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(sync_error_text(damaged.error()).rfind("sync state cannot be read: ", 0), 0u);
}

}  // namespace
}  // namespace kestrom::core

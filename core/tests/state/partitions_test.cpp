/*
 * Checks how sync partition documents are read back from the engine's state store, one by account
 * and device or all of them for an export. Each test opens an engine state under its own TempDir
 * and plants rows with plain SQL, so a document reaches the table without passing through the
 * functions under test. The reads then go through the shared documents_, and results are compared
 * as JSON text.
 */
#include "kestrom/core/state.hpp"

#include <gtest/gtest.h>

#include "kestrom/contracts/json/writer.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::TempDir;

class PartitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = engine_state_open(tmp_ / "state");
    ASSERT_TRUE(state) << state.error();
    state_.emplace(std::move(*state));
  }
  // The device is fixed as 'dev', so a lookup must name it too. The document is bound as a blob
  // and not parsed here, which lets a test store JSON that is cut short.
  void store(const char* account, const char* issuer, const char* document) {
    ASSERT_TRUE(
        state_->store().execute("INSERT INTO sync_partitions (account_id, device_id, issuer, "
                                "document, updated_at) VALUES (?1, 'dev', ?2, ?3, 0)",
                                {account, issuer, SqlValue::blob(std::string(document))}));
  }

  TempDir tmp_;
  std::optional<EngineState> state_;
  JsonPartitionDocuments documents_;
};

TEST_F(PartitionsTest, LoadGivesTheStoredDocumentOrAFreshOneWithoutWriting) {
  store("a1", "https://svc", "{\"schema\":3}");
  auto stored =
      partition_load_or_new(*state_, "https://svc", PartitionAccount{"a1", "dev"}, documents_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(contracts::json::to_json(*stored), "{\"schema\":3}");

  auto fresh =
      partition_load_or_new(*state_, "https://svc", PartitionAccount{"a2", "dev"}, documents_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(contracts::json::to_json(*fresh), "{}");
  // Still the one row of a1: the fresh document for a2 was handed out but not inserted.
  auto count = state_->store().query_row("SELECT COUNT(*) FROM sync_partitions");
  EXPECT_EQ((*count)->integer(0).value(), 1);
}

TEST_F(PartitionsTest, ExportListingIsInAccountOrderAndStopsAtTheFirstBadDocument) {
  auto empty = partitions_list_for_export(state_->store(), documents_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Stored as b then a, so finding n = 1 first cannot come from insertion order.
  store("b", "i", "{\"n\":2}");
  store("a", "i", "{\"n\":1}");
  auto listed = partitions_list_for_export(state_->store(), documents_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(contracts::json::to_json((*listed)[0]), "{\"n\":1}");

  // Account c sorts last, after two readable documents, yet the listing fails as a whole and does
  // not give those two.
  store("c", "i", "{\"n\":");
  auto failed = partitions_list_for_export(state_->store(), documents_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::RecoveryRequired);
  EXPECT_EQ(failed.error().message().rfind("sync state cannot be read: ", 0), 0u);
}

}  // namespace
}  // namespace kestrom::core

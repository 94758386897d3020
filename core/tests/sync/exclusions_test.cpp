// Sync exclusions: written with the partition in one transaction.
#include <gtest/gtest.h>

#include "kestrom/core/sync/exclusions.hpp"
#include "receive_fixture.hpp"

namespace kestrom::core {
namespace {

using sync_test::ReceiveHome;

const std::string kExcludedSkill = "b1c2d3e4-0000-4000-8000-0000000000c1";

class Exclusions : public ::testing::Test, protected ReceiveHome {
 protected:
  // A failed read aborts, so an empty result can only mean that no known reason is stored.
  std::optional<SyncExclusionReason> reason() {
    auto read =
        sync_exclusion_reason(context, sync_test::kIssuer, account.account_id, kExcludedSkill);
    if (!read) std::abort();
    return *read;
  }
  // Returns -1 when the count cannot be read, which no real count can equal.
  std::int64_t rows() {
    auto row = engine.store().query_row("SELECT COUNT(*) FROM sync_exclusions");
    return row && *row ? (*row)->integer(0).value() : -1;
  }
};

TEST_F(Exclusions, APersonalExclusionAndItsPartitionLandTogetherOrNotAtAll) {
  // The issue is set in memory only. Finding it in the stored partition afterwards shows that the
  // call wrote the partition along with the exclusion row.
  context.partition->receive_issues[kExcludedSkill] = {"forbidden", "no", std::nullopt};
  ASSERT_TRUE(personal_exclusion_set(context, *context.partition, kExcludedSkill,
                                     PersonalExclusionChange::Remove));
  EXPECT_EQ(reason(), SyncExclusionReason::Removed);
  EXPECT_TRUE(stored().receive_issues.contains(kExcludedSkill));
  const auto first_created = engine.store().query_row("SELECT created_at FROM sync_exclusions");

  // The partition write fails (past its bounds): the exclusion change is rolled back with it.
  contracts::Partition too_big = *context.partition;
  too_big.queue.resize(1001);
  auto refused =
      personal_exclusion_set(context, too_big, kExcludedSkill, PersonalExclusionChange::Stop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::recovery_required("sync state exceeds its bounds"));
  // The reason is still Removed and not Stopped, and the stored queue is still empty: neither half
  // of the refused change remains. The transaction must be closed too, or the next call could not
  // begin its own.
  EXPECT_EQ(reason(), SyncExclusionReason::Removed);
  EXPECT_TRUE(stored().queue.empty());
  EXPECT_FALSE(engine.store().in_transaction());

  // Stopping replaces the reason and keeps the first time; clearing removes the row.
  clock.millis += 60'000;
  // The clock has moved by 60,000 ms, so a replaced creation time would differ from the first one.
  ASSERT_TRUE(personal_exclusion_set(context, *context.partition, kExcludedSkill,
                                     PersonalExclusionChange::Stop));
  EXPECT_EQ(reason(), SyncExclusionReason::Stopped);
  EXPECT_EQ(engine.store()
                .query_row("SELECT created_at FROM sync_exclusions")
                .value()
                ->integer(0)
                .value(),
            first_created.value()->integer(0).value());
  ASSERT_TRUE(personal_exclusion_set(context, *context.partition, kExcludedSkill,
                                     PersonalExclusionChange::Clear));
  EXPECT_EQ(rows(), 0);

  // A reason the reader does not know reads as none.
  ASSERT_TRUE(engine.store().execute("PRAGMA ignore_check_constraints = ON"));
  // The row is inserted with plain SQL while check constraints are ignored, because its reason is
  // outside the known set. Both the single lookup and the list must pass over it without failing.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO sync_exclusions (issuer, account_id, skill_id, reason, created_at) VALUES "
      "(?1, ?2, ?3, 'paused', 0)",
      {SqlValue(sync_test::kIssuer), SqlValue(account.account_id), SqlValue(kExcludedSkill)}));
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_TRUE(personal_exclusions_read(context, sync_test::kIssuer, account.account_id)->empty());
}

}  // namespace
}  // namespace kestrom::core

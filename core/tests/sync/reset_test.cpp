// Resetting the sync connection over a real state database: the fingerprint of what is stored,
// the refusals that keep everything, and the archive of the exact stored bytes.
#include <gtest/gtest.h>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core::reset_test {
namespace {

using sync_test::kIssuer;
using sync_test::SyncHome;

// The value reset_review must report when no partition row is stored. The first test also passes
// it back to host_reset as the expected fingerprint.
const std::string kEmptyFingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The helpers abort instead of returning an error, so a broken setup ends the run and cannot be
// mistaken for a refused reset.
struct ResetHome : SyncHome {
  // Reads the archive table with plain SQL, so the result does not pass through the reset code
  // under test. The query gives no order, so compare the whole vector only when at most one
  // archive is expected, as the tests here do.
  std::vector<std::string> archived() {
    auto rows = engine.store().query_rows("SELECT document FROM sync_archives");
    if (!rows) std::abort();
    std::vector<std::string> documents;
    // Reading the column as a blob keeps the archived bytes undecoded, which the byte-for-byte
    // comparison relies on.
    for (const auto& row : *rows) documents.push_back(*row.blob(0));
    return documents;
  }
  // Counts partition rows over all accounts of the profile, whoever is signed in. Two accounts
  // that have each stored a document give 2.
  std::size_t stored_count() {
    auto rows = partition_rows_by_account(engine.store());
    if (!rows) std::abort();
    return rows->size();
  }
  // Returns the one stored document as it lies in the database. It aborts on no row and on several
  // rows, so a test that expects either of those must use stored_count.
  std::string stored_bytes() {
    auto rows = partition_rows_by_account(engine.store());
    if (!rows || rows->size() != 1) std::abort();
    return rows->front().document;
  }
  // A begin and a commit with no edit between them still write a row, which gives a connection
  // without skills or queued work. The account to store for must be in context.identity, so call
  // it before sign_out.
  void store_empty() {
    if (!sync_begin(context) || !sync_commit(context)) std::abort();
  }
  // Clears only the context in memory, and the database rows stay. The identity and the loaded
  // partition go together, so no partition of the former account is left in the context.
  void sign_out() {
    context.identity.reset();
    context.partition.reset();
  }
};

TEST(Reset, WithNothingStoredTheFingerprintIsOfNoBytesAndNothingIsWritten) {
  ResetHome home;
  home.sign_out();
  auto review = reset_review(home.context, kIssuer);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->fingerprint, kEmptyFingerprint);
  EXPECT_FALSE(review->account);
  // The fingerprint matches the empty state, so the reset succeeds as a no-op: no archive row
  // appears and no partition row is created.
  ASSERT_TRUE(host_reset(home.context, kEmptyFingerprint, ResetScope::EmptyOnly));
  EXPECT_TRUE(home.archived().empty());
  EXPECT_EQ(home.stored_count(), 0u);

  // The wrong fingerprint has 64 characters, as a SHA-256 digest in hex has. The refusal is
  // therefore about its value and not its length.
  auto other =
      partition_archive(home.context, kIssuer, std::string(64, 'a'), ResetScope::EmptyOnly);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(sync_error_code(other.error()), "local_conflict");
  EXPECT_EQ(other.error().message(), "Connection changed; run kestrom reset again.");
}

TEST(Reset, AnEmptyConnectionIsArchivedByteForByteWhileItsFingerprintHolds) {
  ResetHome home;
  home.store_empty();
  // Copied before the reset because the row is gone afterwards. Both the expected fingerprint and
  // the expected archive are derived from this copy.
  const std::string bytes = home.stored_bytes();
  // The fingerprint passed here is the right one, so being signed in is the only reason left for
  // the Busy answer.
  EXPECT_EQ(
      host_reset(home.context, contracts::sha256_hex(bytes), ResetScope::EmptyOnly).error().kind(),
      SyncError::Kind::Busy)
      << "refused while signed in";
  home.sign_out();
  auto review = reset_review(home.context, kIssuer);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->fingerprint, contracts::sha256_hex(bytes));
  ASSERT_TRUE(review->account);
  EXPECT_EQ(review->account->account_id, home.account.account_id);

  // The counter lives behind a pointer in the context, so its value is read out before the reset.
  // The last check then demands exactly one step: from 4, say, to 5.
  const std::uint64_t generation = home.context.generation->load();
  ASSERT_TRUE(host_reset(home.context, review->fingerprint, ResetScope::EmptyOnly));
  EXPECT_EQ(home.stored_count(), 0u);
  EXPECT_EQ(home.archived(), std::vector{bytes});
  EXPECT_EQ(home.context.generation->load(), generation + 1);
}

TEST(Reset, ADocumentWrittenAgainSinceTheReviewIsNotArchived) {
  ResetHome home;
  home.store_empty();
  home.sign_out();
  auto review = reset_review(home.context, kIssuer);
  ASSERT_TRUE(review);
  // Signing in again is what lets sync_begin load the stored partition for a second write after
  // the review.
  home.sign_in();
  ASSERT_TRUE(sync_begin(home.context));
  // One changed number is enough to change the document's bytes and with them the hash. The
  // connection still has no skills and no queue, so EmptyOnly alone would not refuse it and the
  // stale fingerprint must.
  home.context.partition->retry_count = 2;
  ASSERT_TRUE(sync_commit(home.context));
  home.sign_out();
  // Read after the second write, so the later comparison shows that the refused reset left the
  // newer document in place.
  const std::string bytes = home.stored_bytes();
  auto refused = host_reset(home.context, review->fingerprint, ResetScope::EmptyOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Connection changed; run kestrom reset again.");
  EXPECT_EQ(home.stored_bytes(), bytes);
  EXPECT_TRUE(home.archived().empty());
}

// Each block opens a home of its own, so rows and mappings of one case cannot decide the outcome
// of the next.
TEST(Reset, RefusalsKeepEverything) {
  // A settled synced skill: only the reset with synced skills takes it.
  {
    ResetHome home;
    ASSERT_TRUE(sync_begin(home.context));
    // Indexing with an unknown id creates the mapping. Installed with nothing queued counts as
    // settled: it is enough to stop reset_review, but not reset_review_with_synced.
    contracts::SkillState& state =
        home.context.partition->mappings["c1d2e3f4-0000-4000-8000-00000000c001"];
    state.status = contracts::SkillStatus::Installed;
    ASSERT_TRUE(sync_commit(home.context));
    home.sign_out();
    auto refused = reset_review(home.context, kIssuer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::RecoveryRequired);
    EXPECT_EQ(refused.error().message(),
              "This connection has synced skills or unfinished work that this reset cannot "
              "clear. Your files and connection have been kept. Review sync status and recovery "
              "before trying again.");
    auto review = reset_review_with_synced(home.context, kIssuer);
    ASSERT_TRUE(review);
    // The scope has to go with the review that gave the fingerprint. WithSynced is the scope that
    // accepts the mapping just stored.
    ASSERT_TRUE(host_reset(home.context, review->fingerprint, ResetScope::WithSynced));
    EXPECT_EQ(home.stored_count(), 0u);
  }
  // Two accounts' connections.
  {
    ResetHome home;
    home.store_empty();
    // The identity is replaced without a sign-out, so the second store_empty writes a row for the
    // new account beside the first. The count of 2 at the end of the block confirms both.
    const auto other = home.service.account_add("Grace", "desk");
    home.context.identity = contracts::Account{other.account_id, other.device_id};
    home.store_empty();
    home.sign_out();
    // Both scopes are tried because having several accounts is refused whatever the reset is
    // allowed to clear.
    for (const ResetScope scope : {ResetScope::EmptyOnly, ResetScope::WithSynced}) {
      auto refused = reset_connection_check(home.context, kIssuer, scope);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "This profile contains multiple account connections. Reset cannot choose one "
                "safely.");
    }
    EXPECT_EQ(home.stored_count(), 2u);
  }
  // Queued work.
  {
    ResetHome home;
    ASSERT_TRUE(sync_begin(home.context));
    // The operation names no skill and the partition has no mapping, so the queue entry alone is
    // what blocks even the wider reset.
    contracts::PendingOperation ack;
    ack.id = "c1d2e3f4-0000-4000-8000-00000000c002";
    ack.kind = contracts::OperationKind::Ack;
    home.context.partition->queue.push_back(ack);
    ASSERT_TRUE(sync_commit(home.context));
    home.sign_out();
    auto refused = reset_review_with_synced(home.context, kIssuer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "This connection has unfinished work or group connections that need review. Your "
              "files and connection have been kept. Review sync status and recovery before "
              "trying again.");
  }
  // One's own sync computer is refused only by the reset with synced skills.
  {
    ResetHome home;
    home.sign_out();
    // No partition is stored in this home, so the two scopes differ only in how they treat an ssh
    // issuer.
    EXPECT_TRUE(reset_connection_check(home.context, "ssh://hub.example", ResetScope::EmptyOnly));
    auto refused =
        reset_connection_check(home.context, "ssh://hub.example", ResetScope::WithSynced);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::RecoveryRequired);
  }
}

TEST(Reset, TheBlockersSummaryNamesTheWorkThatStopsIt) {
  ResetHome home;
  ASSERT_TRUE(sync_begin(home.context));
  const std::string queued_skill = "c1d2e3f4-0000-4000-8000-00000000c101";
  const std::string conflicted = "c1d2e3f4-0000-4000-8000-00000000c102";
  // This skill is unfinished and also has a queued upload, while the other has only its conflict.
  // The pair shows which of them gets a line of its own under skills.
  home.context.partition->mappings[queued_skill].status = contracts::SkillStatus::Pending;
  home.context.partition->mappings[conflicted].status = contracts::SkillStatus::Conflict;
  home.context.partition->mappings[conflicted].local =
      contracts::LocalBinding{"local-2", "/library", "conflicted"};
  contracts::PendingOperation upload;
  upload.id = "c1d2e3f4-0000-4000-8000-00000000c103";
  // The operation points at a mapped skill, which is why the summary reports it as mapped. It sits
  // in the queue and not among the retained changes, so retained is false.
  upload.skill_id = queued_skill;
  upload.kind = contracts::OperationKind::Content;
  home.context.partition->queue.push_back(upload);
  ASSERT_TRUE(sync_commit(home.context));
  home.sign_out();

  auto blockers = reset_blockers_summary(home.context, kIssuer, BlockersFor::Reset);
  ASSERT_TRUE(blockers) << blockers.error().message();
  ASSERT_EQ(blockers->operations.size(), 1u);
  EXPECT_EQ(blockers->operations[0].operation_id, upload.id);
  EXPECT_EQ(blockers->operations[0].kind, "content");
  EXPECT_TRUE(blockers->operations[0].mapped);
  EXPECT_FALSE(blockers->operations[0].retained);
  ASSERT_EQ(blockers->skills.size(), 1u) << "the queued skill is named by its operation";
  EXPECT_EQ(blockers->skills[0].skill_id, conflicted);
  EXPECT_EQ(blockers->skills[0].status, "conflict");
  EXPECT_EQ(blockers->interrupted_changes, 0u);
  EXPECT_FALSE(blockers->other);
  // A summary for a reset points at the database file, and one for a fresh start, checked below,
  // points at the backups folder.
  EXPECT_TRUE(blockers->kept_at.ends_with("state.sqlite3"));

  // A second home with nothing stored: here the issuer alone gives a reason, and it appears in the
  // free-text field, not as an operation or a skill.
  ResetHome empty;
  empty.sign_out();
  auto fresh = reset_blockers_summary(empty.context, "ssh://hub.example", BlockersFor::FreshStart);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->kept_at.ends_with("reset-backups"));
  ASSERT_TRUE(fresh->other);
  EXPECT_TRUE(fresh->other->starts_with("This profile has a pinned hub identity"));
}

}  // namespace
}  // namespace kestrom::core::reset_test

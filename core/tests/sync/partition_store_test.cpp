// Tests of the sync area: partition store.
#include "sync/partition_store.hpp"

#include <gtest/gtest.h>

#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "state/state_test_support.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace {

using detail::PartitionBytes;
using testing::TempDir;

// A JSON text of exactly `size` bytes.
std::string document_of_size(std::size_t size) {
  std::string text = "{\"pad\":\"";
  // The opening is 8 bytes and the closing 2, so a size of 100 gets 90 bytes of padding. The size
  // must be at least 10, because the subtraction is unsigned and would wrap around below that.
  text.append(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

// Works one level below whole partitions: documents are handed over as raw bytes, so a test can
// store text of an exact size, or text that is no valid partition.
class PartitionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = engine_state_open(tmp_ / "state");
    ASSERT_TRUE(state) << state.error();
    state_.emplace(std::move(*state));
  }
  StateStore& store() { return state_->store(); }
  // The queue length travels as a number beside the text, so a test can exceed the queue bound
  // with a tiny document that holds no queue.
  PartitionBytes bytes(std::string_view document, std::size_t queue = 0) {
    return PartitionBytes{"acct", "dev", "https://svc.test", document, queue};
  }
  // The stored row as (device, issuer, document), or nothing.
  std::optional<std::vector<std::string>> row(std::string_view account = "acct") {
    auto found = store().query_row(
        "SELECT device_id, issuer, CAST(document AS TEXT) FROM sync_partitions "
        "WHERE account_id = ?1",
        {account});
    // A failed query and an absent row both come back as nothing, so a test that expects no row
    // cannot tell the two apart.
    if (!found || !*found) return std::nullopt;
    return std::vector<std::string>{(**found)[0].bytes(), (**found)[1].bytes(),
                                    (**found)[2].bytes()};
  }

  TempDir tmp_;
  std::optional<EngineState> state_;
};

TEST_F(PartitionStoreTest, UpsertCreatesTheRowThenReplacesDeviceIssuerAndDocument) {
  ASSERT_TRUE(detail::partition_upsert_bytes(store(), bytes("{\"n\":1}")));
  EXPECT_EQ(row(), (std::vector<std::string>{"dev", "https://svc.test", "{\"n\":1}"}));
  // The same account with another device, issuer and document: the existing row is changed in all
  // three columns.
  ASSERT_TRUE(detail::partition_upsert_bytes(
      store(), PartitionBytes{"acct", "dev2", "https://other.test", "{\"n\":2}", 0}));
  EXPECT_EQ(row(), (std::vector<std::string>{"dev2", "https://other.test", "{\"n\":2}"}));
  // The cast in row() would hide the column's storage class, so it is asked for directly.
  auto type = store().query_row("SELECT typeof(document) FROM sync_partitions");
  EXPECT_EQ((**type)[0].bytes(), "blob");
}

TEST_F(PartitionStoreTest, BoundsAreCheckedOnTheBytesBeforeEveryWrite) {
  ASSERT_TRUE(detail::partition_upsert_bytes(store(), bytes("{\"n\":0}")));
  const std::string limit = document_of_size(detail::kPartitionDocumentMaxBytes);
  const std::string over = document_of_size(detail::kPartitionDocumentMaxBytes + 1);
  struct Case {
    const std::string* document;
    std::size_t queue;
    bool stored;
  };
  const std::string small = "{\"n\":1}";
  // Both bounds are inclusive: 1000 queue entries and a document of exactly the maximum size are
  // stored, while one more of either is refused.
  const Case cases[] = {
      {&over, 0, false}, {&small, 1001, false}, {&small, 1000, true}, {&limit, 0, true}};
  for (const auto& c : cases) {
    const auto before = row();
    // Pass 0 upserts and pass 1 saves. The save needs a row to work from and finds one in each
    // case: the first upsert of the test made it, and a refused upsert leaves it as it was.
    for (const auto write : {0, 1}) {
      if (write == 0) {
        auto upserted = detail::partition_upsert_bytes(store(), bytes(*c.document, c.queue));
        ASSERT_EQ(upserted.has_value(), c.stored) << c.document->size() << "/" << c.queue;
        if (!upserted) {
          EXPECT_EQ(upserted.error(),
                    SyncError::recovery_required("sync state exceeds its bounds"));
          EXPECT_EQ(row(), before);
        }
      } else {
        auto saved = detail::partition_save_bytes(store(), bytes(*c.document, c.queue));
        ASSERT_EQ(saved.has_value(), c.stored) << c.document->size() << "/" << c.queue;
        if (!saved) {
          EXPECT_EQ(saved.error(), SyncError::recovery_required("sync state exceeds its bounds"));
        }
      }
    }
    if (c.stored) {
      // A save only prepares its statement, so the size seen here is what the upsert wrote.
      EXPECT_EQ(row()->at(2).size(), c.document->size());
    }
  }
}

TEST_F(PartitionStoreTest, SaveOfAnAccountWithoutARowIsMissingOnlyAfterTheBounds) {
  const std::string over = document_of_size(detail::kPartitionDocumentMaxBytes + 1);
  // There is no row yet, so this input breaks two rules at once. The bounds error shows that the
  // size is judged before the row is looked up.
  auto oversized = detail::partition_save_bytes(store(), bytes(over));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(sync_error_display(oversized.error()),
            "recovery required: sync state exceeds its bounds");
  auto missing = detail::partition_save_bytes(store(), bytes("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SyncError::recovery_required("sync state is missing"));
  // Neither refused save created a row.
  EXPECT_FALSE(row());
}

TEST_F(PartitionStoreTest, SaveWritesNothingAndRefusesAStoredDocumentThatIsNotText) {
  ASSERT_TRUE(detail::partition_upsert_bytes(store(), bytes("{\"n\":1}")));
  auto step = detail::partition_save_bytes(store(), bytes("{\"n\":2}"));
  ASSERT_TRUE(step) << step.error();
  // The new document exists only in the returned step; the table still has the old one until
  // someone runs the forward statement.
  EXPECT_EQ(row()->at(2), "{\"n\":1}");
  EXPECT_EQ(step->forward.params.at(0).as_string(), "acct");
  EXPECT_EQ(step->forward.params.at(1).as_string(), "{\"n\":2}");
  // The undo carries the document that was in the row when the save was prepared, so a step
  // belongs to that state of the row.
  EXPECT_EQ(step->undo.at(0).params.at(1).as_string(), "{\"n\":1}");

  // The byte 0xff never occurs in valid UTF-8. The new document is fine, so the refusal below
  // comes from the old one, which the undo would have to carry as text.
  ASSERT_TRUE(store().execute("UPDATE sync_partitions SET document = ?1",
                              {SqlValue::blob(std::string("{\"n\":\"\xff\"}"))}));
  auto not_text = detail::partition_save_bytes(store(), bytes("{\"n\":2}"));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), SyncError::recovery_required("sync state is not text"));
}

// The journal runs the forward statement; its undo puts the old document back only while the row
// still holds the forward one, and otherwise stops without touching a later commit.
TEST_F(PartitionStoreTest, UndoRestoresTheStoredDocumentButNeverALaterCommit) {
  for (const bool later_commit : {false, true}) {
    ASSERT_TRUE(detail::partition_upsert_bytes(store(), bytes("{\"n\":1}")));
    auto step = detail::partition_save_bytes(store(), bytes("{\"n\":2}"));
    ASSERT_TRUE(step) << step.error();
    auto journal = journal_begin(*state_, "move");
    ASSERT_TRUE(journal) << journal.error();
    // Runs the forward statement and hands the journal the undo to use if the change is aborted.
    ASSERT_TRUE(journal_db_step(*state_, *journal, {step->forward}, step->undo));
    EXPECT_EQ(row()->at(2), "{\"n\":2}");
    if (later_commit) {
      // Plays a second writer: the row no longer holds what the forward statement wrote, so the
      // undo's condition fails.
      ASSERT_TRUE(detail::partition_upsert_bytes(store(), bytes("{\"n\":3}")));
    }
    // The abort returns the error to report. When the undo succeeds, that has the kind of the
    // error passed in; when it cannot be done, the kind becomes RecoveryRequired.
    const LibraryError reported =
        journal_abort(*state_, std::move(*journal), LibraryError::input("the change failed"));
    if (!later_commit) {
      EXPECT_EQ(row()->at(2), "{\"n\":1}");
      EXPECT_EQ(reported.kind(), LibraryErrorKind::Input) << reported;
    } else {
      EXPECT_EQ(row()->at(2), "{\"n\":3}");
      EXPECT_EQ(reported.kind(), LibraryErrorKind::RecoveryRequired) << reported;
      EXPECT_NE(reported.message().find("the sync state changed after this change was made"),
                std::string::npos)
          << reported;
      // The journal stays for a person to settle, and settling it keeps the newer state too.
      auto undone = journals_undo_all(*state_);
      EXPECT_FALSE(undone);
      EXPECT_EQ(row()->at(2), "{\"n\":3}");
    }
  }
}

TEST_F(PartitionStoreTest, ArchiveKeepsTheBytesItIsGiven) {
  // The explicit length keeps the trailing zero byte, at which a plain C string would end: 9
  // characters of text and 2 raw bytes make 11.
  const std::string damaged("not json \xff\x00", 11);
  auto id = partition_archive_insert(store(), "acct", damaged);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  auto stored = store().query_row(
      "SELECT account_id, document, typeof(document) FROM sync_archives WHERE archive_id = ?1",
      {*id});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)[0].bytes(), "acct");
  EXPECT_EQ((**stored)[1].bytes(), damaged);
  EXPECT_EQ((**stored)[2].bytes(), "blob");
}

TEST_F(PartitionStoreTest, ForeignMappingsCountOnlyOtherAccountsMappingsThatAreOn) {
  // An ASSERT inside a lambda returns from the lambda only, so a failed put marks the test as
  // failed but the lines after the call still run.
  const auto put = [&](const char* account, std::string_view document) {
    ASSERT_TRUE(detail::partition_upsert_bytes(
        store(), PartitionBytes{account, "dev", "https://svc.test", document, 0}));
  };
  put("mine", R"({"mappings":{"s0":{"local":{"localId":"L-mine"}}}})");
  // One document covers the three forms of the switch: false does not count, true does, and a
  // mapping without the field counts as on.
  put("b", R"({"mappings":{"s1":{"local":{"localId":"L-off"},"enabled":false},)"
           R"("s2":{"local":{"localId":"L-on"},"enabled":true},)"
           R"("s3":{"local":{"localId":"L-absent"}}}})");
  // Mappings given as an array, or not given at all as in the next document, hold nothing to count
  // and are not an error.
  put("c", R"({"mappings":[{"local":{"localId":"L-array"}}]})");
  put("d", R"({"queue":[]})");
  struct Case {
    const char* local_id;
    bool mapped;
  };
  // L-mine is false because its account is the one left out, not because it is unknown; the check
  // after the loop leaves out b instead and gets true.
  const Case cases[] = {{"L-off", false},  {"L-on", true},     {"L-absent", true},
                        {"L-mine", false}, {"L-array", false}, {"L-nowhere", false}};
  for (const auto& c : cases) {
    auto mapped = foreign_mapped_local_ids(store(), c.local_id, "mine");
    ASSERT_TRUE(mapped) << c.local_id << ": " << mapped.error();
    EXPECT_EQ(*mapped, c.mapped) << c.local_id;
  }
  // The left-out account's own document counts when another account is left out.
  EXPECT_TRUE(*foreign_mapped_local_ids(store(), "L-mine", "b"));

  // Cut-off JSON in another account's row turns the earlier false for L-nowhere into an error,
  // since a mapping there could not be ruled out. It has to come after the cases, which expect
  // plain answers.
  put("e", "{\"mappings\":");
  auto damaged = foreign_mapped_local_ids(store(), "L-nowhere", "mine");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), SyncError::Kind::RecoveryRequired);
  EXPECT_EQ(sync_error_text(damaged.error()).rfind("sync state cannot be read: ", 0), 0u)
      << damaged.error();
}

}  // namespace
}  // namespace kestrom::core

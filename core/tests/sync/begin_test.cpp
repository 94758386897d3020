// Sync begin, commit and reload, the queued change records, and the recovery of applies whose
// intent was recorded, in process (the crash test kills a real child instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/snapshots.hpp"
#include "sync/begin.hpp"
#include "sync/guards.hpp"
#include "sync/queued_changes.hpp"
#include "sync_apply_support.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core {
namespace {

using contracts::OperationKind;
using contracts::SkillStatus;
using sync_test::SyncHome;

// Unlike SwitchHome, this fixture does not begin a sync, so each test starts with no partition
// loaded and calls sync_begin itself.
class Begin : public ::testing::Test, protected SyncHome {};

// Asking for the partition before any begin gives an internal library error that the caller can
// handle. The skill check fails in the same state instead of reading an empty optional.
TEST_F(Begin, NoPartitionIsAnErrorNotAStop) {
  auto missing = loaded_partition(context);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().library_error(), nullptr);
  EXPECT_EQ(missing.error().library_error()->kind(), LibraryErrorKind::Internal);
  EXPECT_EQ(missing.error().library_error()->message(), "partition loaded by begin");
  EXPECT_FALSE(require_known_skill(context, sync_test::kSkillId));
}

TEST_F(Begin, LoadsTheStoredDocumentAndDropsUncommittedChanges) {
  ASSERT_TRUE(sync_begin(context));
  // Nothing to settle: a fresh account's document is not written.
  EXPECT_EQ(*partition_document_read(engine.store(), account.account_id), std::nullopt);
  // Shows both sides of a begin: a committed cursor is loaded again, and one set only in memory is
  // lost.
  context.partition->cursor = "committed";
  ASSERT_TRUE(sync_commit(context));
  context.partition->cursor = "left in memory";
  ASSERT_TRUE(sync_begin(context));
  EXPECT_EQ(context.partition->cursor, "committed");

  context.partition->cursor = "kept while signed out";
  // Without an identity, begin refuses before touching the loaded partition, so even the
  // uncommitted cursor stays.
  context.identity.reset();
  EXPECT_EQ(sync_begin(context).error().kind(), SyncError::Kind::AccountRequired);
  EXPECT_EQ(context.partition->cursor, "kept while signed out");
}

// The committed document is kept in memory from one begin to the next, and read again whenever
// anything else wrote the row since: another context's parts, a whole document, a removal.
TEST_F(Begin, KeepsTheCommittedDocumentUntilAnotherWriteMovesTheRow) {
  ASSERT_TRUE(sync_begin(context));
  context.partition->cursor = "committed";
  ASSERT_TRUE(sync_commit(context));
  // The count grows when the document in memory is replaced by one read from the store. An
  // unchanged count therefore proves that begin kept the document, which comparing contents could
  // not show.
  const auto kept_as = [&] { return context.partition.replacements(); };
  const std::uint64_t loaded = kept_as();
  ASSERT_TRUE(sync_begin(context));
  EXPECT_EQ(kept_as(), loaded);
  EXPECT_EQ(context.partition->cursor, "committed");
  // Reached for change (the line above), but changed back to the document written: still kept.
  context.partition->cursor = "changed";
  // Content decides, not access: after "changed" and back to "committed" the document equals the
  // one written, so begin has nothing to drop.
  context.partition->cursor = "committed";
  ASSERT_TRUE(sync_begin(context));
  EXPECT_EQ(kept_as(), loaded);

  SyncContext other{
      SyncContextParts{engine, std::string(sync_test::kIssuer), transport, credentials, clock}};
  // A second context on the same engine and account, writing the same row. The identity must be
  // set before its begin, which would otherwise refuse.
  other.identity = context.identity;
  ASSERT_TRUE(sync_begin(other));
  other.partition->cursor = "another context's";
  ASSERT_TRUE(sync_commit(other));
  ASSERT_TRUE(sync_begin(context));
  // Only growth is checked, not how many replacements one begin makes.
  EXPECT_GT(kept_as(), loaded);
  EXPECT_EQ(context.partition->cursor, "another context's");

  // This context's own commit again, then a whole document written over it.
  context.partition->cursor = "parts again";
  ASSERT_TRUE(sync_commit(context));
  // Writes the row directly, past both contexts, so the first context can learn of it only from
  // the row itself.
  contracts::Partition whole = stored();
  whole.cursor = "a whole document";
  ASSERT_TRUE(partition_upsert(engine.store(), whole));
  ASSERT_TRUE(sync_begin(context));
  EXPECT_EQ(context.partition->cursor, "a whole document");

  context.partition->cursor = "before the removal";
  ASSERT_TRUE(sync_commit(context));
  auto document = partition_document_read(engine.store(), account.account_id);
  ASSERT_TRUE(document && *document);
  // The removal is given the document text just read. The double dereference unwraps first the
  // result, then the optional that is empty when no row exists.
  ASSERT_TRUE(partition_archive_and_remove(engine.store(), account.account_id, **document));
  ASSERT_TRUE(sync_begin(context));
  // With the row gone, begin starts from a fresh document that has no cursor; the committed one
  // kept in memory must not come back.
  EXPECT_EQ(context.partition->cursor, std::nullopt);

  // A change left uncommitted is dropped, as it always was.
  context.partition->cursor = "committed once more";
  ASSERT_TRUE(sync_commit(context));
  context.partition->cursor = "left in memory";
  ASSERT_TRUE(sync_begin(context));
  EXPECT_EQ(context.partition->cursor, "committed once more");
}

// The account stays the same and only the device id changes after the partition was loaded. That
// is enough for commit to refuse, so the store keeps "first".
TEST_F(Begin, CommitIsOnlyForTheSignedInDevice) {
  ASSERT_TRUE(sync_begin(context));
  context.partition->cursor = "first";
  ASSERT_TRUE(sync_commit(context));
  context.partition->cursor = "second";
  context.identity->device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(sync_commit(context).error().kind(), SyncError::Kind::AccountMismatch);
  // Restores the fixture's identity before the stored document is read.
  sign_in();
  EXPECT_EQ(stored().cursor, "first");
}

// The queue is filled directly up to 1000 operations, which still commits. The enqueue then makes
// 1001, and the commit inside it is refused.
TEST_F(Begin, AFailedCommitIsUndoneByReload) {
  ASSERT_TRUE(sync_begin(context));
  const contracts::Base base{1, "b1c2d3e4-0000-4000-8000-000000000001"};
  for (int i = 0; i < 1000; ++i) {
    // The transform runs only if the operation was built, so the one assertion covers both
    // building and queueing it.
    ASSERT_TRUE(operation_new(OperationKind::Delete, sync_test::kSkillId, base, std::nullopt,
                              std::nullopt, context.random)
                    .transform([&](contracts::PendingOperation op) {
                      context.partition->queue.push_back(std::move(op));
                    }));
  }
  ASSERT_TRUE(sync_commit(context));
  auto over = pending_operation_enqueue(context, OperationKind::Delete, sync_test::kSkillId, base,
                                        std::nullopt, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SyncError::recovery_required("sync state exceeds its bounds"));
  // The failed call leaves its operation in memory. The caller has to reload, which brings back
  // the stored 1000; carrying on without that would keep failing every commit.
  EXPECT_EQ(context.partition->queue.size(), 1001u);
  ASSERT_TRUE(sync_reload(context));
  EXPECT_EQ(context.partition->queue.size(), 1000u);
}

TEST_F(Begin, SignOutStopsRunningStepsAndForgetsTheAccount) {
  ASSERT_TRUE(sync_begin(context));
  context.last_failure_code = "paused";
  context.next_automatic_run = 5;
  // A copy of the handle, so the counter is still reached through it after the sign-out has
  // cleared the context.
  const auto generation = context.generation;
  const std::uint64_t before = generation->load();
  sync_context_sign_out(context);
  EXPECT_EQ(generation->load(), before + 1);
  EXPECT_TRUE(context.paused);
  EXPECT_FALSE(context.identity || context.partition || context.last_failure_code ||
               context.next_automatic_run);
  // Order and duplicates in the granted list do not matter: these three entries are stored as two,
  // sorted and joined by a space.
  const std::vector<std::string> scopes = {"skills:write", "groups:publish", "skills:write"};
  sync_context_scopes_and_group_editing_set(context, scopes);
  EXPECT_EQ(context.granted_scopes, "groups:publish skills:write");
  // An empty list resets the field to no value rather than to an empty string.
  sync_context_scopes_and_group_editing_set(context, {});
  EXPECT_EQ(context.granted_scopes, std::nullopt);
}

TEST_F(Begin, GuardsOfAStep) {
  ASSERT_TRUE(sync_begin(context));
  // Refers to the document loaded by the begin above. Another begin could replace that document,
  // so none is run while the reference is in use.
  contracts::Partition& partition = *context.partition;
  partition.mappings[sync_test::kSkillId].cloud_id = sync_test::kSkillId;
  EXPECT_TRUE(require_known_skill(context, sync_test::kSkillId));
  // Ids are matched exactly: the known id in upper case is as unknown as a different UUID or plain
  // "x".
  std::string upper(sync_test::kSkillId);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& unknown :
       {upper, std::string("b1c2d3e4-0000-4000-8000-0000000000ff"), std::string("x")}) {
    EXPECT_EQ(require_known_skill(context, unknown).error(), SyncError::protocol("unknown skill"));
  }

  auto op = [&](std::optional<std::string> blocked, bool uncertain, std::string skill) {
    contracts::PendingOperation o;
    // The id is the position in the queue, so the five operations below are "0" to "4" and the
    // lists further down can name them.
    o.id = std::to_string(partition.queue.size());
    o.skill_id = std::move(skill);
    o.blocked = std::move(blocked);
    o.uncertain = uncertain;
    partition.queue.push_back(o);
  };
  op(std::nullopt, false, std::string(sync_test::kSkillId));
  op("sensitive_content", false, std::string(sync_test::kSkillId));
  op("sensitive_content", true, std::string(sync_test::kSkillId));
  op("quota_exceeded", false, "other");
  op("forbidden", false, std::string(sync_test::kSkillId));
  // Moves operations that are blocked, not uncertain and of this skill, here 1 and 4. Operation 0
  // is not blocked, 2 is uncertain and 3 belongs to another skill, so they stay queued in their
  // old order.
  ASSERT_TRUE(queue_retain_blocked(context, sync_test::kSkillId));
  auto ids = [](const std::vector<contracts::PendingOperation>& ops) {
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.id);
    return out;
  };
  EXPECT_EQ(ids(partition.queue), (std::vector<std::string>{"0", "2", "3"}));
  EXPECT_EQ(ids(partition.retained), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(partition.retained[0].blocked, "sensitive_content");

  // These two guards are not about the sync queue: they pass although three operations are still
  // in it.
  EXPECT_TRUE(require_no_pending_operations(context));
  EXPECT_TRUE(require_no_interrupted_library_change(context));
}

// Checks which ids each kind of operation receives and which input is refused. Saving a bundle
// both stores the snapshot and queues the upload that refers to it.
TEST_F(Begin, QueuedChangeRecords) {
  ASSERT_TRUE(sync_begin(context));
  const contracts::Bundle bundle = sync_test::bundle_of({"SKILL.md", "a.md", "b/c.md"});
  ASSERT_TRUE(bundle_snapshot_save(context, sync_test::kSkillId, bundle, std::nullopt,
                                   sync_test::metadata()));
  ASSERT_EQ(context.partition->queue.size(), 1u);
  const contracts::PendingOperation& content = context.partition->queue.front();
  // This bundle of three files gets five keys. The last one is also the operation's id, and the
  // set below shows that no key repeats.
  ASSERT_EQ(content.keys.size(), 5u);
  EXPECT_EQ(content.id, content.keys.back());
  EXPECT_EQ(std::set<std::string>(content.keys.begin(), content.keys.end()).size(), 5u);
  // The upload and revision ids are generated separately: neither may equal one of the keys, nor
  // may they equal each other.
  for (const auto& fresh : {content.upload_id, content.revision_id}) {
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::count(content.keys.begin(), content.keys.end(), *fresh), 0);
  }
  EXPECT_NE(content.upload_id, content.revision_id);
  EXPECT_EQ(content.kind, OperationKind::Content);
  // The skill had no earlier revision, so the base is empty.
  EXPECT_EQ(content.base, contracts::Base{});
  EXPECT_EQ(content.bundle_hash, contracts::manifest_digest(bundle.manifest()));
  EXPECT_EQ(content.step, 0u);
  EXPECT_FALSE(content.uncertain || content.automatic || content.blocked);
  // The queued operation holds only a hash, so the content must be loadable from the snapshots by
  // that hash.
  EXPECT_TRUE(snapshot_load(engine, *content.bundle_hash));

  const contracts::Base base{3, "b1c2d3e4-0000-4000-8000-000000000001"};
  auto removal = operation_new(OperationKind::Delete, sync_test::kSkillId, base, std::nullopt,
                               std::nullopt, context.random);
  ASSERT_TRUE(removal);
  // A delete needs a single key, its own id, and creates no revision. The restore below does
  // create one, under an id different from the operation's.
  EXPECT_EQ(removal->keys, std::vector<std::string>{removal->id});
  EXPECT_EQ(removal->revision_id, std::nullopt);
  EXPECT_EQ(removal->base, base);
  auto restore = operation_new(OperationKind::Restore, sync_test::kSkillId, base,
                               sync_test::metadata(), std::nullopt, context.random);
  ASSERT_TRUE(restore);
  ASSERT_TRUE(restore->revision_id);
  EXPECT_NE(*restore->revision_id, restore->id);

  // The same reference in lower case is a valid id in this test's base; upper case alone makes it
  // invalid.
  auto upper = operation_new(OperationKind::Resolve, sync_test::kSkillId, base, std::nullopt,
                             "B1C2D3E4-0000-4000-8000-000000000001", context.random);
  EXPECT_EQ(upper.error(), SyncError::protocol("invalid reference"));
  // An empty display name fails the metadata check, and the validator's own message is passed on
  // unchanged in a protocol error.
  contracts::Metadata unnamed = sync_test::metadata();
  unnamed.display_name.clear();
  auto invalid = operation_new(OperationKind::Metadata, sync_test::kSkillId, base, unnamed,
                               std::nullopt, context.random);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(invalid.error().message(), contracts::metadata_validate(unnamed).error());
}

// Recovery tests drive the apply and its recorded intent in process. As with Begin, each test
// calls sync_begin itself, because that call is the recovery being tested.
class Recovery : public ::testing::Test, protected sync_test::ApplyHome {};

// The reference case: an apply that runs through must give the same document that the crash test
// expects when a killed apply is settled as applied.
TEST_F(Recovery, AnUninterruptedApplyRecordsTheInstalledSkill) {
  ASSERT_TRUE(sync_begin(context));
  ASSERT_TRUE(apply_received(context, std::nullopt, sync_test::kStopNever));
  EXPECT_EQ(stored(), expected_after_apply());
}

// The skill is installed first, so there is an earlier state to return to. While the operation is
// unsettled, begin succeeds but marks the mapping and keeps the intent; once it is rolled back,
// the next begin drops the intent and the mapping is Installed again.
TEST_F(Recovery, AnUnsettledInstallIsMarkedThenRolledBackWhenItProvesUnapplied) {
  installed_mapping_store();
  ASSERT_TRUE(sync_begin(context));
  const std::string review_id = intent_record(context);
  // The operation carries the review id of the intent, which is how begin connects the two.
  operation_insert(review_id, "recovery_required");

  ASSERT_TRUE(sync_begin(context));
  // Refers into the partition in memory, which the next begin may replace; the checks after that
  // read a stored copy instead.
  const contracts::SkillState& marked = context.partition->mappings.at(sync_test::kSkillId);
  EXPECT_EQ(marked.status, SkillStatus::RecoveryRequired);
  EXPECT_EQ(marked.failure_code, "recovery_required");
  ASSERT_TRUE(marked.pending_apply);
  EXPECT_EQ(marked.pending_apply->review_id, review_id);

  operation_phase_set(review_id, "rolled_back");
  ASSERT_TRUE(sync_begin(context));
  const contracts::Partition after = stored();
  const contracts::SkillState& restored = after.mappings.at(sync_test::kSkillId);
  EXPECT_EQ(restored.status, SkillStatus::Installed);
  EXPECT_EQ(restored.failure_code, std::nullopt);
  EXPECT_EQ(restored.pending_apply, std::nullopt);
}

// A begin that found no intent looks, at the next, only at the mappings written since; an intent
// recorded after it is found so, without the tests' check of the notes (which looks at every
// mapping): alone, after another commit of this context, after a whole write of the text, and
// after another context's commit, which the begin reads again.
TEST_F(Recovery, AnIntentRecordedAfterABeginThatFoundNoneIsFoundByTheNext) {
  // Left on, that check would find the intent by itself, and the test would pass even if the notes
  // were wrong.
  context.partition_entries_noted_checked = false;
  // Each entry runs after the intent is recorded and before the begin that must find it. A fatal
  // assertion inside one leaves only that function, not the test.
  const std::function<void()> between[] = {
      [] {},
      [&] {
        context.partition->cursor = "moved";
        ASSERT_TRUE(sync_commit(context));
      },
      [&] { context.partition_text_written = {}; },
      [&] {
        SyncContext other{SyncContextParts{engine, std::string(sync_test::kIssuer), transport,
                                           credentials, clock}};
        other.identity = context.identity;
        ASSERT_TRUE(sync_begin(other));
        other.partition->cursor = "another context's";
        ASSERT_TRUE(sync_commit(other));
      },
  };
  for (std::size_t row = 0; row < std::size(between); ++row) {
    installed_mapping_store();
    ASSERT_TRUE(sync_begin(context));
    // The second begin starts from a partition already loaded and without an intent; the note
    // checked next must exist, or the row would not exercise the shortened look.
    ASSERT_TRUE(sync_begin(context));
    EXPECT_TRUE(context.no_pending_applies_at) << row;
    const std::string review_id = intent_record(context);
    operation_insert(review_id, "recovery_required");
    between[row]();
    ASSERT_TRUE(sync_begin(context));
    const contracts::SkillState& marked = context.partition->mappings.at(sync_test::kSkillId);
    EXPECT_EQ(marked.status, SkillStatus::RecoveryRequired) << row;
    ASSERT_TRUE(marked.pending_apply) << row;
    EXPECT_EQ(marked.pending_apply->review_id, review_id) << row;
    // Left for the next row as a mapping without an intent.
    ASSERT_TRUE(engine.store().execute("DELETE FROM operations"));
    // The operation row is deleted and the intent cleared and committed, so the next row's first
    // begins find nothing to settle.
    context.partition->mappings.at(sync_test::kSkillId).pending_apply.reset();
    ASSERT_TRUE(sync_commit(context));
  }
}

// An apply that carries a merge does not end as Installed. It ends Pending, with the merge's head
// as the local hash instead of the received bundle's, and reports the skill to the settlement
// once.
TEST_F(Recovery, AMergedApplyFinishesPendingAtTheMergedHash) {
  sync_test::RecordingMergeSettlement merges;
  // The context holds a plain pointer, so the recorder has to exist for as long as the apply runs.
  context.merge_settlement = &merges;
  ASSERT_TRUE(sync_begin(context));
  contracts::PendingMerge merge;
  merge.head_hash = std::string(64, 'e');
  merge.replaces = "op-1";
  ASSERT_TRUE(apply_received(context, merge, sync_test::kStopNever));
  const contracts::Partition after = stored();
  const contracts::SkillState& state = after.mappings.at(sync_test::kSkillId);
  EXPECT_EQ(state.status, SkillStatus::Pending);
  EXPECT_EQ(state.local_hash, merge.head_hash);
  ASSERT_EQ(merges.settled.size(), 1u);
  EXPECT_EQ(merges.settled.front(), sync_test::kSkillId);
  EXPECT_TRUE(merges.had_snapshot);
}

// Walks through the checks in order, repairing one input at a time so that the next refusal shows.
TEST_F(Recovery, FinishRefusesWhatItCannotExplain) {
  ASSERT_TRUE(sync_begin(context));
  contracts::PendingApply pending;
  pending.root = library.string();
  pending.name = "absent";
  EXPECT_EQ(pending_apply_finish(context, pending).error(),
            SyncError::recovery_required("apply without a skill"));
  // With a skill present, the check moves on to the folder: "absent" was never created, so it has
  // no local identity.
  pending.skill = cloud_skill();
  EXPECT_EQ(pending_apply_finish(context, pending).error(),
            SyncError::recovery_required("the installed folder has no local identity"));
  // Finishing a copy looks for the folder's identity first, so the missing skill is not yet what
  // it reports.
  pending.skill.reset();
  EXPECT_EQ(pending_copy_finish(context, sync_test::kSkillId, pending).error(),
            SyncError::recovery_required("the copy has no local identity"));
  // Under "s1" the identity check passes, and the refusal is now about the metadata that the
  // pending copy lacks.
  pending.name = "s1";
  EXPECT_EQ(pending_copy_finish(context, sync_test::kSkillId, pending).error(),
            SyncError::recovery_required("copy without metadata"));
}

}  // namespace
}  // namespace kestrom::core

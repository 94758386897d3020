// The change queue's selection rules and renewal helpers, row by row over small queues.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "kestrom/core/sync/sending.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queue_selection.hpp"

namespace kestrom::core {
namespace {

using contracts::OperationKind;
using contracts::PendingOperation;

// Builds one queue row from the fields the rules read. The step is left at its default, so a test
// that needs progress sets it afterwards.
PendingOperation op(std::string id, std::optional<std::string> skill, OperationKind kind,
                    std::optional<std::string> blocked = std::nullopt, bool automatic = false) {
  PendingOperation o;
  o.id = std::move(id);
  o.skill_id = std::move(skill);
  o.kind = kind;
  o.blocked = std::move(blocked);
  o.automatic = automatic;
  // Keys are derived from the id, so operations with different ids never share a receipt: "q"
  // gives "q-k0" and "q-k1".
  o.keys = {o.id + "-k0", o.id + "-k1"};
  return o;
}

// Rows differ in the traits the rules test: "d" alone is blocked, "e" alone is automatic, and "b"
// and "f" have no skill. A letter absent from an expected list therefore points at the rule that
// dropped it. Changing a row changes the expectations of the drain test below.
const std::vector<PendingOperation> kQueue = {
    op("a", "s1", OperationKind::Content),
    op("b", std::nullopt, OperationKind::Ack),
    op("c", "s2", OperationKind::Ack),
    op("d", "s1", OperationKind::Metadata, "forbidden"),
    op("e", "s2", OperationKind::Discard, std::nullopt, true),
    op("f", std::nullopt, OperationKind::Delete),
};

using Ids = std::vector<std::string>;

TEST(QueueSelection, TheDrainsTakeUnblockedOperationsInQueueOrder) {
  const SkillIdSet s1{"s1"}, s2{"s2"}, none;
  // An empty set selects nothing here, while for the "except" form below it excludes nothing. With
  // s1 the candidates are "a" and "d", and "d" falls out because it is blocked.
  EXPECT_EQ(drain_ids_for_skills(kQueue, none), Ids{});
  EXPECT_EQ(drain_ids_for_skills(kQueue, s1), (Ids{"a"}));
  EXPECT_EQ(drain_ids_except_skills(kQueue, QueueSelection::Kinds::Every, none),
            (Ids{"a", "b", "c", "e", "f"}));
  // Excluding s1 takes away "a"; "b" and "f" stay, since an operation without a skill cannot match
  // an excluded one.
  EXPECT_EQ(drain_ids_except_skills(kQueue, QueueSelection::Kinds::Every, s1),
            (Ids{"b", "c", "e", "f"}));
  EXPECT_EQ(drain_ids_except_skills(kQueue, QueueSelection::Kinds::AcknowledgementsOnly, none),
            (Ids{"b", "c"}));

  // The listed set holds ids to leave out. For s2 the rows are "c" and "e", and "c" is not
  // automatic, so "e" remains until it is listed too.
  ListedIds listed{"a"};
  EXPECT_EQ(drain_automatic_discards_for_skills(kQueue, s2, listed), (Ids{"e"}));
  listed.insert("e");
  EXPECT_EQ(drain_automatic_discards_for_skills(kQueue, s2, listed), Ids{});
  EXPECT_EQ(drain_automatic_discards_except_skills(kQueue, QueueSelection::Kinds::Every, s1, {}),
            (Ids{"e"}));
  // A discard is not an acknowledgement, so the kind filter empties the result even with no skill
  // excluded.
  EXPECT_EQ(drain_automatic_discards_except_skills(
                kQueue, QueueSelection::Kinds::AcknowledgementsOnly, none, {}),
            Ids{});
}

TEST(QueueSelection, UpkeepPicksExpiredUploadsAndForbiddenRetries) {
  std::vector<PendingOperation> queue = {
      op("one-key", "s", OperationKind::Content, "upload_expired"),
      op("two-keys", "s", OperationKind::Content, "upload_expired"),
      op("open", "s", OperationKind::Delete, "forbidden"),
      op("same", "s", OperationKind::Delete, "forbidden"),
      op("done", "s", OperationKind::Delete, "forbidden")};
  // This row now differs from "two-keys" by id and key count alone, which shows that an expired
  // upload with a single key is not picked.
  queue[0].keys.resize(1);
  // A step equal to the number of keys, here 2, means no step is left. The prune below relies on
  // this to see "done" as finished.
  queue[4].step = queue[4].keys.size();
  EXPECT_EQ(expired_upload_ids(queue), (Ids{"two-keys"}));

  // Maps an operation's id to the grants it was refused under. "gone" has no row in the queue.
  std::map<std::string, std::string> refused{
      {"open", "sync"}, {"same", "library sync"}, {"done", "sync"}, {"gone", "sync"}};
  EXPECT_TRUE(refused_grants_prune(refused, queue));
  EXPECT_EQ(refused.size(), 2u) << "a finished or unknown operation loses its refusal";
  // A retry is due once the current grants differ from the refused ones: "sync" against "library
  // sync" frees "open", while "same" was refused under exactly these grants and waits. The wider
  // grants in the next check differ from both.
  EXPECT_EQ(forbidden_retry_ids(queue, refused, "library sync"), (Ids{"open"}));
  EXPECT_EQ(forbidden_retry_ids(queue, refused, "library sync team"), (Ids{"open", "same"}));
}

TEST(QueueSelection, ReceiptsArePrunedOnlyPastTwoHundredFiftySixStrays) {
  // The two sizes sit on either side of the limit; the prune is called in the 257 round.
  for (const std::size_t strays : {256u, 257u}) {
    contracts::Partition partition;
    partition.queue = {op("q", "s", OperationKind::Content)};
    partition.retained = {op("r", "s", OperationKind::Discard)};
    // Retained operations protect their receipts just as queued ones do. Two operations with two
    // keys give 4 referenced receipts, so the larger round goes from 261 entries down to 4.
    for (const auto* list : {&partition.queue, &partition.retained}) {
      for (const auto& key : list->front().keys) partition.receipts[key] = {};
    }
    for (std::size_t i = 0; i < strays; ++i) partition.receipts["stray-" + std::to_string(i)] = {};
    EXPECT_EQ(unreferenced_receipts_count(partition.receipts, partition.queue, partition.retained),
              strays);
    if (strays > 256) {
      EXPECT_TRUE(receipts_prune(partition.receipts, partition.queue, partition.retained));
      EXPECT_EQ(partition.receipts.size(), 4u) << "every step's answer of a held operation stays";
    }
  }
}

// A repeatable source of bytes: 11, 48, 85 and so on. The counter runs on across calls, so
// successive draws differ, and since 37 is odd a byte value comes back only after 256 bytes.
class CountingIds final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_++ * 37 + 11);
  }

 private:
  std::uint64_t next_ = 0;
};

TEST(QueueSelection, ARenewalGivesFreshKeysAndForgetsTheOldAnswers) {
  contracts::Partition partition;
  PendingOperation upload = op("u", "s", OperationKind::Content, "upload_expired");
  upload.keys = {"k0", "k1", "k2", "k3", "k4"};
  upload.step = 3;
  upload.uncertain = true;
  upload.upload_id = "old-upload";
  // The queue holds a copy, so the local upload keeps the old keys and upload id to compare with
  // after the renewal.
  partition.queue = {upload};
  // Every old key gets an answer, so an empty receipt map afterwards proves that those of finished
  // and unfinished steps alike were dropped.
  for (const auto& key : upload.keys) partition.receipts[key] = {};
  CountingIds ids;
  queue_entry_renew(partition, 0, ids);
  const PendingOperation& renewed = partition.queue[0];
  ASSERT_EQ(renewed.keys.size(), 5u);
  for (const auto& key : upload.keys) {
    EXPECT_EQ(std::count(renewed.keys.begin(), renewed.keys.end(), key), 0);
  }
  EXPECT_TRUE(partition.receipts.empty());
  EXPECT_EQ(renewed.step, 0u);
  EXPECT_FALSE(renewed.uncertain);
  EXPECT_FALSE(renewed.blocked);
  EXPECT_NE(renewed.upload_id, upload.upload_id);
  // The id must survive a renewal, because the renewal counts below are looked up by it.
  EXPECT_EQ(renewed.id, "u");

  // The stored pair is a count and the time it belongs to. The window includes its end: 86,400,000
  // after that time the count of 2 still holds, one unit later it reads as 0. An operation with no
  // entry also reads as 0.
  partition.upload_renewals["u"].renewal = {2, 1'000'000'000};
  EXPECT_EQ(upload_renewals_recent(partition, "u", 1'000'000'000 + 86'400'000), 2u);
  EXPECT_EQ(upload_renewals_recent(partition, "u", 1'000'000'000 + 86'400'001), 0u);
  EXPECT_EQ(upload_renewals_recent(partition, "other", 0), 0u);
}

// A stored 409 is the operation's conflict only when it names the operation's own revision.
TEST(QueueSelection, AStoredConflictCountsOnlyWhenItNamesThisUploadsCandidate) {
  const std::string conflict = "c0000000-0000-4000-8000-000000000001";
  const std::string own = "c0000000-0000-4000-8000-000000000002";
  const std::string other = "c0000000-0000-4000-8000-000000000003";
  PendingOperation upload = op("u", "s", OperationKind::Content);
  // The stored answer below is filed under keys[1], the key of this step.
  upload.step = 1;
  // Makes a receipt map holding one 409. The details are spliced in as raw JSON, so a caller can
  // also pass a value of the wrong type. The upload is captured by reference, so its keys must
  // stay as they are between calls.
  const auto receipts_naming = [&](const std::string& details) {
    contracts::StoredResponse stored;
    stored.status = 409;
    stored.body.bytes =
        R"({"code":"revision_conflict","message":"m","requestId":"r","retryable":false,)"
        R"("details":)" +
        details + "}";
    return std::map<std::string, contracts::StoredResponse>{{upload.keys[1], stored}};
  };
  const std::string names_own =
      R"({"conflictId":")" + conflict + R"(","candidateRevisionId":")" + own + R"("})";
  upload.revision_id = own;
  const auto details = revision_conflict_details(receipts_naming(names_own), upload);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->conflict_id, conflict);
  EXPECT_EQ(details->candidate_revision_id, own);
  const std::string names_other =
      R"({"conflictId":")" + conflict + R"(","candidateRevisionId":")" + other + R"("})";
  EXPECT_FALSE(revision_conflict_details(receipts_naming(names_other), upload));
  // A candidate that is a number rather than a string gives no details, just as a foreign revision
  // does.
  EXPECT_FALSE(revision_conflict_details(
      receipts_naming(R"({"conflictId":")" + conflict + R"(","candidateRevisionId":7})"), upload));
  upload.revision_id.reset();
  EXPECT_FALSE(revision_conflict_details(receipts_naming(names_own), upload))
      << "an operation without its revision has no candidate to match";
}

TEST(QueueSelection, UploadStateChecksNameTheStepThatComesNext) {
  PendingOperation upload = op("u", "s", OperationKind::Content);
  upload.upload_id = "up";
  upload.revision_id = "rev";
  // Files 2 and 0 are missing, deliberately out of order, and the status check accepts that.
  contracts::Upload state{"up", "s", "rev", "", {2, 0}, "pending"};
  ASSERT_TRUE(upload_status_check(state, upload, 3));
  // Step 0 opens the upload, so file i is sent at step i + 1. The lowest missing index decides,
  // not the first listed: 0 gives step 1. With three files the file steps are 1 to 3 and step 4
  // finalizes.
  EXPECT_EQ(*upload_files_check(state, 1, 4), 1u);
  state.missing_file_indices = {};
  EXPECT_EQ(*upload_files_check(state, 1, 4), 4u) << "nothing missing: the finalize step";
  // File 0 belongs to step 1, but the operation already stands at step 2, so the service's answer
  // contradicts what it accepted earlier.
  state.missing_file_indices = {0};
  EXPECT_EQ(upload_files_check(state, 2, 4).error(),
            SyncError::protocol("upload lists a file it already accepted"));
  // Index 3 would land on the finalize step and -1 on the opening step, so neither may be turned
  // into a step. A valid index beside a bad one does not rescue the list, and the lowest 64-bit
  // value must be refused like any other negative.
  for (const std::vector<std::int64_t>& outside :
       {std::vector<std::int64_t>{3}, {-1}, {-1, 1}, {std::numeric_limits<std::int64_t>::min()}}) {
    state.missing_file_indices = outside;
    EXPECT_EQ(upload_files_check(state, 1, 4).error(),
              SyncError::protocol("upload lists a file outside its manifest"))
        << outside.front();
  }
  // One fault per row: another upload's id, a repeated index, an index equal to the file count,
  // and a state other than pending. All give the same error.
  for (const contracts::Upload& bad : {contracts::Upload{"other", "s", "rev", "", {}, "pending"},
                                       contracts::Upload{"up", "s", "rev", "", {1, 1}, "pending"},
                                       contracts::Upload{"up", "s", "rev", "", {3}, "pending"},
                                       contracts::Upload{"up", "s", "rev", "", {}, "expired"}}) {
    EXPECT_EQ(upload_status_check(bad, upload, 3).error(),
              SyncError::protocol("upload status does not match the intent"));
  }
}

TEST(QueueSelection, ReceiptPathsOfARequest) {
  HostedRequest intent{"POST", "/uploads", {}, std::nullopt, std::nullopt};
  // The plain path comes first, then the form that names the device: in the query for an upload,
  // inside the path for an acknowledgement.
  EXPECT_EQ(upload_intent_path(intent, "dev"),
            (Ids{"/api/native/v1/uploads", "/api/native/v1/uploads?creatorDeviceId=dev"}));
  HostedRequest ack{"POST", "/sync/ack", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(upload_intent_path(ack, "dev"),
            (Ids{"/api/native/v1/sync/ack", "/api/native/v1/sync/devices/dev/ack"}));
  // Sequences are decimal text compared by value; plain string order would put "10" before "9".
  // Equal values are not greater.
  EXPECT_TRUE(sequence_text_greater("10", "9"));
  EXPECT_FALSE(sequence_text_greater("9", "10"));
  EXPECT_FALSE(sequence_text_greater("10", "10"));
}

// The follow predicates look at granted groups only, and call a skill settled when its base
// holds the revision the group offers, whatever the head's sequence says.
TEST(QueueSelection, FollowPredicatesVisitGrantedGroupsAndCompareRevisions) {
  contracts::GroupSkill skill;
  skill.status = contracts::GroupSkillStatus::Installed;
  skill.latest.head_sequence = "12";
  skill.latest.current_revision_id = "r1";
  skill.base = skill.latest;
  contracts::FollowState follows;
  follows.groups["g"].grant = contracts::FollowGrant{1, 1, "t"};
  follows.groups["g"].skills["s"] = skill;
  // The map holds its own copy of the skill, so later changes must go through this reference to
  // reach the predicates.
  auto& held = follows.groups["g"].skills["s"];
  const contracts::ExclusionSets none;
  EXPECT_FALSE(follow_work_pending(follows.groups, none));
  held.latest.head_sequence = "13";
  EXPECT_FALSE(follow_work_pending(follows.groups, none)) << "a new head of the same revision";
  held.latest.current_revision_id = "r2";
  EXPECT_TRUE(follow_work_pending(follows.groups, none));
  // The first exclusion set names whole groups; the second, used further down, names group and
  // skill pairs.
  EXPECT_FALSE(follow_work_pending(follows.groups, contracts::ExclusionSets{{"g"}, {}}));
  // Brings the offered revision back to r1, so that in the loop the status alone makes work
  // pending.
  held.latest = *held.base;
  for (const auto status :
       {contracts::GroupSkillStatus::GettingReady, contracts::GroupSkillStatus::SavedHere,
        contracts::GroupSkillStatus::NeedsAttention}) {
    held.status = status;
    EXPECT_TRUE(follow_work_pending(follows.groups, none));
  }
  held.status = contracts::GroupSkillStatus::Installed;
  held.base.reset();
  EXPECT_TRUE(follow_work_pending(follows.groups, none)) << "installed with no base";

  // The base is still missing here, which counts as work but not as a conflict.
  EXPECT_FALSE(follow_conflicts_pending(follows.groups, none));
  held.failure_code = "revision_conflict";
  EXPECT_TRUE(follow_conflicts_pending(follows.groups, none));
  EXPECT_FALSE(follow_conflicts_pending(follows.groups, contracts::ExclusionSets{{}, {{"g", "s"}}}))
      << "an excluded pair";
  // Cleared so that the conflict id is tested without the failure code; either one is enough.
  held.failure_code.reset();
  held.conflict_id = "c";
  EXPECT_TRUE(follow_conflicts_pending(follows.groups, none));

  // A group without a grant is ignored by both, whatever its skills hold.
  follows.groups["g"].grant.reset();
  EXPECT_FALSE(follow_conflicts_pending(follows.groups, none));
  EXPECT_FALSE(follow_work_pending(follows.groups, none));
  // The grant is restored and the conflict id is still set, so the retired status alone explains
  // the final result.
  follows.groups["g"].grant = contracts::FollowGrant{1, 1, "t"};
  held.status = contracts::GroupSkillStatus::Retired;
  EXPECT_FALSE(follow_conflicts_pending(follows.groups, none));
}

// Only an enabled, installed mapping with no apply waiting stands for a local skill.
TEST(QueueSelection, TheMappedSkillOfALocalOneIsInstalledEnabledAndSettled) {
  std::map<std::string, contracts::SkillState> mappings;
  // Adds a mapping that meets every condition and returns a pointer to it, so a caller can spoil
  // one condition. Map entries keep their address as others are added.
  const auto mapped = [&](const std::string& key, const std::string& local_id) {
    contracts::SkillState& state = mappings[key];
    state.enabled = true;
    state.status = contracts::SkillStatus::Installed;
    state.local = contracts::LocalBinding{local_id, "/root", key};
    return &state;
  };
  // The map is walked in key order, so "a" and "b" come before "d" and would be found first if
  // their rule were dropped. "c" stands for another local skill.
  mapped("a", "l1")->enabled = false;
  mapped("b", "l1")->pending_apply = contracts::PendingApply{};
  mapped("c", "l2");
  mapped("d", "l1");
  const std::vector<std::string> wanted{"l1"};
  const auto found = mapped_skill_for_local(mappings, wanted);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "d") << "a disabled mapping or one waiting for its apply is passed over";
  // Local ids are matched with their case: "L1" does not find "l1".
  EXPECT_FALSE(mapped_skill_for_local(mappings, std::vector<std::string>{"L1"}));
  // With "d" no longer installed, the remaining mappings of l1 are the disabled and the waiting
  // one, so nothing is found.
  mappings["d"].status = contracts::SkillStatus::Pending;
  EXPECT_FALSE(mapped_skill_for_local(mappings, wanted));
}

}  // namespace
}  // namespace kestrom::core

// Edits that the service refused as revision conflicts: merged by the conflict pass when they
// touch different files, kept for the person when they do not, and resolved through a conflict
// review on either computer, after which both computers hold the same files.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "merge_fixture.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queued_changes.hpp"
#include "sync/texts.hpp"

namespace kestrom::core::conflicts_test {
namespace {

using contracts::OperationKind;
using contracts::SkillStatus;
using fake_service::FakeSkillFiles;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-0000000000e1";
// Both computers append a line to the end of this text in the conflict scenes. "A's line." and
// "B's line." then land at the same place after "First.", which is what makes the two edits
// impossible to merge.
const std::string kSkillText = "---\nname: demo\ndescription: conflicts\n---\nFirst.\n";

// The two notes exist so that each computer can change a file the other leaves alone. Edits in
// notes/a.md and notes/b.md merge, while edits in SKILL.md collide.
FakeSkillFiles first_files() {
  return {{"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}, {"notes/b.md", "b first\n"}};
}

// The service's conflicts of the skill, newest first, as `computer` reads them.
std::vector<std::pair<std::string, std::string>> conflicts_of(MergeComputer& computer) {
  // One request reads one page, and a next cursor is not followed. A skill with more conflicts
  // than fit on a page therefore lists only its newest ones here.
  auto body = service_get(computer.context, "/skills/" + kSkill + "/conflicts");
  // The function returns a value, so GoogleTest's ASSERT macros, which need a void function,
  // cannot be used. A failed read ends the whole test program instead.
  if (!body) std::abort();
  auto value = contracts::json::value_from_json(*body);
  if (!value) std::abort();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& item : value->find("items")->as_array()) {
    // The pairs own their strings, so the list stays valid after the parsed body is destroyed on
    // return.
    listed.emplace_back(item.find("conflictId")->as_string(), item.find("status")->as_string());
  }
  return listed;
}

// The order of the members matters, because they are built from top to bottom and destroyed in
// reverse. The service holds a pointer to `ids`, both computers are built on the service, and B's
// device is added to the account that `ada` names.
struct Computers {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount ada = service.account_add("Ada", "computer A");
  MergeComputer a{service, ada};
  MergeComputer b{service, service.device_add(ada.account_id, "computer B")};

  // Both computers receive the same first revision before either edits, so every later pair of
  // edits starts from a common base.
  Computers() {
    sync_test::account_skill_upload(service, ada, kSkill, first_files());
    a.receive_current(kSkill);
    b.receive_current(kSkill);
  }
};

// B's edit of SKILL.md refused by the service after A's edit of the same line was accepted.
struct KeptConflict : Computers {
  // The order makes the conflict certain. A sends first and its revision is accepted. B then
  // learns of that revision, but the receive pass cannot merge the same line and leaves B's folder
  // as it is, so B's own upload is refused. The upload stays as the only entry in B's queue.
  KeptConflict() {
    a.edit(kSkill, "SKILL.md", kSkillText + "A's line.\n");
    b.edit(kSkill, "SKILL.md", kSkillText + "B's line.\n");
    if (!a.drain()) std::abort();
    b.cloud_refresh(kSkill);
    if (!receive_pass(b.context)) std::abort();
    if (!b.drain()) std::abort();
  }
  // Asks the service on each call and takes the newest conflict, so the answer changes once more
  // edits are refused. With no conflict, `at(0)` throws.
  std::string conflict_id() { return conflicts_of(b).at(0).first; }
};

TEST(ConflictPass, ARefusedEditOfOtherFilesIsMergedAndItsConflictDiscarded) {
  Computers c;
  c.a.edit(kSkill, "notes/a.md", "a from A\n");
  c.b.edit(kSkill, "notes/b.md", "b from B\n");
  ASSERT_TRUE(c.a.drain());
  // B sends without having seen A's revision: the service keeps B's edit as a conflict.
  ASSERT_TRUE(c.b.drain());
  const contracts::SkillState refused_state = c.b.stored().mappings.at(kSkill);
  ASSERT_EQ(refused_state.status, SkillStatus::Conflict);
  EXPECT_EQ(c.b.text("notes/b.md"), "b from B\n");

  // The pass changes the folder and the queue but sends nothing. It takes A's notes/a.md into B's
  // folder beside B's own notes/b.md, sets the refused upload aside as retained, and queues a new
  // upload that names the conflict it supersedes. The service hears of the merge at the next
  // drain.
  auto merged = conflict_pass(c.b.context);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, SkillIdSet{kSkill});
  EXPECT_EQ(c.b.text("notes/a.md"), "a from A\n");
  EXPECT_EQ(c.b.text("notes/b.md"), "b from B\n");
  contracts::Partition stored = c.b.stored();
  ASSERT_EQ(stored.retained.size(), 1u);
  EXPECT_EQ(stored.retained[0].blocked, std::optional<std::string>("superseded_by_merge"));
  ASSERT_EQ(stored.queue.size(), 1u);
  ASSERT_EQ(stored.queue[0].supersedes.size(), 1u);
  EXPECT_EQ(stored.queue[0].supersedes[0].conflict_id, conflicts_of(c.b).at(0).first);
  // This count goes up with each merged conflict and is what later stops automatic merging for the
  // skill.
  EXPECT_EQ(stored.mappings.at(kSkill).merged_conflicts, 1u);

  // The merged upload holds every change of the refused one: its conflict is discarded at once.
  ASSERT_TRUE(c.b.drain());
  // `stored` is a copy taken before the drain, so it has to be read again to show the emptied
  // queue.
  stored = c.b.stored();
  EXPECT_TRUE(stored.queue.empty());
  const auto listed = conflicts_of(c.b);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second, "discarded");

  // A receives the merged revision: both computers hold the same files.
  c.a.receive_current(kSkill);
  EXPECT_EQ(c.a.tree(), c.b.tree());
}

// The pass may merge only when the stored refusal speaks of the very revision that the queued
// upload created. With a mismatch it returns an empty set rather than an error, and the folder,
// the queue and the service all stay as they were.
TEST(ConflictPass, AStoredRefusalNamingAnotherCandidateLeavesTheSkillAlone) {
  Computers c;
  c.a.edit(kSkill, "notes/a.md", "a from A\n");
  c.b.edit(kSkill, "notes/b.md", "b from B\n");
  ASSERT_TRUE(c.a.drain());
  ASSERT_TRUE(c.b.drain());
  // The stored 409 of the refused upload's last step names another candidate revision.
  contracts::Partition& partition = *c.b.context.partition;
  ASSERT_EQ(partition.queue.size(), 1u);
  // A copy, so the operation's ids stay usable whatever happens to the queue.
  const contracts::PendingOperation refused = partition.queue[0];
  ASSERT_TRUE(refused.revision_id);
  // Receipts are found by the key of a step, and `step` still points at the step that was refused.
  // This is a reference, so the replacement below edits the partition in memory.
  std::string& body = partition.receipts.at(refused.keys.at(refused.step)).body.bytes;
  const std::size_t at = body.find(*refused.revision_id);
  ASSERT_NE(at, std::string::npos);
  body.replace(at, refused.revision_id->size(), "0a1b2c3d-0000-4000-8000-0000000000f9");
  // Without this commit the changed receipt would exist in memory only, and the comparisons of
  // both the stored and the in-memory partition with `before` could not hold.
  ASSERT_TRUE(sync_commit(c.b.context));
  const contracts::Partition before = c.b.stored();
  // An unchanged request count later proves that the pass decided from the stored answer alone,
  // without asking the service.
  const std::size_t requests = c.service.requests().size();

  auto merged = conflict_pass(c.b.context);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(merged->empty());
  EXPECT_EQ(c.service.requests().size(), requests);
  EXPECT_EQ(c.b.stored(), before);
  EXPECT_EQ(*c.b.context.partition, before);
  EXPECT_EQ(c.b.text("notes/a.md"), "a first\n");
  EXPECT_EQ(c.b.text("notes/b.md"), "b from B\n");
}

// B's refused edit of notes/b.md merged with A's edit of notes/a.md; the queue not yet drained.
struct MergedConflict : Computers {
  MergedConflict() {
    a.edit(kSkill, "notes/a.md", "a from A\n");
    b.edit(kSkill, "notes/b.md", "b from B\n");
    // `||` runs A's drain first, so A's revision is the accepted one. B sends without a refresh or
    // a receive pass in between, so its upload still builds on the first revision and is refused.
    if (!a.drain() || !b.drain()) std::abort();
    auto merged = conflict_pass(b.context);
    if (!merged || merged->size() != 1) std::abort();
  }
  // Counts over the service's whole request log, for both computers and since the start. A test
  // that reads the history more than once has to compare with an earlier count.
  std::size_t history_requests() const {
    std::size_t count = 0;
    for (const auto& request : service.requests()) {
      if (request.path == "/skills/" + kSkill + "/revisions") ++count;
    }
    return count;
  }
};

TEST(SupersededByMerge, ARetainedUploadLeavesOnceAnAcceptedRevisionHoldsItsChanges) {
  MergedConflict c;
  // The merged upload still names the conflict: the retained one is left alone.
  ASSERT_TRUE(superseded_by_merge(c.b.context));
  EXPECT_EQ(c.b.stored().retained.size(), 1u);
  EXPECT_EQ(c.history_requests(), 0u);

  ASSERT_TRUE(c.b.drain());
  // Draining the merged upload does not remove the retained one. That is left to the next call,
  // which first finds the accepted revision in the history.
  ASSERT_EQ(c.b.stored().retained.size(), 1u);
  ASSERT_TRUE(superseded_by_merge(c.b.context));
  EXPECT_TRUE(c.b.stored().retained.empty());
  // With nothing retained the step still succeeds, so it can be repeated freely.
  EXPECT_TRUE(superseded_by_merge(c.b.context));
}

TEST(SupersededByMerge, AHistoryThatDoesNotFinishIsReadAt101PagesAndRemembered) {
  MergedConflict c;
  ASSERT_TRUE(c.b.drain());
  // Every page carries a different cursor, page-0 to page-100, so it is the limit of 101 pages
  // that ends the reading and not a repeated cursor.
  for (int page = 0; page < 101; ++page) {
    c.service.fault_body_queue(
        "GET", "/skills/" + kSkill + "/revisions", 200,
        R"({"items":[],"nextCursor":"page-)" + std::to_string(page) + R"("})");
  }
  // Reaching the limit is a success that proves nothing: the retained upload stays, because no
  // accepted revision was found to hold its changes.
  ASSERT_TRUE(superseded_by_merge(c.b.context));
  EXPECT_EQ(c.history_requests(), 101u);
  EXPECT_EQ(c.b.stored().retained.size(), 1u);
  // Remembered at this account version: not read again until the version moves.
  ASSERT_TRUE(superseded_by_merge(c.b.context));
  EXPECT_EQ(c.history_requests(), 101u);

  // A repeated cursor ends the reading the same way, after the version moved.
  c.b.context.partition->cloud.at(kSkill).version += 1;
  // The count so far is kept because the log is never reset. The first page answers with cursor
  // page-0, the second answers with page-0 again, and the reading stops there, two requests later.
  std::size_t before = c.history_requests();
  for (int page = 0; page < 2; ++page) {
    c.service.fault_body_queue("GET", "/skills/" + kSkill + "/revisions", 200,
                               R"({"items":[],"nextCursor":"page-0"})");
  }
  ASSERT_TRUE(superseded_by_merge(c.b.context));
  EXPECT_EQ(c.history_requests(), before + 2);
  EXPECT_EQ(c.b.stored().retained.size(), 1u);

  // An outage fails the step and removes nothing.
  c.b.context.partition->cloud.at(kSkill).version += 1;
  c.service.fault_queue(sync_test::fault_at("/skills/" + kSkill + "/revisions", 503));
  // Unlike an unfinished history, a 503 is reported as an error.
  EXPECT_FALSE(superseded_by_merge(c.b.context));
  EXPECT_EQ(c.b.stored().retained.size(), 1u);
}

// The whole scenario: A and B edit at once, first different files, then the same line; nothing
// either person wrote is lost at any step, and both end with the same files.
TEST(TwoComputerMerge, EditsAtOnceAreMergedOrKeptAndBothComputersConverge) {
  Computers c;
  // `step` is printed with a failed check, since the same three files are compared at many points
  // of the scenario.
  const auto expect_texts = [&](MergeComputer& computer, const std::string& skill_md,
                                const std::string& a, const std::string& b, const char* step) {
    EXPECT_EQ(computer.text("SKILL.md"), skill_md) << step;
    EXPECT_EQ(computer.text("notes/a.md"), a) << step;
    EXPECT_EQ(computer.text("notes/b.md"), b) << step;
  };
  const std::string first = kSkillText;

  // Different files: B takes A's revision in before sending its own edit.
  c.a.edit(kSkill, "notes/a.md", "a from A\n");
  c.b.edit(kSkill, "notes/b.md", "b from B\n");
  expect_texts(c.a, first, "a from A\n", "b first\n", "A edited");
  expect_texts(c.b, first, "a first\n", "b from B\n", "B edited");
  ASSERT_TRUE(c.a.drain());
  c.b.cloud_refresh(kSkill);
  // The merge happens here, in B's folder and before B sends. B's upload then builds on A's
  // revision, and no conflict arises on the service.
  auto held = receive_pass(c.b.context);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  expect_texts(c.b, first, "a from A\n", "b from B\n", "B merged");
  // A's folder still lacks B's note, because B has merged but not yet sent.
  expect_texts(c.a, first, "a from A\n", "b first\n", "A after B's merge");
  ASSERT_TRUE(c.b.drain());
  c.a.receive_current(kSkill);
  expect_texts(c.a, first, "a from A\n", "b from B\n", "A received the merge");
  EXPECT_EQ(c.a.tree(), c.b.tree());

  // The same line: the service keeps B's edit as a conflict and both keep their own version.
  c.a.edit(kSkill, "SKILL.md", first + "A's line.\n");
  c.b.edit(kSkill, "SKILL.md", first + "B's line.\n");
  ASSERT_TRUE(c.a.drain());
  c.b.cloud_refresh(kSkill);
  ASSERT_TRUE(receive_pass(c.b.context));
  expect_texts(c.b, first + "B's line.\n", "a from A\n", "b from B\n", "B declined");
  ASSERT_TRUE(c.b.drain());
  // Edits that cannot be merged are no error: the pass succeeds and returns an empty set.
  auto merged = conflict_pass(c.b.context);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->empty());
  expect_texts(c.a, first + "A's line.\n", "a from A\n", "b from B\n", "A keeps its line");
  expect_texts(c.b, first + "B's line.\n", "a from A\n", "b from B\n", "B keeps its line");
  const auto listed = conflicts_of(c.b);
  // A single conflict also shows that the first round, with edits in different files, left none
  // behind.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second, "unresolved");

  // B chooses its own version; A receives it.
  auto review = conflict_review_open(c.b.context, kSkill, listed[0].first);
  ASSERT_TRUE(review);
  ASSERT_TRUE(conflict_review_apply(c.b.context, *review, ConflictChoice::Candidate));
  ASSERT_TRUE(c.b.drain());
  c.a.receive_current(kSkill);
  expect_texts(c.a, first + "B's line.\n", "a from A\n", "b from B\n", "A took B's choice");
  expect_texts(c.b, first + "B's line.\n", "a from A\n", "b from B\n", "B after its choice");
  EXPECT_EQ(c.a.tree(), c.b.tree());
}

TEST(ConflictPass, AConflictingEditStaysForThePersonWithEachVersionIntact) {
  KeptConflict c;
  EXPECT_EQ(c.b.stored().mappings.at(kSkill).status, SkillStatus::Conflict);
  auto merged = conflict_pass(c.b.context);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->empty());
  EXPECT_EQ(c.a.text("SKILL.md"), kSkillText + "A's line.\n");
  EXPECT_EQ(c.b.text("SKILL.md"), kSkillText + "B's line.\n");
  // The refused edit never became the account's current version, so refreshing and receiving on A
  // must not bring B's line over.
  c.a.cloud_refresh(kSkill);
  ASSERT_TRUE(receive_pass(c.a.context));
  EXPECT_EQ(c.a.text("SKILL.md"), kSkillText + "A's line.\n");
  EXPECT_EQ(conflicts_of(c.b).at(0).second, "unresolved");
}

TEST(ConflictPass, AfterFiveMergedConflictsASkillsConflictsWaitForThePerson) {
  // The limit is tested from both sides. With 4 merged conflicts the fifth merge still happens and
  // notes/a.md becomes "a from A". With 5 the pass returns an empty set and the file keeps "a
  // first".
  for (const std::uint32_t count : {4u, 5u}) {
    Computers c;
    c.a.edit(kSkill, "notes/a.md", "a from A\n");
    c.b.edit(kSkill, "notes/b.md", "b from B\n");
    ASSERT_TRUE(c.a.drain());
    ASSERT_TRUE(c.b.drain());
    // Set in memory without a commit, which is enough because the pass works on the context's
    // partition.
    c.b.context.partition->mappings.at(kSkill).merged_conflicts = count;
    auto merged = conflict_pass(c.b.context);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), count == 4u ? 1u : 0u) << count;
    EXPECT_EQ(c.b.text("notes/a.md"), count == 4u ? "a from A\n" : "a first\n");
  }
}

TEST(ConflictReview, KeepingTheAccountVersionConvergesBothComputers) {
  KeptConflict c;
  auto review = conflict_review_open(c.b.context, kSkill, c.conflict_id());
  ASSERT_TRUE(review) << review.error().message();
  // B's folder still equals the refused edit, which the service keeps as the candidate. Replacing
  // it with the account's version therefore loses nothing that is not held elsewhere.
  EXPECT_TRUE(review_local_is_candidate(*review));
  EXPECT_TRUE(review_can_use_account(*review));
  EXPECT_EQ(review->unfinished_work.as_array().size(), 1u);

  // Applying the account's version replaces the folder at once and appends a Discard to the queue.
  // The returned id is that operation's id, and the conflict closes on the service only when the
  // queue is drained.
  auto applied = conflict_review_apply(c.b.context, *review, ConflictChoice::Account);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(c.b.text("SKILL.md"), kSkillText + "A's line.\n");
  EXPECT_EQ(c.b.stored().queue.back().id, *applied);
  EXPECT_EQ(c.b.stored().queue.back().kind, OperationKind::Discard);

  // The same review again: the unfinished work changed.
  auto again = conflict_review_apply(c.b.context, *review, ConflictChoice::Account);
  // A review can be used once. It describes the unfinished work as it stood on opening, and the
  // Discard queued by the first choice no longer matches that.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(again.error().message(),
            "The versions or unfinished work changed. Compare them again before choosing.");

  ASSERT_TRUE(c.b.drain());
  EXPECT_EQ(conflicts_of(c.b).at(0).second, "discarded");
  EXPECT_EQ(c.a.tree(), c.b.tree());
  EXPECT_EQ(c.a.text("SKILL.md"), kSkillText + "A's line.\n");
}

TEST(ConflictReview, TakingTheCandidateConvergesBothComputersOnIt) {
  KeptConflict c;
  auto review = conflict_review_open(c.b.context, kSkill, c.conflict_id());
  ASSERT_TRUE(review);
  auto applied = conflict_review_apply(c.b.context, *review, ConflictChoice::Candidate);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(c.b.drain());
  // Taking the candidate ends the conflict as "resolved", where keeping the account's version ends
  // it as "discarded".
  EXPECT_EQ(conflicts_of(c.b).at(0).second, "resolved");
  EXPECT_EQ(c.b.text("SKILL.md"), kSkillText + "B's line.\n");
  c.a.receive_current(kSkill);
  EXPECT_EQ(c.a.tree(), c.b.tree());
  EXPECT_EQ(c.a.text("SKILL.md"), kSkillText + "B's line.\n");
}

TEST(ConflictReview, AChangeAfterOpeningIsRefusedAndChangesNothing) {
  KeptConflict c;
  // The folder changed after the review was opened.
  {
    auto review = conflict_review_open(c.b.context, kSkill, c.conflict_id());
    ASSERT_TRUE(review);
    // A new file is enough to make the review out of date, although SKILL.md, the file in
    // conflict, is unchanged.
    journal_test::write_text(c.b.folder() / "notes/c.md", "new here\n");
    const contracts::Partition before = c.b.stored();
    auto refused = conflict_review_apply(c.b.context, *review, ConflictChoice::Account);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Local files changed. Review the updated files before choosing.");
    EXPECT_EQ(c.b.stored(), before);
    EXPECT_EQ(c.b.text("notes/c.md"), "new here\n");
  }
  // Files that are neither version: the account version would replace newer edits.
  {
    auto review = conflict_review_open(c.b.context, kSkill, c.conflict_id());
    ASSERT_TRUE(review);
    // notes/c.md is still there from the block above, so this fresh review sees a folder that
    // matches neither version. Both choices are then refused, each with its own message.
    EXPECT_FALSE(review_can_use_account(*review));
    auto refused = conflict_review_apply(c.b.context, *review, ConflictChoice::Account);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::RecoveryRequired);
    EXPECT_EQ(refused.error().message(),
              "Newer local edits need a separate recovery review. Nothing was replaced.");
    auto candidate = conflict_review_apply(c.b.context, *review, ConflictChoice::Candidate);
    ASSERT_FALSE(candidate);
    EXPECT_EQ(candidate.error().message(),
              "Local files differ from the retained conflict. Keep them and review recovery "
              "separately.");
    EXPECT_EQ(c.b.text("notes/c.md"), "new here\n");
  }
  // A conflict that is gone.
  auto gone = conflict_review_open(c.b.context, kSkill, "c1d2e3f4-0000-4000-8000-00000000ffff");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "This conflict is no longer available.");
}

TEST(ConflictReview, AConflictOnALaterPageIsFound) {
  KeptConflict c;
  // Read before the uploads below, because afterwards the newest conflict would be returned
  // instead.
  const std::string oldest = c.conflict_id();
  // A hundred more refused edits on the first revision push the first conflict to page two.
  fake_service::FakeCredentialSource credentials(c.ada.access_token);
  fake_service::FakeClient client(c.service, credentials);
  auto listed = service_get(c.b.context, "/skills/" + kSkill + "/revisions");
  ASSERT_TRUE(listed);
  auto revisions = contracts::json::value_from_json(*listed);
  ASSERT_TRUE(revisions);
  // The last item is the oldest revision. A's accepted edit has replaced it as the current one, so
  // each upload based on it is refused and adds a conflict.
  const std::string base(
      revisions->find("items")->as_array().back().find("revisionId")->as_string());
  for (int i = 0; i < 100; ++i) {
    // Each upload has its own operation id and its own text, so none can pass for a repeat of
    // another.
    fake_service::fake_upload_skill(client, kSkill, contracts::new_random_id(), 1, base,
                                    {{"SKILL.md", kSkillText + "try " + std::to_string(i) + "\n"}},
                                    "Demo");
  }
  ASSERT_EQ(conflicts_of(c.b).size(), 100u) << "one full page";
  auto review = conflict_review_open(c.b.context, kSkill, oldest);
  ASSERT_TRUE(review) << review.error().message();
  // The service now holds 101 conflicts and one page shows 100, so the review can find this one
  // only by reading on to the second page.
  EXPECT_EQ(review->conflict.conflict_id, oldest);
}

// ---- repository-synced skills

struct SyncedConflict : KeptConflict {
  SyncedConflict() {
    contracts::SourceLink link;
    link.kind = "github";
    link.url = "https://github.com/ada/demo";
    service.skill_link_set(ada.account_id, kSkill, link);
    // The link was set on the service only. Without this refresh B would not know that the skill
    // comes from a repository.
    b.cloud_refresh(kSkill);
  }
};

TEST(SyncedNotices, TheRepositorysVersionIsUsedAndSaidInOneSentence) {
  SyncedConflict c;
  auto notice = use_synced_version(c.b.context, kSkill, std::nullopt);
  ASSERT_TRUE(notice) << notice.error().message();
  // The notice names the operation that was just queued, so the expected id is taken from the end
  // of the queue.
  const std::string id = c.b.stored().queue.back().id;
  EXPECT_EQ(synced_version_notice_json(*notice),
            "{\"outcome\":\"used\",\"message\":\"Demo now uses GitHub's version on this "
            "computer.\",\"operationId\":\"" +
                id + "\"}");
  EXPECT_EQ(c.b.text("SKILL.md"), kSkillText + "A's line.\n");
}

TEST(SyncedNotices, ChangedAgainAlreadySetAsideOrNotSyncedFromARepository) {
  {
    SyncedConflict c;
    const contracts::Partition before = c.b.stored();
    journal_test::write_text(c.b.folder() / "SKILL.md", kSkillText + "B again.\n");
    auto notice = use_synced_version(c.b.context, kSkill, std::nullopt);
    // Files changed after the refusal give a normal notice and not an error. It carries no
    // operation id, because nothing was queued.
    ASSERT_TRUE(notice);
    EXPECT_EQ(synced_version_notice_json(*notice),
              "{\"outcome\":\"changedAgain\",\"message\":\"Demo changed again on this "
              "computer, so GitHub's version wasn't used and your files are as you left them.\"}");
    EXPECT_EQ(c.b.stored(), before);
    EXPECT_EQ(c.b.text("SKILL.md"), kSkillText + "B again.\n");

    // The folder still holds "B again.", yet the answer is "alreadySetAside" and not
    // "changedAgain": a named change that is not the open conflict is settled before the folder
    // matters. An id that is not a UUID is an error instead.
    auto other = use_synced_version(c.b.context, kSkill,
                                    std::string("c1d2e3f4-0000-4000-8000-00000000ffff"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->outcome, "alreadySetAside");
    EXPECT_EQ(other->message,
              "The change to Demo was already set aside in your account, so nothing was changed "
              "on this computer.");
    EXPECT_FALSE(other->operation_id);

    auto bad = use_synced_version(c.b.context, kSkill, std::string("not-a-uuid"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid kept change");
  }
  // The same conflict without a repository link, so there is no repository version to use.
  KeptConflict plain;
  auto refused = use_synced_version(plain.b.context, kSkill, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(refused.error().message(),
            "This skill is not synced from a repository. Compare its versions instead.");
}

// The source's name depends on the kind alone, compared with case: "github" becomes "GitHub",
// while "GitHub" and "gitlab" become "its repository". The address is judged apart from that, and
// a rejected one becomes null without changing the name.
TEST(SyncedNotices, OnlyAnHttpsGitHubAddressLeavesAsTheSourcesUrl) {
  struct Case {
    const char* kind;
    std::optional<std::string> url;
    const char* expected;
  };
  // The host has to end at the slash. The third row starts like the accepted address but goes on
  // with a dot, so comparing without the slash would let it through. The row with a line break
  // shows that a correct start is not enough either.
  const Case cases[] = {
      {"github", "https://github.com/ada/demo",
       R"({"source":"GitHub","url":"https://github.com/ada/demo"})"},
      {"github", "http://github.com/ada/demo", R"({"source":"GitHub","url":null})"},
      {"github", "https://github.com.evil.example/ada", R"({"source":"GitHub","url":null})"},
      {"github", "javascript:alert(1)//github.com/x", R"({"source":"GitHub","url":null})"},
      {"github", "https://github.com/ada/demo\n<script>", R"({"source":"GitHub","url":null})"},
      {"GitHub", "https://github.com/ada/demo", R"({"source":"its repository","url":null})"},
      {"gitlab", "https://gitlab.com/ada/demo", R"({"source":"its repository","url":null})"},
      {"github", std::nullopt, R"({"source":"GitHub","url":null})"},
  };
  for (const Case& c : cases) {
    contracts::SourceLink link;
    link.kind = c.kind;
    link.url = c.url;
    EXPECT_EQ(contracts::json::to_json(repository_source_value(link)), c.expected)
        << c.kind << " " << c.url.value_or("none");
  }
}

TEST(SyncedNotices, OnlyARefusedMetadataRestoreOrResolveEntryIsSettled) {
  KeptConflict c;
  contracts::Partition& partition = c.b.partition();
  // A copy, because the queue grows and shrinks below and a reference into it could be left
  // dangling.
  const contracts::PendingOperation content = partition.queue.at(0);
  // The refused upload holds the person's edit, so it is not settled here: the answer is false,
  // without an error, and the entry stays queued.
  auto left = queue_entry_settle(c.b.context, 0, content);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
  EXPECT_EQ(partition.queue.size(), 1u);

  auto id = pending_operation_enqueue(c.b.context, OperationKind::Metadata, kSkill,
                                      partition.mappings.at(kSkill).base,
                                      partition.cloud.at(kSkill).metadata, std::nullopt);
  ASSERT_TRUE(id);
  const contracts::PendingOperation metadata = partition.queue.back();
  // Puts an answer under the operation's first key, so the end of the test can show that settling
  // removes the receipt along with the entry.
  partition.receipts[metadata.keys.at(0)] = contracts::StoredResponse{};
  // Position 0 holds the upload, not this operation. An entry is removed only when the one at the
  // given position is the one passed in, so a position that is out of date removes nothing.
  EXPECT_FALSE(*queue_entry_settle(c.b.context, 0, metadata)) << "another entry at the position";
  // At position 1 the operation matches. The queue goes from two entries to one, and the change is
  // also stored.
  auto settled = queue_entry_settle(c.b.context, 1, metadata);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(*settled);
  const contracts::Partition stored = c.b.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].id, content.id);
  EXPECT_FALSE(stored.receipts.contains(metadata.keys.at(0)));
}

}  // namespace
}  // namespace kestrom::core::conflicts_test

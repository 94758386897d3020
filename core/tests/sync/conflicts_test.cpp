// Edits that the service refused as revision conflicts: merged by the conflict pass when they
// touch different files, kept for the person when they do not, and resolved through a conflict
// review on either computer, after which both computers hold the same files.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/value.hpp"
#include "merge_fixture.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace {

using contracts::OperationKind;
using contracts::SkillStatus;
using fake_service::FakeSkillFiles;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-0000000000e1";
const std::string kSkillText = "---\nname: demo\ndescription: conflicts\n---\nFirst.\n";

FakeSkillFiles first_files() {
  return {{"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}, {"notes/b.md", "b first\n"}};
}

// The service's conflicts of the skill, newest first, as `computer` reads them.
std::vector<std::pair<std::string, std::string>> conflicts_of(MergeComputer& computer) {
  auto body = service_get(computer.context, "/skills/" + kSkill + "/conflicts");
  if (!body) std::abort();
  auto value = contracts::json::value_from_json(*body);
  if (!value) std::abort();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& item : value->find("items")->as_array()) {
    listed.emplace_back(item.find("conflictId")->as_string(), item.find("status")->as_string());
  }
  return listed;
}

struct Computers {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount ada = service.account_add("Ada", "computer A");
  MergeComputer a{service, ada};
  MergeComputer b{service, service.device_add(ada.account_id, "computer B")};

  Computers() {
    sync_test::account_skill_upload(service, ada, kSkill, first_files());
    a.receive_current(kSkill);
    b.receive_current(kSkill);
  }
};

// B's edit of SKILL.md refused by the service after A's edit of the same line was accepted.
struct KeptConflict : Computers {
  KeptConflict() {
    a.edit(kSkill, "SKILL.md", kSkillText + "A's line.\n");
    b.edit(kSkill, "SKILL.md", kSkillText + "B's line.\n");
    if (!a.drain()) std::abort();
    b.cloud_refresh(kSkill);
    if (!receive_pass(b.context)) std::abort();
    if (!b.drain()) std::abort();
  }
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
  EXPECT_EQ(stored.mappings.at(kSkill).merged_conflicts, 1u);

  // The merged upload holds every change of the refused one: its conflict is discarded at once.
  ASSERT_TRUE(c.b.drain());
  stored = c.b.stored();
  EXPECT_TRUE(stored.queue.empty());
  const auto listed = conflicts_of(c.b);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second, "discarded");

  // A receives the merged revision: both computers hold the same files.
  c.a.receive_current(kSkill);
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
  c.a.cloud_refresh(kSkill);
  ASSERT_TRUE(receive_pass(c.a.context));
  EXPECT_EQ(c.a.text("SKILL.md"), kSkillText + "A's line.\n");
  EXPECT_EQ(conflicts_of(c.b).at(0).second, "unresolved");
}

TEST(ConflictPass, AfterFiveMergedConflictsASkillsConflictsWaitForThePerson) {
  for (const std::uint32_t count : {4u, 5u}) {
    Computers c;
    c.a.edit(kSkill, "notes/a.md", "a from A\n");
    c.b.edit(kSkill, "notes/b.md", "b from B\n");
    ASSERT_TRUE(c.a.drain());
    ASSERT_TRUE(c.b.drain());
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
  EXPECT_TRUE(review_local_is_candidate(*review));
  EXPECT_TRUE(review_can_use_account(*review));
  EXPECT_EQ(review->unfinished_work.as_array().size(), 1u);

  auto applied = conflict_review_apply(c.b.context, *review, ConflictChoice::Account);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(c.b.text("SKILL.md"), kSkillText + "A's line.\n");
  EXPECT_EQ(c.b.stored().queue.back().id, *applied);
  EXPECT_EQ(c.b.stored().queue.back().kind, OperationKind::Discard);

  // The same review again: the unfinished work changed.
  auto again = conflict_review_apply(c.b.context, *review, ConflictChoice::Account);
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

}  // namespace
}  // namespace kestrom::core

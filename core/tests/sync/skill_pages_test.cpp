// The pages a person browses of a synced skill, read from the fake service: the revision
// history and the open conflicts, each one page at a time with the service's cursor.
#include <gtest/gtest.h>

#include "kestrom/core/sync/skill_pages.hpp"
#include "merge_fixture.hpp"

namespace kestrom::core::skill_pages_test {
namespace {

using fake_service::FakeSkillFiles;
using sync_test::MergeComputer;

// Reads a skill's revision history and open conflicts from the fake service through the context of
// a second computer. PagesScene uploads the skill, edits it once, and has that computer receive
// the current revision, which puts the skill in its partition. The tests then page with the
// returned cursor, ask for ids the partition lacks, or move the generation while an answer is on
// its way.
const std::string kSkill = "c1d2e3f4-0000-4000-8000-00000000f001";
const std::string kStranger = "c1d2e3f4-0000-4000-8000-00000000f0ff";
const std::string kSkillText = "---\nname: demo\ndescription: pages\n---\nFirst.\n";

// The members depend on each other in declaration order: the service draws ids from ids, the
// account comes from the service, and both revisions need the account. Reordering them would use a
// member before it is built.
struct PagesScene {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount ada = service.account_add("Ada", "first computer");
  MergeComputer here{service, service.device_add(ada.account_id, "here")};
  contracts::CloudSkill first = sync_test::account_skill_upload(
      service, ada, kSkill, FakeSkillFiles{{"SKILL.md", kSkillText}});
  contracts::CloudSkill second = sync_test::account_skill_edit(
      service, ada, first, FakeSkillFiles{{"SKILL.md", kSkillText + "Second.\n"}});

  std::string first_candidate;

  // The page calls refuse a skill the partition does not know, so it must be received before any
  // test asks for a page.
  PagesScene() { here.receive_current(kSkill); }

  // Edits sent on the first revision after the second was accepted: each kept as a conflict.
  void conflicts_add(int count) {
    fake_service::FakeCredentialSource credentials(ada.access_token);
    fake_service::FakeClient client(service, credentials);
    for (int i = 0; i < count; ++i) {
      const std::string candidate = contracts::new_random_id();
      if (i == 0) first_candidate = candidate;
      // Sends the version and revision of first, which second has already replaced. The base is
      // out of date, so the service keeps the upload as a conflict instead of making it current.
      fake_service::fake_upload_skill(
          client, kSkill, candidate, first.version, first.current_revision_id,
          {{"SKILL.md", kSkillText + "try " + std::to_string(i) + "\n"}}, "Demo");
    }
  }
};

TEST(SkillPages, TheHistoryAndTheConflictsAreReadPageByPage) {
  PagesScene scene;
  auto history = skill_history_page(scene.here.context, kSkill, std::nullopt);
  ASSERT_TRUE(history) << history.error().message();
  // One revision from the upload and one from the edit.
  ASSERT_EQ(history->revisions.size(), 2u);
  EXPECT_FALSE(history->next_cursor);

  auto none = skill_conflicts_page(scene.here.context, kSkill, std::nullopt);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->items.empty());

  // One more than the page size of 100, so the second page must hold exactly one item.
  scene.conflicts_add(101);
  auto page = skill_conflicts_page(scene.here.context, kSkill, std::nullopt);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->items.size(), 100u);
  ASSERT_TRUE(page->next_cursor);
  auto rest = skill_conflicts_page(scene.here.context, kSkill, page->next_cursor);
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_FALSE(rest->next_cursor);
  // The oldest edit comes last, on its own page.
  for (const auto& item : page->items) {
    // The pages must not overlap: an item on both would mean that the cursor pointed back into the
    // first page.
    EXPECT_NE(item.candidate_revision_id, rest->items[0].candidate_revision_id);
  }
  EXPECT_EQ(rest->items[0].candidate_revision_id, scene.first_candidate);
}

TEST(SkillPages, ASkillThePartitionDoesNotKnowIsRefusedBeforeAnyRequest) {
  PagesScene scene;
  // The first id is well formed but not in the partition; the second would change the request path
  // if it were put into it. Both must fail the lookup before a path is built.
  for (const std::string& id : {kStranger, std::string("../revisions")}) {
    // Building the scene talks to the service too, so the record is emptied before the count
    // matters.
    scene.service.requests_clear();
    auto history = skill_history_page(scene.here.context, id, std::nullopt);
    ASSERT_FALSE(history) << id;
    EXPECT_EQ(history.error().message(), "unknown skill") << id;
    auto conflicts = skill_conflicts_page(scene.here.context, id, std::nullopt);
    ASSERT_FALSE(conflicts) << id;
    EXPECT_EQ(conflicts.error().message(), "unknown skill") << id;
    EXPECT_TRUE(scene.service.requests().empty()) << id;
  }
}

TEST(SkillPages, APageReadWhileTheGenerationMovedPauses) {
  for (const std::string tail : {"/conflicts", "/revisions"}) {
    PagesScene scene;
    auto generation = scene.here.context.generation;
    // Runs once the service has answered but before the page call returns, so the answer itself is
    // good and is dropped only because the generation moved from the one the call started with.
    scene.here.transport->after_answer = [&, generation](const HostedRequest& request) {
      // Limited to the page's own path, so another request in the call does not move the
      // generation early.
      if (request.path == "/skills/" + kSkill + tail) generation->fetch_add(1);
    };
    if (tail == "/conflicts") {
      auto page = skill_conflicts_page(scene.here.context, kSkill, std::nullopt);
      ASSERT_FALSE(page) << tail;
      EXPECT_EQ(page.error().kind(), SyncError::Kind::Paused) << tail;
    } else {
      auto page = skill_history_page(scene.here.context, kSkill, std::nullopt);
      ASSERT_FALSE(page) << tail;
      EXPECT_EQ(page.error().kind(), SyncError::Kind::Paused) << tail;
    }
  }
}

}  // namespace
}  // namespace kestrom::core::skill_pages_test

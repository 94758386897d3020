// Tests of the group directory reads against the fake service, the collections summary, the
// collection stop and the personal copy of a collection's entry on a real home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace directory_test {

namespace fs = std::filesystem;
using contracts::json::Value;

// Fixed lower-case ids, so each test can build the same "group/collection" key and placement owner
// as the fixture. Only the group's id comes from the service.
const std::string kCollection = "c0c2d3e4-0000-4000-8000-000000000002";
const std::string kSkill = "a1b2c3d4-0000-4000-8000-000000000001";

class GroupDirectory : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  // With the flag off, the page and detail reads answer Unavailable, so it has to be on before any
  // test body runs.
  GroupDirectory() { context.groups_available = true; }

  // The group is created on the service directly, so it adds nothing to the directory request
  // count. The account owns it, which is enough for it to be listed among its memberships.
  std::string group_of_own(std::string_view name) {
    return service.group_create(account.account_id, name, "private");
  }
};

TEST_F(GroupDirectory, MembershipsArePagedToTheirEndWithinTheBudgetAndTheItemLimit) {
  for (int i = 0; i < 3; ++i) group_of_own("team");
  // One item per page makes three memberships take three requests. The count of 3 below also shows
  // that the last page ends the read, with no further request for an empty page.
  service.directory_shape_set({.page_items = 1});
  auto three = group_memberships_list(context);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(service.directory_requests(), 3u);

  struct Case {
    fake_service::FakeService::DirectoryShape shape;
    SyncError::Kind kind;
    std::string message;
  };
  // Each row gives a whole shape, so repeat_cursor is back at its default in the rows that leave
  // it out. Malformed or oversized answers are Protocol errors; running out of pages is
  // Unavailable.
  const Case cases[] = {
      {{.page_items = 100, .repeat_cursor = true},
       SyncError::Kind::Protocol,
       "directory cursor repeated"},
      // 3 real memberships and 998 made up: 1,001 items in eleven pages.
      {{.page_items = 100, .padding_items = 998},
       SyncError::Kind::Protocol,
       "directory exceeds 1,000 items"},
      // Small pages: the 101st page is refused before it is asked for.
      {{.page_items = 1, .padding_items = 200},
       SyncError::Kind::Unavailable,
       "directory page budget"},
  };
  for (const Case& c : cases) {
    service.directory_shape_set(c.shape);
    // The request counter runs on over all the cases, so only the difference belongs to this one.
    const std::size_t before = service.directory_requests();
    auto refused = group_memberships_list(context);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    // 3 real and 200 made-up items at one per page would need 203 requests. Exactly 100 shows that
    // the budget is checked before a request is sent, not after its answer.
    if (c.kind == SyncError::Kind::Unavailable) {
      EXPECT_EQ(service.directory_requests() - before, 100u);
    }
  }
  // Exactly 1,000 items is a whole list.
  service.directory_shape_set({.page_items = 100, .padding_items = 997});
  // 3 real and 997 made-up items fill ten pages of 100. The limit is inclusive: 1,000 pass, while
  // the 1,001 above were refused.
  auto thousand = group_memberships_list(context);
  ASSERT_TRUE(thousand) << thousand.error();
  EXPECT_EQ(thousand->size(), 1000u);
}

TEST_F(GroupDirectory, APageAndAGroupDetailAreCheckedBeforeTheyArePassedOn) {
  const std::string group_id = group_of_own("team");
  auto page = group_directory_page(context, "groups", std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(group_directory_page(context, "friends", std::nullopt).error().message(),
            "unknown directory resource");
  // For a malformed argument the message is just the argument's name, here "cursor" and further
  // down "group".
  EXPECT_EQ(group_directory_page(context, "groups", std::string("short")).error().message(),
            "cursor");

  auto detail = group_detail_fetch(context, group_id);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->find("groupId")->as_string(), group_id);
  EXPECT_EQ(group_detail_fetch(context, "TEAM").error().message(), "group");

  // Both reads below are given arguments that worked above, so the flag alone can cause the
  // refusal. The list copies both errors before the loop body runs.
  context.groups_available = false;
  for (auto refused : {group_directory_page(context, "groups", std::nullopt).error(),
                       group_detail_fetch(context, group_id).error()}) {
    EXPECT_EQ(refused.kind(), SyncError::Kind::Unavailable);
    EXPECT_EQ(refused.message(), "groups are not available on this service");
  }
}

// Sets up one installed collection in three places that have to agree: its folder on disk, its
// entry in the stored partition and its row among the managed placements.
class GroupCollections : public GroupDirectory {
 protected:
  // Checks here are EXPECT, not ASSERT, because a fatal assertion returns from its function and
  // cannot be used in a constructor.
  GroupCollections() {
    group_id = group_of_own("team");
    placed = home / ".kestrom" / "collections" / "team";
    fs::create_directories(placed / "notes");
    std::ofstream(placed / "notes" / "SKILL.md") << "---\nname: notes\ndescription: d\n---\nBody\n";
    // The bundle is read from the folder just written, so the digest recorded below matches the
    // disk. A later edit of SKILL.md is what makes the entry count as locally modified.
    auto bundle = skill_folder_bundle_only(engine, placed.string(), "notes");
    EXPECT_TRUE(bundle);
    contracts::LocalCollection collection;
    collection.key = {group_id, kCollection};
    collection.approved = true;
    collection.status = "installed";
    collection.destination = placed.string();
    collection.entries.push_back({kSkill, "r1", "notes", (placed / "notes").string(),
                                  contracts::manifest_digest(bundle->manifest())});
    // The map key is the group id, a slash and the collection id, the same pair as in
    // collection.key. Committing it lets tests compare the stored state with what a view shows.
    context.partition->groups.collections.emplace(group_id + "/" + kCollection, collection);
    EXPECT_TRUE(sync_commit(context));
    // The account, device, group and collection given here are the ones the stop test asks about
    // again; other values would make its final check pass for the wrong reason.
    EXPECT_TRUE(managed_placement_insert(engine.store(), placed.string(),
                                         {account.account_id, account.device_id},
                                         {group_id, kCollection}));
  }

  std::string group_id;
  fs::path placed;
};

TEST_F(GroupCollections, APersonalCopyIsRefusedOnceTheEntryChangedSinceItsReview) {
  EXPECT_EQ(group_personal_copy_review(context, group_id, kCollection, kSkill, "My Notes")
                .error()
                .message(),
            "use a lower-case name of letters, digits and dashes");
  // The review is a value kept by the caller. Apply compares the entry on disk with it, so a
  // review goes stale as soon as the folder changes.
  auto reviewed = group_personal_copy_review(context, group_id, kCollection, kSkill, "my-notes");
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_FALSE(reviewed->review.locally_modified);

  // Appending leaves the front matter valid, so the refusal comes from the changed content and not
  // from an unreadable skill.
  std::ofstream(placed / "notes" / "SKILL.md", std::ios::app) << "edited\n";
  const AgentChoices agents{{"claude", true}, {"codex", false}};
  auto changed = group_personal_copy_apply(context, reviewed->review, agents);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(changed.error().message(), "the entry changed since the review; review again");
  // The refusal comes before anything is written under the new name.
  EXPECT_FALSE(fs::exists(home / ".agents" / "skills" / "my-notes"));

  // Reviewed again, the edit only says it was changed here; the copy is made with its name.
  auto again = group_personal_copy_review(context, group_id, kCollection, kSkill, "my-notes");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->review.locally_modified);
  auto copied = group_personal_copy_apply(context, again->review, agents);
  ASSERT_TRUE(copied) << copied.error();
  // The copy has its name line rewritten from notes to my-notes and still carries the line
  // appended to the entry.
  std::ifstream text(copied->folder / "SKILL.md");
  const std::string body((std::istreambuf_iterator<char>(text)), {});
  EXPECT_NE(body.find("name: my-notes\n"), std::string::npos) << body;
  EXPECT_NE(body.find("edited\n"), std::string::npos);
  auto meta = skill_meta_read(engine.store(), copied->local_id);
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_TRUE(meta->source);
  const Value* origin = &*meta->source;
  // The mark is the text "true", not a JSON boolean.
  EXPECT_EQ(origin->find("personalCopy")->as_string(), "true");
  EXPECT_EQ(origin->find("source")->as_string(), "kestrom group collection");
  // The collection's own folder stays as it was.
  EXPECT_TRUE(fs::exists(placed / "notes" / "SKILL.md"));
}

TEST_F(GroupCollections, TheSummaryShowsRetiredCollectionsAndAStopReleasesThePlacement) {
  GroupStatusView view = group_status_view(context);
  ASSERT_EQ(view.collections.size(), 1u);
  EXPECT_EQ(view.collections[0].status, "retired");
  EXPECT_EQ(view.collections[0].failure_code, "collections_retired");
  // The summary changes nothing it shows.
  EXPECT_EQ(stored().groups.collections.begin()->second.status, "installed");

  // The group id stands in for a collection id: well formed, but no subscription has that key.
  EXPECT_EQ(group_collection_stop(context, group_id, group_id).error().message(),
            "not subscribed here");
  ASSERT_TRUE(group_collection_stop(context, group_id, kCollection));
  // The stop keeps the collection's row and changes its status and approval, so the summary can
  // still show it.
  const auto stopped = stored().groups.collections.begin()->second;
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_FALSE(stopped.approved);
  EXPECT_EQ(group_status_view(context).collections[0].status, "stopped");
  EXPECT_FALSE(managed_placement_active(engine.store(), placed.string(),
                                        {account.account_id, account.device_id},
                                        {group_id, kCollection}));
  // The same arguments pass review in the test above; after the stop the missing placement refuses
  // them.
  EXPECT_EQ(group_personal_copy_review(context, group_id, kCollection, kSkill, "my-notes")
                .error()
                .message(),
            "this collection is not placed here");
}

TEST(CollectionRows, AStoppedReleaseStateStaysAsStoredAndEveryOtherOneIsRetired) {
  std::map<std::string, contracts::LocalCollection> collections;
  contracts::LocalCollection stopped;
  stopped.status = "stopped";
  stopped.failure_code = "own_code";
  contracts::LocalCollection installed;
  installed.status = "installed";
  contracts::LocalCollection failed;
  failed.status = "failed";
  failed.failure_code = "disk_full";
  failed.subscription.desired_release_id = "r1";
  // Inserted out of key order: the rows come in key order.
  collections.emplace("g/c", failed);
  collections.emplace("g/a", stopped);
  collections.emplace("g/b", installed);
  // The settlement of installs picks the status shown for every row that is not stopped.
  const struct {
    InstallSettlement installs;
    std::string_view shown;
  } cases[] = {{InstallSettlement::Settled, "retired"},
               {InstallSettlement::Unsettled, "recovery_required"}};
  for (const auto& c : cases) {
    const auto rows = release_states_retire(collections, c.installs);
    ASSERT_EQ(rows.size(), 3U);
    // The whole row is compared, so own_code must survive too. Rows 1 and 2 are g/b and g/c, where
    // disk_full gives way to the retired code.
    EXPECT_EQ(rows[0], stopped) << c.shown;
    for (const std::size_t i : {1U, 2U}) {
      EXPECT_EQ(rows[i].status, c.shown);
      EXPECT_EQ(rows[i].failure_code, "collections_retired");
    }
    // Only the status and its code change.
    EXPECT_EQ(rows[2].subscription.desired_release_id, "r1");
  }
}

TEST(CollectionRows, TheReleaseIdIsTheDesiredOneElseTheAcceptedOneWhenAText) {
  // A desired id that is null or a number counts as absent and the accepted one is used. An
  // accepted id that is no text, or a body that is no object, gives no release.
  const struct {
    std::string_view body;
    std::optional<std::string> release;
  } cases[] = {
      {R"({"desiredReleaseId":"d","acceptedReleaseId":"a"})", "d"},
      {R"({"desiredReleaseId":null,"acceptedReleaseId":"a"})", "a"},
      {R"({"desiredReleaseId":7,"acceptedReleaseId":"a"})", "a"},
      {R"({"acceptedReleaseId":["a"]})", std::nullopt},
      {R"(["desiredReleaseId"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    contracts::GroupOperation operation;
    operation.body = contracts::json::value_from_json(c.body).value();
    EXPECT_EQ(collection_release_id(operation), c.release) << c.body;
  }
}

}  // namespace directory_test
}  // namespace kestrom::core

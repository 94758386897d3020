/*
 * Drives the managed-placement calls, the root kind check and the settled-list push, the first two
 * against a real SQLite store in a temporary folder. A placement test writes through the store,
 * then judges the outcome by asking the placement calls or by reading the table over a second, raw
 * connection. Time comes from a manual clock starting at 100 that the fixture hands to the store,
 * so a test that moves the clock can tell from updated_at which rows a call touched. The
 * settled-list test at the end needs no database.
 */
#include "kestrom/core/state.hpp"

#include <gtest/gtest.h>

#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/root.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::RawDb;
using testing::TempDir;

const PlacementAuthority kMe{"acct", "dev"};
const PlacementAuthority kMyOtherDevice{"acct", "dev2"};
const PlacementAuthority kSomeoneElse{"other", "dev9"};
const PlacementTarget kFollow{"g1", "g1"};
const PlacementTarget kCollection{"g1", "c1"};

class PlacementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateStoreOptions options;
    options.clock = &clock_;
    auto store = state_store_open(tmp_ / "state.sqlite3", options);
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests can
    // dereference store_ without checking it.
    ASSERT_TRUE(store) << store.error();
    store_.emplace(std::move(*store));
  }
  // Columns come back as text in the order selected, so index 0 is the path, 5 the active flag and
  // 6 the time. Sorting by path gives the tests fixed row positions.
  std::vector<std::vector<std::string>> rows() {
    return RawDb(tmp_ / "state.sqlite3", true)
        .rows(
            "SELECT path, account_id, device_id, group_id, collection_id, active, updated_at, "
            "owner FROM managed_placements ORDER BY path");
  }

  // Order matters here: members are destroyed last to first, so the store goes before the clock it
  // was given a pointer to and before the folder that holds its file.
  TempDir tmp_;
  contracts::ManualClock clock_{100};
  std::optional<StateStore> store_;
};

TEST_F(PlacementsTest, InsertDerivesTheOwnerAndTakesOverAnExistingRow) {
  ASSERT_TRUE(managed_placement_insert(*store_, "/f", kMe, kFollow));
  ASSERT_TRUE(managed_placement_insert(*store_, "/c", kSomeoneElse, kCollection));
  ASSERT_TRUE(managed_placement_set_active(*store_, "/c", PlacementActivity::Inactive));
  clock_.set_seconds(200);
  ASSERT_TRUE(managed_placement_insert(*store_, "/c", kMe, {"g2", "c2"}));
  // The second insert on /c replaced its account, device and target, set it active again and
  // stamped 200, while /f keeps 100. The owner follows from the target: g1 with g1 gives follow,
  // g2 with c2 gives collection.
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                        {"/c", "acct", "dev", "g2", "c2", "1", "200", "collection"},
                        {"/f", "acct", "dev", "g1", "g1", "1", "100", "follow"}}));
  ASSERT_TRUE(managed_placement_set_active(*store_, "/missing", PlacementActivity::Active));
}

TEST_F(PlacementsTest, ActiveMatchesEveryColumnOfAnActiveRow) {
  ASSERT_TRUE(managed_placement_insert(*store_, "/c", kMe, kCollection));
  EXPECT_TRUE(managed_placement_active(*store_, "/c", kMe, kCollection));
  EXPECT_FALSE(managed_placement_active(*store_, "/c", kMyOtherDevice, kCollection));
  EXPECT_FALSE(managed_placement_active(*store_, "/c", kMe, {"g1", "c2"}));
  EXPECT_FALSE(managed_placement_active(*store_, "/other", kMe, kCollection));
  ASSERT_TRUE(managed_placement_set_active(*store_, "/c", PlacementActivity::Inactive));
  EXPECT_FALSE(managed_placement_active(*store_, "/c", kMe, kCollection));
}

TEST_F(PlacementsTest, ForeignRowsAreThoseOfAnotherAuthorityOrTarget) {
  ASSERT_TRUE(managed_placement_insert(*store_, "/f", kMyOtherDevice, kFollow));
  ASSERT_TRUE(managed_placement_insert(*store_, "/c", kMyOtherDevice, kCollection));
  ASSERT_TRUE(managed_placement_insert(*store_, "/x", kSomeoneElse, kFollow));
  const struct {
    const char* path;
    PlacementTarget target;
    bool foreign;
  } cases[] = {
      {"/f", kFollow, false},      // a follow of this account counts as its own on any device
      {"/c", kCollection, true},   // a collection placement only on its own device
      {"/x", kFollow, true},       // another account
      {"/f", {"g2", "g2"}, true},  // another group
      {"/none", kFollow, false},   // no row
  };
  for (const auto& c : cases) {
    auto foreign = managed_placement_foreign(*store_, c.path, kMe, c.target);
    ASSERT_TRUE(foreign) << foreign.error();
    EXPECT_EQ(*foreign, c.foreign) << c.path;
  }
  // Activity counts as well: /x still belongs to another account, but once inactive it is no
  // longer foreign.
  ASSERT_TRUE(managed_placement_set_active(*store_, "/x", PlacementActivity::Inactive));
  EXPECT_FALSE(*managed_placement_foreign(*store_, "/x", kMe, kFollow));
}

TEST_F(PlacementsTest, DeactivationsRetireTheRightRows) {
  ASSERT_TRUE(managed_placement_insert(*store_, "/mine", kMe, kFollow));
  ASSERT_TRUE(managed_placement_insert(*store_, "/device", kMyOtherDevice, kFollow));
  ASSERT_TRUE(managed_placement_insert(*store_, "/other", kSomeoneElse, kFollow));
  clock_.set_seconds(300);
  ASSERT_TRUE(managed_placements_deactivate_others(*store_, kMe));
  auto after = rows();
  // Each string joins path, active flag and time: /device, 0 and 300. The other device of the same
  // account is retired too, while /mine keeps 1 and its old 100.
  EXPECT_EQ(after[0][0] + after[0][5] + after[0][6], "/device0300");
  EXPECT_EQ(after[1][0] + after[1][5] + after[1][6], "/mine1100");
  EXPECT_EQ(after[2][0] + after[2][5] + after[2][6], "/other0300");

  ASSERT_TRUE(managed_placements_deactivate_account_device(*store_, kMe));
  EXPECT_FALSE(managed_placement_active(*store_, "/mine", kMe, kFollow));
}

TEST_F(PlacementsTest, RootKindCheckRefusesARecordedFolderThatWasReplaced) {
  TempDir folders;
  std::filesystem::create_directories(folders / "managed");
  std::filesystem::create_directories(folders / "library");
  std::filesystem::create_directories(folders / "free");
  const auto identity_of = [](const std::filesystem::path& p) {
    auto root = platform::root_open(p.string());
    return platform::file_identity_format(root->identity());
  };
  const std::string managed = std::filesystem::canonical(folders / "managed").string();
  const std::string library = std::filesystem::canonical(folders / "library").string();
  // Both rows carry the real identity of their folder, so the refusal of the library below comes
  // from its kind and not from a changed identity.
  ASSERT_TRUE(
      store_->execute("INSERT INTO roots (root_id, path, identity, bound_at, kind) VALUES "
                      "('m', ?1, ?2, 0, 'managed'), ('l', ?3, ?4, 0, 'library')",
                      {managed, identity_of(managed), library, identity_of(library)}));

  EXPECT_TRUE(root_kind_check(*store_, (folders / "free").string()));
  EXPECT_TRUE(root_kind_check(*store_, managed));

  auto recorded_library = root_kind_check(*store_, library);
  ASSERT_FALSE(recorded_library);
  EXPECT_EQ(recorded_library.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(recorded_library.error().message(), library + " was replaced");

  // The managed folder swapped for another one of the same name.
  std::filesystem::rename(managed, folders / "old");
  // The first folder still exists under its new name, so the file system cannot give its inode
  // number to this one.
  std::filesystem::create_directories(managed);
  auto swapped = root_kind_check(*store_, managed);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), managed + " was replaced");

  auto missing = root_kind_check(*store_, (folders / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(missing.error().message().rfind((folders / "absent").string() + ": ", 0), 0u);
}

struct FakeFollowState {
  std::vector<int> settled;
};

TEST(FollowSettledTest, KeepsTheNewest200) {
  FakeFollowState follow;
  // The values 0 to 199 reach the limit exactly and nothing is dropped; pushing 200 then removes 0
  // from the front.
  for (int i = 0; i < 200; ++i) follow_settled_push(follow, i);
  EXPECT_EQ(follow.settled.size(), 200u);
  EXPECT_EQ(follow.settled.front(), 0);
  follow_settled_push(follow, 200);
  ASSERT_EQ(follow.settled.size(), 200u);
  EXPECT_EQ(follow.settled.front(), 1);
  EXPECT_EQ(follow.settled.back(), 200);
}

}  // namespace
}  // namespace kestrom::core

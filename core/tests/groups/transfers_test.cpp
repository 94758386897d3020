// Tests of the account's transfer list against the fake service: the page budget and limit, the
// page checks, the room that settled transfers make, and where an adopted transfer is placed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "groups/transfers.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace transfers_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::LocalTransferState;

// Reads the account's transfer list from the fake service page by page and checks what is
// recorded, where the cursor stops and how an adopted transfer ends up in its group. Test data is
// numbered: uuid_of puts the kind into the first part of an id and the number into its tail, so
// the ids of one transfer share a number yet never collide. A transfer is recorded only when
// source_mapped was called for its number. Most tests commit the context before they read and then
// judge the result by the stored state.
std::string uuid_of(int kind, int n) {
  return fmt::format("e{}c2d3e4-0000-4000-8000-{:012d}", kind, n);
}
const std::string kGroup = uuid_of(9, 1);

// The number is both the sequence and the tail of each id. Transfer 7 has sequence "7", a group
// skill of kind 2 and a source skill of kind 4, both ending in 7, so a test can name any part of
// it from the number.
contracts::SkillTransfer transfer_numbered(int n) {
  contracts::SkillTransfer transfer;
  transfer.operation_id = uuid_of(1, n);
  transfer.sequence = std::to_string(n);
  transfer.group_id = kGroup;
  transfer.group_skill_id = uuid_of(2, n);
  transfer.group_revision_id = uuid_of(3, n);
  transfer.source_skill_id = uuid_of(4, n);
  transfer.source_revision_id = uuid_of(5, n);
  transfer.source_version = 1;
  transfer.bundle_hash = std::string(64, 'a');
  transfer.install_name = "moved-skill";
  transfer.transferred_at = "2026-01-01T00:00:00Z";
  return transfer;
}

class Transfers : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  Transfers() {
    context.group_sync_enabled = true;
    // The budget limits how many pages one read may ask for, so ten pages of a hundred let a run
    // see at most 1000 transfers.
    context.transfer_page_budget = 10;
  }
  // The source skill of transfer n is mapped here, so the transfer concerns this computer.
  void source_mapped(int n) {
    contracts::SkillState& mapping = context.partition->mappings[uuid_of(4, n)];
    mapping.cloud_id = uuid_of(4, n);
  }
  std::size_t transfer_requests() {
    std::size_t count = 0;
    for (const auto& request : service.requests()) {
      if (request.path != "/account/transfers") continue;
      ++count;
      // Checked on each request, so a page asked for with another limit fails the test even when
      // the count is right.
      EXPECT_EQ(*request.query_value("limit"), "100");
    }
    return count;
  }
};

TEST_F(Transfers, TenPagesOfAHundredInARunThenTheReadStopsIncompleteAndGoesOnNextRun) {
  // Fifty more than one run can read, so the first run has to stop with pages left and the second
  // needs just one more.
  for (int n = 1; n <= 1050; ++n) service.transfer_add(account.account_id, transfer_numbered(n));
  // Number 7 lies within the first 1000 transfers and number 1040 beyond them, so each run finds
  // exactly one that concerns this computer.
  source_mapped(7);
  source_mapped(1040);
  ASSERT_TRUE(sync_commit(context));
  auto first = transfers_fetch(context);
  ASSERT_TRUE(first) << sync_error_display(first.error());
  // Running out of budget is no error: the call succeeds and answers false, and the reason is
  // stored as the transfer failure.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(context.transfers_complete);
  EXPECT_EQ(transfer_requests(), 10U);
  contracts::FollowState follows = stored().follows;
  EXPECT_EQ(follows.transfer_failure, "transfer_incomplete");
  EXPECT_EQ(follows.transfer_after, "1000");
  // Only the transfer that concerns this computer is recorded; the cursor passed the others.
  ASSERT_EQ(follows.transfers.size(), 1U);
  EXPECT_EQ(follows.transfers.begin()->second.state, LocalTransferState::Pending);

  // The second run reads through the sync run's seam, as its deletion cleanup does.
  group_follows_attach(context);
  ASSERT_NE(context.transfer_list, nullptr);
  // Gives the second run its own pages. It starts after the stored cursor, "1000", and reads the
  // remaining 50.
  context.transfer_page_budget = 10;
  ASSERT_TRUE(context.transfer_list->transfers_fetch(context).value());
  EXPECT_TRUE(context.transfers_complete);
  follows = stored().follows;
  // A read that reaches the end clears the failure the earlier run had stored.
  EXPECT_FALSE(follows.transfer_failure);
  EXPECT_EQ(follows.transfer_after, "1050");
  EXPECT_EQ(follows.transfers.size(), 2U);
}

TEST_F(Transfers, PagesThatBreakTheOrderOrTheCursorRulesAreRefused) {
  const auto page = [](std::vector<int> sequences, std::optional<std::string> next_after) {
    contracts::SkillTransferPage out;
    for (int n : sequences) out.items.push_back(transfer_numbered(n));
    out.next_after = std::move(next_after);
    return out;
  };
  struct Case {
    contracts::SkillTransferPage page;
    std::optional<std::string> after;
    std::string message;  // empty: accepted
  };
  // Sequences must rise as numbers, so 9 before 10 is right although text order says otherwise,
  // and they must lie after the cursor, so 5 after "5" is refused. The next cursor must equal the
  // last item: "6" fits a page ending in 6 but not one ending in 7. An empty page may not name
  // one.
  const std::vector<Case> cases = {
      {page({9, 10}, std::nullopt), std::nullopt, ""},
      {page({10, 9}, std::nullopt), std::nullopt, "transfer page order"},
      {page({5}, std::nullopt), "5", "transfer page order"},
      {page({6}, "6"), "5", ""},
      {page({6, 7}, "6"), std::nullopt, "transfer page"},
      {page({}, "6"), std::nullopt, "transfer page"},
      {page({}, std::nullopt), "5", ""},
  };
  for (const Case& c : cases) {
    auto checked = transfer_page_check(c.page, c.after, kTransferPageLimit);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.message) << json::to_json(c.page);
  }
  contracts::SkillTransferPage same_ids = page({3}, std::nullopt);
  // A transfer makes a new skill in the group, so a source and a group skill with the same id are
  // refused even when the page is in order.
  same_ids.items[0].source_skill_id = same_ids.items[0].group_skill_id;
  EXPECT_EQ(transfer_page_check(same_ids, std::nullopt, 100).error().message(), "skill transfer");

  // A broken page from the service is recorded as the read's failure, with nothing recorded.
  source_mapped(10);
  ASSERT_TRUE(sync_commit(context));
  service.fault_body_queue("GET", "/account/transfers", 200,
                           json::to_json(page({10, 9}, std::nullopt)));
  EXPECT_FALSE(transfers_fetch(context).value());
  EXPECT_EQ(stored().follows.transfer_failure, "protocol_violation");
  EXPECT_TRUE(stored().follows.transfers.empty());
}

TEST_F(Transfers, SettledTransfersTheCursorPassedMakeRoomWhenTheMapIsFull) {
  contracts::FollowState& follows = context.partition->follows;
  // Fills the map up to its limit with adopted transfers, which have nothing left to do and can be
  // dropped.
  for (int n = 1; n <= 1000; ++n) {
    follows.transfers.emplace(
        uuid_of(2, n),
        contracts::LocalTransfer{transfer_numbered(n), LocalTransferState::Adopted, std::nullopt});
  }
  // One kept copy whose skill is still mapped here stays recorded, so cleanup leaves it alone.
  follows.transfers.at(uuid_of(2, 3)).state = LocalTransferState::KeptHere;
  source_mapped(3);
  // The cursor has passed all of these entries, so dropping them is final: the service will not
  // list them again.
  follows.transfer_after = "1000";
  source_mapped(1001);
  ASSERT_TRUE(sync_commit(context));
  service.transfer_add(account.account_id, transfer_numbered(1001));
  ASSERT_TRUE(transfers_fetch(context).value());
  const contracts::FollowState after = stored().follows;
  EXPECT_FALSE(after.transfer_failure);
  // Of the 1000 entries only number 3 is left, kept because its skill is still mapped here. The
  // new transfer 1001 is the second.
  EXPECT_EQ(after.transfers.size(), 2U);
  EXPECT_TRUE(after.transfers.contains(uuid_of(2, 3)));
  EXPECT_EQ(after.transfers.at(uuid_of(2, 1001)).state, LocalTransferState::Pending);

  // A thousand pending ones stay, and a new one stops the read with the cursor before it.
  for (int n = 2000; context.partition->follows.transfers.size() < kTransfersLimit; ++n) {
    context.partition->follows.transfers.emplace(
        uuid_of(2, n),
        contracts::LocalTransfer{transfer_numbered(n), LocalTransferState::Pending, std::nullopt});
  }
  source_mapped(3000);
  ASSERT_TRUE(sync_commit(context));
  service.transfer_add(account.account_id, transfer_numbered(3000));
  EXPECT_FALSE(transfers_fetch(context).value());
  EXPECT_EQ(stored().follows.transfer_failure, "transfer_limit");
  // The cursor stays at the last transfer that was dealt with. Moving it to 3000 would skip a
  // transfer that was never recorded.
  EXPECT_EQ(stored().follows.transfer_after, "1001");
}

TEST_F(Transfers, AnAdoptedTransferIsPlacedInTheGroupsFolderAndLoadsAgain) {
  contracts::FollowedGroup group;
  group.group_id = kGroup;
  group.name = "Team";
  group.visibility = "private";
  group.grant = contracts::FollowGrant{1, 2, "2026-01-01T00:00:00Z"};
  // Spelled out by hand and not taken from group_folder_path, so the test also fixes where a
  // group's folder lies.
  const fs::path group_folder = home / ".kestrom" / "groups" / account.account_id / kGroup;
  group.folder = group_folder.string();
  context.partition->follows.groups.emplace(kGroup, group);
  source_mapped(1);
  const contracts::SkillTransfer transfer = transfer_numbered(1);
  context.partition->follows.transfers.emplace(
      transfer.group_skill_id,
      contracts::LocalTransfer{transfer, LocalTransferState::Pending, std::nullopt});
  context.partition->follows.adoption_failures[transfer.group_skill_id] = 2;
  contracts::GroupHead head;
  head.skill_id = transfer.group_skill_id;
  head.install_name = transfer.install_name;
  head.current_revision_id = transfer.group_revision_id;
  // The head has another hash than the transfer, so the check of local_hash below can tell which
  // of the two was taken.
  head.bundle_hash = std::string(64, 'b');  // the group's head moved on since
  // The source skill's own folder, where the personal library had it.
  const fs::path source = home / "library" / "moved-skill";
  // The generation, 2, is the one in the group's grant. The source folder is passed in, yet the
  // record must point into the group's folder.
  ASSERT_TRUE(transfer_adopt(*context.partition, kGroup, 2, transfer, head, source));
  ASSERT_TRUE(sync_commit(context));

  const contracts::FollowState follows = stored().follows;
  const contracts::GroupSkill& skill = follows.groups.at(kGroup).skills.at(head.skill_id);
  EXPECT_EQ(fs::path(skill.folder), group_folder / head.skill_id);
  EXPECT_EQ(skill.status, contracts::GroupSkillStatus::GettingReady);
  // The group's head has moved on, so no common base is recorded. The local hash is that of the
  // transferred bundle, which is what this computer had.
  EXPECT_FALSE(skill.base);
  EXPECT_EQ(skill.local_hash, transfer.bundle_hash);
  EXPECT_EQ(follows.transfers.at(transfer.group_skill_id).state, LocalTransferState::Adopted);
  // Adoption succeeded, so the two earlier failures no longer count.
  EXPECT_TRUE(follows.adoption_failures.empty());
  // The skill now belongs to the group. A personal mapping left behind would have the same skill
  // on record twice.
  EXPECT_FALSE(stored().mappings.contains(transfer.source_skill_id));

  // Works on a copy, so removing the groups does not touch the partition of the context. Without
  // the followed group there is nowhere to put the skill, and the adoption is refused.
  contracts::Partition without_group = *context.partition;
  without_group.follows.groups.clear();
  EXPECT_EQ(transfer_adopt(without_group, kGroup, 2, transfer, head, source).error().message(),
            "followed group");
}

}  // namespace transfers_test
}  // namespace kestrom::core

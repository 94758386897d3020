// Tests of the sync area: bounds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/sync.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace {

using contracts::FollowedGroup;
using contracts::GroupSkill;
using contracts::GroupWrite;
using contracts::Partition;

// Drives partition_bounds_check by building a Partition in memory, changing one thing, writing it
// out as JSON and asserting the exact error that comes back. The builders at the top give a
// document and parts that pass, so a failing case fails through its own change. As the check takes
// text, a case goes through the reader before any bound is looked at. The last test is different:
// it calls hub_history_minimum on the struct itself, with no document in between.
constexpr std::string_view kIssuer = "https://svc.test";

// Pads n in decimal to twelve digits, so uuid(10) ends in 000000000010 and different small numbers
// give different well-formed ids.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
// Sixty-four copies of one character: hash('a') has the shape of a lower-case hex digest, while
// hash('A') is wrong in letter case alone.
std::string hash(char c) { return std::string(64, c); }

const contracts::Account kAccount{uuid(1), uuid(2)};

Partition fresh() { return contracts::partition_document_new(kIssuer, kAccount); }

// A follow write that passes its own check.
GroupWrite follow_write(int n) { return contracts::follow_write_new(uuid(n), uuid(100), 1); }

// A followed group with one placed skill that passes every check.
FollowedGroup placed_group() {
  FollowedGroup group;
  group.group_id = uuid(100);
  group.name = "Team";
  group.folder = "/home/p/groups/team";
  GroupSkill skill;
  skill.skill_id = uuid(200);
  skill.install_name = "pdf-tools";
  skill.generation = 1;
  // The last part of the path is the skill id, not the install name. The placement check depends
  // on this, as a case below shows by swapping in "pdf-tools".
  skill.folder = *group.folder + "/" + skill.skill_id;
  skill.latest.skill_id = skill.skill_id;
  // The map key repeats the id held inside the entry. Groups follow the same rule, and the "group
  // key" case breaks it.
  group.skills.emplace(skill.skill_id, skill);
  return group;
}

// Both begin() calls are dereferenced unchecked, so the partition must already hold a group with a
// skill. The reference points into p, and edits through it change the document under test.
GroupSkill& only_skill(Partition& p) {
  return p.follows.groups.begin()->second.skills.begin()->second;
}

Result<Partition, SyncError> check(const Partition& p) {
  // value() needs the write to have succeeded, so a case may only make changes that the writer can
  // still express.
  return partition_bounds_check(contracts::partition_document_write(p).value(), kIssuer, kAccount);
}

TEST(PartitionBoundsCheck, AFreshDocumentAndOneWithAPlacedGroupPass) {
  auto checked = check(fresh());
  ASSERT_TRUE(checked) << checked.error();
  // The check hands back the document it parsed. Equality with a newly built one shows that
  // writing and reading lose nothing.
  EXPECT_EQ(*checked, fresh());
  Partition p = fresh();
  p.follows.groups.emplace(uuid(100), placed_group());
  p.follows.queue.push_back(follow_write(10));
  EXPECT_TRUE(check(p)) << check(p).error();
  // Without an expected account the document is checked for the issuer alone.
  EXPECT_TRUE(partition_bounds_check(contracts::partition_document_write(p).value(), kIssuer,
                                     std::nullopt));
}

TEST(PartitionBoundsCheck, AnUnreadableDocumentNamesTheReadersMessage) {
  // Written by hand because the missing needsSnapshot field is the point of the test. Doubled
  // braces are fmt's escape for a single one.
  const std::string minimal = fmt::format(
      R"({{"schema":1,"issuer":"{}","account":{{"accountID":"{}","deviceID":"{}"}},)"
      R"("cloud":{{}},"mappings":{{}},"queue":[],"receipts":{{}},"retained":[],"deferred":[],)"
      R"("memberships":[],"subscriptions":[],"authorizationStopped":false,"retryCount":0}})",
      kIssuer, kAccount.account_id, kAccount.device_id);
  auto failed = partition_bounds_check(minimal, kIssuer, kAccount);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::RecoveryRequired);
  EXPECT_EQ(sync_error_code(failed.error()), "recovery_required");
  // rfind with position 0 can only match at the start, so this is a prefix test. The column number
  // is left out of the comparison.
  EXPECT_EQ(
      sync_error_text(failed.error())
          .rfind("sync state cannot be read: missing field `needsSnapshot` at line 1 column ", 0),
      0u)
      << failed.error();
}

TEST(PartitionBoundsCheck, AnotherSchemaIssuerAccountOrDeviceIsAMismatch) {
  // All four changes give the same error, so a caller cannot tell a foreign schema from a foreign
  // issuer, account or device.
  const std::function<void(Partition&)> changes[] = {
      [](Partition& p) { p.schema = 2; },
      [](Partition& p) { p.issuer = "https://other.test"; },
      [](Partition& p) { p.account.account_id = "00000000-0000-4000-8000-00000000000A"; },
      [](Partition& p) { p.account.device_id = uuid(3); },
  };
  for (const auto& change : changes) {
    Partition p = fresh();
    change(p);
    auto failed = check(p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SyncError::account_mismatch());
    EXPECT_EQ(sync_error_text(failed.error()), "this belongs to a different account or device");
  }
}

TEST(PartitionBoundsCheck, EachBreachNamesWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(Partition&)> change;
    std::string display;  // empty: the document passes
  };
  // Shared prefix of the followed-group messages. Breaches in a queued write's body or in the hub
  // approval do not carry it, so those cases spell out their whole text.
  const std::string state = "recovery required: followed group state: ";
  const auto with_group = [](Partition& p) { p.follows.groups.emplace(uuid(100), placed_group()); };
  // Limits are tested on both sides: 200 settled writes pass and 201 fail. The 200 are copies of
  // one write, so repeats within the settled list are no breach. The oversized queue and retained
  // lists hold default entries, yet the size is what gets reported.
  const Case cases[] = {
      {"200 settled", [](Partition& p) { p.follows.settled.assign(200, follow_write(10)); }, ""},
      {"201 settled", [](Partition& p) { p.follows.settled.assign(201, follow_write(10)); },
       state + "exceeds its bounds"},
      {"1001 queued", [](Partition& p) { p.follows.queue.assign(1001, GroupWrite{}); },
       state + "exceeds its bounds"},
      {"1001 retained",
       [](Partition& p) { p.follows.retained.assign(1001, contracts::RetainedGroupWrite{}); },
       state + "exceeds its bounds"},
      {"group key", [](Partition& p) { p.follows.groups.emplace(uuid(101), placed_group()); },
       state + "group"},
      {"membership version 0",
       [&](Partition& p) {
         with_group(p);
         p.follows.groups.begin()->second.membership_version = 0;
       },
       state + "group"},
      {"membership version past the range",
       [&](Partition& p) {
         with_group(p);
         // This is 2^31, one more than a signed 32-bit integer can hold.
         p.follows.groups.begin()->second.membership_version = 2'147'483'648;
       },
       state + "group"},
      {"unknown role",
       [&](Partition& p) {
         with_group(p);
         p.follows.groups.begin()->second.role = "admin";
       },
       state + "group"},
      {"skill without a group folder",
       [&](Partition& p) {
         with_group(p);
         // The skill keeps its own folder, so what fails is a placed skill whose group has no
         // folder.
         p.follows.groups.begin()->second.folder.reset();
       },
       state + "skill placement"},
      {"skill folder named for its install name",
       [&](Partition& p) {
         with_group(p);
         only_skill(p).folder = "/home/p/groups/team/pdf-tools";
       },
       state + "skill placement"},
      {"upper-case local hash",
       [&](Partition& p) {
         with_group(p);
         only_skill(p).local_hash = hash('A');
       },
       state + "skill placement"},
      {"5 merged conflicts",
       [&](Partition& p) {
         with_group(p);
         // Five is the highest accepted count; the next case goes one over.
         only_skill(p).merged_conflicts = 5;
       },
       ""},
      {"6 merged conflicts",
       [&](Partition& p) {
         with_group(p);
         only_skill(p).merged_conflicts = 6;
       },
       state + "skill merge"},
      {"the same write retained and queued",
       [](Partition& p) {
         // The retained entry is valid by itself, with uncertain and blocked both set. Only its
         // id, uuid(10), shared with the queued write, breaks a rule.
         GroupWrite blocked = follow_write(10);
         blocked.uncertain = true;
         blocked.blocked = "operation_receipt_requires_review";
         p.follows.retained.push_back({blocked, std::nullopt});
         p.follows.queue.push_back(follow_write(10));
       },
       state + "duplicate write"},
      {"retained without a block",
       [](Partition& p) {
         p.follows.retained.push_back({follow_write(10), std::nullopt});
       },
       state + "retained write"},
      {"a follow write carrying an authority",
       [](Partition& p) {
         GroupWrite write = follow_write(10);
         // A follow write may not carry this field. The error names the write by its id, so the
         // message ends with uuid(10) instead of a general group state.
         write.body.set("authority", contracts::json::Value::object({
                                         {"membershipVersion", contracts::json::Value::integer(1)},
                                         {"followGeneration", contracts::json::Value()},
                                     }));
         p.follows.queue.push_back(write);
       },
       "recovery required: queued group write " + uuid(10) + " cannot be read"},
      {"transfer cursor 0", [](Partition& p) { p.follows.transfer_after = "0"; },
       state + "transfers"},
      {"transfer under another key",
       [](Partition& p) {
         contracts::LocalTransfer local;
         local.transfer = {uuid(1),   "7", uuid(100), uuid(200),   uuid(201),   uuid(300),
                           uuid(301), 1,   hash('a'), "pdf-tools", "2026-01-01"};
         // The transfer's own first field is uuid(1), so the key uuid(999) does not match it.
         p.follows.transfers.emplace(uuid(999), local);
       },
       state + "transfer"},
      {"approval at sequence 0",
       [](Partition& p) {
         // Sequence "0" is allowed here although the transfer cursor refuses it. "01" in the next
         // case is refused for its leading zero.
         p.hub_restore_approval = {{uuid(5), uuid(6), "0", hash('b')}};
       },
       ""},
      {"approval with a leading zero",
       [](Partition& p) {
         p.hub_restore_approval = {{uuid(5), uuid(6), "01", hash('b')}};
       },
       "recovery required: hub restore approval is invalid"},
  };
  for (const auto& c : cases) {
    Partition p = fresh();
    c.change(p);
    auto checked = check(p);
    if (c.display.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      // The assertion guards the error() call below, which needs a failed result.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(sync_error_display(checked.error()), c.display) << c.name;
    }
  }
}

TEST(PartitionBoundsCheck, TheFirstBreachInCheckingOrderIsReported) {
  // Too many settled writes and a bad group: the sizes come first.
  Partition p = fresh();
  p.follows.settled.assign(201, follow_write(10));
  p.follows.groups.emplace(uuid(101), placed_group());
  p.hub_restore_approval = {{"x", "y", "z", "w"}};
  EXPECT_EQ(sync_error_display(check(p).error()),
            "recovery required: followed group state: exceeds its bounds");
  // With the sizes in range again, the group stored under uuid(101) but holding uuid(100) is the
  // next breach found. The broken approval is still hidden behind it.
  p.follows.settled.clear();
  EXPECT_EQ(sync_error_display(check(p).error()), "recovery required: followed group state: group");
}

TEST(PartitionBoundsCheck, HubHistoryMinimum) {
  Partition p = fresh();
  // The star opens the Result; the empty optional inside is a success meaning that there is no
  // minimum.
  EXPECT_EQ(*hub_history_minimum(p), std::nullopt);
  p.highest_acknowledged_sequence = "99";
  p.hub_restore_approval = {{uuid(5), uuid(6), "100", hash('b')}};
  // Compared as text, "99" would sort after "100". The expected answer is the numerically larger
  // one.
  EXPECT_EQ(*hub_history_minimum(p), "100");
  // The leading zero makes the sequence invalid, and that fails the call even though the approval
  // still holds a usable "100".
  p.highest_acknowledged_sequence = "0100";
  auto failed = hub_history_minimum(p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncError::recovery_required("invalid local Hub history minimum"));
}

}  // namespace
}  // namespace kestrom::core

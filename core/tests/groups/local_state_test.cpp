// Tests of this computer's agent choices for group skills and the saved agents of deactivated
// ones, on a real state database.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "kestrom/core/groups.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/state_test_support.hpp"

namespace kestrom::core {
namespace local_state_test {

const std::string kGroup = "b1c2d3e4-0000-4000-8000-0000000000d1";
const std::string kSkill = "b1c2d3e4-0000-4000-8000-0000000000c1";
const GroupStateOwner kOwner{"https://kestrom.test", "acct-1"};

class GroupLocalState : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  StateStore store = state_store_open(tmp.path() / "state.sqlite3").value();

  std::string row_text(const std::string& sql) {
    auto row = store.query_row(sql);
    if (!row || !*row) return "<none>";
    std::string out;
    for (std::size_t i = 0; i < 3; ++i) {
      if (i) out += '|';
      auto integer = (*row)->integer(i);
      out += integer ? std::to_string(*integer) : (*row)->text(i).value();
    }
    return out;
  }
  std::int64_t count(const std::string& table) {
    return store.query_row("SELECT COUNT(*) FROM " + table).value()->integer(0).value();
  }
};

TEST_F(GroupLocalState, ChoiceRowsKeepTwoColumnsAndTheRestAsJsonAndOnlyWhileTheyDiffer) {
  // Nothing recorded: every choosable agent on.
  auto empty = group_agent_choices_read(store, kOwner);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->by_group.empty() && empty->by_skill.empty());
  const AgentChoices all_on{{"antigravity", true}, {"claude", true}, {"codex", true}};
  EXPECT_EQ(group_skill_effective_agents(*empty, kGroup, kSkill), all_on);
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, kGroup, kSkill, all_on));
  EXPECT_EQ(count("group_agent_choices"), 0);

  const AgentChoices mixed{{"antigravity", true}, {"claude", true}, {"codex", false}};
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, kGroup, kSkill, mixed));
  EXPECT_EQ(row_text("SELECT claude, codex, extra_agents FROM group_agent_choices"),
            R"(1|0|{"antigravity":true})");
  auto read = group_agent_choices_read(store, kOwner);
  ASSERT_TRUE(read);
  EXPECT_EQ(group_skill_effective_agents(*read, kGroup, kSkill), mixed);
  // All three on again: the skill follows its group, so its row goes.
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, kGroup, kSkill, all_on));
  EXPECT_EQ(count("group_agent_choices"), 0);

  // A whole-group choice replaces the skill rows; a skill equal to it keeps no row.
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, kGroup, kSkill, mixed));
  const AgentChoices claude_only{{"antigravity", false}, {"claude", true}, {"codex", false}};
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, kGroup, std::nullopt, claude_only));
  EXPECT_EQ(count("group_agent_choices"), 1);
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, kGroup, kSkill, claude_only));
  EXPECT_EQ(count("group_agent_choices"), 1);

  // The columns win over keys of the same name; agents that are not choosable stay.
  ASSERT_TRUE(
      store.execute("UPDATE group_agent_choices SET extra_agents = "
                    "'{\"codex\":true,\"pi\":true}'"));
  read = group_agent_choices_read(store, kOwner);
  ASSERT_TRUE(read);
  EXPECT_EQ(
      read->by_group.at(kGroup),
      (AgentChoices{{"antigravity", false}, {"claude", true}, {"codex", false}, {"pi", true}}));

  ASSERT_TRUE(store.execute("UPDATE group_agent_choices SET extra_agents = '[1]'"));
  auto broken = group_agent_choices_read(store, kOwner);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), LibraryErrorKind::IncompatibleState);
  EXPECT_TRUE(broken.error().message().starts_with("group agents: "));
}

TEST_F(GroupLocalState, TheRowLimitRefusesOnlyNewKeys) {
  ASSERT_TRUE(store.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
      "INSERT INTO group_agent_choices (issuer, account_id, group_id, skill_id, claude, codex, "
      "created_at) SELECT ?1, ?2, 'g-' || i, '', 1, 0, 5 FROM n",
      {SqlValue(kOwner.issuer), SqlValue(kOwner.account_id)}));
  const AgentChoices codex_only{{"antigravity", false}, {"claude", false}, {"codex", true}};
  auto refused = group_agent_choices_write(store, kOwner, kGroup, std::nullopt, codex_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LibraryError::refused(
                "agent_choices_full",
                "this computer already keeps 4096 agent choices for group skills; set a group "
                "skill you changed before back to the agents the rest of its group uses, or "
                "choose for a whole group, which replaces the choices for its skills"));
  EXPECT_EQ(count("group_agent_choices"), 4096);
  // An existing key is updated, and keeps its first time.
  ASSERT_TRUE(group_agent_choices_write(store, kOwner, "g-7", std::nullopt, codex_only));
  EXPECT_EQ(row_text("SELECT claude, codex, created_at FROM group_agent_choices WHERE "
                     "group_id = 'g-7'"),
            "0|1|5");
  // Another account has room of its own.
  EXPECT_TRUE(group_agent_choices_write(store, {kOwner.issuer, "acct-2"}, kGroup, std::nullopt,
                                        codex_only));
}

TEST_F(GroupLocalState, SavedAgentsAreTakenOnce) {
  const AgentChoices codex_only{{"antigravity", false}, {"claude", false}, {"codex", true}};
  ASSERT_TRUE(group_saved_agents_save(store, kOwner, kGroup, kSkill, codex_only));
  ASSERT_TRUE(group_saved_agents_save(store, kOwner, kGroup, kSkill, codex_only));
  EXPECT_EQ(count("group_saved_agents"), 1);
  auto first = group_saved_agents_take(store, kOwner, kGroup, kSkill);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<AgentChoices>(codex_only));
  auto second = group_saved_agents_take(store, kOwner, kGroup, kSkill);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  // An unreadable row is gone all the same.
  ASSERT_TRUE(group_saved_agents_save(store, kOwner, kGroup, kSkill, codex_only));
  ASSERT_TRUE(store.execute("UPDATE group_saved_agents SET extra_agents = 'nope'"));
  auto broken = group_saved_agents_take(store, kOwner, kGroup, kSkill);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), LibraryErrorKind::IncompatibleState);
  EXPECT_EQ(count("group_saved_agents"), 0);

  ASSERT_TRUE(group_saved_agents_save(store, kOwner, kGroup, kSkill, codex_only));
  ASSERT_TRUE(group_saved_agents_save(store, kOwner, kGroup, "other", codex_only));
  ASSERT_TRUE(group_saved_agents_delete(store, kOwner, kGroup, std::nullopt));
  EXPECT_EQ(count("group_saved_agents"), 0);
}

TEST_F(GroupLocalState, InactiveMarksAreKeptPerIssuerAndAccountAndSetTwiceKeepOneRow) {
  const GroupStateOwner other_account{kOwner.issuer, "acct-2"};
  const GroupStateOwner other_issuer{"https://other.test", kOwner.account_id};
  ASSERT_TRUE(group_inactive_set(store, kOwner, kGroup, GroupActivity::Inactive));
  ASSERT_TRUE(store.execute("UPDATE group_inactive SET updated_at = 5"));
  ASSERT_TRUE(group_inactive_set(store, kOwner, kGroup, GroupActivity::Inactive));
  EXPECT_EQ(count("group_inactive"), 1);
  EXPECT_NE(row_text("SELECT updated_at, group_id, issuer FROM group_inactive").substr(0, 2), "5|");
  ASSERT_TRUE(group_inactive_set(store, other_issuer, "g-2", GroupActivity::Inactive));

  EXPECT_EQ(group_inactive_list(store, kOwner).value(), std::set<std::string>{kGroup});
  EXPECT_TRUE(group_inactive_contains(store, kOwner, kGroup).value());
  EXPECT_FALSE(group_inactive_contains(store, other_account, kGroup).value());
  EXPECT_TRUE(group_inactive_list(store, other_account).value().empty());
  const std::set<std::pair<std::string, std::string>> everywhere{
      {std::string(kOwner.account_id), kGroup}, {std::string(kOwner.account_id), "g-2"}};
  EXPECT_EQ(group_inactive_everywhere_read(store).value(), everywhere);

  ASSERT_TRUE(group_inactive_set(store, kOwner, kGroup, GroupActivity::Active));
  ASSERT_TRUE(group_inactive_set(store, kOwner, kGroup, GroupActivity::Active));
  EXPECT_FALSE(group_inactive_contains(store, kOwner, kGroup).value());
  EXPECT_EQ(count("group_inactive"), 1);
}

}  // namespace local_state_test
}  // namespace kestrom::core

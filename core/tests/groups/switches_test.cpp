// Tests of the group switches on a real home: a whole group turned inactive and a skill turned
// off and on again with its agents remembered, and one agent switched for every placed group
// skill with the report's reasons for what it left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "groups/placement.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/state.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace switches_test {

namespace fs = std::filesystem;
using contracts::GroupSkillStatus;

// Switches groups, skills and agents on a home with real folders and checks both sides of the
// result: the choices kept in the store and the links in the agent's skills folder. The fixture
// follows one group with two installed skills, team-1 and team-2, and places them before each test
// starts. The tests then call the switches in sequence, and later steps depend on what earlier
// ones stored, so their order matters.
const std::string kGroup = "d1c2d3e4-0000-4000-8000-000000000001";

// Pads the number to 12 digits, so 1 gives an id ending in 000000000001. The fixture also takes
// revision ids from here, starting at 501, which keeps them apart from the skill ids.
std::string skill_id_of(int n) { return fmt::format("a1b2c3d4-0000-4000-8000-{:012d}", n); }

class GroupSwitches : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  GroupSwitches() {
    group_follows_attach(context);
    context.group_sync_enabled = true;
    // The agents' skills folders have to be there before placement. The last test removes Claude's
    // and shows that a skill then cannot be shown for it.
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".claude" / "skills");
    // Set before skill_add runs, because that method builds each skill's path from this member.
    folder = group_folder_path(home, account.account_id, kGroup);
    contracts::FollowedGroup group;
    group.group_id = kGroup;
    group.name = "Team";
    group.visibility = "private";
    group.grant = contracts::FollowGrant{1, 1, "2026-01-01T00:00:00Z"};
    group.folder = folder.string();
    // The group has to be in the partition first: skill_add looks it up with at(), which throws
    // for a missing key.
    context.partition->follows.groups.emplace(kGroup, group);
    for (int n = 1; n <= 2; ++n) skill_add(n);
    // These checks are EXPECT and not ASSERT because an ASSERT returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(group_folder_chain_make(home, account.account_id, kGroup));
    EXPECT_TRUE(managed_placement_insert(engine.store(), folder.string(),
                                         {account.account_id, account.device_id},
                                         {kGroup, kGroup}));
    // Creates the links that the first test looks for before it has switched anything. It comes
    // after both skills have their files and the group folder is registered.
    group_placements_apply(context, kGroup);
    EXPECT_TRUE(sync_commit(context));
  }

  void skill_add(int n) {
    contracts::GroupSkill skill;
    skill.skill_id = skill_id_of(n);
    skill.install_name = fmt::format("team-{}", n);
    skill.generation = 1;
    // The folder is named by the skill id, while the link an agent sees carries the install name,
    // such as team-1. Tests look for files by id and for links by name.
    skill.folder = (folder / skill.skill_id).string();
    skill.status = GroupSkillStatus::Installed;
    skill.latest.skill_id = skill.skill_id;
    skill.latest.install_name = skill.install_name;
    skill.latest.version = 1;
    skill.latest.current_revision_id = skill_id_of(500 + n);
    // With base equal to latest, the skill counts as up to date and the switches are tested
    // without an update in between.
    skill.base = skill.latest;
    fs::create_directories(skill.folder);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the fixture places the skill.
    std::ofstream(fs::path(skill.folder) / "SKILL.md")
        << fmt::format("---\nname: {}\ndescription: d\n---\n", skill.install_name);
    context.partition->follows.groups.at(kGroup).skills.emplace(skill.skill_id, skill);
  }
  bool claude_links(int n) {
    // Looks at the link itself and not at what it points to, so it tells whether the skill is
    // shown to Claude, not whether its files are there.
    return fs::is_symlink(home / ".claude" / "skills" / fmt::format("team-{}", n));
  }
  AgentChoices skill_agents(int n) {
    // Reads the choices from the store on each call, so the tests see what a switch saved and not
    // a copy held in memory.
    auto choices = group_agent_choices_read(engine.store(), {context.issuer, account.account_id});
    EXPECT_TRUE(choices);
    return group_skill_effective_agents(*choices, kGroup, skill_id_of(n));
  }

  fs::path folder;
};

TEST_F(GroupSwitches, AnInactiveGroupHidesItsSkillsAndRefusesToActivateOneOfThem) {
  ASSERT_TRUE(claude_links(1));
  auto off = group_active_set(context, kGroup, GroupActivity::Inactive);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(claude_links(1));
  // Turning the group off takes away only the link. The skill's own files stay in the group
  // folder, which is what lets the group be activated again below.
  EXPECT_TRUE(fs::exists(folder / skill_id_of(1) / "SKILL.md"));

  // The state of the group comes before that of the skill: a single skill cannot be shown while
  // the whole group is off, and the caller gets a local conflict that says what to do first.
  auto refused = group_skill_active_set(context, kGroup, skill_id_of(1), GroupActivity::Active);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(refused.error().message(),
            "this whole group is inactive on this computer; activate the group first");
  // Deactivating one of its skills is still allowed, and activating the group keeps that.
  ASSERT_TRUE(group_skill_active_set(context, kGroup, skill_id_of(2), GroupActivity::Inactive));
  ASSERT_TRUE(group_active_set(context, kGroup, GroupActivity::Active));
  EXPECT_TRUE(claude_links(1));
  EXPECT_FALSE(claude_links(2));

  // The prologue's refusals, in their order.
  EXPECT_EQ(group_skill_active_set(context, kGroup, skill_id_of(9), GroupActivity::Active)
                .error()
                .message(),
            "this group has no such skill on this computer");
  EXPECT_EQ(group_active_set(context, "d1c2d3e4-0000-4000-8000-000000000009", GroupActivity::Active)
                .error()
                .message(),
            "this account does not follow the group");
  // Switched off last because the flag would affect every call after it. The group is followed and
  // the same call succeeded above, so the refusal comes from the flag alone.
  context.group_sync_enabled = false;
  auto unavailable = group_active_set(context, kGroup, GroupActivity::Active);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind(), SyncError::Kind::Unavailable);
  EXPECT_EQ(unavailable.error().message(), "following groups is not available on this service");
}

TEST_F(GroupSwitches, ADeactivatedSkillGetsItsOwnAgentsBack) {
  // Only Claude is on. A choice that differs from "every agent" is needed here, as otherwise a
  // restored selection would look the same as the default.
  const AgentChoices chosen{{"antigravity", false}, {"claude", true}, {"codex", false}};
  auto set = group_skill_agents_set(context, kGroup, skill_id_of(1), chosen);
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(group_skill_active_set(context, kGroup, skill_id_of(1), GroupActivity::Inactive));
  EXPECT_FALSE(claude_links(1));
  // The effective choices of an inactive skill are off for every agent. The selection made above
  // is remembered apart from them.
  for (const auto& [agent, on] : skill_agents(1)) EXPECT_FALSE(on) << agent;
  // Off again saves nothing, so the first selection survives.
  ASSERT_TRUE(group_skill_active_set(context, kGroup, skill_id_of(1), GroupActivity::Inactive));
  // Giving the selection back also uses it up. That is why the same call a few lines below finds
  // nothing saved and turns on all agents, although the skill had only Claude at that point.
  ASSERT_TRUE(group_skill_active_set(context, kGroup, skill_id_of(1), GroupActivity::Active));
  EXPECT_EQ(skill_agents(1), chosen);
  EXPECT_TRUE(claude_links(1));
  // With nothing saved, activating gives every agent.
  ASSERT_TRUE(group_skill_active_set(context, kGroup, skill_id_of(1), GroupActivity::Active));
  for (const auto& [agent, on] : skill_agents(1)) EXPECT_TRUE(on) << agent;
}

TEST_F(GroupSwitches, SetAllReportsWhatChangedWhatWasInStateAndWhyTheRestWasSkipped) {
  // Skill 2 shows only Claude; skill 1 all three agents.
  ASSERT_TRUE(group_skill_agents_set(context, kGroup, skill_id_of(2),
                                     {{"antigravity", false}, {"claude", true}, {"codex", false}}));
  AgentSetAllResult off;
  // The returned flag tells whether the agent is one that group skills can be switched for. What
  // happened to each skill goes into the result passed in.
  auto switched = group_agent_set_all(context, "claude", AgentSwitch::Off, off);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_TRUE(*switched);
  // Skill 1 had three agents and can lose Claude. For skill 2 Claude is the last one, so it is
  // skipped with a reason and its link stays.
  ASSERT_EQ(off.changed.size(), 1u);
  EXPECT_EQ(off.changed[0].id, skill_id_of(1));
  EXPECT_EQ(off.changed[0].name, "team-1");
  ASSERT_EQ(off.skipped.size(), 1u);
  EXPECT_EQ(off.skipped[0].name, "team-2");
  EXPECT_EQ(off.skipped[0].reason,
            "Only Claude is enabled for this group skill; deactivate the skill instead to turn it "
            "off for every agent.");
  EXPECT_FALSE(claude_links(1));
  EXPECT_TRUE(claude_links(2));

  // Turned on with Claude's folder gone: neither skill can be shown, and the already shown one
  // counts as in state.
  fs::remove_all(home / ".claude" / "skills");
  AgentSetAllResult on;
  ASSERT_TRUE(group_agent_set_all(context, "claude", AgentSwitch::On, on));
  EXPECT_TRUE(on.changed.empty());
  // Both skills are skipped for the missing folder, skill 2 included, although its stored choice
  // has Claude on. The count of skills already in state is therefore 0.
  ASSERT_EQ(on.skipped.size(), 2u);
  for (const auto& skipped : on.skipped) {
    EXPECT_EQ(skipped.reason,
              "Claude has no skills folder (~/.claude/skills) on this computer yet.");
  }
  EXPECT_EQ(on.already_in_state, 0u);

  // An agent without per-skill choices, or one nobody knows, is not the groups' to switch.
  AgentSetAllResult pi;
  // An agent that is not the groups' to switch is no error: the call succeeds, answers false and
  // leaves the result as it was, so a caller can tell this apart from "nothing to change".
  auto none = group_agent_set_all(context, "pi", AgentSwitch::Off, pi);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(pi, AgentSetAllResult{});
}

}  // namespace switches_test
}  // namespace kestrom::core

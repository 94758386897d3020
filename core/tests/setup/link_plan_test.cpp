// Tests of the setup area: link plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/core/setup.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// Checks how agent choices become planned links before any link is made, and what an agent sees
// once one exists. The fixture holds a temporary home with the shared folder and one group skill.
// Each test then decides whether Claude's folder is absent, real or a link to the shared one,
// because that layout changes the answers. The checks of roots and choices come first, then the
// plan itself, then the view through the agent folders and the Codex configuration.
class LinkPlan : public ::testing::Test {
 protected:
  journal_test::TempDir dir;
  // Resolved because the temporary folder may itself lie behind a link, while the tests compare
  // full paths and where links lead.
  Path home = fs::canonical(dir.path());
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";
  Path group = home / ".kestrom/groups/g/c";

  LinkPlan() {
    fs::create_directories(shared);
    fs::create_directories(group / "delta");
  }
  // Makes only the parent, since the link has to take the name "skills" itself. A test that
  // already has a folder there must remove it first, or create_symlink throws.
  void claude_reads_shared() {
    fs::create_directories(claude.parent_path());
    fs::create_symlink(shared, claude);
  }
  GroupLinkEntry entry(AgentChoices choices) { return {"delta", group / "delta", choices}; }
};

TEST_F(LinkPlan, AgentRootsMayOnlyLeadToEachOther) {
  claude_reads_shared();
  EXPECT_TRUE(agent_roots_check(home, {}, {}));

  // Removes the link only; the shared folder behind it stays.
  fs::remove(claude);
  fs::create_directories(home / "elsewhere");
  fs::create_symlink(home / "elsewhere", claude);
  auto outside = agent_roots_check(home, {}, {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(),
            LibraryError::unsupported(claude.string() + " leads outside the agent roots; repair "
                                                        "setup first"));
  // Claude's bad link has to go, or it would make each later check fail and hide the case under
  // test.
  fs::remove(claude);

  // Antigravity's folder counts only while an entry chooses it or a recorded link lies in it.
  const Path gravity = home / ".gemini/config/skills";
  fs::create_directories(gravity.parent_path());
  fs::create_symlink(home / "elsewhere", gravity);
  const std::vector<GroupLinkEntry> off{entry({{"antigravity", false}})};
  const std::vector<GroupLinkEntry> on{entry({{"antigravity", true}})};
  // The same link on disk passes or fails by the choice alone. The recorded link below brings the
  // folder back into the check even with the choice off.
  EXPECT_TRUE(agent_roots_check(home, off, {}));
  EXPECT_FALSE(agent_roots_check(home, on, {}));
  const std::vector<contracts::AgentLink> recorded{{gravity / "delta", group / "delta", {}}};
  EXPECT_FALSE(agent_roots_check(home, off, recorded));

  fs::create_directories(home / ".codex");
  write_text(home / "dotfiles/config.toml", "");
  fs::create_symlink(home / "dotfiles/config.toml", home / ".codex/config.toml");
  // Antigravity's link still leads elsewhere but does not count with its choice off, so this
  // failure can only come from the Codex file. There .codex is a real folder and the file inside
  // it is the link.
  auto codex = agent_roots_check(home, off, {});
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().message(),
            "Codex configuration leads outside its declared location; repair setup first");

  // A missing home is reported as wrong input, not as a setup that needs repair.
  EXPECT_EQ(agent_roots_check(home / "missing", {}, {}).error().kind(), LibraryErrorKind::Input);
}

TEST_F(LinkPlan, CodexAloneIsImpossibleWhereClaudeReadsTheSharedFolder) {
  claude_reads_shared();
  // Codex alone fails because its link in the shared folder would show the skill to Claude too.
  // Claude alone passes, since Codex can be switched off in its own configuration.
  struct Case {
    AgentChoices choices;
    bool passes;
  } cases[] = {
      {{{"codex", true}, {"claude", false}}, false},
      {{{"codex", true}}, false},  // an absent choice is off
      {{{"codex", true}, {"claude", true}}, true},
      {{{"codex", false}, {"claude", false}}, true},
      {{{"claude", true}}, true},
  };
  for (const auto& c : cases) {
    auto checked = shared_folder_choice_check(home, c.choices);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "Claude reads the shared skill folder here, so Codex only is not possible; "
                "choose both, or separate Claude's folder with library setup");
    }
  }
  fs::remove(claude);
  fs::create_directories(claude);
  // Once Claude has a real folder of its own, the choice refused above is accepted.
  EXPECT_TRUE(shared_folder_choice_check(home, {{"codex", true}}));
}

TEST_F(LinkPlan, PlansLinksPerAgentFolderAndCodexOffFiles) {
  const Path folder = group / "delta";
  const Path skill_md = folder / "SKILL.md";
  fs::create_directories(claude);
  struct Case {
    std::string name;
    AgentChoices choices;
    std::vector<Path> links;
    std::vector<Path> codex_off;
  } separate[] = {
      {"claude only", {{"claude", true}, {"codex", false}}, {claude / "delta"}, {}},
      {"both", {{"claude", true}, {"codex", true}}, {shared / "delta", claude / "delta"}, {}},
      {"codex only", {{"codex", true}}, {shared / "delta"}, {}},
      // Antigravity's folder does not exist here: no link for it.
      {"antigravity", {{"antigravity", true}}, {}, {}},
  };
  // Claude has its own folder in these cases, so leaving Codex off needs no configuration entry: a
  // link in Claude's folder is not in the one Codex reads.
  for (const auto& c : separate) {
    const std::vector<GroupLinkEntry> entries{entry(c.choices)};
    const auto plan = group_link_plan(home, entries);
    std::vector<Path> links;
    for (const auto& link : plan.links) {
      links.push_back(link.link);
      EXPECT_EQ(link.target, folder);
      // A planned link does not exist yet, so it has no identity to record.
      EXPECT_FALSE(link.identity);
    }
    EXPECT_EQ(links, c.links) << c.name;
    EXPECT_EQ(plan.codex_off, c.codex_off) << c.name;
  }

  // This works only on an empty folder, and it is still empty because planning creates nothing.
  fs::remove(claude);
  claude_reads_shared();
  const std::vector<GroupLinkEntry> claude_only{entry({{"claude", true}, {"codex", false}})};
  const auto plan = group_link_plan(home, claude_only);
  ASSERT_EQ(plan.links.size(), 1u);
  // The link is planned at the shared path, not at Claude's name for the same folder. Codex would
  // see it there as well, so its skill file goes on the off list.
  EXPECT_EQ(plan.links[0].link, shared / "delta");
  EXPECT_EQ(plan.codex_off, std::vector<Path>{skill_md});
}

TEST_F(LinkPlan, PlacementAgentsNeedTheirFolderAndTheirChoice) {
  fs::create_directories(claude);
  // With no choices given, an agent is on if its folder exists. Given choices can turn such an
  // agent off, as Claude below.
  const auto all = group_agents_for_placement(home, std::nullopt);
  // Antigravity's folder is missing; the agents without group toggles are not listed.
  EXPECT_EQ(all, (std::map<std::string, bool>{
                     {"antigravity", false}, {"claude", true}, {"codex", true}}));
  const auto chosen =
      group_agents_for_placement(home, AgentChoices{{"claude", false}, {"codex", true}});
  EXPECT_EQ(chosen, (std::map<std::string, bool>{
                        {"antigravity", false}, {"claude", false}, {"codex", true}}));
}

TEST_F(LinkPlan, SeesTheGroupSkillThroughItsLinkFolder) {
  const Path folder = group / "delta";
  fs::create_symlink(folder, shared / "delta");
  const AgentDescriptor* codex = agent_by_id("codex");
  const AgentDescriptor* claude_agent = agent_by_id("claude");
  ASSERT_TRUE(codex && claude_agent);
  EXPECT_TRUE(agent_sees_group_skill(home, *codex, "delta", folder));
  EXPECT_FALSE(agent_sees_group_skill(home, *claude_agent, "delta", folder));
  claude_reads_shared();
  // The link to the skill has not changed. Claude sees it now only because its folder leads to the
  // shared one.
  EXPECT_TRUE(agent_sees_group_skill(home, *claude_agent, "delta", folder));
  write_text(
      home / ".codex/config.toml",
      "[[skills.config]]\npath = \"" + (folder / "SKILL.md").string() + "\"\nenabled = false\n");
  // The link still stands, so it is the configuration entry for the skill file that hides the
  // skill from Codex.
  EXPECT_FALSE(agent_sees_group_skill(home, *codex, "delta", folder));

  auto bytes = codex_config_bytes_read(home);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, journal_test::read_text(home / ".codex/config.toml"));
  // A home without a configuration file gives empty text, not an error.
  EXPECT_EQ(codex_config_bytes_read(home / "nobody").value(), "");
}

}  // namespace
}  // namespace kestrom::core

// Tests of the setup area: discovery census.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// Checks the counts and issues that agent_roots_list draws from a list of skills, first with
// entries built by hand and then with none, and last through library_discovery over real skill
// folders. The helper sets just the name, source and agents of an entry and leaves its other
// fields at their defaults.
ManagedSkill entry(std::string name, std::string managed, std::set<std::string> agents) {
  ManagedSkill skill;
  skill.name = std::move(name);
  skill.managed = std::move(managed);
  skill.agents = std::move(agents);
  return skill;
}

TEST(DiscoveryCensus, CountsNamesCopiesAndSortedIssues) {
  journal_test::TempDir dir;
  const Path home = fs::canonical(dir.path());
  // Only .claude is created, so the census reports configuration for Claude and none for Codex,
  // although both have copies.
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".agents");
  // Claude's skills folder and the shared library both lead nowhere.
  fs::create_symlink(home / "gone", home / ".claude/skills");
  fs::create_symlink(home / "gone", home / ".agents/skills");
  // Four copies give three skills, because "Review" and "review " count as one name despite case
  // and the trailing space; that is the one duplicate. The two "none" entries are personal, the
  // plugin and collection ones managed. Claude is named in the first three entries and Codex in
  // the first, third and fourth, so each has 3.
  const std::vector<ManagedSkill> entries{
      entry("Review", "none", {"claude", "codex"}),
      entry("review ", "none", {"claude"}),
      entry("Lint", "plugin", {"claude", "codex"}),
      entry("Deploy", "collection", {"codex"}),
  };
  const std::vector<std::string> warnings{"zeta: unreadable", "alpha: unreadable",
                                          "zeta: unreadable"};
  const auto census = agent_roots_list(home, entries, warnings);
  EXPECT_EQ(census.skills, 3u);
  EXPECT_EQ(census.copies, 4u);
  EXPECT_EQ(census.personal_copies, 2u);
  EXPECT_EQ(census.managed_copies, 2u);
  EXPECT_EQ(census.shared_copies, 1u);
  EXPECT_EQ(census.duplicates, 1u);
  EXPECT_EQ(census.agents,
            (std::vector<AgentRootSummary>{{"claude", true, 3}, {"codex", false, 3}}));
  // Two broken links and two distinct warnings make four; the repeated zeta line is kept once.
  ASSERT_EQ(census.issues.size(), 4u);
  // Plain string order puts capitals before small letters, so both folder issues come ahead of
  // alpha and zeta.
  EXPECT_TRUE(std::is_sorted(census.issues.begin(), census.issues.end()));
  EXPECT_EQ(census.issues[0],
            "Claude skills has a broken folder link: " + (home / ".claude/skills").string());
  EXPECT_EQ(census.issues[1],
            "Shared library has a broken folder link: " + (home / ".agents/skills").string());
  EXPECT_EQ(census.issues[2], "alpha: unreadable");

  // The text is checked from both ends because the issues between them contain the temporary
  // home's path.
  const std::string text = json::to_json(library_discovery_json(census));
  EXPECT_TRUE(text.starts_with(
      R"({"agents":[{"availableCopies":3,"hasConfiguration":true,"name":"claude"},)"
      R"({"availableCopies":3,"hasConfiguration":false,"name":"codex"}],"copies":4,)"
      R"("duplicates":1,"issues":["Claude skills has a broken folder link: )"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"managedCopies":2,"personalCopies":2,"sharedCopies":1,)"
                             R"("skills":3})"))
      << text;
}

TEST(DiscoveryCensus, NoEntriesStillNameBothAgents) {
  journal_test::TempDir dir;
  const auto census = agent_roots_list(dir.path(), {}, {});
  // The values are matched to fields by position. With all six counts at zero, a change in the
  // order of those fields would not show here.
  EXPECT_EQ(census,
            (LibraryDiscovery{{{"claude", false, 0}, {"codex", false, 0}}, 0, 0, 0, 0, 0, 0, {}}));
}

TEST(DiscoveryCensus, OverAFreshInventoryListing) {
  journal_test::Workspace ws;
  auto engine = ws.open();
  const Path home = fs::canonical(ws.home());
  // The folder names differ and the skill names match except for case, so the duplicate below is
  // found through the name in SKILL.md.
  journal_test::write_text(home / ".agents/skills/one/SKILL.md",
                           "---\nname: Review\ndescription: d\n---\n");
  journal_test::write_text(home / ".agents/skills/two/SKILL.md",
                           "---\nname: review\ndescription: d\n---\n");
  auto census = library_discovery(engine, home);
  ASSERT_TRUE(census) << census.error();
  EXPECT_EQ(census->copies, 2u);
  EXPECT_EQ(census->skills, 1u);
  EXPECT_EQ(census->duplicates, 1u);
  EXPECT_EQ(census->personal_copies, 2u);
}

}  // namespace
}  // namespace kestrom::core

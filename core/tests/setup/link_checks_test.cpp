// Tests of the setup area: link checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture_home.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/platform/identity.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using Path = std::filesystem::path;
using kestrom::testing::FixtureHome;
namespace fs = std::filesystem;

// Checks the questions asked about a single link: whether its stored text matches, whether the
// same entry still stands, whether a chain ends at a folder and whether a slot is free for a
// skill. Each test builds its own fixture home, adds links to it and walks through a table of
// cases or a series of edits. The helper here captures a link's present identity in its stored
// form, so that a test can change the disk and hold the old record against it. The last test
// checks the fixture layout that the others build on.
contracts::AgentLink recorded(const Path& link, const Path& target) {
  auto identity = parent_folder_identity(link);
  EXPECT_TRUE(identity.has_value()) << link;
  return {link, target,
          identity ? std::optional(platform::file_identity_format(*identity)) : std::nullopt};
}

// A verbatim prefix counts differently on each side: expected "\\?\C:\skills\a" matches a link
// that stores "C:\skills\a", but a link that stores the prefix does not match the plain path. A
// missing link answers false rather than failing.
TEST(LinkChecks, PointsToComparesTheStoredTarget) {
  FixtureHome home;
  home.link("C:\\skills\\a", "links/plain");
  home.link("\\\\?\\C:\\skills\\a", "links/verbatim");
  home.link("../.agents/skills/alpha", "links/relative");
  struct Case {
    std::string link;
    Path expected;
    bool points;
  } cases[] = {
      {".agents/skills/gamma", home.store_skill(), true},
      {".agents/skills/gamma", home.store_skill() / "x", false},
      {"links/plain", "\\\\?\\C:\\skills\\a", true},
      {"links/verbatim", "C:\\skills\\a", false},
      // The stored text counts, not where it leads.
      {"links/relative", home.shared() / "alpha", false},
      {"links/relative", "../.agents/skills/alpha", true},
      {".agents/skills/alpha", home.shared() / "alpha", false},
      {"links/missing", home.shared(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_points_to(home / c.link, c.expected), c.points) << c.link << " " << c.expected;
  }
}

TEST(LinkChecks, IntactOnlyWhileTheSameLinkStands) {
  FixtureHome home;
  const Path link = home / ".agents/skills/gamma";
  const auto made = recorded(link, home.store_skill());
  EXPECT_TRUE(group_link_intact(made));

  // Each of the three copies spoils one field of a good record: no identity, an identity that
  // cannot be parsed, and another target. Any one of them is enough to lose the link.
  auto without_identity = made;
  without_identity.identity.reset();
  EXPECT_FALSE(group_link_intact(without_identity));
  auto unreadable = made;
  unreadable.identity = "-";
  EXPECT_FALSE(group_link_intact(unreadable));
  auto elsewhere = made;
  elsewhere.target = home.shared() / "beta";
  EXPECT_FALSE(group_link_intact(elsewhere));

  // Deleted and made again with the same target; a placeholder keeps the freed inode taken.
  fs::remove(link);
  home.write("placeholder", "x");
  home.link(home.store_skill().string(), ".agents/skills/gamma");
  // The new link has the same target, so the identity alone separates it from the recorded one.
  // The last check shows that a fresh record of it is intact.
  EXPECT_TRUE(link_points_to(link, home.store_skill()));
  EXPECT_FALSE(group_link_intact(made));
  EXPECT_TRUE(group_link_intact(recorded(link, home.store_skill())));
}

TEST(LinkChecks, IdentityOfTheEntryItself) {
  FixtureHome home;
  const auto of_link = parent_folder_identity(home / ".claude/skills");
  const auto of_folder = parent_folder_identity(home.shared());
  ASSERT_TRUE(of_link && of_folder);
  // In the fixture .claude/skills is a link. A differing identity shows that the entry itself is
  // examined and the link is not followed.
  EXPECT_FALSE(platform::file_identity_equal(*of_link, *of_folder));
  EXPECT_FALSE(parent_folder_identity(home / "absent"));
  EXPECT_FALSE(parent_folder_identity(home / std::string("bad\xff")));
  // The root is not a named entry inside any parent folder, so there is nothing to identify.
  EXPECT_FALSE(parent_folder_identity(Path("/")));
}

TEST(LinkChecks, ChainsOfLinksStopAfterEight) {
  FixtureHome home;
  const Path folder = home.shared() / "beta";
  // chain<n>/l1 -> l2 -> ... -> ln -> folder, with relative targets inside the chain.
  auto chain = [&](int n) {
    const std::string base = "chain" + std::to_string(n);
    home.mkdirs(base);
    // The last link is the only one that names the folder. The loop then works backwards: for n =
    // 3 it makes l2 -> l3 and l1 -> l2, and for n = 1 it does not run.
    home.link(folder.string(), base + "/l" + std::to_string(n));
    for (int i = n - 1; i >= 1; --i)
      home.link("l" + std::to_string(i + 1), base + "/l" + std::to_string(i));
    return home / (base + "/l1");
  };
  struct Case {
    int links;
    bool reaches;
  } cases[] = {{1, true}, {2, true}, {8, true}, {9, false}, {12, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(link_chain_reaches(chain(c.links), folder), c.reaches) << c.links;
  }
  // Through the .claude/skills link to the shared folder.
  home.link((home / ".claude/skills/beta").string(), "via-claude");
  // The stored path is no link at its end but passes through one on the way, so links in parent
  // folders have to be resolved too.
  EXPECT_TRUE(link_chain_reaches(home / "via-claude", folder));
  home.link((home / "nowhere").string(), "dangling");
  EXPECT_FALSE(link_chain_reaches(home / "dangling", folder));
  // A path does not reach itself: at least one link must be followed.
  EXPECT_FALSE(link_chain_reaches(home.shared() / "alpha", home.shared() / "alpha"));
  EXPECT_FALSE(link_chain_reaches(home / ".agents/skills/gamma", folder));
}

TEST(LinkChecks, ExistingLinkReachesDirectlyOrThroughAnAcceptedLink) {
  FixtureHome home;
  const Path target = home.store_skill();
  const std::vector<contracts::AgentLink> none;
  EXPECT_TRUE(existing_link_reaches({home / ".agents/skills/gamma", target, {}}, none));
  EXPECT_FALSE(existing_link_reaches({home / ".agents/skills/alpha", target, {}}, none));
  EXPECT_FALSE(existing_link_reaches({home / ".agents/skills/missing", target, {}}, none));

  // A link to a link that is planned but not made yet.
  home.link((home / ".cursor/skills/gamma").string(), "pending/gamma");
  const contracts::AgentLink planned{home / "pending/gamma", target, {}};
  // The chain stops at a path where nothing exists yet, so the disk alone cannot confirm it.
  EXPECT_FALSE(existing_link_reaches(planned, none));
  const std::vector<contracts::AgentLink> accepted{{home / ".cursor/skills/gamma", target, {}}};
  // An accepted link at that path with the same target completes the chain. The last case has the
  // right path but another target, which is not enough.
  EXPECT_TRUE(existing_link_reaches(planned, accepted));
  const std::vector<contracts::AgentLink> other{
      {home / ".cursor/skills/gamma", home.shared() / "beta", {}}};
  EXPECT_FALSE(existing_link_reaches(planned, other));
}

TEST(LinkChecks, LinkTargetFoldersFromTheBaseDown) {
  // The base comes first, then each folder down to the one that holds the file. The file name
  // itself is dropped, so a bare file name gives only the base.
  EXPECT_EQ(link_target_resolve("/b", "x/y/SKILL.md"), (std::vector<Path>{"/b", "/b/x", "/b/x/y"}));
  EXPECT_EQ(link_target_resolve("/b", "SKILL.md"), (std::vector<Path>{"/b"}));
}

TEST(LinkChecks, SlotRefusesAnotherSkill) {
  FixtureHome home;
  home.skill(".cursor/skills/Alpha-Other", "alpha-other");
  home.skill(".cursor/skills/Beta", "beta");
  home.link(home.store_skill().string(), ".cursor/skills/gamma");
  const Path alpha = home.shared() / "alpha";
  // Alpha-Other does not block alpha, since only a name equal apart from case counts. An entry
  // already in the slot is accepted if it is the target or leads to it, and a slot whose parent
  // folder does not exist yet is free.
  struct Case {
    std::string link;
    Path target;
    std::string error;  // empty: accepted
  } cases[] = {
      {".cursor/skills/alpha", alpha, ""},
      {".cursor/skills/gamma", home.store_skill(), ""},
      {".cursor/skills/gamma", alpha, "Cursor has another skill at this location; nothing changed"},
      {".cursor/skills/beta", home.shared() / "beta",
       "Cursor already has " + (home / ".cursor/skills/Beta").string() +
           " at this location; nothing changed"},
      {".cursor/skills/Beta", home / ".cursor/skills/Beta", ""},
      {".cursor/skills/new/deeper", alpha, ""},
  };
  for (const auto& c : cases) {
    auto checked = link_slot_check("Cursor", home / c.link, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.link << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.link;
      EXPECT_EQ(checked.error().kind(), LibraryErrorKind::Conflict);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(LinkChecks, InspectCheckPassesAbsenceOnly) {
  FixtureHome home;
  EXPECT_TRUE(link_inspect_check(home / ".claude/skills"));
  EXPECT_TRUE(link_inspect_check(home / "absent"));
  // A name of 300 characters is over the usual limit of 255 bytes, so the lookup fails with an
  // error other than "not found". Such an error must not be taken for absence.
  const Path too_long = home / std::string(300, 'n');
  auto checked = link_inspect_check(too_long);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), LibraryErrorKind::Unsupported);
  // Only the beginning is compared, because the rest is the system's own error text.
  EXPECT_TRUE(checked.error().message().starts_with(too_long.string() + " cannot be inspected: "))
      << checked.error().message();
}

TEST(FixtureHomeLayout, HoldsWhatPeopleKeep) {
  FixtureHome home;
  // Modes are octal: 0600 lets only the owner read and write, 0755 keeps the script executable,
  // and 0700 closes the store folder to others.
  EXPECT_EQ(home.mode(".codex/config.toml"), 0600u);
  EXPECT_EQ(home.mode(".agents/skills/beta/scripts/run.sh"), 0755u);
  EXPECT_EQ(home.mode(".kestrom/skills"), 0700u);
  EXPECT_TRUE(fs::is_empty(home / ".agents/skills/alpha/assets"));
  EXPECT_TRUE(fs::is_directory(home / ".agents/skills/beta/.git"));
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills"));
  EXPECT_EQ(fs::read_symlink(home / ".agents/skills/gamma"), home.store_skill());
}

}  // namespace
}  // namespace kestrom::core

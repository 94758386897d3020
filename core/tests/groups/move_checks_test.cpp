// The link check before a move into a group, over real folders and links: a skill in the shared
// library moves only while its shared entry is enabled for the group's agents and every agent
// link that reaches it is one the group placement makes again.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "groups/transfer_adoption.hpp"
#include "journal/journal_test_support.hpp"

namespace kestrom::core {
namespace move_checks_test {

namespace fs = std::filesystem;

class MoveLinkCheck : public ::testing::Test {
 protected:
  MoveLinkCheck() : home(fs::canonical(dir.path())), skill(home / ".agents" / "skills" / "notes") {
    journal_test::write_text(skill / "SKILL.md", "---\nname: notes\n---\n");
    fs::permissions(skill / "SKILL.md", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::optional<std::string> check(const AgentChoices& agents) {
    return move_link_check(home, skill, "notes", agents);
  }
  journal_test::TempDir dir;
  fs::path home;
  fs::path skill;
};

const std::string kOnlyShared =
    "only a skill in the shared library with its shared entry enabled can be moved on this "
    "computer; keep this folder or share a copy";

TEST_F(MoveLinkCheck, TheSharedEntryMustBeTheFolderAndBeEnabled) {
  EXPECT_EQ(check({{"codex", true}}), std::nullopt);
  EXPECT_EQ(check({{"codex", false}, {"claude", true}}), kOnlyShared)
      << "no chosen agent reads the shared library";
  EXPECT_EQ(move_link_check(home, skill, "other-name", {{"codex", true}}), kOnlyShared);
  const fs::path elsewhere = home / "projects" / "notes";
  fs::create_directories(elsewhere);
  EXPECT_EQ(move_link_check(home, elsewhere, "notes", {{"codex", true}}), kOnlyShared);
}

TEST_F(MoveLinkCheck, AnAgentLinkIsKeptOnlyThroughTheSharedEntryForAChosenAgent) {
  const fs::path claude = home / ".claude" / "skills";
  fs::create_directories(claude);
  // Whatever the link's own name, through the shared entry of the install name.
  fs::create_directory_symlink("../../.agents/skills/notes", claude / "my-notes");
  EXPECT_EQ(check({{"codex", true}, {"claude", true}}), std::nullopt);
  EXPECT_EQ(check({{"codex", true}, {"claude", false}}),
            (claude / "my-notes").string() + " leads to it");

  // A link that reaches the folder another way: through a folder that itself links to it.
  fs::remove(claude / "my-notes");
  const fs::path detour = home / "detour";
  fs::create_directory_symlink(skill, detour);
  fs::create_directory_symlink(detour, claude / "notes");
  EXPECT_EQ(check({{"codex", true}, {"claude", true}}),
            (claude / "notes").string() + " leads to it");

  // Links that lead elsewhere, dangling links and plain folders are passed over.
  fs::remove(claude / "notes");
  fs::create_directories(home / "another");
  fs::create_directory_symlink(home / "another", claude / "another");
  fs::create_directory_symlink(home / "gone", claude / "dangling");
  fs::create_directories(claude / "plain");
  EXPECT_EQ(check({{"codex", true}, {"claude", false}}), std::nullopt);
}

}  // namespace move_checks_test
}  // namespace kestrom::core

// Tests of the skills area: links.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/setup_rules.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::TempDir;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// Checks links between skill folders and agent folders on real temporary folders, then the setup
// rules on plain values. A link is witnessed by its path, its target and the identity of the link
// entry, and the same witness comes back when candidates are searched for links to a skill.
// Activation paths depend on which agent folders exist and on the choices recorded in the
// metadata, so the order in which folders are made and removed within that test matters.
TEST(LinkWitness, IdentityOfTheLinkEntryItself) {
  TempDir dir;
  // Resolved first, so that a temporary folder reached through a symlink does not make equal
  // places differ as path text.
  const Path base = fs::canonical(dir.path());
  fs::create_directories(base / "skill");
  fs::create_directory_symlink(base / "skill", base / "link");
  auto root = platform::root_open(base.native());
  const auto link_identity =
      platform::file_identity_format(**platform::entry_identity(*root, "link"));
  const auto folder_identity =
      platform::file_identity_format(**platform::entry_identity(*root, "skill"));
  // If the two were equal, the next check could not tell the link's own identity from that of its
  // target.
  ASSERT_NE(link_identity, folder_identity);

  EXPECT_EQ(link_object_witness(base / "link", base / "skill"),
            (contracts::AgentLink{base / "link", base / "skill", link_identity}));
  // A missing entry, or a missing parent folder, gives a witness without identity instead of an
  // error.
  EXPECT_EQ(link_object_witness(base / "missing", base / "skill").identity, std::nullopt);
  EXPECT_EQ(link_object_witness(base / "no/parent/here", base / "skill").identity, std::nullopt);

  fs::create_directories(base / "folder");
  fs::create_directories(base / "other");
  fs::create_directory_symlink(base / "other", base / "to-other");
  // A real folder, a link to another folder, a path with nothing there and a link to the skill:
  // only the last is reported.
  const std::vector<Path> candidates{base / "folder", base / "to-other", base / "missing",
                                     base / "link"};
  EXPECT_EQ(skill_folder_links(candidates, base / "skill"),
            (std::vector<contracts::AgentLink>{
                contracts::AgentLink{base / "link", base / "skill", link_identity}}));
}

TEST(ActivationLinks, SharedLibraryThenAgentsWithOwnFolders) {
  TempDir dir;
  const Path home = fs::canonical(dir.path());
  // A null argument leaves the agents field unset, which stands for no recorded choice.
  auto meta_with = [](const char* agents) {
    contracts::SkillMeta meta;
    if (agents != nullptr) meta.agents = *json::value_from_json(agents);
    return meta;
  };
  // Nothing set up: only the shared library.
  EXPECT_EQ(activation_link_paths(home, "demo", meta_with(nullptr)),
            (std::vector<Path>{home / ".agents/skills/demo"}));
  fs::create_directory(home / ".claude");
  fs::create_directories(home / ".gemini/skills");
  EXPECT_EQ(activation_link_paths(home, "demo", meta_with(nullptr)),
            (std::vector<Path>{home / ".agents/skills/demo", home / ".claude/skills/demo",
                               home / ".gemini/config/skills/demo"}));
  // A recorded false leaves the agent out even though its .claude folder exists.
  EXPECT_EQ(activation_link_paths(home, "demo", meta_with(R"({"claude":false})")),
            (std::vector<Path>{home / ".agents/skills/demo", home / ".gemini/config/skills/demo"}));
  // A recorded true includes an agent that is not set up; a non-object is as if nothing is.
  fs::remove(home / ".claude");
  EXPECT_EQ(
      activation_link_paths(home, "demo", meta_with(R"({"claude":true,"antigravity":false})")),
      (std::vector<Path>{home / ".agents/skills/demo", home / ".claude/skills/demo"}));
  // .claude is gone by now but .gemini is still there, so the two paths are the shared library and
  // the .gemini one.
  EXPECT_EQ(activation_link_paths(home, "demo", meta_with("[]")).size(), 2u);

  // An agent folder that is the shared library is skipped: the agent sees the skill there.
  fs::create_directories(home / ".agents/skills");
  fs::create_directories(home / ".gemini/config");
  // The link's parent has to exist before this call, hence the folder made just above.
  fs::create_directory_symlink(home / ".agents/skills", home / ".gemini/config/skills");
  EXPECT_EQ(activation_link_paths(home, "demo", meta_with(nullptr)),
            (std::vector<Path>{home / ".agents/skills/demo"}));

  contracts::SkillMeta named;
  named.install_name = "kept";
  // A recorded install name wins over the display name; without one, the name is a slug of the
  // display name.
  EXPECT_EQ(install_name_for(named, "Other Name"), "kept");
  EXPECT_EQ(install_name_for(contracts::SkillMeta{}, "Other Name"), "other-name");
}

TEST(SetupRules, RemovedSkillsClaudeLinksAndChosenFindings) {
  contracts::RemovedSkill removed;
  removed.removed_id = "r1";
  removed.name = "demo";
  removed.original = "/h/.agents/skills/demo";
  const std::string text = *contracts::removed_skill_to_json(removed);
  // Trailing white space is accepted, while trailing text and text that is not JSON are skipped
  // without failing the rest, so four documents give two records.
  const std::vector<std::string> documents{text + "\n", text + " x", "not json", text};
  EXPECT_EQ(removed_skills_read(documents),
            (std::vector<contracts::RemovedSkill>{removed, removed}));

  // The name in the second argument is left out of the actions; the others keep their order.
  const std::vector<FoundSkillFolder> found{{"a", "/l/a"}, {"b", "/l/b"}, {"c", "/l/c"}};
  EXPECT_EQ(
      claude_link_actions(found, {"a"}, "/h/.claude/skills"),
      (std::vector<contracts::SetupAction>{contracts::SetupLink{"/h/.claude/skills/b", "/l/b"},
                                           contracts::SetupLink{"/h/.claude/skills/c", "/l/c"}}));

  std::vector<contracts::SetupFinding> findings(3);
  findings[0].id = "a";
  findings[1].id = "b";
  findings[2].id = "c";
  // The result follows the order of the findings, not of the choice: c, a, c, zz gives a then c,
  // with the repeat and the unknown id dropped.
  const std::vector<std::string> chosen{"c", "a", "c", "zz"};
  const auto picked = chosen_findings(findings, chosen);
  ASSERT_EQ(picked.size(), 2u);
  // The results point into the findings vector, so it must outlive them and must not be resized
  // meanwhile.
  EXPECT_EQ(picked[0], &findings[0]);
  EXPECT_EQ(picked[1], &findings[2]);
}

}  // namespace
}  // namespace kestrom::core

// Tests of the skills area: skill rename.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "skill_ops_test_support.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using skill_ops_test::demo_md;
using skill_ops_test::Home;
using skill_ops_test::text_request;

// Renames skills in a prepared home folder and checks each place that holds the name: the folder,
// the SKILL.md text, the agent links, the Claude and Codex settings and the stored row. The
// fixture adds a skill called demo before each test, and most tests rename it through one helper
// that takes the link locations as a caller would. Refusals are judged by comparing home.tree()
// before and after the call. The last test builds its own home, because a skill in the personal
// store keeps its folder and changes just its install name and links.
constexpr const char* kNameOf = "SELECT name FROM skills WHERE local_id = ?1";

class SkillRename : public ::testing::Test {
 protected:
  // Must stay the first member: demo and both link paths are built from it, and members are
  // initialized in the order they are declared.
  Home home;
  NewSkill demo = add("demo");
  fs::path claude_link = home / ".claude/skills/demo";
  fs::path codex_link = home / ".codex/skills/demo";

  NewSkill add(const std::string& name) {
    auto added = skill_add(home.engine(), home.path(), text_request(name, true, false));
    // A gtest ASSERT needs a function returning void, and this one returns the skill while the
    // fixture is still being built. Aborting stops the run before an empty result is dereferenced.
    if (!added) std::abort();
    return *added;
  }
  Result<fs::path, LibraryError> rename(const std::string& name, std::vector<fs::path> locations) {
    return skill_rename(home.engine(), home.path(), demo.local_id, name, locations);
  }
};

TEST_F(SkillRename, FolderNameLinksCodexEntryAndRowFollowTheNewName) {
  auto renamed = rename("Demo Two", {claude_link, codex_link});
  ASSERT_TRUE(renamed) << renamed.error();
  const fs::path folder = home.shared() / "demo-two";
  EXPECT_EQ(*renamed, folder);
  EXPECT_FALSE(fs::exists(demo.folder));
  EXPECT_EQ(home.read(folder / "SKILL.md"), demo_md("demo-two"));
  for (const fs::path& old_link : {claude_link, codex_link}) {
    // symlink_status looks at the link itself. A plain exists() follows it, so an old link left
    // dangling after the folder moved would wrongly count as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_link))) << old_link;
    const fs::path new_link = old_link.parent_path() / "demo-two";
    ASSERT_TRUE(fs::is_symlink(new_link)) << new_link;
    EXPECT_EQ(fs::read_symlink(new_link), folder);
  }
  // Still off for Codex under its new path.
  auto off = codex_skill_entries_read(home.path(), folder / "SKILL.md");
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(*off);
  EXPECT_EQ(home.text(kNameOf, demo.local_id), "demo-two");
  // A finished rename must leave no journal row behind, or a later recovery would find work to
  // undo.
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
}

TEST_F(SkillRename, ClaudesOverrideFollowsTheNewName) {
  home.write(".claude/settings.json", "{\"skillOverrides\":{\"demo\":\"off\"}}\n");
  auto renamed = rename("Demo Two", {claude_link});
  ASSERT_TRUE(renamed) << renamed.error();
  const std::string settings = home.read(".claude/settings.json");
  // The input has no space after the colon but the expected text does, so this match also depends
  // on the layout used when the settings file is written back.
  EXPECT_NE(settings.find("\"demo-two\": \"off\""), std::string::npos) << settings;
}

TEST_F(SkillRename, ANameWithTheSameSlugChangesNothing) {
  const auto before = home.tree();
  // Trimmed and lower-cased, "  DEMO " gives demo, the name the skill already has. The call
  // succeeds and returns the current folder instead of reporting the name as taken.
  auto renamed = rename("  DEMO ", {claude_link});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, demo.folder);
  EXPECT_EQ(home.tree(), before);
}

TEST_F(SkillRename, ACaseOnlyRenameGoesThroughASibling) {
  home.write(".agents/skills/Upper/SKILL.md", demo_md("Upper"), 0644);
  auto id = skill_record_for_folder(home.engine(), home.shared() / "Upper");
  ASSERT_TRUE(id) << id.error();
  auto renamed = skill_rename(home.engine(), home.path(), *id, "upper", {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, home.shared() / "upper");
  // Lists the directory instead of asking whether upper exists: a volume that ignores case would
  // answer yes for Upper too. The listing also exposes a temporary sibling left behind, as a third
  // name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.shared())) names.push_back(e.path().filename());
  // directory_iterator gives entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"demo", "upper"}));
  EXPECT_EQ(home.text(kNameOf, *id), "upper");
}

TEST_F(SkillRename, RefusalsChangeNothing) {
  home.mkdirs(".agents/skills/taken");
  home.mkdirs(".agents/skills/Folded");
  // This name is free in the shared folder but occupied where Claude's link would be remade, so
  // the rename has to check the link locations as well.
  home.mkdirs(".claude/skills/blocked");
  struct Case {
    const char* name;
    std::string display;
  };
  const std::string shared = home.shared().string();
  const Case cases[] = {
      {"!!!", "invalid input: enter a name containing letters or numbers"},
      {"COM1", "invalid input: com1 is a reserved name on Windows; choose another name"},
      {"Taken", "name taken: " + shared + "/taken already exists; choose a different name"},
      {"folded", "name taken: " + shared +
                     "/Folded differs from folded only by case or accents; choose a "
                     "different name"},
      {"blocked", "name taken: " + (home / ".claude/skills/blocked").string() +
                      " already exists; choose a different name"},
  };
  // All cases share one home, which works because a refusal leaves demo under its old name with
  // its old link. The expected texts quote the slug, so COM1 is reported as com1.
  for (const Case& c : cases) {
    const auto before = home.tree();
    auto renamed = rename(c.name, {claude_link});
    ASSERT_FALSE(renamed) << c.name;
    EXPECT_EQ(renamed.error().display(), c.display);
    EXPECT_EQ(home.tree(), before) << c.name;
    EXPECT_EQ(home.text(kNameOf, demo.local_id), "demo");
  }
}

TEST_F(SkillRename, ALinkedSkillMdIsRefused) {
  home.write("elsewhere/SKILL.md", demo_md("demo"));
  // The regular file has to go first, since a link cannot be created on a path that is occupied.
  fs::remove(demo.folder / "SKILL.md");
  home.link(home / "elsewhere/SKILL.md", ".agents/skills/demo/SKILL.md");
  auto renamed = rename("other", {});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().display(),
            "invalid input: this SKILL.md is a link; rename the skill it points to");
}

TEST_F(SkillRename, OnlyAgentLinksToTheSkillAreRemadeWhateverTheCallerPasses) {
  home.mkdirs(".claude/skills/plain");
  home.link(demo.folder, "notes/demo");
  home.link(home / "notes", ".claude/skills/other");
  // Four locations are passed but just one qualifies: a link in an agent folder that leads to the
  // skill. The others are a real folder, a link outside the agent folders, and an agent link that
  // leads to notes.
  auto renamed = rename("fresh", {claude_link, home / ".claude/skills/plain", home / "notes/demo",
                                  home / ".claude/skills/other"});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills/fresh"));
  EXPECT_TRUE(fs::is_directory(home / ".claude/skills/plain"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/fresh-plain")));
  // is_symlink does not follow the link, so this holds even though the folder it names has moved
  // to fresh.
  EXPECT_TRUE(fs::is_symlink(home / "notes/demo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "notes/fresh")));
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills/other"));
  // The caller did not name the Codex link: it stays as it was.
  EXPECT_TRUE(fs::is_symlink(codex_link));
}

// A skill of the personal store: its folder is named by its id and never moves.
TEST(StoreSkillRename, RenamesInstallNameAndEveryRecordedLink) {
  Home home;
  const std::string store_id = "0f3c7a1e-5b2d-4c8e-9a61-2d7e4b9c0a13";
  const std::string relative = ".kestrom/skills/" + store_id;
  home.write(relative + "/SKILL.md", demo_md("gamma"), 0644);
  const fs::path folder = home / relative;
  home.link(folder, ".agents/skills/gamma");
  home.link(folder, ".claude/skills/gamma");
  auto id = skill_record_for_folder(home.engine(), folder);
  ASSERT_TRUE(id) << id.error();
  {
    auto journal = journal_begin(home.engine(), "Library setup");
    ASSERT_TRUE(journal);
    contracts::SkillMeta meta;
    meta.install_name = "gamma";
    ASSERT_TRUE(skill_meta_write(home.engine(), *journal, *id, meta));
    contracts::PersonalConnection connection;
    // Records just the Claude link. The shared entry is left out on purpose of the stored
    // connection, so the rename has to discover it on disk.
    connection.links.push_back(link_object_witness(home / ".claude/skills/gamma", folder));
    ASSERT_TRUE(personal_agent_connection_write(home.engine(), *journal, *id, connection));
    ASSERT_TRUE(journal_complete(home.engine(), std::move(*journal)));
  }

  // No locations passed: the shared entry and the recorded link are found all the same.
  auto renamed = skill_rename(home.engine(), home.path(), *id, "Delta", {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, folder);
  EXPECT_EQ(home.read(folder / "SKILL.md"), demo_md("delta"));
  for (const char* agent_folder : {".agents/skills/", ".claude/skills/"}) {
    const std::string folder_text = agent_folder;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / (folder_text + "gamma")))) << agent_folder;
    ASSERT_TRUE(fs::is_symlink(home / (folder_text + "delta"))) << agent_folder;
    EXPECT_EQ(fs::read_symlink(home / (folder_text + "delta")), folder);
  }
  auto meta = skill_meta_read(home.store(), *id);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->install_name, "delta");
  auto connection = personal_agent_connection_read(home.engine(), *id);
  ASSERT_TRUE(connection && *connection);
  // One link was recorded before the rename and two are afterwards: the shared entry has joined
  // the record, and it comes first.
  ASSERT_EQ((*connection)->links.size(), 2u);
  EXPECT_EQ((*connection)->links[0].link, home / ".agents/skills/delta");
  EXPECT_EQ((*connection)->links[1].link, home / ".claude/skills/delta");

  // Already named so: nothing to do.
  const auto before = home.tree();
  EXPECT_EQ(skill_rename(home.engine(), home.path(), *id, "delta", {}).value(), folder);
  EXPECT_EQ(home.tree(), before);
}

}  // namespace
}  // namespace kestrom::core

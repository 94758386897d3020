// Tests of the skills area: skill add.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "skill_ops_test_support.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
namespace json = contracts::json;
using skill_ops_test::demo_md;
using skill_ops_test::Home;
using skill_ops_test::text_request;

// Fetches the stored metadata as raw text, so the tests can compare its exact form.
constexpr const char* kMetaOf = "SELECT document FROM skill_meta WHERE local_id = ?1";

TEST(SkillAdd, TextSkillIsLinkedForBothAgentsAndSwitchedOffInCodex) {
  Home home;
  // The name is turned into a folder name: lower case, hyphens for the spaces and no exclamation
  // mark, so "My Cool Skill!" gives my-cool-skill. The two flags choose Claude and leave out
  // Codex.
  auto added = skill_add(home.engine(), home.path(), text_request("My Cool Skill!", true, false));
  ASSERT_TRUE(added) << added.error();
  const fs::path folder = home.shared() / "my-cool-skill";
  EXPECT_EQ(added->folder, folder);
  EXPECT_EQ(home.read(folder / "SKILL.md"), demo_md("my-cool-skill"));
  // Codex gets its link although it was not chosen. What keeps the skill off there is the entry in
  // its configuration, checked next.
  for (const char* link : {".claude/skills/my-cool-skill", ".codex/skills/my-cool-skill"}) {
    ASSERT_TRUE(fs::is_symlink(home / link)) << link;
    EXPECT_EQ(fs::read_symlink(home / link), folder) << link;
  }
  const std::string config = home.read(".codex/config.toml");
  // The entry names SKILL.md in the shared folder, not the path through the Codex link.
  EXPECT_NE(config.find((folder / "SKILL.md").string()), std::string::npos) << config;
  EXPECT_NE(config.find("enabled = false"), std::string::npos) << config;
  EXPECT_EQ(home.text(kMetaOf, added->local_id),
            R"({"agents":{"claude":true,"codex":false},"source":null,"baseline":null})");
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), 1);
  // Nothing of the staging sibling is left beside the skill.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.shared())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"my-cool-skill"});
}

TEST(SkillAdd, CodexLinkAndConfigEntryAreMadeWhenCodexIsAbsent) {
  Home home;
  // With the whole folder gone, the link and the configuration entry can exist afterwards only if
  // the add creates the folders above them too.
  fs::remove_all(home / ".codex");
  auto added = skill_add(home.engine(), home.path(), text_request("demo", true, false));
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(fs::is_symlink(home / ".codex/skills/demo"));
  EXPECT_NE(home.read(".codex/config.toml").find("enabled = false"), std::string::npos);
}

TEST(SkillAdd, NoOwnLinkWhereTheAgentReadsTheSharedLibrary) {
  Home home;
  home.mkdirs(".agents/skills");
  // Both agents' skills folders now lead to the shared library, so a link made for either agent
  // would fall on the path of the new skill itself.
  home.link(home.shared(), ".claude/skills");
  home.link(home.shared(), ".codex/skills");
  auto added = skill_add(home.engine(), home.path(), text_request("demo", true, true));
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(fs::is_directory(home.shared() / "demo"));
  // is_directory follows links and would accept a link to a folder, so the entry is also checked
  // not to be one.
  EXPECT_FALSE(fs::is_symlink(home.shared() / "demo"));
  // Both agents are chosen, so there is nothing to switch off and no configuration file should
  // appear.
  EXPECT_FALSE(fs::exists(home / ".codex/config.toml"));
}

struct Refusal {
  const char* name;
  bool claude;
  bool codex;
  const char* existing;  // an entry made before the request, relative to home ("" for none)
  const char* display;   // with {H} for the home folder
};

TEST(SkillAdd, RefusalsComeInOrderAndLeaveNothing) {
  // Some rows break more than one rule, which fixes the order of the checks. "!!!" fails on its
  // name before the missing link or folder matters, and "demo" with no agent fails on that
  // although Demo is already there.
  const Refusal refusals[] = {
      {"!!!", true, true, ".agents/skills/Demo",
       "invalid input: enter a name containing letters or numbers"},
      {"Con", true, true, "",
       "invalid input: con is a reserved name on Windows; choose another name"},
      {"demo", false, false, ".agents/skills/Demo",
       "invalid input: choose at least one agent for this skill"},
      {"demo", true, true, ".agents/skills/Demo",
       "name taken: {H}/.agents/skills/Demo differs from demo only by case or accents; choose a "
       "different name"},
      {"demo", true, false, ".agents/skills/demo",
       "name taken: {H}/.agents/skills/demo already exists; choose a different name"},
      // A broken link at the Claude path refuses the name though Claude is not chosen.
      {"demo", false, true, ".claude/skills/demo",
       "name taken: {H}/.claude/skills/demo already exists; choose a different name"},
  };
  for (const Refusal& r : refusals) {
    // A new home for each row, so that nothing left by one request can cause or hide the refusal
    // of the next.
    Home home;
    const std::string existing = r.existing;
    // Entries below .claude are made as links to a target that does not exist; the others are
    // plain folders.
    if (existing.rfind(".claude", 0) == 0) {
      home.link(home / "nowhere", existing);
    } else if (!existing.empty()) {
      home.mkdirs(existing);
    }
    const auto before = home.tree();
    auto added = skill_add(home.engine(), home.path(), text_request(r.name, r.claude, r.codex));
    ASSERT_FALSE(added) << r.name;
    std::string expected = r.display;
    // The home path is known only at run time, so the three characters of {H} are replaced before
    // the whole message is compared.
    if (auto at = expected.find("{H}"); at != std::string::npos) {
      expected.replace(at, 3, home.path().string());
    }
    EXPECT_EQ(added.error().display(), expected) << r.name;
    // A refusal must leave the files as they were, and no skill, root or journal row. The entry
    // made above is part of the picture taken before.
    EXPECT_EQ(home.tree(), before) << r.name;
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), 0) << r.name;
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM roots"), 0) << r.name;
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0) << r.name;
  }
}

TEST(SkillAdd, StaleRecordOfTheNameIsRefusedAndKept) {
  Home home;
  auto first = skill_add(home.engine(), home.path(), text_request("demo", true, true));
  ASSERT_TRUE(first) << first.error();
  // The folder vanished behind the system's back; its row and metadata are still there.
  fs::remove_all(first->folder);
  // The links go as well as the folder. No file is left to occupy the name, so the refusal has to
  // come from the recorded row.
  fs::remove(home / ".claude/skills/demo");
  fs::remove(home / ".codex/skills/demo");
  const auto before = home.tree();
  // "Demo" becomes the same folder name as the first request, demo, and so meets the old record.
  auto again = skill_add(home.engine(), home.path(), text_request("Demo", true, true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LibraryErrorKind::NameTaken);
  EXPECT_NE(again.error().message().find(first->folder.string()), std::string::npos)
      << again.error();
  EXPECT_EQ(home.tree(), before);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), 1);
  // The old metadata must survive the refused request, with both agents still on.
  EXPECT_EQ(home.text(kMetaOf, first->local_id),
            R"({"agents":{"claude":true,"codex":true},"source":null,"baseline":null})");
}

TEST(SkillAdd, FailureInsideTheJournalUndoesEverything) {
  Home home;
  // Codex's skills folder is a file: the Codex link cannot be made after the folder, the Claude
  // link and the config entry were.
  home.write(".codex/skills", "not a folder\n");
  // Taken after the blocking file was written, so that file must also be there unchanged once the
  // add has been undone.
  const auto before = home.tree();
  auto added = skill_add(home.engine(), home.path(), text_request("demo", true, false));
  ASSERT_FALSE(added);
  // The message has to name the path that could not be used, which shows that the add failed at
  // the Codex link and not at an earlier check.
  EXPECT_NE(added.error().message().find((home / ".codex/skills").string()), std::string::npos)
      << added.error();
  EXPECT_EQ(home.tree(), before);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM roots"), 0);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM skill_meta"), 0);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
}

TEST(SkillAdd, ImportedFolderIsCopiedWithModesAndRecordedAsBaseline) {
  Home home;
  // Three files with three different modes, plus an empty folder, so the copy can be checked for
  // permissions and for folders that hold no file.
  home.write("src/demo/SKILL.md", demo_md("demo"), 0644);
  home.write("src/demo/scripts/run.sh", "#!/bin/sh\necho hi\n", 0755);
  home.write("src/demo/notes.md", "private\n", 0600);
  home.mkdirs("src/demo/assets");
  NewSkillRequest request;
  request.from = new_skill_source::Folder{home / "src/demo"};
  request.name = "Imported";
  request.agents = {{"claude", true}, {"codex", true}};
  auto added = skill_add(home.engine(), home.path(), request);
  ASSERT_TRUE(added) << added.error();
  const fs::path folder = home.shared() / "imported";
  // No replacement text was given, so SKILL.md is copied as it is and still says demo, although
  // the folder is now called imported.
  EXPECT_EQ(home.read(folder / "SKILL.md"), demo_md("demo"));
  EXPECT_EQ(Home::mode(folder / "scripts/run.sh"), 0755u);
  EXPECT_EQ(Home::mode(folder / "notes.md"), 0600u);
  EXPECT_TRUE(fs::is_directory(folder / "assets"));

  auto meta = skill_meta_read(home.store(), added->local_id);
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_TRUE(meta->baseline && meta->baseline->is_object());
  // One entry for each file: SKILL.md, scripts/run.sh and notes.md. The empty assets folder is
  // copied but has no entry.
  EXPECT_EQ(meta->baseline->as_object().size(), 3u);
  // The baseline is keyed by the path relative to the skill and holds the file's content in
  // base64.
  EXPECT_EQ(meta->baseline->find("scripts/run.sh")->as_string(),
            contracts::base64_encode("#!/bin/sh\necho hi\n"));
  ASSERT_TRUE(meta->source && meta->source->is_object());
  // The source records the folder the skill was imported from and the time of the import, which
  // here is the fixed time of the test support.
  EXPECT_EQ(meta->source->find("source")->as_string(), (home / "src/demo").string());
  EXPECT_EQ(meta->source->find("importedAt")->as_i64(), skill_ops_test::kNow);
}

TEST(SkillAdd, ImportRefusesLinksAnywhereInside) {
  Home home;
  home.write("src/demo/SKILL.md", demo_md("demo"));
  // The link sits two folders down and its target does not exist, so the search has to go through
  // the whole tree and recognise a link without following it.
  home.link(home / "elsewhere", "src/demo/deep/er/link");
  NewSkillRequest request;
  request.from = new_skill_source::Folder{home / "src/demo"};
  request.name = "demo";
  request.agents = {{"claude", true}};
  const auto before = home.tree();
  auto added = skill_add(home.engine(), home.path(), request);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(),
            "invalid input: this folder contains links; import a self-contained skill folder");
  EXPECT_EQ(home.tree(), before);
}

TEST(SkillAdd, PersonalCopyKeepsTheStoredBaselineUnderItsNewName) {
  Home home;
  home.write("src/demo/SKILL.md", demo_md("demo"));
  NewSkillRequest original;
  original.from = new_skill_source::Folder{home / "src/demo"};
  original.name = "demo";
  original.agents = {{"claude", true}};
  auto first = skill_add(home.engine(), home.path(), original);
  ASSERT_TRUE(first) << first.error();

  NewSkillRequest copy;
  copy.from = new_skill_source::Folder{first->folder};
  copy.name = "My Copy";
  // Ties the copy to the skill it comes from; the folder given above is that skill's own place in
  // the shared library.
  copy.copy_of = first->local_id;
  json::Value origin = json::Value::object();
  origin.set("personalCopy", json::Value::string(std::string(kPersonalCopyMarker)));
  copy.origin = origin;
  // Replaces SKILL.md in the copy, so the text agrees with the new folder name my-copy instead of
  // demo.
  copy.text = demo_md("my-copy");
  copy.agents = {{"codex", true}};
  auto second = skill_add(home.engine(), home.path(), copy);
  ASSERT_TRUE(second) << second.error();
  auto meta = skill_meta_read(home.store(), second->local_id);
  ASSERT_TRUE(meta) << meta.error();
  const json::Value* marker = meta->source->find("personalCopy");
  // Must stop the test when the marker is missing, since the lines below use the pointer.
  ASSERT_NE(marker, nullptr);
  // The marker is stored as the text "true", not as a JSON boolean, so code that reads it has to
  // compare strings.
  EXPECT_TRUE(marker->is_string());
  EXPECT_EQ(marker->as_string(), "true");
  // The baseline holds the replaced text. With the first skill's text in it, the new copy would
  // already differ from its own baseline.
  EXPECT_EQ(meta->baseline->find("SKILL.md")->as_string(),
            contracts::base64_encode(demo_md("my-copy")));
  EXPECT_EQ(home.read(second->folder / "SKILL.md"), demo_md("my-copy"));
}

}  // namespace
}  // namespace kestrom::core

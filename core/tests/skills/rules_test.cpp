// Tests of the skills area: rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/journal_test_support.hpp"
#include "kestrom/core/skills.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::TempDir;
using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

TEST(AgentChoiceMaps, BuildReadAndSplit) {
  // The two columns win over the list: claude is false as a column and true in the list, and ends
  // up false. Antigravity, named in neither, is filled in as off, and pi is kept from the list.
  EXPECT_EQ(
      agent_choices_from_columns(false, true, {{"claude", true}, {"pi", true}}),
      (AgentChoices{{"antigravity", false}, {"claude", false}, {"codex", true}, {"pi", true}}));
  EXPECT_EQ(agent_choices_all_on(),
            (AgentChoices{{"antigravity", true}, {"claude", true}, {"codex", true}}));
  EXPECT_EQ(agent_choices_all_off(),
            (AgentChoices{{"antigravity", false}, {"claude", false}, {"codex", false}}));
  // Ids are matched exactly, so "Claude" does not switch claude on. An id outside the three
  // built-in agents, such as pi, gets no entry here.
  const std::vector<std::string> ids{"codex", "pi", "Claude"};
  EXPECT_EQ(agent_choices_from_list(ids),
            (AgentChoices{{"antigravity", false}, {"claude", false}, {"codex", true}}));
  // This sets the one agent and adds nothing else; antigravity is not filled in as it is by the
  // builders above.
  EXPECT_EQ(agent_choices_with({{"claude", true}}, "codex", false),
            (AgentChoices{{"claude", true}, {"codex", false}}));
  EXPECT_FALSE(choices_codex({}));
  EXPECT_TRUE(choices_claude({{"claude", true}}));
  EXPECT_TRUE(agent_choices_extra({{"claude", true}, {"codex", false}}).empty());
  // Extra means any id other than the built-in ones, compared by exact case. The value does not
  // matter: grok is kept although it is off.
  EXPECT_EQ(
      extra_agent_choices(
          {{"claude", true}, {"codex", false}, {"pi", true}, {"grok", false}, {"Claude", true}}),
      (AgentChoices{{"Claude", true}, {"grok", false}, {"pi", true}}));
}

TEST(JournalRules, TouchedPathsAndSweptFolders) {
  JournalRecord record;
  // One step of each kind, to fix which paths count. A rename counts both its ends, a link counts
  // its own place but not its target, and a database step counts nothing.
  record.steps = {step::CreateDir{"/d/a"}, step::Rename{"/d/a/x", "/d/b/y", std::nullopt},
                  step::Db{}, step::MakeLink{"/d/c/l", "/elsewhere/target"},
                  step::WriteFile{"/d/a/f", "backup", std::nullopt, "sha"}};
  const auto touched = journal_touched_paths(record);
  EXPECT_EQ(touched, (std::vector<Path>{"/d/a", "/d/a/x", "/d/b/y", "/d/c/l", "/d/a/f"}));
  // Each touched path gives its parent, once and sorted: /d/a/x and /d/a/f both give /d/a.
  EXPECT_EQ(journal_sweep_folders(touched), (std::vector<Path>{"/d", "/d/a", "/d/b", "/d/c"}));

  JournalRecord only_db;
  only_db.steps = {step::Db{}, step::Db{}};
  EXPECT_TRUE(journal_touched_paths(only_db).empty());
  // The root has no parent and "name" has no folder part, so both give nothing. "/x//y/" is taken
  // as /x/y despite its extra slashes and gives /x.
  const std::vector<Path> roots{"/", "name", "/x//y/", "/x/y/z"};
  EXPECT_EQ(journal_sweep_folders(roots), (std::vector<Path>{"/x", "/x/y"}));
}

TEST(JournalRules, SweptFolderLosesOnlyTemporaries) {
  TempDir dir;
  const Path folder = dir.path() / "swept";
  // One name has both the leading ".kestrom-" and the ending ".tmp". The others lack the dot, the
  // ending or both, and must stay.
  for (const char* name : {".kestrom-3f2a.tmp", "kestrom-3f2a.tmp", ".kestrom-3f2a", "SKILL.md"}) {
    write_text(folder / name, "x");
  }
  // A folder that no longer exists is in the list as well; the sweep has to pass over it without
  // failing.
  const std::vector<Path> folders{folder, dir.path() / "missing"};
  swept_folders_clean(folders);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  // The order of a directory listing is not specified, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kestrom-3f2a", "SKILL.md", "kestrom-3f2a.tmp"}));
}

TEST(UpdateRules, FileFolderClash) {
  using V = std::vector<std::string>;
  // A clash is a path that is a file on one side and a folder on the other. It is found without
  // regard to case and reported as the file side spells it: notes/a.md against Notes gives
  // "Notes".
  const struct {
    V current, upstream;
    std::optional<std::string> clash;
  } cases[] = {
      {{"SKILL.md", "docs"}, {"SKILL.md", "docs/guide.md"}, "docs"},
      {{"SKILL.md", "notes/a.md"}, {"SKILL.md", "Notes"}, "Notes"},
      {{"a/b/c.md"}, {"a/b"}, "a/b"},
      {{"SKILL.md", "a/b.md"}, {"SKILL.md", "a/b.md"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The update preview's two passes: current against upstream, then the other way round.
    auto clash = file_folder_clash(c.current, c.upstream);
    if (!clash) clash = file_folder_clash(c.upstream, c.current);
    EXPECT_EQ(clash, c.clash);
  }
  // Each file gives all the folders above it in lower case: a/b/c.md gives a and a/b, top.md gives
  // none, and A/x gives a again.
  const V files{"a/b/c.md", "top.md", "A/x"};
  EXPECT_EQ(folder_prefix_keys(files), (std::set<std::string>{"a", "a/b"}));
}

TEST(LinkRules, RemovalLinksKeepOnlyLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "skill");
  fs::create_directories(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "skill", dir.path() / "link");
  // The target of this link is never created. It still counts as a link, and its target comes back
  // as written, not resolved against a folder.
  fs::create_directory_symlink("relative/target", dir.path() / "dangling");
  const std::vector<Path> candidates{dir.path() / "folder", dir.path() / "link",
                                     dir.path() / "missing", dir.path() / "dangling"};
  // The result keeps the order of the candidates; real folders and missing paths drop out
  // silently.
  EXPECT_EQ(removal_links(candidates),
            (std::vector<std::pair<Path, Path>>{{dir.path() / "link", dir.path() / "skill"},
                                                {dir.path() / "dangling", "relative/target"}}));
}

TEST(SetupRules, FoundSkillNamesOnceInOrder) {
  // "b" lies in two places but is named once, and a nested skill keeps its whole relative name,
  // a/x.
  const std::vector<FoundSkillFolder> found{{"b", "/l/b"}, {"a/x", "/l/a/x"}, {"b", "/m/b"}};
  EXPECT_EQ(found_skill_names(found), (std::set<std::string>{"a/x", "b"}));
}

}  // namespace
}  // namespace kestrom::core

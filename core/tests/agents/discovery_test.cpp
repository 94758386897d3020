// Discovery in real folders: links followed, each folder once, 14 levels deep; plugin skill
// folders from manifests and default layouts; the Codex plugin cache.
#include <gtest/gtest.h>

#include <map>

#include "agents/agents_internal.hpp"
#include "agents/discovery.hpp"
#include "agents_fixture.hpp"
#include "kestrom/contracts/sha256.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using testing::Home;

// The tests build skill folders in a temporary home and compare what discovery reports with the
// folders on disk. For walks, skill_source_walk asks the Inventory for a record of each skill
// folder it finds, and the agents and labels of the source are then added to that Recorded entry.
// Both lists only grow, so a folder visited twice would show its agent twice. The remaining tests
// read a skill's summary, resolve a plugin's skill folders from its manifest, and list the Codex
// plugin cache.
struct Recorded : DiscoveredSkillEntry {
  fs::path reached;
  std::vector<std::string> agents;
  std::vector<std::string> labels;
  void agents_add(const std::vector<std::string>& a) override {
    agents.insert(agents.end(), a.begin(), a.end());
  }
  void label_add(const std::string& label) override { labels.push_back(label); }
};

// Records are keyed by the resolved folder, so two links to one folder share a record, and reached
// keeps the path that came first. The returned pointer stays valid while more skills are added,
// because a std::map does not move its elements.
struct Inventory : DiscoveredSkills {
  std::map<fs::path, Recorded> entries;
  DiscoveredSkillEntry* discovered_skill_record(const fs::path& resolved, const fs::path& reached,
                                                SkillSourceKind) override {
    auto [it, inserted] = entries.try_emplace(resolved);
    if (inserted) it->second.reached = reached;
    return &it->second;
  }
};

// Builds a path whose depth is counted below src: nested(2) gives src/l1/l2, and nested(0) gives
// src alone.
std::string nested(int levels) {
  std::string path = "src";
  for (int i = 1; i <= levels; ++i) path += "/l" + std::to_string(i);
  return path;
}

TEST(SkillSourceWalk, FollowsLinksVisitsEachFolderOnceAndGoesFourteenDeep) {
  Home home;
  home.skill(nested(14), "deep14");
  home.skill("other/" + nested(15), "deep15");
  home.skill("lib/linked", "linked");
  // Two links lead to the same lib folder and a third leads back to src itself. The walk must
  // record lib/linked once and must still come to an end.
  home.link((home / "lib").string(), "src/to-lib");
  home.link((home / "lib").string(), "src/again-lib");
  home.link((home / "src").string(), "src/loop");
  home.skill("src/.hidden/h", "h");
  home.skill("src/left-out/x", "x");
  const SkillSource source =
      skill_source_new(home / "src", "Codex skills", {"codex"}, SkillSourceKind::None);
  Inventory inventory;
  // The walk keeps the folders it has visited in this set, which the caller owns. Each walk below
  // starts with a fresh one; reusing it would make a later walk skip folders seen earlier.
  std::unordered_set<std::string> walked;
  // The first argument lists folders to leave out, which is why src/left-out/x is absent from the
  // result. The hidden folder is absent because the source's kind is None.
  skill_source_walk({home / "src/left-out"}, source, inventory, walked);
  std::vector<std::string> found;
  for (const auto& [folder, entry] : inventory.entries) {
    found.push_back(folder.lexically_relative(home.path()));
    // Exactly one agent and one label show that the second link to lib added nothing to the
    // record.
    EXPECT_EQ(entry.agents, std::vector<std::string>{"codex"});
    EXPECT_EQ(entry.labels, std::vector<std::string>{"Codex skills"});
  }
  // The map is ordered by path, so lib comes before src whatever order the walk took.
  EXPECT_EQ(found, (std::vector<std::string>{"lib/linked", nested(14)}));
  EXPECT_TRUE(skill_source_reaches(source, home / nested(14)));

  // This skill sits 15 levels below its source, one past the limit, so neither the walk nor
  // skill_source_reaches may find it.
  const SkillSource deeper = skill_source_new(home / "other/src", "x", {}, SkillSourceKind::None);
  Inventory none;
  std::unordered_set<std::string> fresh;
  skill_source_walk({}, deeper, none, fresh);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(skill_source_reaches(deeper, home / ("other/" + nested(15))));

  // A built-in source walks hidden folders.
  const SkillSource builtin =
      skill_source_new(home / "src", "Codex system", {"codex"}, SkillSourceKind::Builtin);
  Inventory with_hidden;
  std::unordered_set<std::string> again;
  skill_source_walk({}, builtin, with_hidden, again);
  EXPECT_TRUE(with_hidden.entries.contains(home / "src/.hidden/h"));
  // The same hidden folder gives opposite answers for the two kinds. skill_source_reaches has to
  // follow the walk's rules, or it would disagree with what the walk lists.
  EXPECT_FALSE(skill_source_reaches(source, home / "src/.hidden/h"));
  EXPECT_TRUE(skill_source_reaches(builtin, home / "src/.hidden/h"));
}

// A SKILL.md in the source folder ends the descent there, so one/inner is neither listed nor
// reachable, although it is a skill of its own.
TEST(SkillSourceWalk, ASourceThatIsASkillYieldsOnlyItself) {
  Home home;
  home.skill("one", "one");
  home.skill("one/inner", "inner");
  const SkillSource source = skill_source_new(home / "one", "s", {}, SkillSourceKind::None);
  Inventory inventory;
  std::unordered_set<std::string> walked;
  skill_source_walk({}, source, inventory, walked);
  ASSERT_EQ(inventory.entries.size(), 1u);
  EXPECT_TRUE(inventory.entries.contains(home / "one"));
  EXPECT_TRUE(skill_source_reaches(source, home / "one"));
  EXPECT_FALSE(skill_source_reaches(source, home / "one/inner"));
}

TEST(SkillDescriptionSummary, FrontMatterOrTheFolderName) {
  Home home;
  home.skill("s/writer", "writer");
  home.write("s/plain/SKILL.md", "# just text\n", 0644);
  const auto summary = skill_description_summary(home / "s/writer/SKILL.md");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->name, "writer");
  EXPECT_EQ(summary->description, "writer does things");
  // The hash covers the whole file, front matter included, so an edit to any part of it changes
  // the value.
  EXPECT_EQ(summary->sha256, contracts::sha256_hex(home.read("s/writer/SKILL.md")));
  EXPECT_GT(summary->modified, 0);
  const auto plain = skill_description_summary(home / "s/plain/SKILL.md");
  ASSERT_TRUE(plain);
  // Without front matter the name falls back to the folder that holds SKILL.md, and the
  // description to a fixed text. Only a missing file is a failure.
  EXPECT_EQ(plain->name, "plain");
  EXPECT_EQ(plain->description, "No description yet");
  EXPECT_FALSE(skill_description_summary(home / "s/missing/SKILL.md"));
}

TEST(PluginSkillFolders, ManifestEntriesAndDefaultLayout) {
  Home home;
  const fs::path root = home / "plugin";
  home.skill("plugin/skills/a", "a");
  home.skill("plugin/extra/b", "b");
  home.skill("plugin/single", "single");
  struct Case {
    std::string manifest;  // empty: none
    std::vector<std::string> folders;
  };
  // No manifest means the default skills folder, while an empty list means no skills at all. In
  // the four-entry list, the first two entries name the same folder, which is listed once, /abs
  // adds nothing, and the backslash in the last is read as a separator. The final manifest is one
  // byte over 1 MiB and gives the default layout.
  const Case cases[] = {
      {"", {"skills/a"}},
      {R"({"skills":[]})", {}},
      {R"({"skills":"./extra"})", {"extra/b"}},
      {R"({"skills":["extra", "./../plugin/extra", "/abs", ".\\single"]})", {"extra/b", "single"}},
      // The root itself holds no SKILL.md: the folders directly inside it that do.
      {R"({"skills":"./"})", {"single"}},
      {std::string(1'048'577, ' '), {"skills/a"}},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because one manifest is over a million characters long.
    SCOPED_TRACE(c.manifest.substr(0, 60));
    // The previous case's manifest must not leak into this one. Removing a file that is not there
    // is no error, so the first case passes through here too.
    fs::remove(root / ".codex-plugin/plugin.json");
    if (!c.manifest.empty()) home.write("plugin/.codex-plugin/plugin.json", c.manifest);
    std::vector<std::string> folders;
    for (const fs::path& f : plugin_skill_folders(root, plugin_manifest_skills(root))) {
      folders.push_back(f.lexically_relative(root));
    }
    EXPECT_EQ(folders, c.folders);
  }
}

TEST(CodexPluginCache, ListsEachSkillOnceAndSkipsWorkFolders) {
  Home home;
  const std::string cache = ".codex/plugins/cache/market/tools/";
  home.skill(cache + "1.0/skills/fmt", "fmt");
  home.mkdirs(cache + "2.0");
  // Version 2.0 links its skills folder to that of 1.0, so the same skill is reachable through
  // both versions but may be listed only once.
  home.link((home / (cache + "1.0/skills")).string(), cache + "2.0/skills");
  // A version folder named plugin-install-3 or 4.0.tmp counts as work in progress, so the skills
  // inside are left out of the list and refused by the check.
  home.skill(cache + "plugin-install-3/skills/tmp", "tmp");
  home.skill(cache + "4.0.tmp/skills/tmp", "tmp");
  const auto list = codex_plugin_skills_list(home.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].folder, home / (cache + "1.0/skills/fmt"));
  EXPECT_EQ(list[0].found, home / (cache + "1.0/skills/fmt"));
  EXPECT_TRUE(codex_plugin_skill_check(home.path(), home / (cache + "1.0/skills/fmt")));
  EXPECT_FALSE(
      codex_plugin_skill_check(home.path(), home / (cache + "plugin-install-3/skills/tmp")));
  EXPECT_FALSE(codex_plugin_skill_check(home.path(), home / (cache + "4.0.tmp/skills/tmp")));
  // A folder inside the cache is not enough: the market folder holds plugins but is not itself a
  // skill.
  EXPECT_FALSE(codex_plugin_skill_check(home.path(), home / ".codex/plugins/cache/market"));
}

}  // namespace
}  // namespace kestrom::core

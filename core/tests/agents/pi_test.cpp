// Pi's settings, discovery, packages and switches, on a real home folder.
#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/agents/pi.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using contracts::json::to_json;
using contracts::json::value_from_json;
using testing::Home;

// The tests write Pi's settings and skill files into a temporary home, read them with
// pi_discovery_read, and check which skills are found and whether each is on, off or undecided. A
// discovery is a snapshot: pi_availability_set consumes it and returns the settings document to
// save, so a change shows only after that document is written and read again. Packages are covered
// from parsing their source strings to the skills each one selects. The last test runs the filter
// alone, on a plain list of candidates.
constexpr const char* kPiSettings = ".pi/agent/settings.json";

// The helpers read the home afresh on each call, so a test can change files or settings between
// two calls and see the effect at once.
class Pi : public ::testing::Test {
 protected:
  void settings(const std::string& json) const { home_.write(kPiSettings, json); }
  // Returns paths relative to the home, in discovery order. A failed read is recorded as a test
  // failure and gives an empty list, so the error value is never read as a discovery.
  std::vector<std::string> discovered() const {
    auto discovery = pi_discovery_read(home_.path());
    EXPECT_TRUE(discovery) << discovery.error();
    std::vector<std::string> out;
    if (!discovery) return out;
    for (const PiSkill& s : discovery->skills)
      out.push_back(fs::path(s.path).lexically_relative(home_.path()));
    return out;
  }
  // Folds the state and either possible error message into one string, so a table of cases can
  // expect "off" or a refusal in the same column.
  std::string state(const std::string& skill) const {
    auto discovery = pi_discovery_read(home_.path());
    if (!discovery) return discovery.error().message();
    auto answer = pi_skill_state(*discovery, home_ / skill);
    return answer ? *answer : answer.error().message();
  }
  Home home_;
};

TEST_F(Pi, DiscoveryOrderIsSourcesThenPiThenSharedLibrary) {
  home_.skill(".agents/skills/z", "z");
  home_.skill(".pi/agent/skills/y", "y");
  home_.skill(".pi/agent/my-skills/x", "x");
  home_.write(".pi/agent/my-skills/loose.md", "---\nname: loose\ndescription: d\n---\n", 0644);
  home_.write(".agents/skills/top.md", "---\nname: top\ndescription: d\n---\n", 0644);
  home_.write(".agents/skills/group/inner.md", "---\nname: inner\ndescription: d\n---\n", 0644);
  home_.write(".pi/agent/my-skills/README.md", "no front matter\n", 0644);
  // The plain entry my-skills is a source, relative to .pi/agent. The entry with a plus sign
  // adjusts a skill and adds no folder to search.
  settings(R"({"skills":["my-skills","+x"],"theme":"dark"})");
  // The list shows where loose files count. loose.md directly inside a configured source is found,
  // while top.md directly inside the shared library is not, though group/inner.md one folder down
  // is. README.md is passed over because it has no front matter.
  EXPECT_EQ(discovered(), (std::vector<std::string>{
                              ".pi/agent/my-skills/loose.md", ".pi/agent/my-skills/x/SKILL.md",
                              ".pi/agent/skills/y/SKILL.md", ".agents/skills/group/inner.md",
                              ".agents/skills/z/SKILL.md"}));
}

TEST_F(Pi, SourceFilesCountByTheirMdExtensionAndFolderSourcesJoinTheirNames) {
  // All the files share valid front matter, so only their names decide which are found.
  const std::string front = "---\nname: n\ndescription: d\n---\n";
  // Only odd..md has the extension .md. A file named just .md has none, because its leading dot
  // begins the name; upper.MD fails on letter case, and x.md.txt ends in .txt.
  for (const char* name : {"odd..md", ".md", "upper.MD", "x.md.txt", "plain"}) {
    home_.write(std::string(".pi/agent/files/") + name, front, 0644);
  }
  home_.write(".pi/agent/my-skills/loose.md", front, 0644);
  home_.write(".pi/agent/my-skills/.hidden.md", front, 0644);
  // The trailing slash on my-skills/ must not show up as a doubled separator in the joined path.
  // Inside that folder, .hidden.md is skipped because its name starts with a dot.
  settings(R"({"skills":["files/odd..md","files/.md","files/upper.MD","files/x.md.txt",)"
           R"("files/plain","my-skills/"]})");
  EXPECT_EQ(discovered(),
            (std::vector<std::string>{".pi/agent/files/odd..md", ".pi/agent/my-skills/loose.md"}));
}

TEST_F(Pi, SettingsAndSourcesThatAreRefused) {
  // The last two rows hide the file URL behind markers, and the fourth behind leading spaces as
  // well. Both have to be stripped before the URL can be recognised.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"skills":"a"})", "Pi skills settings must be an array"},
      {R"({"skills":["a",1]})", "Pi skills entries must be strings"},
      {R"({"skills":["+file:/x"]})",
       "Pi file-URL sources need verification in Pi; use ordinary local paths to manage them "
       "here."},
      {R"({"skills":["  !-file:x"]})",
       "Pi file-URL sources need verification in Pi; use ordinary local paths to manage them "
       "here."},
  };
  for (const auto& [json, message] : cases) {
    settings(json);
    auto discovery = pi_discovery_read(home_.path());
    ASSERT_FALSE(discovery) << json;
    EXPECT_EQ(discovery.error().message(), message);
  }
  // Valid settings again, so that the refusals below come from the folders. Each fault is removed
  // before the next is made, since one left behind could be reported instead.
  settings("{}");
  // A broken SKILL.md is an error for the whole discovery, unlike a loose README.md without front
  // matter, which is just ignored.
  home_.write(".agents/skills/bad/SKILL.md", "# no front matter\n", 0644);
  EXPECT_EQ(pi_discovery_read(home_.path()).error().message(),
            "A Pi skill source has invalid frontmatter; verify its discovery in Pi.");
  fs::remove_all(home_ / ".agents/skills/bad");
  home_.mkdirs(".agents/skills/loop");
  // The link leads from loop/back to the folder that contains loop, so following it would never
  // end. It is reported as a cycle rather than quietly skipped.
  home_.link((home_ / ".agents/skills").string(), ".agents/skills/loop/back");
  EXPECT_EQ(pi_discovery_read(home_.path()).error().message(),
            "Pi skill sources contain a directory-link cycle.");
  fs::remove_all(home_ / ".agents/skills/loop");
  // The ignore file alone causes the refusal; its one pattern matches nothing that is left in the
  // folder.
  home_.write(".agents/skills/.gitignore", "x\n", 0644);
  EXPECT_EQ(pi_discovery_read(home_.path()).error().message(),
            "Pi discovery has ignore rules. Verify this skill in Pi before changing availability "
            "here.");
}

TEST_F(Pi, ScanLimits) {
  settings(R"({"skills":["big"]})");
  home_.mkdirs(".pi/agent/big");
  // The source, its 9,997 files, Pi's folder and the shared library: 10,000 inspected paths.
  for (int i = 0; i < 9997; ++i) home_.write(".pi/agent/big/f" + std::to_string(i), "", 0644);
  EXPECT_TRUE(pi_discovery_read(home_.path()));
  // Three more files bring the count to 10,003. They are empty and have no .md extension, yet each
  // still counts as an inspected path.
  for (int i = 9997; i < 10000; ++i) home_.write(".pi/agent/big/f" + std::to_string(i), "", 0644);
  EXPECT_EQ(pi_discovery_read(home_.path()).error().message(),
            "Pi skill discovery exceeds the supported scan size.");
  fs::remove_all(home_ / ".pi/agent/big");
  // The source folder counts as the first open folder: 15 nested folders are found, 16 are not.
  std::string deep = ".pi/agent/big";
  // The loop adds 14 folders to big, which makes 15 with big itself.
  for (int level = 1; level < 15; ++level) deep += "/d";
  home_.skill(deep, "deep");
  EXPECT_EQ(discovered().size(), 1u);
  // The skill found at level 15 is moved aside, because its SKILL.md would end the descent there.
  // The next line makes the same folder again without one, so the only skill lies at level 16. The
  // moved copy is then deleted so that it cannot be found instead.
  fs::rename(home_ / deep, home_ / (deep + "x"));
  home_.skill(deep + "/d", "deeper");
  fs::remove_all(home_ / (deep + "x"));
  EXPECT_EQ(pi_discovery_read(home_.path()).error().message(),
            "Pi skill discovery exceeds the supported scan size or depth.");
}

TEST_F(Pi, StatesFollowTheEntries) {
  home_.skill(".agents/skills/a", "a");
  home_.skill(".agents/skills/b", "b");
  // A minus entry turns the skill off even when a plus entry for it follows. A pattern such as !x
  // is not evaluated, so the state is unknown unless an explicit entry settles it, as +skills/a
  // does. The backslash spelling names the same folder as skills/a, and an entry for b leaves a
  // on.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "on"},
      {R"({"skills":["-~/.agents/skills/a","+~/.agents/skills/a"]})", "off"},
      {R"({"skills":["!x"]})", "unknown"},
      {R"({"skills":["!x","+skills/a"]})", "on"},
      {R"({"skills":["-./skills\\a"]})", "off"},
      {R"({"skills":["-skills/b"]})", "on"},
  };
  for (const auto& [json, expected] : cases) {
    settings(json);
    EXPECT_EQ(state(".agents/skills/a/SKILL.md"), expected) << json;
  }
  // The folder is called other-a but its skill is named a. Skills clash by the name they declare,
  // not by their folder, and then neither copy gets a state.
  home_.skill(".pi/agent/skills/other-a", "a");
  settings("{}");
  EXPECT_EQ(state(".agents/skills/a/SKILL.md"),
            "Pi discovers another skill with this name. Choose the intended copy in Pi.");
  EXPECT_EQ(state("elsewhere/SKILL.md"),
            "Pi does not discover this skill through the configured local directories.");
}

TEST_F(Pi, SwitchingAppendsSlashPathsAndKeepsOtherKeys) {
  home_.skill(".agents/skills/a", "a");
  // The skill starts with two entries in different spellings, one off and one on, beside a pattern
  // and an unrelated key that must both survive.
  settings(R"({"skills":["-~/.agents/skills/a","!x","+skills/a"],"theme":{"dark":true}})");
  auto discovery = pi_discovery_read(home_.path());
  ASSERT_TRUE(discovery);
  const fs::path skill = home_ / ".agents/skills/a/SKILL.md";
  // The discovery is moved in and used up, so the second switch below needs a fresh read. Every
  // entry for this skill is dropped, however its path was spelled, and one entry with the full
  // path is appended: two entries become one, after !x.
  auto on = pi_availability_set(std::move(*discovery), skill, AgentSwitch::On, {});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(to_json(on->settings),
            R"({"skills":["!x","+)" + skill.string() + R"("],"theme":{"dark":true}})");
  // The returned document is saved here by the test, so that the reads below see the new entry.
  home_.write(kPiSettings, contracts::json::to_json(on->settings));
  EXPECT_EQ(state(".agents/skills/a/SKILL.md"), "on");
  auto again = pi_discovery_read(home_.path());
  EXPECT_TRUE(pi_skill_has_entry(*again, skill));
  auto off = pi_availability_set(std::move(*again), skill, AgentSwitch::Off, {});
  ASSERT_TRUE(off);
  // The minus entry replaces the plus entry instead of joining it, so repeated switching does not
  // make the list grow.
  EXPECT_EQ(to_json(off->settings),
            R"({"skills":["!x","-)" + skill.string() + R"("],"theme":{"dark":true}})");
}

// The switch of one shared skill rewrites from Pi's own sources and that skill's file alone: the
// same document the whole discovery gives, whatever paths Pi's settings reach it by.
TEST_F(Pi, OneSharedSkillRewriteMatchesTheWholeDiscovery) {
  // The skills b, c and own give the whole discovery more to find than the narrow read needs, so
  // the two really start from different input.
  for (const char* name : {"a", "b", "c"}) home_.skill(std::string(".agents/skills/") + name, name);
  home_.skill(".pi/agent/skills/own", "own");
  const fs::path skill = home_ / ".agents/skills/a/SKILL.md";
  // Relative sources start at .pi/agent, so ../../.agents/skills climbs to the home and reaches
  // the shared library a second way. The last row also names a source that does not exist, which
  // must not make either read fail.
  const char* cases[] = {
      "{}",
      R"({"skills":["-~/.agents/skills/a","!x","+skills/a"],"theme":"dark"})",
      R"({"skills":["../../.agents/skills","+../../.agents/skills/a/SKILL.md"]})",
      R"({"skills":["~/.agents/skills/a","-~/.agents/skills/b/SKILL.md","not-yet-made"]})",
  };
  for (const char* json : cases) {
    settings(json);
    for (const AgentSwitch to : {AgentSwitch::On, AgentSwitch::Off}) {
      auto whole = pi_discovery_read(home_.path());
      // Both reads are repeated for each direction, because pi_availability_set consumes the
      // discovery it is given.
      auto one = pi_discovery_read_for_one_shared_skill(home_.path(), skill);
      ASSERT_TRUE(whole && one) << json;
      auto expected = pi_availability_set(std::move(*whole), skill, to, {});
      auto got = pi_availability_set(std::move(*one), skill, to, {});
      ASSERT_TRUE(expected && got) << json;
      // Comparing the written text also catches a difference in the order of keys or entries.
      EXPECT_EQ(to_json(got->settings), to_json(expected->settings)) << json;
    }
  }
}

// A rewrite writes the parsed document back whole, so a file it cannot keep is refused.
TEST_F(Pi, FilesWhoseRewriteWouldChangeMeaningAreRefused) {
  home_.skill(".agents/skills/a", "a");
  // The first file has the key theme twice, and the second a 30-digit number, beyond a 64-bit
  // integer and more digits than a double keeps. Written back, one could lose a value and the
  // other digits.
  for (const char* json : {R"({"skills":[],"theme":"a","theme":"b"})",
                           R"({"skills":[],"size":123456789012345678901234567890})"}) {
    settings(json);
    auto discovery = pi_discovery_read(home_.path());
    // Reading such a file still succeeds, so its skills can be shown; only the attempt to change
    // it is refused.
    ASSERT_TRUE(discovery) << json;
    auto set = pi_availability_set(std::move(*discovery), home_ / ".agents/skills/a/SKILL.md",
                                   AgentSwitch::Off, {});
    ASSERT_FALSE(set) << json;
    EXPECT_EQ(set.error().kind(), LibraryErrorKind::Unsupported);
    // The refusal must leave the settings exactly as they were, byte for byte.
    EXPECT_EQ(home_.read(kPiSettings), json);
  }
}

TEST_F(Pi, PackageFolders) {
  home_.mkdirs(".pi/agent/npm/node_modules/@acme/tools/skills");
  home_.mkdirs(".pi/agent/npm/node_modules/plain");
  home_.mkdirs(".pi/agent/git/github.com/owner/repo");
  home_.mkdirs(".pi/agent/git/gitlab.example.com/team/kit");
  home_.mkdirs("local-pack");
  const fs::path agent = home_ / ".pi/agent";
  struct Case {
    std::string source;
    std::string folder;  // empty: skipped
    std::string name;
  };
  const Case cases[] = {
      {"npm:@acme/tools@1.2.3", ".pi/agent/npm/node_modules/@acme/tools", "@acme/tools"},
      {"npm: plain@2", ".pi/agent/npm/node_modules/plain", "plain"},
      {"npm:@acme/../x", "", ""},
      {"npm:a/b", "", ""},
      {"npm:missing", "", ""},
      {"git:github.com/owner/repo", ".pi/agent/git/github.com/owner/repo", "owner/repo"},
      {"https://www.github.com/owner/repo.git?x=1", ".pi/agent/git/github.com/owner/repo",
       "owner/repo"},
      {"git:git@github.com:owner/repo.git", ".pi/agent/git/github.com/owner/repo", "owner/repo"},
      {"github:owner/repo", ".pi/agent/git/github.com/owner/repo", "owner/repo"},
      {"ssh://me@gitlab.example.com:22/team/kit", ".pi/agent/git/gitlab.example.com/team/kit",
       "team/kit"},
      {"https://github.com/owner", "", ""},
      {"../../local-pack", "local-pack", "local-pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto package =
        pi_package_parse(contracts::json::Value::string(c.source), agent, home_.path());
    if (c.folder.empty()) {
      EXPECT_FALSE(package);
      continue;
    }
    ASSERT_TRUE(package);
    // Both sides are normalised because a folder made from ../../local-pack may still contain its
    // parent steps.
    EXPECT_EQ(package->folder.lexically_normal(), (home_ / c.folder).lexically_normal());
    EXPECT_EQ(package->name, c.name);
  }
  settings(R"({"packages":["npm:@acme/tools@1.2.3","../../local-pack"]})");
  const auto sources = pi_package_sources(home_.path());
  // Both packages can be parsed, but local-pack has no skills folder, so it contributes no source.
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].label, "@acme/tools · Pi package");
  EXPECT_EQ(sources[0].folder, home_ / ".pi/agent/npm/node_modules/@acme/tools/skills");
  EXPECT_EQ(sources[0].kind, SkillSourceKind::Plugin);
  // The Pi descriptor hands out the same sources.
  EXPECT_EQ(agent_by_id("pi")->package_sources(home_.path()), sources);
  // Settings that are not valid JSON give an empty list here rather than an error.
  settings("{");
  EXPECT_TRUE(pi_package_sources(home_.path()).empty());
}

TEST_F(Pi, PackageSelections) {
  const std::string root = ".pi/agent/npm/node_modules/x";
  // The skills are named pa and pb while their folders are a and b. The entry "a" below therefore
  // matches by folder, not by the declared name.
  home_.skill(root + "/skills/a", "pa");
  home_.skill(root + "/skills/b", "pb");
  const std::string a = root + "/skills/a/SKILL.md";
  const std::string b = root + "/skills/b/SKILL.md";
  struct Case {
    std::string entry;
    std::string state_a, state_b;
  };
  const std::string patterns = "Pi chooses this package's skills with patterns. Check it in Pi.";
  // Without a skills list the package offers everything, and an empty list offers nothing. A list
  // with "a" turns b off because b was not chosen. In the last row both are off for different
  // reasons: a is excluded by its minus entry, and b was never selected.
  const Case cases[] = {
      {R"("npm:x")", "on", "on"},
      {R"({"source":"npm:x","autoload":false})", patterns, patterns},
      {R"({"source":"npm:x","skills":[]})", "off", "off"},
      {R"({"source":"npm:x","skills":["a"]})", "on", "off"},
      {R"({"source":"npm:x","skills":["*"]})", patterns, patterns},
      {R"({"source":"npm:x","skills":["a","-skills/a"]})", "off", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    settings(R"({"packages":[)" + c.entry + "]}");
    auto discovery = pi_discovery_read(home_.path());
    ASSERT_TRUE(discovery) << discovery.error();
    for (const auto& [skill, expected] : {std::pair{a, c.state_a}, std::pair{b, c.state_b}}) {
      const auto answer = pi_package_skill_state(*discovery, home_ / skill);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->package, "x");
      // The state is a result inside the answer. The package is known even when its patterns keep
      // the state from being decided, so the message is compared in place of on or off.
      EXPECT_EQ(answer->state ? *answer->state : answer->state.error().message(), expected);
    }
    // A skill outside the configured packages gives no answer at all, which differs from an answer
    // of off.
    EXPECT_FALSE(pi_package_skill_state(*discovery, home_ / ".agents/skills/none/SKILL.md"));
  }
}

TEST(PiFilter, ForceEntriesWinInOrder) {
  const std::vector<std::string> candidates = {"pkg/old/SKILL.md", "pkg/demo/SKILL.md",
                                               "pkg/other/SKILL.md"};
  // The filter sees candidates only as positions and leaves matching to these two functions. This
  // one accepts the folder name or the file name, the next one the folder name alone.
  auto names = [&](const std::string& entry, std::size_t i) {
    const fs::path p(candidates[i]);
    return entry == p.parent_path().filename() || entry == p.filename();
  };
  auto paths = [&](const std::string& entry, std::size_t i) {
    return entry == fs::path(candidates[i]).parent_path().filename();
  };
  struct Case {
    PiFilterLists lists;
    std::vector<std::size_t> selected;
  };
  // The four lists act in turn: include, exclude, force in, force out. Excluding old leaves 1 and
  // 2; forcing it in brings 0 back; forcing it out removes it again, so the last list wins. With
  // demo as the only include, just candidate 1 is left, while an empty include list starts from
  // all of them.
  const Case cases[] = {
      {{{}, {"old"}, {}, {}}, {1, 2}},
      {{{}, {"old"}, {"old"}, {}}, {0, 1, 2}},
      {{{}, {"old"}, {"old"}, {"old"}}, {1, 2}},
      {{{"demo"}, {}, {}, {}}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pi_package_skills_select(candidates.size(), c.lists, names, paths), c.selected);
  }
  // One entry that is not a string fails the whole list; the two valid names before it are not
  // returned.
  EXPECT_EQ(pi_skills_list_read(value_from_json(R"(["a","b",{}])").value()).error().message(),
            "Pi skills entries must be strings");
}

}  // namespace
}  // namespace kestrom::core

// Antigravity's manifest and folders, read from a real home folder.
#include <gtest/gtest.h>

#include "agents/antigravity.hpp"
#include "agents_fixture.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using contracts::json::value_from_json;
using testing::Home;

// Relative to home. Relative entry paths start from the manifest's own folder, so "../../team" in
// it means team directly under home.
constexpr const char* kManifest = ".gemini/config/skills.json";

TEST(AntigravityManifest, StringListsAreNormalised) {
  // Spaces around the text, a leading "./" and trailing slashes go, and backslashes become
  // slashes: "  ./a/  " gives "a". "/" and "./" shrink to empty texts but stay in the list, so its
  // length and order match the input.
  const auto list = antigravity_string_list_read(
      value_from_json(R"(["  ./a/  ", ".\\skills\\demo", "skills/demo//", "/", "./"])").value(),
      "exclude");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "skills/demo", "skills/demo", "", ""}));
  // One element of the wrong type refuses the whole list, and the name passed in appears in the
  // message.
  const auto bad = antigravity_string_list_read(value_from_json("[1]").value(), "include_only");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "unsupported: Antigravity skills.json include_only entries must be strings");
}

TEST(AntigravityManifest, MalformedManifestsFailTheWholeLoad) {
  // The path of two spaces is refused as empty, so blank text counts as no path. Bad filters
  // inside an entry fail the load just as bad top-level members do.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"inherits":["team"]})",
       "Antigravity uses an inherited skills.json manifest. Manage this choice in Antigravity."},
      {R"({"inherits":"team"})", "Antigravity skills.json inherits must be an array"},
      {R"({"exclude":"a"})", "Antigravity skills.json exclude must be an array"},
      {R"({"exclude":[1]})", "Antigravity skills.json exclude entries must be strings"},
      {R"({"entries":{}})", "Antigravity skills.json entries must be an array"},
      {R"({"entries":[1]})", "Antigravity skills.json entries must be objects"},
      {R"({"entries":[{"path":"  "}]})",
       "Antigravity skills.json entry path must be a non-empty string"},
      {R"({"entries":[{"path":"x","include_only":3}]})",
       "Antigravity skills.json include_only must be an array"},
      {R"({"entries":[{"path":"x","exclude":[true]}]})",
       "Antigravity skills.json entry.exclude entries must be strings"},
      {"[]", "agent settings must be a JSON object"},
  };
  Home home;
  for (const auto& [manifest, message] : cases) {
    SCOPED_TRACE(manifest);
    home.write(kManifest, manifest);
    const auto state = antigravity_state_load(home.path());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), LibraryErrorKind::Unsupported);
    // message() is the bare text, while display(), used in the test above, puts the kind
    // "unsupported: " in front.
    EXPECT_EQ(state.error().message(), message);
  }
  // An empty inherits array inherits nothing and loads, whereas ["team"] in the first row is
  // refused although it is well formed.
  home.write(kManifest, R"({"inherits":[]})");
  EXPECT_TRUE(antigravity_state_load(home.path()));
}

TEST(AntigravityManifest, EmptyHomeLoadsAnEmptyState) {
  Home home;
  // A home without any .gemini folder loads without an error, so a successful load doesn't tell
  // whether Antigravity is set up; antigravity_present answers that.
  const auto state = antigravity_state_load(home.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->by_name.empty());
  EXPECT_FALSE(antigravity_present(home.path()));
  home.mkdirs(".gemini/skills");
  EXPECT_TRUE(antigravity_present(home.path()));
}

// The budget of one load is 10,000 folder entries: exactly that many pass, one more fails.
TEST(AntigravityManifest, ScanBudgetIsTenThousand) {
  Home home;
  home.mkdirs(".gemini/config/skills");
  // Empty plain files use up the budget too, so an entry counts whether or not it is a skill. The
  // loop makes f0 to f9999, and the file added afterwards is number 10,001.
  for (int i = 0; i < 10000; ++i) {
    home.write(".gemini/config/skills/f" + std::to_string(i), "", 0644);
  }
  EXPECT_TRUE(antigravity_state_load(home.path())) << "10,000 entries";
  home.write(".gemini/config/skills/one-more", "", 0644);
  // Going over the budget is an error; no shortened state is returned.
  const auto over = antigravity_state_load(home.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Antigravity skill discovery exceeds the supported scan size.");
}

TEST(AntigravityManifest, FoldersAndEntriesBuildTheDiscoveryState) {
  Home home;
  home.skill("lib/alpha", "alpha");
  home.mkdirs(".gemini/config/skills");
  home.link((home / "lib/alpha").string(), ".gemini/config/skills/alpha");
  home.skill(".gemini/skills/beta", "beta");
  home.skill(".gemini/antigravity/skills/gamma", "alpha");  // a second "alpha"
  home.skill("team/one", "one");
  home.skill("team/two", "two");
  home.skill("team/deep/three", "three");
  home.skill("solo", "solo");
  // The same folder is listed twice and the results add up: the first entry gives "one" without
  // "two", and the second gives "three" without bringing "two" back. The last path is absolute, so
  // it is put together at run time.
  home.write(kManifest, R"({"entries":[
      {"path":"../../team","exclude":["./two/"]},
      {"path":"../../team","include_only":["deep/three"]},
      {"path":")" + (home / "solo").string() +
                            R"("}]})");
  const auto state = antigravity_state_load(home.path());
  ASSERT_TRUE(state) << state.error();
  const fs::path alpha = home / "lib/alpha";
  // config_links is keyed by the folder a link leads to, lib/alpha, and holds the paths of the
  // links themselves.
  ASSERT_EQ(state->config_links.count(alpha), 1u);
  EXPECT_EQ(state->config_links.at(alpha),
            std::vector<fs::path>{home / ".gemini/config/skills/alpha"});
  EXPECT_EQ(state->cli_paths, (std::set<fs::path>{home / ".gemini/skills/beta"}));
  // Names come from SKILL.md and not from the folder: gamma declares "alpha", so both paths stand
  // under that name, the linked one by its target.
  EXPECT_EQ(state->by_name.at("alpha"),
            (std::set<fs::path>{alpha, home / ".gemini/antigravity/skills/gamma"}));
  EXPECT_EQ(state->by_name.count("one"), 1u);
  EXPECT_EQ(state->by_name.count("two"), 0u);    // excluded with "./" and "/" around it
  EXPECT_EQ(state->by_name.count("three"), 1u);  // two levels down, named by include_only
  EXPECT_EQ(state->by_name.count("solo"), 1u);   // the entry's own folder
}

TEST(AntigravityManifest, EntryPathsBeginningWithATildeAreInTheHomeFolder) {
  Home home;
  home.skill("team/one", "one");
  // A real folder called "~" is placed beside the manifest, so treating "~/team" as an ordinary
  // relative path would find "two" instead of "one".
  home.skill(".gemini/config/~/team/two", "two");
  home.write(kManifest, R"({"entries":[{"path":"~/team"},{"path":"~\\team"}]})");
  const auto state = antigravity_state_load(home.path());
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->entries.size(), 2u);
  EXPECT_EQ(state->entries[0].path, home / "team");
  // A tilde followed by a backslash is plain text, so this entry is joined to the manifest's
  // folder and finds no skill.
  EXPECT_EQ(state->entries[1].path, home / ".gemini/config/~\\team");
  EXPECT_EQ(state->by_name.count("one"), 1u);
  EXPECT_EQ(state->by_name.count("two"), 0u);
}

TEST(AntigravityPaths, ExpandAndDisplay) {
  const fs::path home = "/h", base = "/h/.pi/agent";
  // Other relative texts are joined to base, and "." and ".." are then folded by text alone. Base
  // has three components, so "../../.." climbs from /h/.pi/agent exactly to the root.
  const std::pair<const char*, const char*> expand[] = {
      {"~", "/h"},
      {"~/s", "/h/s"},
      {"~/a/../b", "/h/b"},
      {"my-skills", "/h/.pi/agent/my-skills"},
      {"/abs/./x", "/abs/x"},
      {"../../..", "/"},
      {"~\\s", "/h/.pi/agent/~\\s"},
  };
  for (const auto& [text, expected] : expand) {
    EXPECT_EQ(config_path_expand(text, base, home), fs::path(expected)) << text;
  }
  // The Windows prefix for long paths is dropped and backslashes become slashes; a UNC path keeps
  // its two leading slashes. path_slash_text below is shown changing separators alone.
  EXPECT_EQ(path_display_text("\\\\?\\UNC\\server\\share\\s"), "//server/share/s");
  EXPECT_EQ(path_display_text("\\\\?\\D:\\skills\\a"), "D:/skills/a");
  EXPECT_EQ(path_slash_text("a\\b/c"), "a/b/c");
}

}  // namespace
}  // namespace kestrom::core

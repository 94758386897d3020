// The library reply read by key: lookup by id and name, place labels and ranks, folders shown
// under the library home, and the plugin-copy sentences of the guided setup.
#include <gtest/gtest.h>

#include "everyday/library_commands.hpp"
#include "everyday/library_view.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;

// A parse failure is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The test then goes on with an empty Value, and the bad text stands in the failure
// message.
Value json(std::string_view text) {
  auto parsed = contracts::json::value_from_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : Value();
}

TEST(LibraryView, LookupPrefersTheIdThenNamesInstallNamesAndFolders) {
  const Value skills = json(R"([
    {"id":"a","name":"notes","folder":"/h/.agents/skills/notes"},
    {"id":"notes","name":"other","folder":"/h/x"},
    {"id":"c","name":"x","installName":"Tidy","folder":"/h/y"},
    {"id":"d","name":"y","folder":"/h/.claude/skills/deep/"},
    {"id":"e","name":"z","folder":"/h/up/.."},
    {"id":"f","name":"N\u00d3TES"}])");
  // The list is borrowed from `skills`, which therefore has to live as long as the lookups do.
  const auto& items = skills.as_array();
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // "notes" is the name of item a and the id of the second item, and the id wins. "NOTES" is no
  // id, so it matches the name of a without regard to ASCII case. "deep" is the last component of
  // a folder that ends in a slash. ".." is also a last component, yet it is never a name, and "up"
  // stands only in the middle of a path.
  const Case cases[] = {{"notes", "notes"}, {"NOTES", "a"},       {"tidy", "c"},
                        {"deep", "d"},      {"..", std::nullopt}, {"up", std::nullopt},
                        {"A", std::nullopt}};
  for (const auto& c : cases) {
    auto found = find_library_skill(items, c.text);
    if (!c.id) {
      EXPECT_FALSE(found.has_value()) << c.text;
      continue;
    }
    // ASSERT ends the test here, since the next line dereferences the result.
    ASSERT_TRUE(found.has_value()) << c.text << ": " << found.error().message();
    EXPECT_EQ(member_text(**found, "id"), c.id) << c.text;
  }
  // An id differing in case is no id; a name differing in non-ASCII case is another name.
  EXPECT_EQ(find_library_skill(items, "nótes").error().message(),
            "no skill named \"nótes\". See every skill with `kestrom library list`.");

  // The two names differ only in ASCII case, so the lookup refuses to choose and lists both IDs.
  // The second item has no folder and is shown with "?".
  const Value twins =
      json(R"([{"id":"1","name":"notes","folder":"/a"},{"id":"2","name":"Notes"}])");
  EXPECT_EQ(find_library_skill(twins.as_array(), "notes").error().message(),
            "2 skills are named \"notes\"; name one by its ID:\n  1  (/a)\n  2  (?)");
}

TEST(LibraryView, PlaceLabelsRanksAndSyncWords) {
  struct Case {
    std::string item;
    std::string label;
    int rank;
    std::string sync;
  };
  // Label and rank are decided separately: the pi plugin has no label but keeps rank 6, and "Your
  // library" appears with ranks 1, 5 and 7. A collection under .kestrom/skills is shared even
  // though g9 has no known name, while g1 without a location becomes "Group Team".
  // "/h/agents/skills/n" lacks the dot, so it is not the shared library.
  const Case cases[] = {
      {R"({"managed":"plugin","plugin":{"agent":"codex"}})", "Plugin", 6, "-"},
      {R"({"managed":"plugin","plugin":{"agent":"pi"}})", "", 6, "-"},
      {R"({"managed":"builtin","cloudSkillId":"c"})", "Built in", 1, "-"},
      {R"({"managed":"collection","locations":["/h/.kestrom/skills/g"],"source":{"kind":"group","groupId":"g9"}})",
       "Group skill (shared)", 3, "-"},
      {R"({"managed":"collection","source":{"kind":"group","groupId":"g1"}})", "Group Team", 4,
       "-"},
      {R"({"managed":"none","locations":["/h/.agents/skills/n/sub"],"cloudSkillId":"c1"})",
       "Your shared library", 0, "needs attention"},
      {R"({"managed":"none","cloudSkillId":"c2"})", "Your library", 1, "synced"},
      {R"({"managed":"none","locations":["/h/agents/skills/n"]})", "Your library", 5, "not synced"},
      {R"({"managed":"odd"})", "Your library", 7, "-"},
  };
  const GroupNames names = {{"g1", "Team"}};
  // c1 has a status that asks for attention. The status of c2 is a number, not text, and the skill
  // still counts as synced. The two raw strings join into one JSON document.
  const StatusWords words =
      status_words_of(json(R"({"sync":{"skills":[{"skillId":"c1","status":"paused"},)"
                           R"({"skillId":"c2","status":7}]}})"));
  for (const auto& c : cases) {
    const Value item = json(c.item);
    EXPECT_EQ(skill_place_label(item, names), c.label) << c.item;
    EXPECT_EQ(skill_place_rank(item), c.rank) << c.item;
    EXPECT_EQ(skill_sync_word(item, words), c.sync) << c.item;
  }
  // An empty name gives no pair at all, not a pair with empty text.
  EXPECT_FALSE(group_name_pair(json(R"({"groupId":"g","name":""})")).has_value());
}

TEST(LibraryView, AgentsTextUsesTheBuiltInCatalogWhenTheReplyHasNone) {
  // Neither entry has both an id and a name, so the reply counts as having no catalog and the
  // seven built-in agents are used.
  const auto catalog = agent_catalog(json(R"({"agentCatalog":[{"id":"x"},{"name":"y"}]})"));
  ASSERT_EQ(catalog.size(), 7u);
  EXPECT_EQ(skill_agents_text(json("{}"), catalog),
            "Claude unknown, Codex unknown, Pi unknown, Antigravity unknown");
  // "inactive" replaces the whole agent list, but only when the skill can be toggled. With
  // canToggleActive false in the next case, the same active:false is ignored. That case also shows
  // that an agent the skill names itself, grok, is added to the four listed by default.
  EXPECT_EQ(skill_agents_text(json(R"({"active":false,"canToggleActive":true})"), catalog),
            "inactive");
  EXPECT_EQ(skill_agents_text(json(R"({"active":false,"canToggleActive":false,"agents":["grok"]})"),
                              catalog),
            "Claude unknown, Codex unknown, Pi unknown, Antigravity unknown, Grok unknown");
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, while lowercasing covers ASCII only,
  // so the capital letter with an accent stays as it is.
  EXPECT_EQ(agent_word_key("\u00a0 Codex\u3000\t"), "codex");
  EXPECT_EQ(agent_word_key("Cl\u00c1ude"), "cl\u00c1ude");
  // A negative or fractional count reads as 0; it neither wraps to a huge unsigned number nor gets
  // cut to 2.
  EXPECT_EQ(member_count(json(R"({"n":-1})"), "n"), 0u);
  EXPECT_EQ(member_count(json(R"({"n":2.5})"), "n"), 0u);
}

TEST(LibraryView, FoldersUnderTheHomeAreShownFromTildeByWholeComponents) {
  const std::optional<std::string> home = "/home/a";
  EXPECT_EQ(display_folder("/home/a/.agents/skills/notes", home), "~/.agents/skills/notes");
  EXPECT_EQ(display_folder("/home/a", home), "~/");
  // "/home/ab" begins with the same characters as the home but is another component. A plain
  // prefix test would show "~b/notes".
  EXPECT_EQ(display_folder("/home/ab/notes", home), "/home/ab/notes");
  EXPECT_EQ(display_folder("/home/a/x", std::nullopt), "/home/a/x");
  // The shared folder itself counts, even with nothing after it.
  EXPECT_TRUE(is_shared_skills_path(Value::string("/h/.kestrom/skills")));
  EXPECT_FALSE(is_shared_skills_path(Value::string("/h/kestrom/skills/x")));
}

TEST(LibraryView, PluginCopiesOfASkillUnderReview) {
  const Value skill = json(R"({"id":"k","name":"Notes","contentHash":"h1"})");
  // Six items give two lines. p1 gives the first: its name is equal apart from ASCII case, and its
  // hash h2 differs from h1. p4 has the name but no plugin manages it.
  const Value items = json(R"([
    {"id":"k","managed":"plugin","name":"Notes"},
    {"id":"p1","managed":"plugin","name":"NOTES","contentHash":"h2","plugin":{"label":"superpowers"}},
    {"id":"p2","managed":"plugin","name":"N\u00f3tes"},
    {"id":"p3","managed":"plugin","name":"notes "},
    {"id":"p4","managed":"none","name":"notes"},
    {"id":"p5","managed":"plugin","name":"notes","contentHash":"h1"}])");
  // A copy without a label is called "a plugin", and the words about different content appear only
  // where the hashes are known to differ.
  EXPECT_EQ(duplicate_copies_lines(skill, items.as_array()),
            (std::vector<std::string>{
                "\"Notes\" also exists in superpowers with different content. Both copies will "
                "stay on this computer.",
                "\"Notes\" also exists in a plugin. Both copies will stay on this computer."}));
}

}  // namespace
}  // namespace kestrom::cli

// Claude's files: overrides in a real settings.json, plugin manifests and folders on disk, and
// the decision ladder of plugin availability.
#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/agents/claude.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using contracts::json::to_json;
using testing::Home;

constexpr const char* kClaudeSettings = ".claude/settings.json";

TEST(ClaudeOverrides, SetWritesOnOrOffAndKeepsEveryOtherMember) {
  Home home;
  // There is no settings file yet. That isn't an error: bytes_read stays empty and the settings
  // hold the new override alone.
  auto off = claude_override_set(home.path(), "writer", AgentSwitch::Off);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->bytes_read);
  EXPECT_EQ(to_json(off->settings), R"({"skillOverrides":{"writer":"off"}})");

  // "writer" and "Writer" differ in case only and must stay two overrides. The enabledPlugins
  // member is there to show that unrelated settings survive.
  const std::string existing =
      R"({"enabledPlugins":{"a@synced":true},"skillOverrides":{"writer":"name-only","Writer":"off"}})";
  home.write(kClaudeSettings, existing);
  EXPECT_EQ(claude_override_read(home.path(), "writer").value(), "name-only");
  EXPECT_EQ(claude_override_read(home.path(), "Writer").value(), "off");
  // No override is a successful result holding nullopt; errors are kept for settings that can't be
  // understood.
  EXPECT_EQ(claude_override_read(home.path(), "reader").value(), std::nullopt);
  auto on = claude_override_set(home.path(), "writer", AgentSwitch::On);
  ASSERT_TRUE(on);
  // bytes_read is the file exactly as it was found, so a caller can compare it with the file's
  // content before replacing it.
  EXPECT_EQ(on->bytes_read, existing);
  // "on" replaces "name-only". The members come out sorted by bytes, which puts "Writer" before
  // "writer" although the file had them the other way round.
  EXPECT_EQ(
      to_json(on->settings),
      R"({"enabledPlugins":{"a@synced":true},"skillOverrides":{"Writer":"off","writer":"on"}})");
  EXPECT_EQ(home.read(kClaudeSettings), existing);  // computed, never written here
}

TEST(ClaudeOverrides, MalformedOverridesAreRefusedByEveryOperation) {
  struct Case {
    std::string settings;
    std::string message;
  };
  // The first two rows have a bad value for one skill, the last a wrong container for all of them;
  // the message tells which.
  const Case cases[] = {
      {R"({"skillOverrides":{"writer":"maybe"}})", "unrecognized Claude skill override"},
      {R"({"skillOverrides":{"writer":false}})", "unrecognized Claude skill override"},
      {R"({"skillOverrides":["writer"]})", "Claude skillOverrides is not an object"},
  };
  Home home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    home.write(kClaudeSettings, c.settings);
    EXPECT_EQ(claude_override_read(home.path(), "writer").error().message(), c.message);
    // Setting is refused as well, although "on" would simply replace the bad value: settings that
    // aren't understood are left as they are.
    EXPECT_EQ(claude_override_set(home.path(), "writer", AgentSwitch::On).error().message(),
              c.message);
    EXPECT_EQ(claude_override_carry(home.path(), "writer", "author").error().message(), c.message);
    EXPECT_EQ(home.read(kClaudeSettings), c.settings);
  }
}

TEST(ClaudeOverrides, CarryKeepsTheOldNameAndRefusesADifferentDestination) {
  Home home;
  // Without settings there is nothing to carry, which gives an empty list of changes and no error.
  EXPECT_TRUE(claude_override_carry(home.path(), "writer", "author").value().empty());
  home.write(kClaudeSettings,
             R"({"skillOverrides":{"writer":"off","author":"off","editor":"on"}})");
  // author already has the same value as writer, so the carry succeeds and the content stays the
  // same, apart from the sorted order. The result still holds one change.
  auto same = claude_override_carry(home.path(), "writer", "author");
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ(to_json((*same)[0].settings),
            R"({"skillOverrides":{"author":"off","editor":"on","writer":"off"}})");
  // poet has no override and receives writer's "off". The old name keeps its own, so both are
  // present afterwards.
  auto fresh = claude_override_carry(home.path(), "writer", "poet");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(to_json((*fresh)[0].settings),
            R"({"skillOverrides":{"author":"off","editor":"on","poet":"off","writer":"off"}})");
  // editor is "on" and writer is "off". Carrying would overwrite a choice already made for editor,
  // so this is a conflict.
  const auto clash = claude_override_carry(home.path(), "writer", "editor");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_EQ(clash.error().message(),
            "the destination name already has a different Claude override");
}

TEST(ClaudePluginManifest, ValidationMessages) {
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  };
  // White space around the name is trimmed before the check, so a no-break space or NEL at the end
  // passes, while the same NEL between letters is refused. Plugin keys have the form name@source,
  // as in tools@skills-dir, which an "@" inside a name would make ambiguous. A null member is not
  // the same as an absent one: defaultEnabled and skills are both refused when null.
  const Case cases[] = {
      {R"({"name":"  tools \u00a0"})", ""},
      {R"([])", "plugin manifest is not a JSON object"},
      {R"({})", "plugin manifest is missing a valid name"},
      {R"({"name":"   "})", "plugin manifest is missing a valid name"},
      {R"({"name":"a@b"})", "plugin manifest is missing a valid name"},
      {R"({"name":"a/b"})", "plugin manifest is missing a valid name"},
      {R"({"name":"a b"})", "plugin manifest is missing a valid name"},
      {R"({"name":"a\u0085"})", ""},  // a trailing NEL is white space
      {R"({"name":"a\u0085b"})", "plugin manifest is missing a valid name"},
      {R"({"name":"a\u0090b"})", "plugin manifest is missing a valid name"},
      {R"({"name":7})", "plugin manifest is missing a valid name"},
      {R"({"name":"t","version":3})", "plugin manifest version must be a string"},
      {R"({"name":"t","defaultEnabled":null})", "plugin manifest defaultEnabled must be a boolean"},
      {R"({"name":"t","skills":["./a",1]})", "plugin manifest skills entries must be strings"},
      {R"({"name":"t","skills":null})",
       "plugin manifest skills must be a string or array of strings"},
      {R"({"name":"t",)", "invalid JSON: "},
  };
  Home home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    home.write("p/plugin.json", c.json);
    const auto manifest = plugin_manifest_read(home / "p/plugin.json");
    // Valid rows have to be told apart first, because starts_with on an empty text is true for
    // every message.
    if (c.error.empty()) {
      ASSERT_TRUE(manifest) << manifest.error();
    } else {
      ASSERT_FALSE(manifest);
      // Only the beginning is compared: the row with broken JSON gives the fixed start of its
      // message and leaves the parser's detail open.
      EXPECT_TRUE(manifest.error().starts_with(c.error)) << manifest.error();
    }
  }
  // Three allowances in one manifest: a blank version counts as none, a single skills string
  // becomes a list of one, and an absent defaultEnabled means true.
  home.write("p/plugin.json", R"({"name":" tools ","version":"  ","skills":"./one"})");
  const auto manifest = plugin_manifest_read(home / "p/plugin.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->name, "tools");
  EXPECT_EQ(manifest->version, std::nullopt);
  EXPECT_EQ(manifest->skills, std::vector<std::string>{"./one"});
  EXPECT_TRUE(manifest->default_enabled);
  const auto missing = plugin_json_read(home / "p/none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read " + (home / "p/none.json").string() + ": "))
      << missing.error();
}

// A file is judged by its size before a byte is read: a sparse terabyte is refused at once.
TEST(ClaudePluginManifest, SizeIsCheckedBeforeReading) {
  Home home;
  // The limit is 1,048,576 bytes. The first size is one byte over it, the second is 2 to the power
  // of 40; resize_file reaches both without the test writing any content.
  for (const std::uintmax_t size : {std::uintmax_t{1'048'577}, std::uintmax_t{1} << 40}) {
    home.write("p/plugin.json", "");
    fs::resize_file(home / "p/plugin.json", size);
    EXPECT_EQ(plugin_json_read(home / "p/plugin.json").error(),
              "plugin manifest exceeds supported size");
    // The settings file gets the same two sizes. Here too much data is no error for the caller:
    // the state becomes "unknown".
    home.write(kClaudeSettings, "");
    fs::resize_file(home / kClaudeSettings, size);
    home.write(".claude/skills/tools/.claude-plugin/plugin.json", R"({"name":"tools"})");
    const auto [state, detail] =
        skills_dir_plugin_availability(home.path(), home / ".claude/skills/tools");
    EXPECT_EQ(state, "unknown");
  }
  // 1,048,562 spaces and 12 characters of JSON make 1,048,574 bytes, which is within the limit.
  // White space before a JSON value is allowed, so the file must parse.
  home.write("p/plugin.json", std::string(1'048'576 - 14, ' ') + R"({"name":"t"})");
  EXPECT_TRUE(plugin_json_read(home / "p/plugin.json"));
}

TEST(ClaudePluginNames, SyncedFolderSuffix) {
  // The suffix is "~g" with digits after it, at the very end, and one is removed at most:
  // "a~g1~g2" becomes "a~g1". "~g" without digits stays, and "~g12" stays whole because nothing
  // would be left as a name.
  const std::pair<const char*, const char*> cases[] = {
      {"tools~g12", "tools"},     {"~g12", "~g12"},    {"tools~g", "tools~g"},
      {"tools~gx1", "tools~gx1"}, {"a~g1~g2", "a~g1"}, {"tools", "tools"},
  };
  for (const auto& [folder, name] : cases) EXPECT_EQ(synced_plugin_name(folder), name) << folder;
}

// Sets the name and kind alone; the test below fills in the rest from its row. The kind also
// decides the key, so Synced leads to tools@synced and SkillsDir to tools@skills-dir.
ClaudePlugin plugin_of(ClaudePluginKind kind) {
  ClaudePlugin plugin;
  plugin.name = "tools";
  plugin.kind = kind;
  return plugin;
}

TEST(ClaudePluginAvailability, DecisionLadder) {
  const std::string web(product::kClaudeWebHost);
  // Expected both for an enabled and for a disabled row: the text tells what was compared, not how
  // it came out. The host is taken from the product constants, so the expected text follows a
  // change there.
  const std::string synced_detail = "Synced from " + web +
                                    ". Compared with syncClaudeAiPlugins, enabledPlugins and the "
                                    "plugin manifest's defaultEnabled. Account sign-in, project "
                                    "and administrator overrides may differ.";
  struct Case {
    const char* name;
    std::string settings;
    ClaudePluginKind kind;
    bool multiple_accounts;
    bool manifest_invalid;
    // Stands for the manifest's defaultEnabled and counts when enabledPlugins has no entry for the
    // plugin: "default off" is disabled by it, while "explicitly off" is disabled although it is
    // true.
    bool default_enabled;
    std::string state;
    std::string detail;  // empty: not checked
  };
  // The rows show which check wins. Switching sync off disables even a required plugin but doesn't
  // touch one from the skills directory. Several accounts make a required plugin "unknown". A
  // required plugin in turn ignores enabledPlugins set to false. Values of the wrong type give
  // "unknown" rather than falling back to the default.
  const Case cases[] = {
      {"no settings", "{}", ClaudePluginKind::Synced, false, false, true, "enabledPlugin",
       synced_detail},
      {"settings not an object", "[]", ClaudePluginKind::Synced, false, false, true, "unknown",
       "Claude's user settings could not be parsed. Verify plugin availability in Claude."},
      {"sync off", R"({"syncClaudeAiPlugins":false})", ClaudePluginKind::Required, false, false,
       true, "disabled",
       "Synced " + web + " plugins are disabled by syncClaudeAiPlugins in Claude's user settings."},
      {"sync off, skills-dir", R"({"syncClaudeAiPlugins":false})", ClaudePluginKind::SkillsDir,
       false, false, true, "enabledPlugin", ""},
      {"sync not boolean", R"({"syncClaudeAiPlugins":1})", ClaudePluginKind::Synced, false, false,
       true, "unknown", ""},
      {"accounts", "{}", ClaudePluginKind::Required, true, false, true, "unknown",
       "Multiple synced account folders exist under Claude's synced plugins directory; the "
       "active " +
           web + " account is not identified."},
      {"manifest", "{}", ClaudePluginKind::Synced, false, true, true, "unknown",
       "Claude plugin manifest could not be validated (bad). Verify in Claude."},
      {"required beats enabledPlugins", R"({"enabledPlugins":{"tools@synced":false}})",
       ClaudePluginKind::Required, false, false, true, "enabledPlugin",
       "Synced from " + web +
           " and required by your organization. Session flags and managed policies can still "
           "affect loading."},
      {"explicitly off", R"({"enabledPlugins":{"tools@synced":false}})", ClaudePluginKind::Synced,
       false, false, true, "disabled", synced_detail},
      {"string entry", R"({"enabledPlugins":{"tools@skills-dir":"yes"}})",
       ClaudePluginKind::SkillsDir, false, false, true, "unknown",
       "Claude's enabledPlugins entry for tools@skills-dir is not a boolean. Verify plugin "
       "availability in Claude."},
      {"enabledPlugins array", R"({"enabledPlugins":[]})", ClaudePluginKind::SkillsDir, false,
       false, true, "unknown", ""},
      {"default off", "{}", ClaudePluginKind::SkillsDir, false, false, false, "disabled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudePlugin plugin = plugin_of(c.kind);
    plugin.multiple_accounts = c.multiple_accounts;
    plugin.default_enabled = c.default_enabled;
    if (c.manifest_invalid) plugin.manifest_error = "bad";
    // "[]" is valid JSON, so value() succeeds for that row too, and it is left to the settings
    // reader to notice that it isn't an object.
    const auto settings =
        claude_plugin_settings_read(contracts::json::value_from_json(c.settings).value());
    const auto decision = claude_plugin_availability(plugin, claude_plugin_key(plugin), settings);
    EXPECT_EQ(decision.state, c.state);
    // enabled must agree with the state, so "unknown" counts as not enabled.
    EXPECT_EQ(decision.enabled, c.state == "enabledPlugin");
    if (!c.detail.empty()) {
      EXPECT_EQ(decision.detail, c.detail);
    }
  }
}

TEST(ClaudePluginAvailability, SkillsDirectoryProbeNamesTheKey) {
  Home home;
  home.write(".claude/skills/tools/.claude-plugin/plugin.json", R"({"name":"tools"})");
  home.write(kClaudeSettings, R"({"enabledPlugins":{"tools@skills-dir":false}})");
  const auto [state, detail] =
      skills_dir_plugin_availability(home.path(), home / ".claude/skills/tools");
  // The probe has its own words: it says "off" where the ladder above says "disabled".
  EXPECT_EQ(state, "off");
  EXPECT_EQ(detail,
            "This skill contains .claude-plugin/plugin.json, so Claude loads it as plugin "
            "tools@skills-dir controlled by enabledPlugins rather than skillOverrides. Manage its "
            "Claude setting in Claude.");
  // Settings that can't be parsed must not read as "off", because the user's choice isn't known.
  home.write(kClaudeSettings, "{");
  EXPECT_EQ(skills_dir_plugin_availability(home.path(), home / ".claude/skills/tools").first,
            "unknown");
}

TEST(ClaudePluginIndex, SyncedAndSkillsDirectoryPlugins) {
  Home home;
  // One account folder holding a plugin with a skills folder and a manifest skills list.
  home.write(".claude/plugins/synced/acct/tools/.claude-plugin/plugin.json",
             R"({"name":"tools","skills":["./extra","lonely","./../escape","./sub\\deep"]})");
  home.skill(".claude/plugins/synced/acct/tools/skills/fmt", "fmt");
  home.skill(".claude/plugins/synced/acct/tools/extra", "extra");
  home.skill(".claude/plugins/synced/acct/tools/lonely", "lonely");
  home.skill(".claude/plugins/synced/acct/tools/sub/deep/one", "one");
  home.skill(".claude/plugins/synced/acct/tools/.hidden", "hidden");
  // A direct plugin folder without a manifest, named with a sync suffix.
  home.skill(".claude/plugins/synced/notes~g42", "notes");
  // A skills-directory plugin, and the library's own skill linked in with a manifest.
  home.write(".claude/skills/kit/.claude-plugin/plugin.json", R"({"name":"kit","version":"2"})");
  home.skill(".claude/skills/kit/skills/a", "a");
  home.write(".agents/skills/mine/.claude-plugin/plugin.json", R"({"name":"mine"})");
  home.skill(".agents/skills/mine", "mine");
  home.link((home / ".agents/skills/mine").string(), ".claude/skills/mine");

  // The second argument names the library folders. The link "mine" leads into one, so it is left
  // out of the plugins and the skills despite its manifest, leaving three plugins.
  const auto index = claude_plugin_index_build(home.path(), {home / ".agents/skills"});
  ASSERT_EQ(index.plugins.size(), 3u);
  // Synced plugins come before those of the skills directory, and within them the direct folder
  // "notes" comes before the one inside an account folder.
  EXPECT_EQ(index.plugins[0].name, "notes");
  EXPECT_EQ(index.plugins[0].kind, ClaudePluginKind::Synced);
  EXPECT_EQ(index.plugins[1].name, "tools");
  EXPECT_FALSE(index.plugins[1].multiple_accounts);
  EXPECT_EQ(index.plugins[2].name, "kit");
  EXPECT_EQ(index.plugins[2].kind, ClaudePluginKind::SkillsDir);
  EXPECT_EQ(index.plugins[2].version, "2");
  std::vector<std::string> skills;
  for (const auto& s : index.skills) skills.push_back(s.path.lexically_relative(home.path()));
  // "lonely" is absent because its manifest entry lacks "./", and .hidden because neither the
  // manifest nor the skills folder leads to it. sub/deep is not a skill, so the skill inside it,
  // one, is listed. Within tools, the skills folder comes before the manifest's entries.
  EXPECT_EQ(skills, (std::vector<std::string>{
                        ".claude/plugins/synced/notes~g42",
                        ".claude/plugins/synced/acct/tools/skills/fmt",
                        ".claude/plugins/synced/acct/tools/extra",
                        ".claude/plugins/synced/acct/tools/sub/deep/one",
                        ".claude/skills/kit/skills/a",
                    }));
  EXPECT_EQ(index.skills_dir_folders, (std::set<fs::path>{home / ".claude/skills/kit"}));
  // The path counts because kit, a folder above it, has a plugin manifest; "other" has none.
  EXPECT_TRUE(
      in_claude_plugin_folder(home / ".claude/skills", home / ".claude/skills/kit/skills/a"));
  EXPECT_FALSE(in_claude_plugin_folder(home / ".claude/skills", home / ".claude/skills/other"));

  // A second account folder marks every plugin in both as from several accounts.
  home.skill(".claude/plugins/synced/acct2/more", "more");
  const auto two = claude_plugin_index_build(home.path(), {});
  for (const auto& plugin : two.plugins) {
    // notes lies directly under synced and belongs to no account, so it is left out of the check.
    // The library list is empty this time, which can only affect plugins of the skills directory.
    if (plugin.kind == ClaudePluginKind::Synced && plugin.name != "notes") {
      EXPECT_TRUE(plugin.multiple_accounts) << plugin.name;
    }
  }
}

// Of a huge folder, 8,192 entries are read and the first 1,024 by name are used.
TEST(ClaudePluginIndex, ListingUsesTheFirst1024Entries) {
  Home home;
  for (int i = 0; i < 1100; ++i) {
    char name[16];
    // Four digits with leading zeros make the order by name equal the order by number. Of p0000 to
    // p1099, the first 1,024 therefore end at p1023, and each manifest repeats its folder's name
    // so that the index shows which were kept.
    std::snprintf(name, sizeof name, "p%04d", i);
    home.write(std::string(".claude/skills/") + name + "/.claude-plugin/plugin.json",
               std::string(R"({"name":")") + name + "\"}");
  }
  const auto index = claude_plugin_index_build(home.path(), {});
  // A listing that is too long is cut without an error, unlike Antigravity's scan, which fails
  // once its budget is exceeded.
  ASSERT_EQ(index.plugins.size(), 1024u);
  EXPECT_EQ(index.plugins.front().name, "p0000");
  EXPECT_EQ(index.plugins.back().name, "p1023");
}

}  // namespace
}  // namespace kestrom::core

// The availability report over real agent files in a home folder.
#include <gtest/gtest.h>

#include "agents/agents_internal.hpp"
#include "agents_fixture.hpp"
#include "kestrom/core/agents/availability_report.hpp"
#include "kestrom/core/agents/codex_config.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using testing::Home;

// Builds an entry from a folder relative to home. Availability and detail are not set here, so the
// values checked later come from plugin_skill_availability_apply. The defaults serve tests in
// which name and origin don't matter; the same-name test sets them itself.
AvailabilityEntry entry_at(const Home& home, const std::string& folder,
                           std::set<std::string> agents, std::string name = "s",
                           std::string managed = "library") {
  AvailabilityEntry entry;
  entry.folder = home / folder;
  entry.skill_md = (fs::path(entry.folder) / "SKILL.md").native();
  entry.name = std::move(name);
  entry.managed = std::move(managed);
  entry.agents = std::move(agents);
  return entry;
}

TEST(AvailabilityReport, LocalSkillsSwitchedOffInCodex) {
  Home home;
  home.skill(".agents/skills/a", "a");
  // The rule names the skill folder and begins with "~/", yet it must match the entry's absolute
  // folder. The CodexProbe test below writes the full path of SKILL.md instead, so both forms have
  // to be recognised.
  home.write(".codex/config.toml",
             "[[skills.config]]\npath = \"~/.agents/skills/a\"\nenabled = false\n");
  std::vector<std::string> warnings;
  const auto state = agent_plugin_state_read(home.path(), warnings);
  EXPECT_TRUE(warnings.empty());
  AvailabilityEntry only_codex = entry_at(home, ".agents/skills/a", {"codex"});
  AvailabilityEntry with_claude = entry_at(home, ".agents/skills/a", {"claude", "codex"});
  // The same rule meets two entries for one folder. Taking codex away leaves the first without an
  // agent, so it becomes disabled; the second still has claude and stays available.
  plugin_skill_availability_apply(state, only_codex, {}, {});
  plugin_skill_availability_apply(state, with_claude, {}, {});
  EXPECT_EQ(only_codex.availability, "disabled");
  EXPECT_TRUE(only_codex.agents.empty());
  EXPECT_EQ(with_claude.availability, "available");
  EXPECT_EQ(with_claude.status_detail,
            "Detected in local skill folders. Agent session, project trust and administrator "
            "policy can affect loading.");
}

TEST(AvailabilityReport, CodexPluginCache) {
  Home home;
  // The plugin "tools" is cached in two versions and "kit" in one, so a single run covers both the
  // unclear and the clear case.
  const std::string v1 = ".codex/plugins/cache/market/tools/1.0/skills/fmt";
  const std::string v2 = ".codex/plugins/cache/market/tools/2.0/skills/fmt";
  const std::string other = ".codex/plugins/cache/market/kit/1.0/skills/k";
  struct Case {
    std::string config;
    std::string availability;
    std::string detail;
  };
  const Case cases[] = {
      {"[plugins.\"kit@market\"]\nenabled = true\n", "configuredPlugin",
       "Plugin is enabled in user config.toml."},
      {"[plugins.\"kit@market\"]\nenabled = false\n", "disabled",
       "Plugin is disabled in user config.toml."},
      {"", "unknown", "Present in the Codex cache with no explicit user enablement record."},
  };
  for (const Case& c : cases) {
    // tools is enabled in every run, so "unknown" for its two entries can only come from the
    // second version and not from a missing record. Only the record of kit changes between runs.
    home.write(".codex/config.toml", c.config + "[plugins.\"tools@market\"]\nenabled = true\n");
    std::vector<std::string> warnings;
    const auto state = agent_plugin_state_read(home.path(), warnings);
    // apply gets the full list beside the entry, because one entry alone can't show that another
    // version of its plugin is cached.
    const std::vector<AvailabilityEntry> all = {entry_at(home, v1, {}), entry_at(home, v2, {}),
                                                entry_at(home, other, {})};
    // Each entry is copied, since apply changes it, while the list it is compared with stays as
    // built.
    for (AvailabilityEntry entry : all) {
      plugin_skill_availability_apply(state, entry, all, {});
      if (entry.folder == home / other) {
        EXPECT_EQ(entry.availability, c.availability);
        EXPECT_EQ(entry.status_detail, c.detail);
        // The entries start without agents, so codex can only be there because apply added it,
        // which it does for an enabled plugin alone.
        EXPECT_EQ(entry.agents.contains("codex"), c.availability == "configuredPlugin");
      } else {
        // Two cached versions: the active one is not known, whatever the config says.
        EXPECT_EQ(entry.availability, "unknown");
        EXPECT_EQ(entry.status_detail,
                  "Multiple cached versions exist; the active version is not identified.");
      }
    }
  }
}

TEST(AvailabilityReport, ClaudePluginCacheAgainstTheRegistry) {
  Home home;
  const std::string installed = ".claude/plugins/cache/market/tools/2.0";
  // A plugin key maps to a list of installs. The second record has no installPath and must be
  // passed over without spoiling the first.
  home.write(".claude/plugins/installed_plugins.json",
             R"({"plugins":{"tools@market":[{"installPath":")" + (home / installed).string() +
                 R"("},{"scope":"x"}]}})");
  struct Case {
    std::string settings;
    std::string folder;
    std::string availability;
  };
  // A value that is not a boolean, such as "yes", gives "unknown". The last two rows have no
  // setting and differ in the registry: tools is registered at 2.0, so its 1.0 folder is "older",
  // while other has no record and is merely "cached".
  const Case cases[] = {
      {R"({"enabledPlugins":{"tools@market":true}})", installed + "/skills/a", "enabledPlugin"},
      {R"({"enabledPlugins":{"tools@market":false}})", installed + "/skills/a", "disabled"},
      {R"({"enabledPlugins":{"tools@market":"yes"}})", installed + "/skills/a", "unknown"},
      {R"({})", ".claude/plugins/cache/market/tools/1.0/skills/a", "older"},
      {R"({})", ".claude/plugins/cache/market/other/1.0/skills/a", "cached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.folder);
    home.write(".claude/settings.json", c.settings);
    std::vector<std::string> warnings;
    const auto state = agent_plugin_state_read(home.path(), warnings);
    AvailabilityEntry entry = entry_at(home, c.folder, {});
    plugin_skill_availability_apply(state, entry, {entry}, {});
    EXPECT_EQ(entry.availability, c.availability);
    EXPECT_EQ(entry.agents.contains("claude"), c.availability == "enabledPlugin");
  }
  // With both files broken the read still returns and leaves one warning for each, Claude's first,
  // so neither file hides the trouble with the other.
  home.write(".claude/settings.json", "{not json");
  home.write(".codex/config.toml", "[broken");
  std::vector<std::string> warnings;
  agent_plugin_state_read(home.path(), warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Claude configuration: ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("Codex configuration: invalid input: config.toml line 1, "))
      << warnings[1];
}

TEST(AvailabilityReport, SameNameIndexCountsOnlyActiveOrdinarySkills) {
  Home home;
  const std::vector<AvailabilityEntry> entries = {
      entry_at(home, "a/one", {}, "writer"), entry_at(home, "b/one", {}, "writer"),
      entry_at(home, "c/one", {}, "reader"), entry_at(home, "d/one", {}, "reader", "plugin")};
  // Two library entries are called "writer", so each has a namesake elsewhere. "reader" also
  // occurs twice, but one is managed as a plugin and isn't counted, and an entry is not its own
  // namesake, so c/one stands alone.
  const SameNameIndex index = same_name_index_build(entries);
  EXPECT_TRUE(same_name_elsewhere(index, entries[0]));
  EXPECT_TRUE(same_name_elsewhere(index, entries[1]));
  EXPECT_FALSE(same_name_elsewhere(index, entries[2]));
}

TEST(AvailabilityReport, CodexProbe) {
  Home home;
  home.skill(".agents/skills/a", "a");
  const fs::path skill = home / ".agents/skills/a/SKILL.md";
  // No config.toml exists yet: without a rule against it, a skill is on.
  EXPECT_EQ(codex_availability_probe(home.path(), skill).value().state, "on");
  home.write(".codex/config.toml",
             "[[skills.config]]\npath = \"" + skill.string() + "\"\nenabled = false\n");
  const auto off = codex_availability_probe(home.path(), skill);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, "off");
  EXPECT_TRUE(off->can_change);
  // This inline table is valid TOML and switches nothing off, yet the probe gives an error instead
  // of "on", since a file in this form is left for Codex itself to change.
  home.write(".codex/config.toml", "skills = { config = [] }\n");
  EXPECT_EQ(codex_availability_probe(home.path(), skill).error().message(),
            "this Codex config uses a compact skills table; change the availability in Codex "
            "settings (it is not rewritten)");
}

}  // namespace
}  // namespace kestrom::core

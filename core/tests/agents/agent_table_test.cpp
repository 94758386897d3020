// Tests of the agent table: lookups, order, folders, sources and the shared library.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents_internal.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/core/agents.hpp"

namespace kestrom::core {
namespace {

using journal_test::TempDir;
using Path = std::filesystem::path;

// Each row pairs a text with whether agent_by_id must find it. The misses pin the exactness: a
// capital letter, a trailing space or an empty text gives null, and so does "agents", although the
// folder report further down has a row of that name.
TEST(AgentTable, LookupIsExactByteForByte) {
  const struct {
    std::string_view text;
    bool found;
  } cases[] = {{"claude", true},   {"codex", true},    {"pi", true},   {"antigravity", true},
               {"cursor", true},   {"opencode", true}, {"grok", true}, {"Claude", false},
               {"claude ", false}, {"gemini", false},  {"", false},    {"agents", false}};
  for (const auto& c : cases) {
    const AgentDescriptor* agent = agent_by_id(c.text);
    EXPECT_EQ(agent != nullptr, c.found) << c.text;
    // EXPECT_EQ records a failure and lets the loop go on, so the pointer is tested again here;
    // otherwise an agent that is wrongly missing would be dereferenced as null.
    if (agent != nullptr) {
      EXPECT_EQ(agent->id(), c.text);
    }
  }
}

TEST(AgentTable, OrderFactsAndChoosableAgents) {
  std::vector<std::string> ids;
  for (const AgentDescriptor* agent : agent_table()) ids.emplace_back(agent->id());
  // The order is part of what callers see: the summaries below are read by position, with pi at
  // index 2 and antigravity at 3, and the folder report lists its agent rows in the same order.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "pi", "antigravity", "cursor",
                                           "opencode", "grok"}));
  // The choosable ids keep the table's order and leave out pi, cursor, opencode and grok.
  EXPECT_EQ(choosable_agent_ids(), (std::vector<std::string>{"claude", "codex", "antigravity"}));

  const Path home = "/h";
  const auto summaries = agent_summaries(home);
  // A fatal check, because the fixed indexes below would read past the end of a shorter vector.
  ASSERT_EQ(summaries.size(), 7u);
  // The folder in a summary is relative to home, ".gemini/config/skills", while symlink_folder at
  // the end of this test gives the same folder joined to home.
  EXPECT_EQ(summaries[3],
            (AgentSummary{"antigravity", "Antigravity", false, "Updates on your next message", true,
                          ".gemini/config/skills"}));
  EXPECT_EQ(summaries[2].reload_hint, "Use /reload in Pi");
  EXPECT_FALSE(summaries[2].supports_group_toggle);
  EXPECT_TRUE(agent_by_id("grok")->reads_shared_folder());
  EXPECT_FALSE(agent_by_id("codex")->reads_shared_folder());

  // Only claude and antigravity have a link folder; for the rest symlink_folder must be empty.
  // Codex is choosable and still has none, so the one fact can't be derived from the other.
  for (const AgentDescriptor* agent : agent_table()) {
    const bool links = agent->id() == "claude" || agent->id() == "antigravity";
    EXPECT_EQ(agent->symlink_folder(home).has_value(), links) << agent->id();
  }
  EXPECT_EQ(agent_by_id("antigravity")->symlink_folder(home), Path("/h/.gemini/config/skills"));
}

TEST(AgentTable, FoldersReportAndExportExclusions) {
  // Seven agents give eight rows: the last one, "Agents", is the shared folder and has no entry in
  // the table. The first column holds display names rather than ids, so claude appears as "Claude
  // Code".
  EXPECT_EQ(agent_folders_report("/h"),
            (std::vector<AgentFolderRow>{{"Claude Code", "/h/.claude/skills"},
                                         {"Codex", "/h/.codex/skills"},
                                         {"Pi", "/h/.pi/agent/skills"},
                                         {"Antigravity", "/h/.gemini/config/skills"},
                                         {"Cursor", "/h/.cursor/skills"},
                                         {"OpenCode", "/h/.config/opencode/skills"},
                                         {"Grok", "/h/.grok/skills"},
                                         {"Agents", "/h/.agents/skills"}}));
  // The two libraries come first, then the agents' own folders in table order. Antigravity brings
  // four and the other six agents one each, so 2 + 4 + 6 = 12. Claude's plugin cache and Codex's
  // .system folder, which are sources in the next test, don't appear.
  EXPECT_EQ(
      agent_and_library_folders("/h"),
      (std::vector<Path>{"/h/.agents/skills", "/h/.kestrom/skills", "/h/.claude/skills",
                         "/h/.codex/skills", "/h/.pi/agent/skills", "/h/.gemini/config/skills",
                         "/h/.gemini/antigravity-cli/skills", "/h/.gemini/skills",
                         "/h/.gemini/antigravity/skills", "/h/.cursor/skills",
                         "/h/.config/opencode/skills", "/h/.grok/skills"}));
}

TEST(AgentTable, SourcesAndSettingsFilesUnderHome) {
  const Path home = "/h";
  const auto claude = agent_by_id("claude")->skill_sources(home);
  ASSERT_EQ(claude.size(), 2u);
  // The empty third argument means that the plugin cache is tied to no agent, while Codex's
  // .system folder below is tied to codex.
  EXPECT_EQ(claude[1], skill_source_new("/h/.claude/plugins/cache", "Claude plugin cache", {},
                                        SkillSourceKind::Plugin));
  const auto codex = agent_by_id("codex")->skill_sources(home);
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[1], skill_source_new("/h/.codex/skills/.system", "Codex system", {"codex"},
                                       SkillSourceKind::Builtin));
  const auto antigravity = agent_by_id("antigravity")->skill_sources(home);
  ASSERT_EQ(antigravity.size(), 4u);
  EXPECT_EQ(antigravity[1].label, "Antigravity CLI skills");
  EXPECT_EQ(agent_by_id("antigravity")->own_skill_folders(home).size(), 4u);
  // Comparing the whole vector pins the count too: opencode has one source, and its kind is None
  // rather than Plugin or Builtin.
  EXPECT_EQ(
      agent_by_id("opencode")->skill_sources(home),
      (std::vector<SkillSource>{skill_source_new("/h/.config/opencode/skills", "OpenCode skills",
                                                 {"opencode"}, SkillSourceKind::None)}));
  EXPECT_EQ(
      agent_by_id("claude")->settings_files(home),
      (std::vector<Path>{"/h/.claude/settings.json", "/h/.claude/plugins/installed_plugins.json"}));
  EXPECT_TRUE(agent_by_id("cursor")->settings_files(home).empty());
  EXPECT_EQ(skill_source_kind_text(SkillSourceKind::Builtin), "builtin");
}

// What is set up under home decides `configured`: markers of Antigravity and of the folder-only
// agents must be folders, while any entry named .claude counts.
TEST(AgentTable, ConfiguredFollowsWhatIsUnderHome) {
  // The way an entry is made matters as much as its name: .cursor as a file doesn't count, but as
  // a link to a folder it does, so the check has to follow links.
  enum class Make { Folder, File, LinkToFolder };
  // Each row lists the full result, so it also proves that the marker switches on no other agent.
  // Depth matters as well: .pi/agent makes pi configured, .pi alone doesn't.
  const struct {
    const char* entry;
    Make make;
    std::vector<std::string> configured;
  } cases[] = {
      {"", Make::Folder, {}},
      {".gemini/skills", Make::Folder, {"antigravity"}},
      {".gemini/config", Make::File, {}},
      {".cursor", Make::File, {}},
      {".cursor", Make::LinkToFolder, {"cursor"}},
      {".claude", Make::File, {"claude"}},
      {".codex", Make::Folder, {"codex"}},
      {".pi/agent", Make::Folder, {"pi"}},
      {".pi", Make::Folder, {}},
      {".config/opencode", Make::Folder, {"opencode"}},
      {".grok", Make::Folder, {"grok"}},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that a marker from one row can't make an agent look configured
    // in the next.
    TempDir dir;
    // Home is one level below the temporary folder, which leaves room for the link target "real"
    // outside home, where it can't be taken for an entry of its own.
    const Path home = dir.path() / "home";
    std::filesystem::create_directories(home);
    // The first row has an empty entry and leaves home bare; no agent may count as configured
    // there.
    if (*c.entry != '\0') {
      const Path at = home / c.entry;
      // create_directory makes the last component only, so .config must exist before
      // .config/opencode.
      std::filesystem::create_directories(at.parent_path());
      if (c.make == Make::Folder) std::filesystem::create_directory(at);
      if (c.make == Make::File) journal_test::write_text(at, "x");
      if (c.make == Make::LinkToFolder) {
        std::filesystem::create_directory(dir.path() / "real");
        std::filesystem::create_directory_symlink(dir.path() / "real", at);
      }
    }
    std::vector<std::string> configured;
    for (const AgentDescriptor* agent : agent_table()) {
      if (agent->configured(home)) configured.emplace_back(agent->id());
    }
    EXPECT_EQ(configured, c.configured) << c.entry;
  }
}

TEST(AgentTable, FolderOnlyAgentsReportAndRefuseSwitches) {
  TempDir dir;
  const Path home = dir.path();
  const AgentDescriptor& cursor = *agent_by_id("cursor");
  // The probe never reads the entry or the index, so untyped storage stands in for them.
  alignas(64) static const unsigned char storage[512] = {};
  const auto* none = reinterpret_cast<const ManagedSkill*>(storage);
  const auto* no_names = reinterpret_cast<const SameNameIndex*>(storage);

  // A separate probe is made on each side of creating .cursor, so the test doesn't depend on
  // whether home is looked at when the probe is made or when it is asked.
  auto before = cursor.availability_probe(home, {});
  EXPECT_EQ(*before->probe(home, *none, *no_names),
            (AgentAvailability{"not_configured", "", false}));

  std::filesystem::create_directory(home / ".cursor");
  auto after = cursor.availability_probe(home, {});
  EXPECT_EQ(*after->probe(home, *none, *no_names),
            (AgentAvailability{"on",
                               "Cursor reads ~/.agents/skills directly. Move or remove the skill "
                               "to stop Cursor from discovering it.",
                               false}));
}

TEST(SharedLibrary, InsideAndRelativeByComponents) {
  TempDir dir;
  const Path home = dir.path();
  std::filesystem::create_directories(home / ".agents/skills/team");
  // canonical fails on a missing path, so the folder is created first. The paths below start from
  // the resolved form, which can differ from home when the temporary folder lies behind a link.
  const Path library = std::filesystem::canonical(home / ".agents/skills");

  // team/tool is never created: a path can be inside the library without existing.
  EXPECT_TRUE(in_shared_library(home, library / "team/tool"));
  EXPECT_TRUE(in_shared_library(home, library));
  // skills-old begins with the letters of skills, so a plain text prefix test would wrongly call
  // it inside.
  EXPECT_FALSE(in_shared_library(home, library.parent_path() / "skills-old/tool"));
  EXPECT_EQ(*shared_library_relative(home, library / "team//tool"), Path("team/tool"));
  // A path outside the library gives an error, not an empty path or one that climbs with "..".
  auto outside = shared_library_relative(home, home / ".kestrom/skills/x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(),
            "unsupported: the shared library folder changed while it was read; try again");
}

TEST(PluginCacheOrigin, Table) {
  using O = PluginCacheOrigin;
  // The origin needs two components after plugins/cache: g/p is enough, g alone gives nothing. A
  // third one fills the last field, "1.2" here, and whatever follows it is ignored. Case counts,
  // so .Claude gives no origin.
  const struct {
    std::string path;
    std::optional<O> origin;
  } cases[] = {
      {"/h/.claude/plugins/cache/g/p", O{"claude", "g", "p", std::nullopt}},
      {"/h/.codex/plugins/cache/g/p/1.2/skills/x", O{"codex", "g", "p", "1.2"}},
      {"/h/.claude/plugins/cache/g", std::nullopt},
      {"/h/.Claude/plugins/cache/g/p", std::nullopt},
      {"/h/.claude/skills/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_cache_origin(c.path), c.origin) << c.path;
}

TEST(PluginCacheOrigin, BuiltinFolders) {
  // The cache folder itself counts, with no plugin below it. The last three misses each differ in
  // one detail, letter case, cache2 or x.codex, so whole components have to match.
  const struct {
    Path path;
    bool builtin;
  } builtin[] = {
      {"/h/.codex/plugins/cache", true},       {"/h/.claude/plugins/synced/p/skills/x", true},
      {"/h/.codex/skills/.system/tool", true}, {"/h/.claude/skills/x", false},
      {"/h/.Claude/plugins/cache/x", false},   {"/h/.codex/plugins/cache2/x", false},
      {"/h/x.codex/plugins/cache/y", false}};
  for (const auto& c : builtin) EXPECT_EQ(is_builtin_skill_folder(c.path), c.builtin) << c.path;
}

TEST(AgentTable, OwnFoldersOfClaudeAndCodex) {
  EXPECT_EQ(codex_config_file("/h"), Path("/h/.codex/config.toml"));
  EXPECT_EQ(codex_home_folder("/h"), Path("/h/.codex"));
  std::vector<std::pair<std::string_view, std::string_view>> reported;
  // These folder names are relative to home, unlike the full paths returned by the two functions
  // above.
  for (const AgentHomeFolder& f : agent_home_folders_reported()) {
    reported.emplace_back(f.agent, f.folder);
  }
  EXPECT_EQ(reported, (std::vector<std::pair<std::string_view, std::string_view>>{
                          {"claude", ".claude"}, {"codex", ".codex"}}));
}

}  // namespace
}  // namespace kestrom::core

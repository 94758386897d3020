// Tests of the setup area: folder connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixture_home.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/setup_actions.hpp"
#include "setup/folder_connections.hpp"

namespace kestrom::core {
namespace {

using Path = std::filesystem::path;
using kestrom::testing::FixtureHome;
namespace fs = std::filesystem;

// Checks the fixed paths and root table, the rows describing each agent folder, the copy counts
// for each reported agent, and the comparison of setup actions with a plan. Tests of folder state
// use a FixtureHome with real folders and links, while the table and action tests work on paths
// that are never created. Expected values are written out in full, so a changed label, order or
// sentence shows up here.
TEST(FolderConnections, SharedLibraryPathNeedsNoFolder) {
  EXPECT_EQ(shared_library_path("/nobody/home"), Path("/nobody/home/.agents/skills"));
}

TEST(FolderConnections, SettingsFilesAndRootsInTableOrder) {
  const Path home = "/h";
  // The vectors are compared in order, so moving an entry in the table fails as surely as dropping
  // one.
  EXPECT_EQ(agent_settings_files(home),
            (std::vector<Path>{"/h/.claude/settings.json",
                               "/h/.claude/plugins/installed_plugins.json", "/h/.codex/config.toml",
                               "/h/.pi/agent/settings.json", "/h/.gemini/config/skills.json"}));
  // One row for each expected root, in order. An empty agent stands for a root that belongs to no
  // agent, such as the plugin cache.
  struct Row {
    std::string folder, label, agent, kind;
  } rows[] = {
      {".kestrom/skills", "Shared library", "", "none"},
      {".agents/skills", "Shared library", "codex", "none"},
      {".claude/skills", "Claude skills", "claude", "none"},
      {".claude/plugins/cache", "Claude plugin cache", "", "plugin"},
      {".codex/skills", "Codex skills", "codex", "none"},
      {".codex/skills/.system", "Codex system", "codex", "builtin"},
      {".pi/agent/skills", "Pi skills", "pi", "none"},
      {".gemini/config/skills", "Antigravity skills", "antigravity", "none"},
      {".gemini/antigravity-cli/skills", "Antigravity CLI skills", "antigravity", "none"},
      {".gemini/skills", "Gemini skills", "antigravity", "none"},
      {".gemini/antigravity/skills", "Antigravity IDE skills", "antigravity", "none"},
      {".cursor/skills", "Cursor skills", "cursor", "none"},
      {".config/opencode/skills", "OpenCode skills", "opencode", "none"},
      {".grok/skills", "Grok skills", "grok", "none"},
  };
  const auto roots = agent_roots_describe(home);
  // Has to stop the test on a mismatch, because the loop runs to roots.size() and would read past
  // the end of rows.
  ASSERT_EQ(roots.size(), std::size(rows));
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& r = rows[i];
    std::vector<std::string> agents;
    // An empty agent must become an empty list, not a list holding one empty string.
    if (!r.agent.empty()) agents.push_back(r.agent);
    EXPECT_EQ(roots[i].folder, home / r.folder) << i;
    EXPECT_EQ(roots[i].label, r.label) << i;
    EXPECT_EQ(roots[i].agents, agents) << i;
    EXPECT_EQ(skill_source_kind_text(roots[i].kind), r.kind) << i;
  }
}

TEST(FolderConnections, RowsDescribeEachFolder) {
  FixtureHome home;
  home.mkdirs(".claude-old/skills");
  home.link((home / ".claude-old/skills").string(), ".claude-broken");
  // Removing the target after the link is made leaves .claude-broken dangling, and its row still
  // has to show where it led.
  fs::remove_all(home / ".claude-old");
  home.mkdirs(".codex/skills");
  const std::string shared = home.shared().string();
  const std::string broken = (home / ".claude-old/skills").string();
  // The label matters as much as the folder. Codex counts as connected even where its folder is
  // absent, because it reads the shared library directly, while Cursor with an absent folder is
  // not connected. A link counts only if its target exists.
  struct Case {
    std::string label;
    std::string folder;
    std::string description;
    bool connected;
  } cases[] = {
      {"Claude", ".claude/skills", "Directory link \u2192 " + shared, true},
      {"Claude", ".claude-broken", "Broken directory link \u2192 " + broken, false},
      {"Codex", ".codex/skills",
       "Reads .agents/skills directly. No additional shared-library link is needed.", true},
      {"Codex", ".codex/absent",
       "Reads .agents/skills directly. No additional shared-library link is needed.", true},
      {"Shared library", ".agents/skills", "Folder \u00b7 individual skill links are checked below",
       true},
      {"Cursor", ".cursor/skills", "Not connected yet", false},
  };
  std::vector<LabelledFolder> pairs;
  for (const auto& c : cases) pairs.push_back({c.label, home / c.folder});
  const auto rows = folder_connection_rows(home.shared(), pairs);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    // Rows come back in the order of the pairs given, so each can be checked by index.
    EXPECT_EQ(rows[i], (FolderConnectionRow{c.label, home / c.folder, c.description, c.connected}))
        << c.label << " " << c.folder << ": " << rows[i].description;
  }
}

TEST(FolderConnections, CodexFolderWithoutTheSharedLibrary) {
  FixtureHome home;
  home.mkdirs(".codex/skills");
  // With no shared library there is nothing for Codex to read directly, so its folders are judged
  // like those of another agent: one that exists is connected, one that does not is not.
  const Path missing_shared = home / "no-such/.agents/skills";
  const std::vector<LabelledFolder> pairs{{"Codex", home / ".codex/skills"},
                                          {"Codex", home / ".codex/none"}};
  const auto rows = folder_connection_rows(missing_shared, pairs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].description, "Folder \u00b7 individual skill links are checked below");
  EXPECT_TRUE(rows[0].connected);
  EXPECT_EQ(rows[1].description, "Not connected yet");
  EXPECT_FALSE(rows[1].connected);
}

TEST(FolderConnections, AgentRootRowsCountCopiesWithOrWithoutConfiguration) {
  FixtureHome home;
  // Takes Codex's configuration away while copies for it remain, to show that the two are reported
  // independently.
  fs::remove_all(home / ".codex");
  // Claude is in one set and Codex in two, giving counts of 1 and 2. The empty set adds nothing,
  // and pi gets no row because it is not among the reported roots.
  const std::vector<std::set<std::string>> copies{{"claude", "codex"}, {"codex"}, {}, {"pi"}};
  const auto roots = agent_roots_reported();
  const auto rows = agent_root_rows(home.path(), roots, copies);
  std::vector<std::string> written;
  for (const auto& row : rows) written.push_back(contracts::json::to_json(row));
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"availableCopies":1,"hasConfiguration":true,"name":"claude"})",
                         R"({"availableCopies":2,"hasConfiguration":false,"name":"codex"})"}));
  // A folder reached through a link counts; a broken link does not.
  home.mkdirs("dotfiles/codex");
  home.link((home / "dotfiles/codex").string(), ".codex");
  // Index 1 is Codex, as the list above shows; its count stays at 2 and only the configuration
  // flag follows the folder.
  EXPECT_EQ(contracts::json::to_json(agent_root_rows(home.path(), roots, copies)[1]),
            R"({"availableCopies":2,"hasConfiguration":true,"name":"codex"})");
  fs::remove_all(home / "dotfiles");
  EXPECT_EQ(contracts::json::to_json(agent_root_rows(home.path(), roots, copies)[1]),
            R"({"availableCopies":2,"hasConfiguration":false,"name":"codex"})");
}

TEST(FolderConnections, PlannedActionsCompareByForm) {
  using namespace contracts;
  // One action of each of three forms; the cases below vary one part of them at a time.
  const std::vector<SetupAction> planned{
      SetupLink{"/h/.claude/skills/a", "/h/.agents/skills/a"},
      SetupAvailability{"/h/.agents/skills/b", Agents{true, false}},
      SetupMove{"/h/x", "/h/y"},
  };
  // Paths are compared in normalised form, so "/h//.claude/skills/./a" matches
  // "/h/.claude/skills/a". Everything else has to agree: another link target, other agent flags or
  // a move with its ends swapped is not in the plan, nor is an action of another form on a path
  // that the plan does name.
  struct Case {
    SetupAction action;
    bool in_plan;
  } cases[] = {
      {SetupLink{"/h/.claude/skills/a", "/h/.agents/skills/a"}, true},
      {SetupLink{"/h//.claude/skills/./a", "/h/.agents/skills/a"}, true},
      {SetupLink{"/h/.claude/skills/a", "/h/.agents/skills/other"}, false},
      {SetupUnlink{"/h/.claude/skills/a"}, false},
      {SetupAvailability{"/h/.agents/skills/b", Agents{true, false}}, true},
      {SetupAvailability{"/h/.agents/skills/b", Agents{false, false}}, false},
      {SetupMove{"/h/x", "/h/y"}, true},
      {SetupMove{"/h/y", "/h/x"}, false},
      {SetupDirectory{"/h/x"}, false},
  };
  // The index in the message is the only way to tell which case failed, as the actions are not
  // printed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(setup_action_planned(cases[i].action, planned), cases[i].in_plan) << "case " << i;
  }
}

}  // namespace
}  // namespace kestrom::core

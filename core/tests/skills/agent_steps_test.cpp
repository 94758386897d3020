// The journaled agent steps of a skill (Claude links, agent links, Codex entries and settings),
// over the fixture home and a real engine state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using Path = std::filesystem::path;
using contracts::json::Value;
using kestrom::testing::FixtureHome;
namespace fs = std::filesystem;

// Runs the steps that switch a skill on or off for an agent, and checks that links, settings files
// and the recorded choice change together or not at all. A test arranges the disk, fills in the
// inputs of one step, runs it on a real engine, then reads back the files, the stored choices and
// the journals. Inputs are built after the disk is arranged, because some of them are resolved
// from it. The fixture starts with Claude's skills folder as a single link to the shared library,
// and several tests replace it with a real folder first.
contracts::SkillMeta meta_with(std::string_view agent, bool on) {
  contracts::SkillMeta meta;
  Value agents = Value::object();
  agents.set(std::string(agent), Value::boolean(on));
  meta.agents = std::move(agents);
  return meta;
}

// The order of the fields matters: the engine opens inside state_root, and alpha_id is looked up
// through the engine while the object is still being built. The helpers called from these
// initialisers may use only fields declared above them.
class AgentSteps : public ::testing::Test {
 protected:
  FixtureHome home;
  journal_test::TempDir state_root;
  EngineState engine = open();
  Path alpha = home.shared() / "alpha";
  std::string alpha_id = record(alpha);

  static EngineState open_at(const Path& dir) {
    return kestrom::testing::engine_open_or_abort(dir);
  }
  EngineState open() { return open_at(state_root.path() / "state"); }
  std::string record(const Path& folder) {
    auto id = skill_record_for_folder(engine, folder);
    // ASSERT macros cannot be used in a function that returns a value, and without an id the tests
    // on alpha would mean nothing, so the run stops here.
    if (!id) std::abort();
    return *id;
  }
  // Returns nullopt when no agent choice has been recorded, which is how alpha starts out.
  std::optional<Value> recorded_agents(const std::string& id) {
    auto meta = skill_meta_read(engine.store(), id);
    EXPECT_TRUE(meta);
    return meta ? meta->agents : std::nullopt;
  }
  // True only when the list can be read and is empty, so a journal left behind by a failed step
  // shows up here.
  bool settled() {
    auto journals = journals_list(engine);
    return journals && journals->empty();
  }
  // Claude's skills folder as a real folder, so links inside it are the skills' own.
  void claude_folder_real() {
    // Removes the link itself and leaves the shared library it points to alone. If the path is
    // already gone, as in later rounds of the table test, remove does nothing.
    fs::remove(home / ".claude/skills");
    home.mkdirs(".claude/skills");
  }
  // Resolves the link target from disk at the time of the call, so the link has to be in its
  // starting state first. A test that also wants a settings edit assigns it to the result.
  ClaudeAvailability claude(AgentSwitch wanted) {
    const Path link = home / ".claude/skills/alpha";
    return ClaudeAvailability{std::nullopt,
                              wanted,
                              link,
                              alpha,
                              link_target_resolve(home / ".claude/skills", "alpha"),
                              home.path(),
                              alpha_id,
                              meta_with("claude", wanted == AgentSwitch::On)};
  }
};

TEST_F(AgentSteps, ClaudeOffSplitsTheAliasedFolderAndRemovesOnlyThisSkill) {
  ASSERT_TRUE(fs::is_symlink(home / ".claude/skills"));
  // While the whole folder is an alias, .claude/skills/alpha is the shared alpha folder itself,
  // and removing it there would delete the skill. The step therefore replaces the alias with a
  // real folder holding one link per remaining skill.
  ASSERT_TRUE(
      claude_availability_step(engine, "Claude skill availability", claude(AgentSwitch::Off)));
  // Claude still sees every other skill of the shared library, now through links of its own.
  EXPECT_FALSE(fs::is_symlink(home / ".claude/skills"));
  // symlink_status does not follow links, so a dangling link would still be noticed here; exists
  // on the plain path would report it as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/alpha")));
  for (const char* other : {"beta", "gamma"}) {
    EXPECT_TRUE(fs::is_symlink(home / ".claude/skills" / other)) << other;
    EXPECT_TRUE(fs::exists(home / ".claude/skills" / other / "SKILL.md")) << other;
  }
  EXPECT_TRUE(fs::exists(alpha / "SKILL.md"));
  auto agents = recorded_agents(alpha_id);
  ASSERT_TRUE(agents);
  EXPECT_EQ(*agents, meta_with("claude", false).agents);
  EXPECT_TRUE(settled());
}

TEST_F(AgentSteps, AFailureAfterTheLinkChangePutsTheAliasBack) {
  auto inputs = claude(AgentSwitch::Off);
  // Read before someone else changed the file: the settings write refuses after the removal.
  auto read = agent_settings_read(home / ".claude/settings.json");
  ASSERT_TRUE(read);
  inputs.edit = std::move(*read);
  // Changes the file after it was read, so the settings write meets content other than what the
  // edit was based on and fails with a conflict.
  home.write(".claude/settings.json", "{\"theme\":\"dark\"}\n");
  auto refused = claude_availability_step(engine, "Claude skill availability", inputs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills"));
  // The split has to be undone completely: one link again, with the same target as before, not a
  // folder of separate links.
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills"), home.shared());
  EXPECT_EQ(home.read(".claude/settings.json"), "{\"theme\":\"dark\"}\n");
  EXPECT_FALSE(recorded_agents(alpha_id));
  EXPECT_TRUE(settled());
}

TEST_F(AgentSteps, ClaudeLinkStepsTable) {
  struct Case {
    const char* name;
    AgentSwitch wanted;
    const char* before;  // "", "link", "other" (a link elsewhere) or "folder"
    bool ok;
    const char* message;
    // Tells whether a symbolic link stands at the path afterwards. It is false for the real folder
    // too, which stays in place but is not a link.
    bool link_after;
  };
  const Case cases[] = {
      {"on makes the link", AgentSwitch::On, "", true, "", true},
      {"on keeps a link that is there", AgentSwitch::On, "link", true, "", true},
      {"off with nothing there", AgentSwitch::Off, "", true, "", false},
      {"off removes the link", AgentSwitch::Off, "link", true, "", false},
      {"off refuses a link elsewhere", AgentSwitch::Off, "other", false,
       "the Claude link changed; nothing was removed", true},
      {"off refuses a real folder", AgentSwitch::Off, "folder", false,
       "the Claude link changed; nothing was removed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claude_folder_real();
    // The rows share one skill, so a choice recorded by one row is still there in the next. A
    // refused row is therefore compared with what stood before it, not with an empty record.
    const auto meta_before = recorded_agents(alpha_id);
    const Path link = home / ".claude/skills/alpha";
    const std::string before = c.before;
    if (before == "link") home.link(alpha.string(), ".claude/skills/alpha");
    if (before == "other") home.link((home.shared() / "beta").string(), ".claude/skills/alpha");
    if (before == "folder") home.skill(".claude/skills/alpha", "alpha");
    auto done = claude_availability_step(engine, "Claude skill availability", claude(c.wanted));
    EXPECT_EQ(done.has_value(), c.ok);
    if (!done) {
      EXPECT_EQ(done.error().message(), c.message);
    }
    EXPECT_EQ(fs::is_symlink(link), c.link_after);
    // The link elsewhere is left out because it still leads to beta, not alpha.
    if (c.link_after && before != "other") {
      EXPECT_EQ(fs::canonical(link), alpha);
    }
    if (before == "folder") {
      EXPECT_TRUE(fs::exists(link / "SKILL.md"));
    }
    EXPECT_EQ(recorded_agents(alpha_id), c.ok ? claude(c.wanted).meta.agents : meta_before);
    EXPECT_TRUE(settled());
    // Deletes the links without following them, so the shared skills survive and the next row
    // starts with nothing at the path.
    fs::remove_all(home / ".claude/skills");
  }
}

TEST_F(AgentSteps, AgentLinksAreAddedAndRemovedWithTheirChoices) {
  const Path folder = home / ".gemini/config/skills";
  const Path link = folder / "alpha";
  AgentLinkAdd add{home.path(), alpha_id, alpha, link, {}, meta_with("antigravity", true)};
  ASSERT_TRUE(agent_link_add_step(engine, "Antigravity skill availability", add));
  EXPECT_EQ(fs::read_symlink(link), alpha);
  EXPECT_EQ(*recorded_agents(alpha_id), *meta_with("antigravity", true).agents);

  // A link elsewhere is never removed.
  fs::remove(link);
  // Puts beta under alpha's name, so the link exists at the expected place but leads to another
  // skill.
  home.link((home.shared() / "beta").string(), ".gemini/config/skills/alpha");
  AgentLinkRemove remove{"Antigravity",
                         home.path(),
                         alpha_id,
                         alpha,
                         {link},
                         link_target_resolve(folder, "alpha"),
                         meta_with("antigravity", false)};
  auto refused = agent_link_remove_step(engine, "Antigravity skill availability", remove);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the Antigravity link changed; nothing was removed");
  EXPECT_TRUE(fs::is_symlink(link));
  // The refusal leaves the choice at true as well; recording false while the link stays would make
  // the record disagree with the disk.
  EXPECT_EQ(*recorded_agents(alpha_id), *meta_with("antigravity", true).agents);

  fs::remove(link);
  home.link(alpha.string(), ".gemini/config/skills/alpha");
  // Uses the very same inputs as the refused call. They pass now because the link leads to alpha
  // again, so the decision rests on what is on disk when the step runs.
  ASSERT_TRUE(agent_link_remove_step(engine, "Antigravity skill availability", remove));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(*recorded_agents(alpha_id), *meta_with("antigravity", false).agents);
  EXPECT_TRUE(settled());
}

TEST_F(AgentSteps, CodexAndSettingsStepsWriteTheirFileAndTheChoice) {
  const Path skill_md = home.shared() / "alpha/SKILL.md";
  ASSERT_TRUE(
      codex_config_switch_step(engine, "Codex skill availability",
                               CodexConfigSwitch{home.path(), skill_md, CodexEntryState::Off,
                                                 alpha_id, meta_with("codex", false)}));
  const std::string config = home.read(".codex/config.toml");
  EXPECT_NE(config.find("enabled = false"), std::string::npos) << config;
  // Mode 0600 lets only the owner read and write the file.
  EXPECT_EQ(home.mode(".codex/config.toml"), 0600u);
  EXPECT_EQ(*recorded_agents(alpha_id), *meta_with("codex", false).agents);

  auto pi = agent_settings_read(home / ".pi/agent/settings.json");
  ASSERT_TRUE(pi);
  // The edit is made on the settings just read, so the packages entry already in the file is kept
  // when the whole document is written back.
  pi->settings.set("skills", Value::array());
  ASSERT_TRUE(agent_settings_switch_step(
      engine, "Pi skill availability",
      AgentSettingsSwitch{std::move(*pi), alpha_id, meta_with("pi", false)}));
  EXPECT_EQ(home.read(".pi/agent/settings.json"),
            "{\n  \"packages\": [\n    \"git:github.com/example/pi-tools\"\n  ],\n  \"skills\": "
            "[]\n}\n");
  // Only pi is left, although the step above recorded codex for the same skill. A step stores the
  // metadata it is given and merges nothing, so a caller has to pass the complete set of choices.
  EXPECT_EQ(*recorded_agents(alpha_id), *meta_with("pi", false).agents);
  EXPECT_TRUE(settled());
}

TEST_F(AgentSteps, ClaudeConnectMakesOwnedLinksOnlyWhereNoneIs) {
  claude_folder_real();
  const Path gamma_store = home.store_skill();
  const std::string gamma_id = record(gamma_store);
  const Path claude_link = home / ".claude/skills/gamma";
  const Path antigravity_link = home / ".gemini/config/skills/gamma";
  home.mkdirs(".gemini/config/skills");
  home.link(gamma_store.string(), ".gemini/config/skills/gamma");
  // The flag goes with what is on disk: false for the Claude link, which has to be made, and true
  // for the Antigravity link created just above.
  ClaudeConnect inputs{{{claude_link, false}, {antigravity_link, true}},
                       gamma_store,
                       LinkRecording::Record,
                       home.path(),
                       gamma_id,
                       meta_with("claude", true)};
  ASSERT_TRUE(claude_connect_step(engine, inputs));
  EXPECT_EQ(fs::read_symlink(claude_link), gamma_store);
  auto connection = personal_agent_connection_read(engine, gamma_id);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(*connection);
  // Two links lead to the skill, but only the one this step made is recorded. The link that was
  // already there is not claimed.
  ASSERT_EQ((*connection)->links.size(), 1u);
  EXPECT_EQ((*connection)->links[0].link, claude_link);
  EXPECT_TRUE(group_link_intact((*connection)->links[0]));
  EXPECT_TRUE(settled());
}

}  // namespace
}  // namespace kestrom::core

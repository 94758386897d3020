// The switches that start from the inventory listing, over the fixture home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using Path = fs::path;
using kestrom::testing::FixtureHome;

// Drives the agent switches from the skill listing, for two agents together, one agent, or every
// listed skill at once. A test takes a skill's id from the listing, sets a switch, and then checks
// links, the Codex config and the stored choices, often by listing again to see the state the
// engine now reports. Refusals are compared by their full display text and by the files they must
// leave alone. Home and engine state are temporary and built anew for each test.
class AgentSwitchSet : public ::testing::Test {
 protected:
  FixtureHome home;
  journal_test::TempDir state_root;
  EngineState engine = open();

  static EngineState open_at(const Path& dir) {
    return kestrom::testing::engine_open_or_abort(dir);
  }
  EngineState open() { return open_at(state_root.path() / "state"); }

  // Lists again on each call, so a call made after a switch sees the new state, while a
  // ManagedSkill kept from earlier still shows the old one. A missing skill is reported as a
  // failure and an empty value returned, because ASSERT cannot be used in a function with a
  // result.
  ManagedSkill listed(const std::string& name) {
    auto listing = managed_skills_list(engine, home.path());
    if (!listing) {
      ADD_FAILURE() << listing.error().debug();
      return {};
    }
    for (const ManagedSkill& skill : listing->skills) {
      if (skill.name == name) return skill;
    }
    ADD_FAILURE() << "no listed skill " << name;
    return {};
  }
  // Gives the choices as JSON text. Empty text means that no choices are recorded, or that they
  // could not be read.
  std::string agents_of(const std::string& id) {
    auto meta = skill_meta_read(engine.store(), id);
    return meta && meta->agents ? contracts::json::to_json(*meta->agents) : "";
  }
};

TEST_F(AgentSwitchSet, ClaudeAndCodexTogetherKeepOtherChoices) {
  const ManagedSkill alpha = listed("alpha");
  // Sets the choices before the first switch. pi is not touched by either call below, so it shows
  // whether other choices survive.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
      {alpha.id, R"({"agents":{"pi":true,"claude":true}})"}));
  ASSERT_TRUE(skill_claude_and_codex_switches_set(engine, home.path(), alpha.id, AgentSwitch::Off,
                                                  AgentSwitch::Off));
  // claude is overwritten, codex is added and pi is kept. The keys come out in alphabetical order,
  // although pi was first in the inserted text.
  EXPECT_EQ(agents_of(alpha.id), R"({"claude":false,"codex":false,"pi":true})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/alpha")));
  // beta keeps a link of its own, so switching alpha off did not take Claude's other skills away.
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills/beta"));
  const std::string config = home.read(".codex/config.toml");
  EXPECT_NE(config.find((home.shared() / "alpha/SKILL.md").string()), std::string::npos) << config;
  EXPECT_NE(config.find("enabled = false"), std::string::npos) << config;
  EXPECT_EQ(home.mode(".codex/config.toml"), 0600u);
  // The listing has to agree with the files and not only with the stored choice, so both agents
  // are looked up in a fresh one.
  EXPECT_EQ(listed("alpha").agent_availability.at("claude").state, "off");
  EXPECT_EQ(listed("alpha").agent_availability.at("codex").state, "off");

  ASSERT_TRUE(skill_claude_and_codex_switches_set(engine, home.path(), alpha.id, AgentSwitch::On,
                                                  AgentSwitch::On));
  EXPECT_EQ(agents_of(alpha.id), R"({"claude":true,"codex":true,"pi":true})");
  // canonical follows the link to its end, so this proves that Claude's entry is back and leads to
  // alpha's real folder.
  EXPECT_EQ(fs::canonical(home / ".claude/skills/alpha"), alpha.folder);
  EXPECT_EQ(listed("alpha").agent_availability.at("codex").state, "on");
  auto journals = journals_list(engine);
  ASSERT_TRUE(journals);
  EXPECT_TRUE(journals->empty());
}

TEST_F(AgentSwitchSet, RefusalsChangeNothing) {
  const ManagedSkill alpha = listed("alpha");
  const ManagedSkill gamma = listed("gamma");
  // Claude's folder holds another skill under alpha's name.
  fs::remove(home / ".claude/skills");
  home.mkdirs(".claude/skills");
  home.link((home.shared() / "beta").string(), ".claude/skills/alpha");
  // Marks gamma as inactive, which is the reason its switches are refused in the second case.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
      {gamma.id, R"({"active":false})"}));
  // Taken before the first call and compared after each refusal, so even a partial write would
  // show.
  const std::string config = home.read(".codex/config.toml");
  struct Case {
    std::string id;
    const char* display;
  };
  const Case cases[] = {
      {alpha.id,
       "review is stale: Claude already has a different skill at this location; no files were "
       "changed"},
      {gamma.id, "unsupported: activate this skill before changing individual agent switches"},
  };
  for (const Case& c : cases) {
    auto refused = skill_claude_and_codex_switches_set(engine, home.path(), c.id, AgentSwitch::Off,
                                                       AgentSwitch::Off);
    ASSERT_FALSE(refused) << c.display;
    EXPECT_EQ(refused.error().display(), c.display);
    // For alpha the obstacle is on Claude's side only. The unchanged Codex config shows that the
    // pair is refused as a whole, not carried out for the agent that could be switched.
    EXPECT_EQ(home.read(".codex/config.toml"), config);
  }
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/alpha"), home.shared() / "beta");
  // alpha had no recorded choices before the call, and a refused switch must not create any.
  EXPECT_EQ(agents_of(alpha.id), "");
}

TEST_F(AgentSwitchSet, OneAgentForOneSkill) {
  // The folder is there, so the refusal below is about how Cursor finds skills and not about a
  // missing .cursor folder.
  home.mkdirs(".cursor");
  const ManagedSkill alpha = listed("alpha");
  auto cursor =
      skill_one_agent_switch_set(engine, home.path(), alpha.id, "cursor", AgentSwitch::Off);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().display(),
            "unsupported: Cursor reads ~/.agents/skills directly. Move or remove the skill to stop "
            "Cursor from discovering it.");
  // An agent id that is not known gets a general message, even when the wish is to switch it on.
  auto unknown =
      skill_one_agent_switch_set(engine, home.path(), alpha.id, "gemini", AgentSwitch::On);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unsupported: unsupported agent");

  ASSERT_TRUE(skill_one_agent_switch_set(engine, home.path(), alpha.id, "codex", AgentSwitch::Off));
  EXPECT_EQ(listed("alpha").agent_availability.at("codex").state, "off");
  // Without recorded choices the agents that have the skill now give the defaults.
  const std::string claude = alpha.agents.contains("claude") ? "true" : "false";
  EXPECT_EQ(agents_of(alpha.id), R"({"claude":)" + claude + R"(,"codex":false})");
}

TEST_F(AgentSwitchSet, BulkRunsOverTheListing) {
  home.mkdirs(".cursor");
  // The bulk call refuses Cursor as a whole with a message of its own, instead of returning each
  // skill as skipped.
  auto cursor = agent_availability_set_all(engine, home.path(), "cursor", AgentSwitch::Off);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().display(),
            "unsupported: Cursor reads ~/.agents/skills directly and does not support per-skill "
            "toggles here.");

  auto off = agent_availability_set_all(engine, home.path(), "codex", AgentSwitch::Off);
  ASSERT_TRUE(off) << off.error().debug();
  EXPECT_EQ(off->agent, "codex");
  EXPECT_EQ(off->already_in_state, 0u);
  std::vector<std::string> names;
  for (const auto& changed : off->changed) names.push_back(changed.name);
  // The order is compared too, so the changes have to be reported as alpha, beta, gamma.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(off->skipped.empty());
  auto again = agent_availability_set_all(engine, home.path(), "codex", AgentSwitch::Off);
  ASSERT_TRUE(again);
  // A second run finds all three skills off already. It counts them and changes nothing, so
  // repeating the call does no harm.
  EXPECT_EQ(again->already_in_state, 3u);
  EXPECT_TRUE(again->changed.empty());

  // Takes away Codex's whole folder, so the agent no longer counts as set up and the call fails
  // before it looks at single skills. This comes last because the checks above need the folder.
  fs::remove_all(home / ".codex");
  auto codex = agent_availability_set_all(engine, home.path(), "codex", AgentSwitch::On);
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().display(), "unsupported: Codex is not set up on this computer.");
}

}  // namespace
}  // namespace kestrom::core

// Availability probes and switches of the agents, against a fixture home and a real engine state.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agents/agents_internal.hpp"
#include "agents/antigravity.hpp"
#include "agents/per_skill_choices.hpp"
#include "agents_fixture.hpp"
#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/availability_report.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using Path = fs::path;
using contracts::json::Value;
using kestrom::testing::FixtureHome;

// Runs the agents' probes and switches on a fixture home and an engine state in a temporary
// folder, then reads back the settings files, links and recorded choices. A typical test turns a
// folder into a ManagedSkill with entry, writes an agent's settings, makes the switch and checks
// both the answer and what is on disk. Refusals are checked for their exact text and often for
// having changed nothing. GoogleTest builds the fixture anew for each test, so no home or engine
// is shared between them.
class Switches : public ::testing::Test {
 protected:
  FixtureHome home;
  journal_test::TempDir state_root;
  // Must stay below state_root: members are initialised in declaration order and open() reads its
  // path. Destruction runs in reverse, so the engine goes before its folder does.
  EngineState engine = open();

  // Static and given a folder, so that a test can open a second engine beside the fixture's own.
  static EngineState open_at(const Path& dir) {
    return kestrom::testing::engine_open_or_abort(dir);
  }
  EngineState open() { return open_at(state_root.path() / "state"); }

  // A listed record of a folder, as the inventory would give it.
  ManagedSkill entry(const Path& folder, const std::string& name) {
    ManagedSkill e;
    // Resolves links, so the folder compares equal to other canonical paths; it throws when the
    // folder does not exist.
    e.folder = fs::canonical(folder);
    e.skill_file = (fs::path(e.folder) / "SKILL.md").native();
    e.name = name;
    // The id comes from the engine's record of the folder, so later reads of the store find the
    // same skill. A failure aborts because ASSERT macros cannot be used in a function that returns
    // a value.
    auto id = skill_record_for_folder(engine, folder);
    if (!id) std::abort();
    e.id = *id;
    return e;
  }
  const AgentDescriptor& agent(std::string_view id) { return *agent_by_id(id); }
  // Judges the skill at index within the whole listing, since a name shared by several folders can
  // change the answer. The probes are made anew on each call, so a settings file written between
  // two calls counts.
  std::map<std::string, AgentAvailability> availability_of(std::vector<ManagedSkill>& listing,
                                                           std::size_t index) {
    auto probes = availability_probes_make(home.path(), listing);
    SameNameIndex names;
    for (const ManagedSkill& e : listing) names.folders[e.name].push_back(e.folder);
    return skill_agent_availability(home.path(), listing[index], names, probes);
  }
  // Gives nullopt both when no choices are recorded and when the read fails; the failed read also
  // fails the test through the EXPECT.
  std::optional<Value> recorded_agents(const std::string& id) {
    auto meta = skill_meta_read(engine.store(), id);
    EXPECT_TRUE(meta);
    return meta ? meta->agents : std::nullopt;
  }
  // Leaves .claude/skills as a real, empty folder. fs::remove takes away a link without touching
  // its target and throws on a folder with content, so this must run before a test puts skills
  // there.
  void claude_folder_real() {
    fs::remove(home / ".claude/skills");
    home.mkdirs(".claude/skills");
  }
};

TEST_F(Switches, ClaudeOffWritesTheOverrideSortedAndRemovesTheLink) {
  home.skill(".agents/skills/demo", "demo");
  // The keys are out of order at both levels, so the expected text below shows that the whole file
  // is sorted and indented again, not just extended.
  home.write(".claude/settings.json", R"({"b":1,"a":{"d":2,"c":3}})");
  const ManagedSkill demo = entry(home.shared() / "demo", "demo");
  ASSERT_TRUE(agent("claude").availability_set(engine, home.path(), demo, demo.id, AgentSwitch::Off,
                                               contracts::SkillMeta{}));
  EXPECT_EQ(home.read(".claude/settings.json"),
            "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1,\n  \"skillOverrides\": "
            "{\n    \"demo\": \"off\"\n  }\n}\n");
  EXPECT_EQ(home.mode(".claude/settings.json"), 0600u);
  // symlink_status looks at the link itself. Plain fs::exists follows it and would also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/demo")));
  // Switching demo off must leave the other skill's link alone, and the shared copy of demo stays
  // too, because only the link is removed.
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills/alpha"));
  EXPECT_TRUE(fs::exists(home.shared() / "demo/SKILL.md"));
}

// The settings file changes only where the switch needs an override.
TEST_F(Switches, ClaudeTouchesTheOverrideOnlyWhereTheSwitchNeedsIt) {
  struct Case {
    const char* settings;
    AgentSwitch to;
    const char* after;  // nullptr: the bytes stay exactly as they were
  };
  // In the first three rows the override, or its absence, already agrees with the switch. In the
  // last two it does not: "off" becomes "on", and "name-only" is not enough for off, so it becomes
  // "off". The uneven spacing before "z" would be lost in a rewrite, which makes an unwanted one
  // visible.
  const Case cases[] = {
      {R"({"z":1})", AgentSwitch::On, nullptr},
      {R"({"skillOverrides":{"alpha":"on"}, "z":1})", AgentSwitch::On, nullptr},
      {R"({"skillOverrides":{"alpha":"off"}, "z":1})", AgentSwitch::Off, nullptr},
      {R"({"skillOverrides":{"alpha":"off"}})", AgentSwitch::On,
       "{\n  \"skillOverrides\": {\n    \"alpha\": \"on\"\n  }\n}\n"},
      {R"({"skillOverrides":{"alpha":"name-only"}})", AgentSwitch::Off,
       "{\n  \"skillOverrides\": {\n    \"alpha\": \"off\"\n  }\n}\n"},
  };
  claude_folder_real();
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  // The rows share one home, so each starts from the link the row before left: on, on, off, on,
  // off. The second row therefore also covers switching on what is on already.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    home.write(".claude/settings.json", c.settings);
    ASSERT_TRUE(agent("claude").availability_set(engine, home.path(), alpha, alpha.id, c.to,
                                                 contracts::SkillMeta{}));
    EXPECT_EQ(home.read(".claude/settings.json"), c.after ? c.after : c.settings);
    // The link follows the switch in every row, also where the settings file keeps its bytes.
    EXPECT_EQ(fs::is_symlink(home / ".claude/skills/alpha"), c.to == AgentSwitch::On);
  }
}

TEST_F(Switches, ClaudeOffRefusesAnIndependentFolderAndChangesNothing) {
  claude_folder_real();
  // A real folder with its own SKILL.md sits exactly where the link to the shared skill would be.
  home.skill(".claude/skills/alpha", "alpha");
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  auto refused = agent("claude").availability_set(engine, home.path(), alpha, alpha.id,
                                                  AgentSwitch::Off, contracts::SkillMeta{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported: an independent Claude folder occupies this location; nothing was "
            "removed");
  // The refusal must come before the first effect: the settings keep the content they had at the
  // start, the folder stays, and no choices are recorded.
  EXPECT_EQ(home.read(".claude/settings.json"), "{}\n");
  EXPECT_TRUE(fs::exists(home / ".claude/skills/alpha/SKILL.md"));
  EXPECT_FALSE(recorded_agents(alpha.id));
}

TEST_F(Switches, TheListingGivesEveryAgentItsState) {
  // The folder alone makes Cursor count as set up. Grok gets none, which is why it is expected as
  // not_configured below.
  home.mkdirs(".cursor");
  std::vector<ManagedSkill> listing{
      entry(home.shared() / "alpha", "alpha"), entry(home.store_skill(), "gamma"),
      entry(home / ".claude/plugins/cache/market/tools/1.0.0/skills/lint", "lint")};
  // entry fills in only paths, name and id, so the inactive and the plugin state are set by hand
  // before the probes see the listing.
  listing[1].active = false;
  listing[2].managed = "plugin";

  const auto alpha = availability_of(listing, 0);
  ASSERT_EQ(alpha.size(), 7u);
  // On, yet not changeable: the skill is visible to Cursor just by lying in the shared library, so
  // there is no switch to offer.
  EXPECT_EQ(
      alpha.at("cursor"),
      (AgentAvailability{"on",
                         "Cursor reads ~/.agents/skills directly. Move or remove the skill to "
                         "stop Cursor from discovering it.",
                         false}));
  EXPECT_EQ(alpha.at("grok"), (AgentAvailability{"not_configured", "", false}));
  EXPECT_EQ(alpha.at("claude").state, "on");
  EXPECT_TRUE(alpha.at("claude").can_change);
  EXPECT_EQ(alpha.at("codex").state, "on");

  const auto gamma = availability_of(listing, 1);
  const std::string inactive =
      "This skill is inactive on this computer. Activate it to make it available to your agents.";
  for (const char* id : {"claude", "codex", "pi", "antigravity", "cursor"}) {
    EXPECT_EQ(gamma.at(id), (AgentAvailability{"off", inactive, false})) << id;
  }
  // Not being set up outranks the skill being inactive, so opencode does not get the inactive
  // text.
  EXPECT_EQ(gamma.at("opencode"), (AgentAvailability{"not_configured", "", false}));

  const auto lint = availability_of(listing, 2);
  // For a plugin's skill the kind of installation decides first: even agents that are set up
  // answer not_configured, with the same explanation.
  for (const auto& [id, value] : lint) {
    EXPECT_EQ(value, (AgentAvailability{"not_configured",
                                        "Independent or managed installation. Move a personal "
                                        "copy into the shared library to control it here.",
                                        false}))
        << id;
  }
}

TEST_F(Switches, ABrokenPiSettingsFileMakesOnlyPiUnknown) {
  home.write(".pi/agent/settings.json", "{not json");
  std::vector<ManagedSkill> listing{entry(home.shared() / "alpha", "alpha")};
  const auto alpha = availability_of(listing, 0);
  // A probe's error becomes the state and detail of that one agent instead of failing the whole
  // map, so Codex still answers.
  EXPECT_EQ(alpha.at("pi").state, "unknown");
  EXPECT_TRUE(alpha.at("pi").detail.starts_with("unsupported: agent settings must be a valid"))
      << alpha.at("pi").detail;
  EXPECT_EQ(alpha.at("codex").state, "on");
  // Raised again for a switch, the kind text is not doubled.
  EXPECT_EQ(availability_refusal(alpha.at("pi")).display(),
            "unsupported: agent settings must be a valid JSON object; no settings were changed");
  // The check takes the skill with its availability filled in, so the refusal stored a moment ago
  // has to come back with the same text.
  listing[0].agent_availability = alpha;
  auto refused = skill_agent_switch_check(home.path(), listing[0], "pi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported: agent settings must be a valid JSON object; no settings were changed");
}

TEST_F(Switches, BulkRunsRefuseFolderOnlyAgentsAndAgentsNotSetUp) {
  // Removing .codex gives the "not set up" refusal, while creating .cursor makes sure that Cursor
  // is refused for lacking switches and not for being absent.
  fs::remove_all(home / ".codex");
  home.mkdirs(".cursor");
  const std::pair<const char*, const char*> cases[] = {
      {"cursor",
       "unsupported: Cursor reads ~/.agents/skills directly and does not support per-skill toggles "
       "here."},
      {"codex", "unsupported: Codex is not set up on this computer."},
      {"gemini", "unsupported: unsupported agent"},
  };
  for (const auto& [id, text] : cases) {
    auto refused = agent_set_all_agent(engine, home.path(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().display(), text);
  }
  // The same call succeeds for Claude, so the refusals above belong to the agents and not to bulk
  // runs as such.
  EXPECT_TRUE(agent_set_all_agent(engine, home.path(), "claude"));
}

TEST_F(Switches, ChoicesStartFromTheRecordOrTheDefaultsAndRefuseWhatDoesNotRead) {
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  // Writes the document straight into the table, so that text the normal path might not produce
  // can be stored. OR REPLACE allows repeated calls for the one skill. The ASSERT leaves only this
  // lambda, not the test.
  auto put = [&](const char* document) {
    ASSERT_TRUE(
        engine.store().execute("INSERT OR REPLACE INTO skill_meta (local_id, document, updated_at) "
                               "VALUES (?1, ?2, 0)",
                               {alpha.id, document}));
  };
  // Nothing is recorded yet, so the choices start from claude and codex, each true if it is in the
  // given set. Here that gives claude true and codex false, and then the switched agent,
  // antigravity, is added as true.
  auto with =
      skill_agent_choices_with(engine, alpha.id, {"claude"}, "antigravity", AgentSwitch::On);
  ASSERT_TRUE(with);
  EXPECT_EQ(contracts::json::to_json(*with->agents),
            R"({"antigravity":true,"claude":true,"codex":false})");
  EXPECT_FALSE(with->source);

  put(R"({"agents":{"pi":false,"claude":false},"installName":"alpha"})");
  // Recorded choices win over the set: claude is in the set but stays false as recorded, pi is
  // kept, and only codex is written. The install name must survive as well.
  with = skill_agent_choices_with(engine, alpha.id, {"claude", "codex"}, "codex", AgentSwitch::Off);
  ASSERT_TRUE(with);
  EXPECT_EQ(contracts::json::to_json(*with->agents),
            R"({"claude":false,"codex":false,"pi":false})");
  EXPECT_EQ(with->install_name, "alpha");

  // An agents value of the wrong type is refused, and an explicit null is not read as "no choices
  // yet".
  for (const char* invalid : {R"({"agents":[]})", R"({"agents":null})"}) {
    put(invalid);
    auto refused = skill_agent_choices_with(engine, alpha.id, {}, "codex", AgentSwitch::On);
    ASSERT_FALSE(refused) << invalid;
    EXPECT_EQ(refused.error().message(), "recorded agent choices are invalid");
  }
  // A document that does not read is refused, never replaced by defaults.
  put("{not json");
  auto refused = skill_agent_choices_with(engine, alpha.id, {}, "codex", AgentSwitch::On);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::IncompatibleState);
}

TEST_F(Switches, BulkCodexOnOverFourSkills) {
  std::vector<ManagedSkill> listing;
  for (const char* name : {"one", "two", "three", "four"}) {
    home.skill(std::string(".agents/skills/") + name, name);
    listing.push_back(entry(home.shared() / name, name));
  }
  const char* detail = "Codex shared-directory discovery";
  // The states are set by hand, one for each way the bulk run can treat a skill: already on, to be
  // changed, ambiguous, and not changeable.
  listing[0].agent_availability["codex"] = {"on", detail, true};
  listing[1].agent_availability["codex"] = {"off", detail, true};
  listing[2].agent_availability["codex"] = {"unknown", detail, true};
  listing[3].agent_availability["codex"] = {"off", "locked by policy", false};
  // Passed over without being counted: a plugin's skill and an inactive store skill.
  listing.push_back(entry(home / ".codex/plugins/cache/market/helpers/2.0.0/skills/review", "r"));
  listing.back().managed = "plugin";
  listing.back().agent_availability["codex"] = {"off", detail, true};
  listing.push_back(entry(home.store_skill(), "gamma"));
  listing.back().active = false;
  listing.back().agent_availability["codex"] = {"off", detail, true};
  // Gives "two" a real entry that switches it off, so that switching on has something to undo in
  // the file.
  home.write(".codex/config.toml", "[[skills.config]]\npath = \"" +
                                       (home.shared() / "two/SKILL.md").string() +
                                       "\"\nenabled = false\n");

  auto result =
      agent_availability_set_over(engine, home.path(), agent("codex"), AgentSwitch::On, listing);
  ASSERT_TRUE(result);
  // Only "one" is counted. The plugin's skill and the inactive one are off and changeable, yet
  // they appear in neither the count nor the two lists.
  EXPECT_EQ(result->already_in_state, 1u);
  EXPECT_EQ(result->changed, (std::vector<AgentSetAllSkill>{{listing[1].id, "two"}}));
  // A skipped skill carries its reason: the unknown state gets the advice to change it
  // individually, while the locked one passes on its own detail.
  EXPECT_EQ(result->skipped,
            (std::vector<AgentSetAllSkipped>{
                {listing[2].id, "three",
                 "Codex has a custom or ambiguous setting for this skill; change it individually "
                 "instead of in bulk."},
                {listing[3].id, "four", "locked by policy"}}));
  EXPECT_EQ(home.read(".codex/config.toml").find("enabled = false"), std::string::npos);
  // A full set of choices is recorded for the changed skill, with claude beside the agent that was
  // switched.
  EXPECT_EQ(contracts::json::to_json(*recorded_agents(listing[1].id)),
            R"({"claude":false,"codex":true})");
  const std::string json = contracts::json::to_json(agent_set_all_result_json(*result));
  // The keys are written in alphabetical order, so the start of the text can be compared although
  // the ids differ from run to run.
  EXPECT_TRUE(json.starts_with(R"({"agent":"codex","alreadyInState":1,"changed":[{"id":")"))
      << json;
  EXPECT_NE(json.find(R"(],"enabled":true,"skipped":[)"), std::string::npos) << json;
}

TEST_F(Switches, AntigravityDecidesFromItsFoldersAndManifest) {
  // Lies one level deeper than the skills Antigravity finds, which leads to the "one folder deep"
  // answer below.
  home.skill(".agents/skills/group/deep", "deep");
  home.mkdirs(".gemini/config/skills");
  home.link((home.shared() / "alpha").string(), ".gemini/config/skills/alpha");
  // A second skill called beta in another of Antigravity's folders makes the name ambiguous for
  // the shared beta.
  home.skill(".gemini/antigravity/skills/beta", "beta");
  struct Case {
    Path folder;
    const char* name;
    std::string manifest;
    AgentAvailability expected;
  };
  const std::string link =
      "Antigravity discovery link in ~/.gemini/config/skills. Changes apply on your next message "
      "in the App; run /skills reload in the CLI.";
  // The link to alpha exists in every row, so its rows show what outranks a link: an exclusion
  // turns it off, and an entry for the whole folder keeps it on but takes the switch away. Gamma
  // has no link and is off, but can be changed.
  const Case cases[] = {
      {home.shared() / "alpha", "alpha", "{}", {"on", link, true}},
      {home.shared() / "alpha",
       "alpha",
       R"({"exclude":["alpha"]})",
       {"off",
        "Excluded in ~/.gemini/config/skills.json. Change that manifest to manage this skill "
        "here.",
        false}},
      {home.shared() / "gamma", "gamma", "{}", {"off", link, true}},
      {home.shared() / "alpha",
       "alpha",
       R"({"entries":[{"path":")" + home.shared().string() + R"("}]})",
       {"on",
        "Antigravity includes this folder from ~/.gemini/config/skills.json. Remove that entry to "
        "switch individual skills here.",
        false}},
      // As people write it: "~/" is the home folder, not a folder "~" below the manifest's.
      {home.shared() / "alpha",
       "alpha",
       R"({"entries":[{"path":"~/.agents/skills"}]})",
       {"on",
        "Antigravity includes this folder from ~/.gemini/config/skills.json. Remove that entry to "
        "switch individual skills here.",
        false}},
      {home.shared() / "group/deep",
       "deep",
       "{}",
       {"unknown",
        "Antigravity scans one folder deep inside ~/.gemini/config/skills. Move this skill to the "
        "top of the shared library or list it in skills.json.",
        false}},
      {home.shared() / "beta",
       "beta",
       "{}",
       {"unknown",
        "Another skill has this name in Antigravity's folders. Manage this choice in Antigravity "
        "or rename one.",
        false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.manifest);
    // The manifest has to be written before the state is loaded, because the decision is made from
    // the loaded state.
    home.write(".gemini/config/skills.json", c.manifest);
    auto state = antigravity_state_load(home.path());
    ASSERT_TRUE(state) << state.error().debug();
    // Built by hand without an id, as the decision needs only the paths and the name and no engine
    // record.
    ManagedSkill e;
    e.folder = fs::canonical(c.folder);
    e.skill_file = (fs::path(e.folder) / "SKILL.md").native();
    e.name = c.name;
    auto decided = antigravity_availability(*state, home.path(), e);
    ASSERT_TRUE(decided) << decided.error().debug();
    EXPECT_EQ(*decided, c.expected);
  }
}

TEST_F(Switches, AntigravityOffSplitsAnAliasedFolderAndRefusesARealOne) {
  // The whole discovery folder is one link to the shared library, so alpha has no link of its own
  // that could be removed.
  home.link(home.shared().string(), ".gemini/config/skills");
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  auto state = antigravity_state_load(home.path());
  ASSERT_TRUE(state);
  auto decided = antigravity_availability(*state, home.path(), alpha);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->state, "on");
  ASSERT_TRUE(antigravity_availability_set(engine, *state, home.path(), alpha, alpha.id,
                                           AgentSwitch::Off, contracts::SkillMeta{}));
  // To hide one skill, the alias is replaced by a real folder with a link for each remaining
  // skill: beta has one, alpha does not. The shared library itself is not the folder being edited.
  EXPECT_FALSE(fs::is_symlink(home / ".gemini/config/skills"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".gemini/config/skills/alpha")));
  EXPECT_TRUE(fs::is_symlink(home / ".gemini/config/skills/beta"));
  // The switch also updates the state it was given. Otherwise the next switch of the same run
  // would decide from links that are gone.
  EXPECT_FALSE(state->config_links.contains(alpha.folder));
  // The kept state decides the next switch of the run: on again puts the link back.
  ASSERT_TRUE(antigravity_availability_set(engine, *state, home.path(), alpha, alpha.id,
                                           AgentSwitch::On, contracts::SkillMeta{}));
  EXPECT_EQ(fs::canonical(home / ".gemini/config/skills/alpha"), alpha.folder);
  EXPECT_EQ(state->config_links.at(alpha.folder),
            (std::vector<Path>{home / ".gemini/config/skills/alpha"}));

  // A real folder of another skill under the link's name is the person's, never removed.
  fs::remove(home / ".gemini/config/skills/alpha");
  // Takes the place of the link just removed, with a different skill inside, so it cannot pass for
  // the shared alpha.
  home.skill(".gemini/config/skills/alpha", "not-alpha");
  // Loaded again because the folder was changed directly, which the kept state knows nothing
  // about.
  auto fresh = antigravity_state_load(home.path());
  ASSERT_TRUE(fresh);
  auto refused = antigravity_availability_set(engine, *fresh, home.path(), alpha, alpha.id,
                                              AgentSwitch::Off, contracts::SkillMeta{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported: an independent Antigravity folder occupies this location; nothing was "
            "removed");
  EXPECT_TRUE(fs::exists(home / ".gemini/config/skills/alpha/SKILL.md"));
}

TEST_F(Switches, PiOffWritesAnExclusionEntry) {
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  contracts::SkillMeta meta;
  // The choices are handed in by the caller, and the check further down expects exactly these to
  // be recorded.
  meta.agents = contracts::json::value_from_json(R"({"pi":false})").value();
  ASSERT_TRUE(
      agent("pi").availability_set(engine, home.path(), alpha, alpha.id, AgentSwitch::Off, meta));
  const std::string written = home.read(".pi/agent/settings.json");
  // Looks only for the key and the skill's path, so the layout of the settings file and the form
  // of the exclusion stay open.
  EXPECT_NE(written.find("\"skills\""), std::string::npos) << written;
  EXPECT_NE(written.find("alpha/SKILL.md"), std::string::npos) << written;
  EXPECT_EQ(recorded_agents(alpha.id), meta.agents);
  auto probes = availability_probes_make(home.path(), std::vector<ManagedSkill>{alpha});
  // Index 2 relies on Pi being the third probe made; a change of that order would test another
  // agent here. The probes are made after the switch, so the answer comes from the file just
  // written.
  auto again = probes[2].probe->probe(home.path(), alpha, SameNameIndex{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "off");
}

TEST_F(Switches, ReconcileRecordsWhatTheAgentFoldersShow) {
  claude_folder_real();
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  const ManagedSkill beta = entry(home.shared() / "beta", "beta");
  // Switches alpha off for Codex by path before anything is recorded; beta has no entry and so
  // counts as on.
  home.write(".codex/config.toml", "[[skills.config]]\npath = \"" +
                                       (fs::path(alpha.folder) / "SKILL.md").string() +
                                       "\"\nenabled = false\n");
  for (const ManagedSkill* skill : {&alpha, &beta}) {
    auto recorded = agent_availability_reconcile(engine, home.path(), skill->id);
    ASSERT_TRUE(recorded) << recorded.error().debug();
    // True means that choices were recorded by this call.
    EXPECT_TRUE(*recorded);
    // The Claude folder started empty, so resolving this path to the shared skill proves that the
    // reconcile also made the link.
    EXPECT_EQ(fs::canonical(home / ".claude/skills" / skill->name), skill->folder);
  }
  // The Codex entry found in the file is taken over as the person's choice instead of being
  // overwritten by a default.
  EXPECT_EQ(contracts::json::to_json(*recorded_agents(alpha.id)),
            R"({"claude":true,"codex":false})");
  EXPECT_EQ(contracts::json::to_json(*recorded_agents(beta.id)), R"({"claude":true,"codex":true})");
  // Recorded once: the next pass leaves the choices alone.
  auto again = agent_availability_reconcile(engine, home.path(), alpha.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The one-pass judgement agrees with the reconcile itself, whichever agents can show a link.
TEST_F(Switches, SettledSkillsAreThoseTheReconcileLeavesAlone) {
  enum class Agents { None, Claude, Antigravity };
  for (const Agents agents : {Agents::None, Agents::Claude, Agents::Antigravity}) {
    // Each round needs its own home and engine, since the reconcile at its end records choices
    // that would change the next round's answer.
    FixtureHome fresh_home;
    journal_test::TempDir fresh_state;
    EngineState fresh_engine = open_at(fresh_state.path() / "state");
    fs::remove(fresh_home / ".claude/skills");
    // With .claude gone and no Antigravity folder made, no agent is left that could show a link.
    if (agents == Agents::None) fs::remove_all(fresh_home / ".claude");
    if (agents == Agents::Claude) fresh_home.mkdirs(".claude/skills");
    if (agents == Agents::Antigravity) {
      fs::remove_all(fresh_home / ".claude");
      fresh_home.mkdirs(".gemini/config/skills");
    }
    std::vector<std::string> ids;
    std::vector<FreshSkill> skills;
    for (const char* name : {"alpha", "beta"}) {
      auto id = skill_record_for_folder(fresh_engine, fresh_home.shared() / name);
      ASSERT_TRUE(id);
      ids.push_back(*id);
      // The root is canonical and the choices are empty, so the skill is described as one for
      // which nothing has been recorded.
      skills.push_back(
          {*id, fs::canonical(fresh_home.shared()).string(), name, contracts::SkillMeta{}});
    }
    // Has to be asked before the reconcile loop, because reconciling records choices and so
    // changes what is being judged.
    auto settled = agent_availability_settled(fresh_engine, fresh_home.path(), skills);
    ASSERT_TRUE(settled) << settled.error().debug();
    EXPECT_EQ(settled->size(), agents == Agents::None ? ids.size() : 0u);
    for (const std::string& id : ids) {
      auto recorded = agent_availability_reconcile(fresh_engine, fresh_home.path(), id);
      ASSERT_TRUE(recorded) << recorded.error().debug();
      // The two must be exact opposites: a settled skill is one for which the reconcile records
      // nothing. The agents value is cast because an enum class has no stream output of its own.
      EXPECT_EQ(*recorded, !settled->contains(id)) << static_cast<int>(agents) << " " << id;
    }
  }
}

TEST_F(Switches, MovesCarryClaudeOverridesAndStayInsideTheSharedLibrary) {
  const Path alpha = fs::canonical(home.shared() / "alpha");
  auto outside =
      library_destination_check(home.path(), alpha, home / "elsewhere/alpha", "alpha", "alpha", {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "the destination is outside the shared library");
  // The limit depends on where the skill comes from: a skill in the store may go to a place that
  // is refused for one in the shared library.
  auto from_store = library_destination_check(home.path(), home.store_skill(),
                                              home / "elsewhere/gamma", "gamma", "gamma", {});
  ASSERT_TRUE(from_store);
  EXPECT_TRUE(from_store->empty());

  // Claude's overrides are keyed by name, so a move into a group folder under the same name has
  // nothing to carry.
  auto nothing = library_destination_check(home.path(), alpha, home.shared() / "group/alpha",
                                           "alpha", "alpha", {});
  ASSERT_TRUE(nothing) << nothing.error().debug();
  EXPECT_TRUE(nothing->empty());

  home.write(".claude/settings.json", R"({"skillOverrides":{"alpha":"off"}})");
  // The new name alpha2 has no override yet, so without carrying it the renamed skill would lose
  // its "off".
  auto carried = library_destination_check(home.path(), alpha, home.shared() / "group/alpha2",
                                           "alpha", "alpha2", {});
  ASSERT_TRUE(carried) << carried.error().debug();
  ASSERT_EQ(carried->size(), 1u);
  // The old name keeps its override and the new one gets a copy, so the skill is off under both
  // names.
  EXPECT_EQ(
      agent_settings_text((*carried)[0].settings),
      "{\n  \"skillOverrides\": {\n    \"alpha\": \"off\",\n    \"alpha2\": \"off\"\n  }\n}\n");
}

TEST_F(Switches, FreshInstallsWithoutChoicesAreListed) {
  // Three skills recorded as installs that completed; alpha was adopted on the way, beta has
  // choices recorded (even empty ones count), gamma has none and was installed fresh twice.
  const std::string alpha = entry(home.shared() / "alpha", "alpha").id;
  const std::string beta = entry(home.shared() / "beta", "beta").id;
  const std::string gamma = entry(home.store_skill(), "gamma").id;
  StateStore& store = engine.store();
  ASSERT_TRUE(store.execute("PRAGMA foreign_keys = OFF"));
  // Clears the events of beta and gamma, so that alpha is the only one of the three with an
  // adoption on record.
  ASSERT_TRUE(
      store.execute("DELETE FROM identity_events WHERE subject IN (?1, ?2)", {beta, gamma}));
  ASSERT_TRUE(store.execute(
      "INSERT INTO identity_events (subject, kind, at) VALUES (?1, 'skill_adopted', 0)", {alpha}));
  ASSERT_TRUE(
      store.execute("INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
                    {beta, R"({"agents":{}})"}));
  // Gamma comes twice to give it two completed installs; it must still be listed once.
  for (const std::string& id : {alpha, beta, gamma, gamma}) {
    // The op_id is the skill's id followed by the current row count, which keeps gamma's two rows
    // apart. Path and name are selected from the skill's own record, so an id without a record
    // would insert no row and still succeed.
    ASSERT_TRUE(store.execute(
        "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
        "txn, phase, created_at, updated_at) SELECT ?1 || (SELECT count(*) FROM operations), "
        "'r', r.path, 'i', s.name, 'h', 't', 'complete', 0, 0 FROM skills s JOIN roots r "
        "USING (root_id) WHERE s.local_id = ?1",
        {id}));
  }
  ASSERT_TRUE(store.execute("PRAGMA foreign_keys = ON"));
  auto fresh = agent_availability_view(engine, home.path());
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_EQ(*fresh, std::vector<std::string>{gamma});
}

TEST_F(Switches, ACodexConfigTheSwitchCannotEditIsRefusedBeforeAnyJournal) {
  const std::string compact = core::testing::golden("compact.toml");
  home.write(".codex/config.toml", compact);
  const ManagedSkill alpha = entry(home.shared() / "alpha", "alpha");
  auto refused = agent("codex").availability_set(engine, home.path(), alpha, alpha.id,
                                                 AgentSwitch::Off, contracts::SkillMeta{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this Codex config uses a compact skills table; change the availability in Codex "
            "settings (it is not rewritten)");
  EXPECT_EQ(home.read(".codex/config.toml"), compact);
  EXPECT_FALSE(fs::exists(engine.path() / "library/config-backups"));
  // A missing journals folder and an empty one both mean that no journal was begun.
  EXPECT_FALSE(fs::exists(engine.path() / "library/journals") &&
               !fs::is_empty(engine.path() / "library/journals"));
  EXPECT_FALSE(recorded_agents(alpha.id));
}

// Plugin skills keyed by name, as Codex writes them, stay as they are and leave the switches of
// the person's other skills working; a file that does not parse is refused naming one kind.
TEST_F(Switches, CodexSwitchesWorkBesideEntriesKeyedByName) {
  // An entry keyed by name has no path, so it must neither count for alpha nor be rewritten when
  // alpha is switched.
  const std::string named = "[[skills.config]]\nname = \"github:review\"\nenabled = false\n";
  home.write(".codex/config.toml", named);
  std::vector<ManagedSkill> listing{entry(home.shared() / "alpha", "alpha")};
  EXPECT_EQ(availability_of(listing, 0).at("codex").state, "on");
  ASSERT_TRUE(
      skill_one_agent_switch_set(engine, home.path(), listing[0].id, "codex", AgentSwitch::Off));
  const std::string off = home.read(".codex/config.toml");
  // The new entry is appended after a blank line and the earlier text stays byte for byte in front
  // of it.
  EXPECT_TRUE(off.starts_with(named + "\n[[skills.config]]\npath = ")) << off;
  EXPECT_EQ(availability_of(listing, 0).at("codex").state, "off");
  ASSERT_TRUE(
      skill_one_agent_switch_set(engine, home.path(), listing[0].id, "codex", AgentSwitch::On));
  EXPECT_EQ(availability_of(listing, 0).at("codex").state, "on");
  EXPECT_TRUE(home.read(".codex/config.toml").starts_with(named));

  // The colon is the fourth character of the third line, which is the position the message has to
  // name.
  home.write(".codex/config.toml", "[x]\nmodel = \"a\"\nfoo: 1\n");
  const auto refused =
      skill_one_agent_switch_set(engine, home.path(), listing[0].id, "codex", AgentSwitch::Off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported: config.toml line 3, column 4: expected '=', saw ':'");
}

// One-skill Codex switches made together leave config.toml, each skill's recorded choices and
// each answer as the same switches made one after another: a refused one holds nothing and spoils
// none, and a second switch of a skill held already waits for a later run. The file is rewritten
// once, with one backup.
TEST_F(Switches, CodexSwitchesMadeTogetherLeaveWhatTheyLeaveOneAfterAnother) {
  struct Wanted {
    std::string name;
    AgentSwitch to;
  };
  // Covers each outcome once: alpha and gamma change, own is refused, beta is on already, and the
  // last row asks for beta a second time.
  const std::vector<Wanted> wanted = {{"alpha", AgentSwitch::Off},
                                      {"own", AgentSwitch::Off},
                                      {"gamma", AgentSwitch::Off},
                                      {"beta", AgentSwitch::On},
                                      {"beta", AgentSwitch::Off}};
  FixtureHome other_home;
  journal_test::TempDir other_state;
  EngineState other_engine = open_at(other_state.path() / "state");
  // Holds references, so both homes and engines must outlive it. Each side keeps its own ids,
  // because the two engines record their skills separately.
  struct Side {
    FixtureHome& home;
    EngineState& engine;
    std::vector<std::string> answers;
    std::map<std::string, std::string> ids;
  };
  Side together{home, engine, {}, {}};
  Side alone{other_home, other_engine, {}, {}};
  // Both sides get the same independent skill before being listed. Skills without a local id are
  // passed over, and a repeated name keeps the first id.
  for (Side* side : {&together, &alone}) {
    side->home.skill(".codex/skills/own", "own");
    auto listing = managed_skills_list(side->engine, side->home.path());
    ASSERT_TRUE(listing);
    for (const ManagedSkill& skill : listing->skills) {
      if (skill.local_id) side->ids.emplace(skill.name, *skill.local_id);
    }
  }
  const auto answer_text = [](const Result<void, LibraryError>& done) {
    return done ? std::string("made") : done.error().display();
  };
  CodexOneSkillSwitches switches(home.path());
  for (const Wanted& w : wanted) {
    // Three results are possible: an error for this switch alone, a held switch, or a skill
    // already held, which is left for later.
    auto held = switches.hold(engine, together.ids.at(w.name), w.to);
    if (held && *held == CodexOneSkillSwitches::Held::EntryHeldAlready) {
      together.answers.push_back("waits");
      continue;
    }
    together.answers.push_back(held ? "made" : held.error().display());
  }
  // Alpha, gamma and the first beta: the refused switch and the waiting one hold nothing.
  EXPECT_EQ(switches.held_entries().size(), 3u);
  ASSERT_TRUE(switches.make(engine));
  // The one that waited, made after the run, as its own turn makes it.
  together.answers.back() = answer_text(skill_one_agent_switch_set(
      engine, home.path(), together.ids.at("beta"), "codex", AgentSwitch::Off));
  for (const Wanted& w : wanted) {
    alone.answers.push_back(answer_text(skill_one_agent_switch_set(
        other_engine, other_home.path(), alone.ids.at(w.name), "codex", w.to)));
  }
  const std::string own_refused =
      "invalid input: move this skill into the shared library first; independent agent folders "
      "are not removed by availability controls";
  // The refusal of own stands second and leaves the switches after it unharmed.
  EXPECT_EQ(together.answers,
            (std::vector<std::string>{"made", own_refused, "made", "made", "made"}));
  EXPECT_EQ(together.answers, alone.answers);
  // The two homes have different paths, so each is replaced by the same mark before the texts are
  // compared. The search restarts from the beginning each time and ends because the mark does not
  // contain the path.
  const auto config_of = [](const FixtureHome& side) {
    std::string text = side.read(".codex/config.toml");
    for (auto at = text.find(side.path().string()); at != std::string::npos;
         at = text.find(side.path().string())) {
      text.replace(at, side.path().string().size(), "{H}");
    }
    return text;
  };
  EXPECT_EQ(config_of(home), config_of(other_home));
  // Two files that were never touched would also be equal, so this rules out a config holding
  // nothing but the model line.
  EXPECT_NE(config_of(home), "model = \"gpt\"\n");
  for (const char* name : {"alpha", "gamma", "beta", "own"}) {
    // A failed read and missing choices both give "none", so own, whose switch was refused, can be
    // compared like the others.
    const auto recorded = [&](Side& side) {
      auto meta = skill_meta_read(side.engine.store(), side.ids.at(name));
      return meta && meta->agents ? contracts::json::to_json(*meta->agents) : std::string("none");
    };
    EXPECT_EQ(recorded(together), recorded(alone)) << name;
  }
  // Counts the entries of the backup folder; the iterator throws if the folder does not exist, so
  // at least one backup must have been made.
  const auto backups = [](EngineState& side) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(side.path() / "library/config-backups")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  // The run's one, then the one of the switch that waited; alone, one per changing switch.
  EXPECT_EQ(backups(engine), 2u);
  // One each for alpha off, gamma off and beta off; the refused switch and the one that found beta
  // on already make none.
  EXPECT_EQ(backups(other_engine), 3u);
}

}  // namespace
}  // namespace kestrom::core

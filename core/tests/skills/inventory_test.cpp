// The inventory of managed skills over the fixture home: one record per canonical folder, kinds,
// lookups and inactive skills and groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using kestrom::testing::FixtureHome;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

class Inventory : public ::testing::Test {
 protected:
  FixtureHome home;
  EngineState engine = open();

  EngineState open() {
    return kestrom::testing::engine_open_or_abort(home / ".local/state/kestrom/default");
  }
  ManagedSkillInventory list() {
    auto listed = managed_skills_list(engine, home.path());
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? std::move(*listed) : ManagedSkillInventory{};
  }
  const ManagedSkill* by_folder(const ManagedSkillInventory& inventory, const Path& folder) {
    for (const ManagedSkill& skill : inventory.skills) {
      if (skill.folder == folder) return &skill;
    }
    return nullptr;
  }
  std::int64_t skill_rows() {
    auto row = engine.store().query_row("SELECT COUNT(*) FROM skills");
    return row && *row ? *(*row)->integer(0) : -1;
  }
};

// Every canonical folder of the fixture once, sorted by name, with the kind its first managing
// sighting gave it; unmanaged folders get their local identity.
TEST_F(Inventory, FixtureHomeGivesOneRecordPerCanonicalFolder) {
  ASSERT_EQ(skill_rows(), 0);
  const auto inventory = list();
  struct Row {
    std::string name, folder, managed;
    std::vector<std::string> locations;
    std::set<std::string> sources;
    std::string availability;
    std::set<std::string> agents;
  };
  const std::string store = ".kestrom/skills/" + std::string(FixtureHome::kStoreId);
  const std::set<std::string> library_sources{"Claude skills", "Shared library"};
  const std::set<std::string> library_agents{"claude", "codex", "pi"};
  const Row rows[] = {
      {"alpha",
       ".agents/skills/alpha",
       "none",
       {".agents/skills/alpha", ".claude/skills/alpha"},
       library_sources,
       "available",
       library_agents},
      {"beta",
       ".agents/skills/beta",
       "none",
       {".agents/skills/beta", ".claude/skills/beta"},
       library_sources,
       "available",
       library_agents},
      {"gamma",
       store,
       "none",
       {".agents/skills/gamma", ".claude/skills/gamma", store},
       library_sources,
       "available",
       library_agents},
      {"lint",
       ".claude/plugins/cache/market/tools/1.0.0/skills/lint",
       "plugin",
       {".claude/plugins/cache/market/tools/1.0.0/skills/lint"},
       {"tools · Claude / market"},
       "cached",
       {}},
      {"pi-tool",
       ".pi/agent/git/github.com/example/pi-tools/skills/pi-tool",
       "plugin",
       {".pi/agent/git/github.com/example/pi-tools/skills/pi-tool"},
       {"example/pi-tools · Pi package"},
       "configuredPlugin",
       {"pi"}},
      {"review",
       ".codex/plugins/cache/market/helpers/2.0.0/skills/review",
       "plugin",
       {".codex/plugins/cache/market/helpers/2.0.0/skills/review"},
       {"helpers · Codex / market"},
       "unknown",
       {"codex"}},
      {"skill-creator",
       ".codex/skills/.system/skill-creator",
       "builtin",
       {".codex/skills/.system/skill-creator"},
       {"Codex system"},
       "unknown",
       {"codex"}},
  };
  ASSERT_EQ(inventory.skills.size(), std::size(rows));
  EXPECT_EQ(inventory.warnings, std::vector<std::string>{});
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const ManagedSkill& skill = inventory.skills[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(skill.name, row.name);
    EXPECT_EQ(skill.folder, home / row.folder);
    EXPECT_EQ(skill.skill_file, home / row.folder / "SKILL.md");
    EXPECT_EQ(skill.managed, row.managed);
    std::vector<Path> locations;
    for (const auto& l : row.locations) locations.push_back(home / l);
    EXPECT_EQ(std::vector<Path>(skill.locations.begin(), skill.locations.end()), locations);
    EXPECT_EQ(skill.browsing_sources, row.sources);
    EXPECT_EQ(skill.availability, row.availability);
    EXPECT_EQ(skill.agents, row.agents);
    // Known to be seen by some agent is what makes a skill active here.
    EXPECT_EQ(skill.active, !row.agents.empty() && row.availability != "unknown");
    EXPECT_EQ(skill.scopes.names(), std::vector<std::string>{"User"});
    EXPECT_EQ(skill.revision.size(), 64u);
    EXPECT_EQ(skill.agent_availability.size(), 7u);
    // Only folders nobody else manages get an identity; the others keep their path id.
    if (row.managed == "none") {
      ASSERT_TRUE(skill.local_id);
      EXPECT_EQ(skill.id, *skill.local_id);
    } else {
      EXPECT_EQ(skill.local_id, std::nullopt);
      EXPECT_EQ(skill.id, "path:" + (home / row.folder).string());
    }
  }
  // The listing adopted the three unmanaged folders; listing again finds the same identities.
  EXPECT_EQ(skill_rows(), 3);
  const auto again = list();
  ASSERT_EQ(again.skills.size(), inventory.skills.size());
  for (std::size_t i = 0; i < again.skills.size(); ++i) {
    EXPECT_EQ(again.skills[i].id, inventory.skills[i].id);
  }
  EXPECT_EQ(skill_rows(), 3);

  const ManagedSkill& gamma = inventory.skills[2];
  EXPECT_EQ(gamma.install_name, "gamma");
  EXPECT_TRUE(gamma.active);
  EXPECT_TRUE(gamma.can_toggle_active);
  const ManagedSkill& lint = inventory.skills[3];
  EXPECT_EQ(contracts::json::to_json(*lint.plugin),
            R"({"agent":"claude","id":"tools@market","label":"tools · Claude / market",)"
            R"("name":"tools","provider":"market","version":"1.0.0"})");
  EXPECT_EQ(lint.availability, "cached");
  EXPECT_FALSE(lint.active);
}

// The fast lookup gives what the listing gives, for every record (local ids and path ids).
TEST_F(Inventory, LocationResolveAgreesWithTheListing) {
  const auto inventory = list();
  ASSERT_FALSE(inventory.skills.empty());
  for (const ManagedSkill& skill : inventory.skills) {
    auto resolved = skill_location_resolve(engine, home.path(), skill.id);
    ASSERT_TRUE(resolved) << skill.id << ": " << resolved.error().display();
    EXPECT_EQ(*resolved, (SkillLocation{skill.id, skill.folder, skill.managed})) << skill.id;
  }
}

// Records that every agent sees alike point to one availability map, and a change to one
// record's availability leaves the others as listed.
TEST_F(Inventory, RecordsSeenAlikeShareOneAvailabilityMapUntilOneChanges) {
  auto inventory = list();
  const auto named = [&](const std::string& name) -> ManagedSkill& {
    const auto at = std::find_if(inventory.skills.begin(), inventory.skills.end(),
                                 [&](const ManagedSkill& skill) { return skill.name == name; });
    if (at == inventory.skills.end()) std::abort();
    return *at;
  };
  ManagedSkill& alpha = named("alpha");
  const ManagedSkill& beta = named("beta");
  ASSERT_EQ(alpha.agent_availability, beta.agent_availability);
  EXPECT_TRUE(alpha.agent_availability.shares_map_with(beta.agent_availability));
  // Equal maps anywhere in the listing are one map; different ones are not.
  for (const ManagedSkill& a : inventory.skills) {
    for (const ManagedSkill& b : inventory.skills) {
      EXPECT_EQ(a.agent_availability.shares_map_with(b.agent_availability),
                a.agent_availability.map() == b.agent_availability.map())
          << a.name << " / " << b.name;
    }
  }
  const AgentAvailability listed = beta.agent_availability.at("codex");
  alpha.agent_availability["codex"].state = listed.state == "on" ? "off" : "on";
  alpha.agent_availability.at("claude").detail = "changed";
  EXPECT_EQ(beta.agent_availability.at("codex"), listed);
  EXPECT_NE(alpha.agent_availability, beta.agent_availability);
  EXPECT_FALSE(alpha.agent_availability.shares_map_with(beta.agent_availability));
  EXPECT_EQ(alpha.agent_availability.at("claude").detail, "changed");
  EXPECT_EQ(alpha.agent_availability.size(), beta.agent_availability.size());
}

// A record's plugin and source are its own: a copied record changed in them leaves the listed
// one as it was, and records compare equal in them only by what they hold.
TEST_F(Inventory, CopiedRecordsOwnTheirPluginAndSource) {
  const auto inventory = list();
  const ManagedSkill& lint = inventory.skills[3];
  ASSERT_TRUE(lint.plugin);
  const std::string listed = contracts::json::to_json(managed_skill_json(lint));
  ManagedSkill copy = lint;
  EXPECT_EQ(contracts::json::to_json(managed_skill_json(copy)), listed);
  EXPECT_TRUE(copy.plugin == lint.plugin);
  copy.plugin->set("name", contracts::json::Value::string("other"));
  copy.source = contracts::json::Value::object();
  EXPECT_FALSE(copy.plugin == lint.plugin);
  EXPECT_FALSE(copy.source == lint.source);
  EXPECT_EQ(contracts::json::to_json(managed_skill_json(lint)), listed);
  ManagedSkill moved = std::move(copy);
  copy = lint;
  EXPECT_EQ(contracts::json::to_json(managed_skill_json(copy)), listed);
  EXPECT_EQ(moved.plugin->find("name")->as_string(), "other");
  moved.plugin.reset();
  moved.source = std::nullopt;
  EXPECT_FALSE(moved.plugin);
  EXPECT_TRUE(moved.source == inventory.skills[0].source);
}

// A store skill known by its id is settled by its roots alone: nothing is listed, so a new
// unmanaged folder is not adopted on the way.
TEST_F(Inventory, LocationResolveOfAStoreSkillNeedsNoListing) {
  const auto inventory = list();
  const ManagedSkill& gamma = inventory.skills[2];
  ASSERT_EQ(gamma.name, "gamma");
  home.skill(".agents/skills/zeta", "zeta");
  const std::int64_t rows = skill_rows();
  auto resolved = skill_location_resolve(engine, home.path(), gamma.id);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(*resolved, (SkillLocation{gamma.id, gamma.folder, "none"}));
  EXPECT_EQ(skill_rows(), rows);
}

TEST_F(Inventory, LookupsOfUnknownIdsAndLinkedFolders) {
  struct Case {
    std::string id;
  } cases[] = {
      {"no-such-id"},
      // A folder reached through a link is no record's folder: the listing says so.
      {"path:" + (home / ".agents/skills/gamma").string()},
      {"path:" + (home / ".agents/skills/absent").string()},
  };
  for (const Case& c : cases) {
    auto resolved = skill_location_resolve(engine, home.path(), c.id);
    ASSERT_FALSE(resolved) << c.id;
    EXPECT_EQ(resolved.error(), LibraryError::input("no skill " + c.id + "; refresh the library"));
    auto got = managed_skill_get(engine, home.path(), c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), resolved.error());
  }
  const auto inventory = list();
  auto got = managed_skill_get(engine, home.path(), inventory.skills[0].id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->folder, inventory.skills[0].folder);
}

// Inside one lookups scope every lookup answers from the listing its first lookup made, whatever
// changed since, and equal to that listing's record; a nested scope keeps the outer one's
// listing, a scope of another home lists its own, and once the scope closes a lookup lists anew.
TEST_F(Inventory, LookupsOfOneScopeAnswerFromItsFirstListing) {
  const auto before = list();
  const ManagedSkill& first = before.skills[0];
  std::string zeta_id;
  {
    const ManagedSkillLookupsFromOneListing one_listing(engine, home.path());
    auto got = managed_skill_get(engine, home.path(), first.id);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(managed_skill_json(*got), managed_skill_json(first));
    home.skill(".agents/skills/zeta", "zeta");
    const auto now = list();
    const auto zeta = std::find_if(now.skills.begin(), now.skills.end(),
                                   [](const ManagedSkill& s) { return s.name == "zeta"; });
    ASSERT_NE(zeta, now.skills.end());
    zeta_id = zeta->id;
    {
      const ManagedSkillLookupsFromOneListing nested(engine, home.path());
      auto unseen = managed_skill_get(engine, home.path(), zeta_id);
      ASSERT_FALSE(unseen);
      EXPECT_EQ(unseen.error(),
                LibraryError::input("no skill " + zeta_id + "; refresh the library"));
    }
    EXPECT_FALSE(managed_skill_get(engine, home.path(), zeta_id));
    // Another home is no lookup of this scope's listing.
    FixtureHome other;
    EXPECT_FALSE(managed_skill_get(engine, other.path(), first.id));
  }
  auto seen = managed_skill_get(engine, home.path(), zeta_id);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->name, "zeta");
}

// A scope opened with a record known current answers that record's id with it, without a
// listing (a listing would not give the name it carries here), and lists for any other id.
TEST_F(Inventory, AScopeWithAKnownRecordAnswersItWithoutListing) {
  const auto listed = list();
  ASSERT_GE(listed.skills.size(), 2u);
  ManagedSkill known = listed.skills[0];
  known.name = "only the caller knows this";
  const ManagedSkillLookupsFromOneListing scope(engine, home.path(), known);
  auto got = managed_skill_get(engine, home.path(), known.id);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->name, "only the caller knows this");
  auto other = managed_skill_get(engine, home.path(), listed.skills[1].id);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(managed_skill_json(*other), managed_skill_json(listed.skills[1]));
  EXPECT_FALSE(managed_skill_get(engine, home.path(), "no-such-id"));
}

// The entry built after a Codex switch without a listing is the entry a listing gives then, for
// every skill that a switch takes, over skills of one name in two roots and in one, a store skill
// reached through its link, Claude's and Codex's plugin skills, Pi's package and a group's skill;
// every skill a listing must answer for is left to it.
TEST_F(Inventory, EntryAfterACodexSwitchIsTheListingsEntry) {
  home.skill(".agents/skills/alpha-two", "alpha");
  home.skill(".codex/skills/beta", "beta");
  home.write(".codex/config.toml", "model = \"gpt\"\n\n[[skills.config]]\npath = \"" +
                                       (home.shared() / "beta/SKILL.md").string() +
                                       "\"\nenabled = false\n");
  const auto listed = list();
  std::size_t built = 0;
  for (const ManagedSkill& first : listed.skills) {
    if (!in_shared_library(home.path(), first.folder)) {
      EXPECT_FALSE(managed_skill_after_agent_switch(home.path(), first, "claude")) << first.id;
    }
    EXPECT_FALSE(managed_skill_after_agent_switch(home.path(), first, "pi")) << first.id;
    if (first.managed != "none" || !first.local_id) {
      EXPECT_FALSE(managed_skill_after_agent_switch(home.path(), first, "codex")) << first.id;
      continue;
    }
    for (const AgentSwitch wanted : {AgentSwitch::Off, AgentSwitch::On, AgentSwitch::Off}) {
      auto before = managed_skill_get(engine, home.path(), first.id);
      ASSERT_TRUE(before) << before.error().display();
      if (!skill_one_agent_switch_set(engine, home.path(), *first.local_id, "codex", wanted)) break;
      auto after_listed = managed_skill_get(engine, home.path(), first.id);
      ASSERT_TRUE(after_listed) << after_listed.error().display();
      const auto after = managed_skill_after_agent_switch(home.path(), *before, "codex");
      ASSERT_TRUE(after) << first.id;
      EXPECT_EQ(contracts::json::to_json(managed_skill_json(*after)),
                contracts::json::to_json(managed_skill_json(*after_listed)))
          << first.folder;
      ++built;
    }
  }
  // alpha, alpha-two, beta and the store's gamma, three switches each.
  EXPECT_EQ(built, 12u);
}

// The entry built after a Claude switch without a listing is the entry a listing gives then:
// switched off, on and off again, for the shared library's skills seen through Claude's folder
// linked whole to the library, and through a real Claude folder holding a link of its own or
// none; a skill of one name in two folders, the store's skill, plugin, Pi and group skills, and a
// skill of Claude's own folder are left to a listing, as is every skill once Pi's settings name
// folders of their own.
TEST_F(Inventory, EntryAfterAClaudeSwitchIsTheListingsEntry) {
  const auto switches_compared = [&]() -> std::size_t {
    std::size_t built = 0;
    for (const ManagedSkill& first : list().skills) {
      if (first.managed != "none" || !first.local_id ||
          !in_shared_library(home.path(), first.folder)) {
        EXPECT_FALSE(managed_skill_after_agent_switch(home.path(), first, "claude")) << first.id;
        continue;
      }
      for (const AgentSwitch wanted : {AgentSwitch::Off, AgentSwitch::On, AgentSwitch::Off}) {
        auto before = managed_skill_get(engine, home.path(), first.id);
        if (!before) {
          ADD_FAILURE() << before.error().display();
          return built;
        }
        if (!skill_one_agent_switch_set(engine, home.path(), *first.local_id, "claude", wanted)) {
          EXPECT_FALSE(managed_skill_after_agent_switch(home.path(), *before, "claude"))
              << first.id;
          break;
        }
        auto after_listed = managed_skill_get(engine, home.path(), first.id);
        if (!after_listed) {
          ADD_FAILURE() << after_listed.error().display();
          return built;
        }
        const auto after = managed_skill_after_agent_switch(home.path(), *before, "claude");
        if (!after) continue;
        EXPECT_EQ(contracts::json::to_json(managed_skill_json(*after)),
                  contracts::json::to_json(managed_skill_json(*after_listed)))
            << first.folder;
        ++built;
      }
    }
    return built;
  };
  home.skill(".agents/skills/alpha-two", "alpha");
  // alpha and alpha-two share a name, which Claude refuses to switch: beta, three times.
  EXPECT_EQ(switches_compared(), 3u);

  fs::remove_all(home / ".claude/skills");
  fs::remove_all(home / ".agents/skills/alpha-two");
  home.link((home.shared() / "alpha").string(), ".claude/skills/alpha");
  home.skill(".claude/skills/own", "own");
  // alpha through its link, beta with none yet: three switches each.
  EXPECT_EQ(switches_compared(), 6u);

  home.write(".pi/agent/settings.json", "{\"skills\":[\"~/.claude/skills\"]}\n");
  EXPECT_EQ(switches_compared(), 0u);
}

// Sightings through roots of several kinds: the first kind other than "none" wins, and a later
// "none" sighting keeps it; a builtin folder reached through an unmanaged root gets no identity.
TEST_F(Inventory, KindPrecedenceAcrossSightings) {
  const Path lint = home / ".claude/plugins/cache/market/tools/1.0.0/skills/lint";
  const Path creator = home / ".codex/skills/.system/skill-creator";
  home.link(lint.string(), ".codex/skills/linted");
  home.link(creator.string(), ".agents/skills/creator");
  const auto inventory = list();
  const ManagedSkill* plugin = by_folder(inventory, lint);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->managed, "plugin");
  EXPECT_TRUE(plugin->locations.contains(home / ".codex/skills/linted"));
  const ManagedSkill* builtin = by_folder(inventory, creator);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->managed, "builtin");
  EXPECT_TRUE(builtin->locations.contains(home / ".agents/skills/creator"));
  EXPECT_EQ(builtin->id, "path:" + creator.string());
  EXPECT_EQ(skill_rows(), 3);
}

TEST_F(Inventory, InactivePersonalSkillAndInactiveGroup) {
  const std::string gamma = list().skills[2].id;
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
      {SqlValue(gamma),
       SqlValue(R"({"agents":null,"source":{"repository":"o/r","ref":null,"duplicateOf":1},)"
                R"("baseline":null,"active":false})")}));
  const Path groups = home.group_folder();
  ASSERT_TRUE(engine.store().execute(FixtureHome::kPlacementRowSql,
                                     {SqlValue(groups.string()), SqlValue(1)}));
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO group_inactive (issuer, account_id, group_id, updated_at) VALUES ('i', ?1, ?2, "
      "0)",
      {SqlValue(FixtureHome::kAccountId), SqlValue(FixtureHome::kGroupId)}));

  const auto inventory = list();
  const ManagedSkill* store = by_folder(inventory, home.store_skill());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->agents, std::set<std::string>{});
  EXPECT_EQ(store->availability, "disabled");
  EXPECT_FALSE(store->active);
  EXPECT_TRUE(store->can_toggle_active);
  EXPECT_EQ(store->status_detail,
            "Inactive on this computer. Activate this skill to make it available to your agents.");
  EXPECT_EQ(contracts::json::to_json(*store->source), R"({"kind":"duplicate","repository":"o/r"})");
  for (const auto& [agent, availability] : store->agent_availability) {
    EXPECT_EQ(availability.state, agent == "cursor" || agent == "opencode" || agent == "grok"
                                      ? "not_configured"
                                      : "off")
        << agent;
  }

  const ManagedSkill* delta = by_folder(inventory, groups / "delta");
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->managed, "collection");
  EXPECT_EQ(delta->browsing_sources, std::set<std::string>{"Group skill"});
  EXPECT_EQ(contracts::json::to_json(*delta->source),
            R"({"groupId":"group-1","kind":"group","skillId":"delta"})");
  EXPECT_FALSE(delta->active);
  EXPECT_FALSE(delta->can_toggle_active);
  EXPECT_EQ(delta->availability, "disabled");
  EXPECT_EQ(delta->status_detail,
            "This group is inactive on this computer. Activate the group to make its skills "
            "available to your agents.");

  // Active again: the group skill may be switched from here.
  ASSERT_TRUE(engine.store().execute("DELETE FROM group_inactive"));
  const auto active = list();
  delta = by_folder(active, groups / "delta");
  ASSERT_NE(delta, nullptr);
  EXPECT_TRUE(delta->can_toggle_active);
  EXPECT_EQ(delta->status_detail, "");
}

// A folder outside the shared library and the store is not switched from here: every agent reads
// "not_configured", so the agents of its roots stay, and with none it is disabled.
TEST_F(Inventory, UnmanagedFoldersKeepTheirRootsAgents) {
  home.skill(".cursor/skills/own", "own");
  home.skill("placed/loose", "loose");
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO managed_placements (path, account_id, device_id, group_id, collection_id, "
      "active, updated_at) VALUES (?1, 'acct', 'dev', 'g', 'c', 0, 0)",
      {SqlValue((home / "placed").string())}));
  const auto inventory = list();
  struct Case {
    std::string folder;
    std::set<std::string> agents;
    std::string availability;
  } cases[] = {{".cursor/skills/own", {"cursor"}, "available"}, {"placed/loose", {}, "disabled"}};
  for (const Case& c : cases) {
    const ManagedSkill* skill = by_folder(inventory, home / c.folder);
    ASSERT_NE(skill, nullptr) << c.folder;
    EXPECT_EQ(skill->managed, "none");
    EXPECT_TRUE(skill->local_id) << c.folder;
    for (const auto& [agent, availability] : skill->agent_availability) {
      EXPECT_EQ(availability.state, "not_configured") << c.folder << " " << agent;
    }
    EXPECT_EQ(skill->agents, c.agents) << c.folder;
    EXPECT_EQ(skill->availability, c.availability) << c.folder;
  }
}

// Claude's synced plugins come from its plugin index, with the index's description; the fast
// lookup leaves their folder to the listing.
TEST_F(Inventory, ClaudeSyncedPluginSkills) {
  home.write(".claude/plugins/synced/tools/.claude-plugin/plugin.json",
             R"({"name":"tools","version":"3"})");
  home.skill(".claude/plugins/synced/tools/skills/fmt", "fmt");
  home.write(".claude/settings.json", R"({"enabledPlugins":{"tools@synced":true}})");
  const Path folder = home / ".claude/plugins/synced/tools/skills/fmt";
  const auto inventory = list();
  const ManagedSkill* fmt = by_folder(inventory, folder);
  ASSERT_NE(fmt, nullptr);
  EXPECT_EQ(fmt->managed, "plugin");
  ASSERT_TRUE(fmt->plugin);
  EXPECT_EQ(fmt->plugin->find("id")->as_string(), "tools@synced");
  EXPECT_EQ(fmt->plugin->find("provider")->as_string(), "synced");
  EXPECT_EQ(fmt->browsing_sources,
            std::set<std::string>{std::string(fmt->plugin->find("label")->as_string())});
  EXPECT_EQ(fmt->availability, "enabledPlugin") << fmt->status_detail;
  EXPECT_TRUE(fmt->agents.contains("claude"));
  EXPECT_TRUE(fmt->active);

  auto resolved = skill_location_resolve(engine, home.path(), fmt->id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (SkillLocation{fmt->id, folder, "plugin"}));
}

// Each cached version of one Codex plugin is told apart from the other records of the listing
// by its SKILL.md path alone, and none of them is taken for the active one.
TEST_F(Inventory, CodexPluginCachedInTwoVersions) {
  home.skill(".codex/plugins/cache/market/helpers/1.0.0/skills/review", "review");
  const auto inventory = list();
  for (const char* version : {"1.0.0", "2.0.0"}) {
    SCOPED_TRACE(version);
    const ManagedSkill* review = by_folder(
        inventory, home / ".codex/plugins/cache/market/helpers" / version / "skills/review");
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(review->managed, "plugin");
    EXPECT_EQ(review->availability, "unknown");
    EXPECT_EQ(review->status_detail,
              "Multiple cached versions exist; the active version is not identified.");
  }
}

// A folder-only agent that is set up reads every shared-library skill and takes no switch.
TEST_F(Inventory, CursorReadsTheSharedLibraryOnceSetUp) {
  home.mkdirs(".cursor");
  const auto inventory = list();
  const ManagedSkill* alpha = by_folder(inventory, home.shared() / "alpha");
  ASSERT_NE(alpha, nullptr);
  const std::string json = contracts::json::to_json(managed_skill_json(*alpha));
  EXPECT_NE(json.find(R"("cursor":{"canChange":false,"detail":"Cursor reads ~/.agents/skills )"
                      R"(directly. Move or remove the skill to stop Cursor from discovering it.",)"
                      R"("state":"on"})"),
            std::string::npos)
      << json;
  EXPECT_TRUE(alpha->agents.contains("cursor"));
}

TEST_F(Inventory, SortsByLowerCasedNameThenKind) {
  home.skill(".agents/skills/zeta", "Zeta");
  home.skill(".agents/skills/x", "x");
  home.skill(".codex/skills/.system/x", "x");
  const auto inventory = list();
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& skill : inventory.skills) order.emplace_back(skill.name, skill.managed);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"alpha", "none"},
                       {"beta", "none"},
                       {"gamma", "none"},
                       {"lint", "plugin"},
                       {"pi-tool", "plugin"},
                       {"review", "plugin"},
                       {"skill-creator", "builtin"},
                       {"x", "builtin"},
                       {"x", "none"},
                       {"Zeta", "none"},
                   }));
}

// Unreadable sync state and SKILL.md files only cost their own part of the listing.
TEST_F(Inventory, BadPartitionsAndUnreadableSkillFilesOnlyWarn) {
  const std::string gamma = list().skills[2].id;
  const auto partition = [&](const std::string& account, const std::string& document) {
    ASSERT_TRUE(engine.store().execute(
        "INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) "
        "VALUES (?1, 'd', 'i', ?2, 0)",
        {SqlValue(account), SqlValue::blob(document)}));
  };
  partition("a1", "{not json");
  partition("a2", R"({"mappings":{"cloud-9":{"local":{"localId":")" + gamma +
                      R"("}},"cloud-1":{"local":{"localId":7}},"cloud-2":{"local":{}}}})");
  const std::string big(1'048'577, 'x');
  home.write(".agents/skills/huge/SKILL.md", big, 0644);

  const auto inventory = list();
  const ManagedSkill* store = by_folder(inventory, home.store_skill());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->cloud_skill_id, "cloud-9");
  EXPECT_EQ(by_folder(inventory, home.shared() / "alpha")->cloud_skill_id, std::nullopt);
  EXPECT_EQ(by_folder(inventory, home.shared() / "huge"), nullptr);
  // One warning per root that reaches it: the shared library and Claude's link to it.
  ASSERT_EQ(inventory.warnings.size(), 2u);
  for (const std::string& warning : inventory.warnings) {
    EXPECT_TRUE(warning.starts_with((home.shared() / "huge/SKILL.md").string() + ": ")) << warning;
  }

  EXPECT_EQ(*partition_local_mappings(engine),
            (std::map<std::string, std::string>{{gamma, "cloud-9"}}));
  EXPECT_EQ(*local_id_for_cloud_skill(engine, "cloud-9"), gamma);
  EXPECT_EQ(*local_id_for_cloud_skill(engine, "cloud-1"), std::nullopt);
}

TEST_F(Inventory, StateDatabaseFailureEndsTheListing) {
  ASSERT_TRUE(engine.store().execute("DROP TABLE managed_placements"));
  for (auto result : {managed_skills_list(engine, home.path()).transform([](auto&&) { return 0; }),
                      agent_watch_paths(engine, home.path()).transform([](auto&&) { return 0; })}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LibraryErrorKind::Internal);
    EXPECT_TRUE(result.error().message().starts_with("state database: "))
        << result.error().message();
  }
}

TEST_F(Inventory, WatchedFoldersAreTheRootsThenThePluginFolders) {
  auto paths = agent_watch_paths(engine, home.path());
  ASSERT_TRUE(paths);
  auto roots = skill_roots_collect(engine, home.path());
  ASSERT_TRUE(roots);
  ASSERT_EQ(paths->size(), roots->size() + 2);
  for (std::size_t i = 0; i < roots->size(); ++i) EXPECT_EQ((*paths)[i], (*roots)[i].path);
  EXPECT_EQ((*paths)[roots->size()], home / ".claude/plugins/synced");
  EXPECT_EQ((*paths)[roots->size() + 1], home / ".codex/plugins/cache");
  // Pi's package folder is a plugin root with no agents.
  const auto pi = std::find_if(roots->begin(), roots->end(),
                               [](const SkillRoot& r) { return r.label.ends_with("Pi package"); });
  ASSERT_NE(pi, roots->end());
  EXPECT_EQ(pi->kind, "plugin");
  EXPECT_TRUE(pi->agents.empty());
}

TEST_F(Inventory, RefreshKeepsTheRecordUnlessItsNameChanged) {
  const ManagedSkill alpha = list().skills[0];
  ASSERT_EQ(alpha.name, "alpha");
  home.write(".agents/skills/alpha/SKILL.md",
             "---\nname: alpha\ndescription: sharper now\n---\n# alpha\n", 0644);
  auto refreshed = inventory_entry_refresh(alpha);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->summary, "sharper now");
  EXPECT_NE(refreshed->revision, alpha.revision);
  EXPECT_EQ(refreshed->id, alpha.id);
  EXPECT_EQ(refreshed->locations, alpha.locations);

  home.write(".agents/skills/alpha/SKILL.md",
             "---\nname: alpha2\ndescription: renamed\n---\n# alpha\n", 0644);
  EXPECT_EQ(inventory_entry_refresh(alpha), std::nullopt);
  fs::remove(home / ".agents/skills/alpha/SKILL.md");
  EXPECT_EQ(inventory_entry_refresh(alpha), std::nullopt);
}

TEST_F(Inventory, RecordJsonHasItsKeysInByteOrder) {
  const auto inventory = list();
  for (const ManagedSkill& skill : inventory.skills) {
    const std::string text = contracts::json::to_json(managed_skill_json(skill));
    auto parsed = contracts::json::value_from_json(text);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    for (const auto& member : parsed->as_object()) keys.push_back(member.name);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
    EXPECT_EQ(parsed->find("localId") != nullptr, skill.local_id.has_value());
    EXPECT_EQ(parsed->find("contentHash"), nullptr);
  }
}

TEST(InventorySummaries, SourceSummaryKindsAndCopiedKeys) {
  struct Case {
    std::string stored, summary;
  } cases[] = {
      {R"({"duplicateOf":"x","groupId":"g"})", R"({"groupId":"g","kind":"duplicate"})"},
      {R"({"groupId":"g","skillId":"s","publicationId":"p"})",
       R"({"groupId":"g","kind":"group","publicationId":"p","skillId":"s"})"},
      {R"({"groupId":7,"publicationId":"p","releaseId":null})",
       R"({"groupId":7,"kind":"hosted","publicationId":"p"})"},
      {R"({"repository":"o/r","commit":"c","extra":1})",
       R"({"commit":"c","kind":"github","repository":"o/r"})"},
      {R"({"folder":"/x","personalCopy":true})",
       R"({"folder":"/x","kind":"folder","personalCopy":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        contracts::json::to_json(skill_source_summary(*contracts::json::value_from_json(c.stored))),
        c.summary)
        << c.stored;
  }
}

TEST(InventorySummaries, PackageRootsArePluginRootsWithoutAgents) {
  EXPECT_EQ(package_skill_roots({{"/p/a", "a · Pi package"}, {"/p/b", "b · Pi package"}}),
            (std::vector<SkillRoot>{{"/p/a", "a · Pi package", {}, "plugin"},
                                    {"/p/b", "b · Pi package", {}, "plugin"}}));
}

class PersonalLinkCheck : public ::testing::Test {
 protected:
  FixtureHome home;
  ManagedSkill entry() const {
    ManagedSkill skill;
    skill.folder = home.store_skill();
    skill.name = "gamma";
    skill.locations = {home.store_skill()};
    return skill;
  }
};

TEST_F(PersonalLinkCheck, ActiveWhenReachedElsewhereAndNamesOccupiedPlaces) {
  fs::remove(home.shared() / "gamma");
  const auto problem = [&](const Path& p) {
    return "Another entry occupies " + p.string() + "; gamma is not linked there.";
  };
  contracts::SkillMeta inactive;
  inactive.active = false;
  contracts::SkillMeta active;
  active.active = true;
  ManagedSkill linked = entry();
  linked.locations.insert(home.shared() / "gamma");
  const Path claude_slot = home / ".claude-links/gamma";
  const Path cursor_slot = home / ".cursor/skills/gamma";
  home.link(home.store_skill().string(), ".claude-links/gamma");
  home.mkdirs(".cursor/skills/gamma");
  const std::vector<contracts::AgentLink> links{{claude_slot, home.store_skill(), std::nullopt},
                                                {cursor_slot, home.store_skill(), std::nullopt}};

  EXPECT_EQ(personal_skill_link_check(home.path(), entry(), inactive, std::nullopt),
            (LinkCheck{false, {}}));
  // Not reached from anywhere else, and nothing stands at the shared-library place.
  EXPECT_EQ(personal_skill_link_check(home.path(), entry(), active, std::nullopt),
            (LinkCheck{false, {}}));
  EXPECT_EQ(personal_skill_link_check(home.path(), linked, active, links),
            (LinkCheck{true, {problem(cursor_slot)}}));
  // A recorded list of links settles it: the shared-library place is not looked at.
  home.mkdirs(".agents/skills/gamma");
  EXPECT_EQ(personal_skill_link_check(home.path(), entry(), active, links),
            (LinkCheck{false, {problem(cursor_slot)}}));
  EXPECT_EQ(personal_skill_link_check(home.path(), entry(), active, std::nullopt),
            (LinkCheck{false, {problem(home.shared() / "gamma")}}));
}

}  // namespace
}  // namespace kestrom::core

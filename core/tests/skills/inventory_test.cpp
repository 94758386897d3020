#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixture_home.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"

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
    auto opened = engine_state_open(home / ".local/state/kestrom/default");
    if (!opened) std::abort();
    return std::move(*opened);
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
  } rows[] = {
      {"alpha",
       ".agents/skills/alpha",
       "none",
       {".agents/skills/alpha", ".claude/skills/alpha"},
       {"Claude skills", "Shared library"}},
      {"beta",
       ".agents/skills/beta",
       "none",
       {".agents/skills/beta", ".claude/skills/beta"},
       {"Claude skills", "Shared library"}},
      {"gamma",
       ".kestrom/skills/" + std::string(FixtureHome::kStoreId),
       "none",
       {".agents/skills/gamma", ".claude/skills/gamma",
        ".kestrom/skills/" + std::string(FixtureHome::kStoreId)},
       {"Claude skills", "Shared library"}},
      {"lint",
       ".claude/plugins/cache/market/tools/1.0.0/skills/lint",
       "plugin",
       {".claude/plugins/cache/market/tools/1.0.0/skills/lint"},
       {"tools · Claude / market"}},
      {"pi-tool",
       ".pi/agent/git/github.com/example/pi-tools/skills/pi-tool",
       "plugin",
       {".pi/agent/git/github.com/example/pi-tools/skills/pi-tool"},
       {"example/pi-tools · Pi package"}},
      {"review",
       ".codex/plugins/cache/market/helpers/2.0.0/skills/review",
       "plugin",
       {".codex/plugins/cache/market/helpers/2.0.0/skills/review"},
       {"helpers · Codex / market"}},
      {"skill-creator",
       ".codex/skills/.system/skill-creator",
       "builtin",
       {".codex/skills/.system/skill-creator"},
       {"Codex system"}},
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
    EXPECT_EQ(skill.scopes, std::set<std::string>{"User"});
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

}  // namespace
}  // namespace kestrom::core

// Tests of the setup area: skill move.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/skill_move.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// Moves skills into the shared library of a temporary workspace, applies a setup plan there, and
// checks which destinations are refused. The tests put real folders on disk first and then ask
// skill_record_for_folder for the id, because the id is what skill_move takes. Afterwards they
// compare the exact error, or the folders, links and stored records that result. Workspace, engine
// and paths belong to the fixture, which gtest builds anew for each test, so no test sees
// another's folders.
void skill_at(const Path& folder, const std::string& name) {
  write_text(folder / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nbody\n");
}

class SkillMove : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  // Fields are built in the order they are declared, so ws has to stand before engine and home.
  // The path is resolved once here because the tests compare whole paths and whole messages built
  // from it.
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";
};

TEST_F(SkillMove, RefusalsComeBeforeAnyChange) {
  skill_at(shared / "writer", "writer");
  skill_at(shared / "other", "other");
  skill_at(shared / "My-Skill", "My-Skill");
  const std::string id = skill_record_for_folder(engine, shared / "writer").value();
  struct Case {
    std::string name;
    LibraryError error;
  } cases[] = {
      {"---", LibraryError::input("enter a destination name containing letters or numbers")},
      {"Writer", LibraryError::input((shared / "writer").string() + " is already there")},
      {"other",
       LibraryError::name_taken("destination already exists: " + (shared / "other").string())},
      {"my-skill", LibraryError::name_taken((shared / "My-Skill").string() +
                                            " differs from my-skill only by case or accents; "
                                            "choose another name")},
  };
  for (const auto& c : cases) {
    auto moved = skill_move(engine, home, id, c.name, {});
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error(), c.error) << c.name;
  }
  // CON is a reserved device name on Windows. Only the kind of error is compared here, not its
  // wording.
  EXPECT_EQ(skill_move(engine, home, id, "CON", {}).error().kind(), LibraryErrorKind::Input);
  EXPECT_TRUE(fs::is_directory(shared / "writer"));
  EXPECT_TRUE(journals_require_settled(engine));
}

TEST_F(SkillMove, ASkillCannotMoveInsideItself) {
  // The shared library lies inside the skill's own folder.
  skill_at(home / "work/big", "big");
  // With shared linked to work/big/inner, the destination shared/big is really work/big/inner/big,
  // a place below the folder being moved. Only the resolved path shows this, not the spelling.
  fs::create_directories(home / "work/big/inner");
  fs::create_directories(shared.parent_path());
  fs::create_symlink(home / "work/big/inner", shared);
  const std::string id = skill_record_for_folder(engine, home / "work/big").value();
  auto moved = skill_move(engine, home, id, "big", {});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), LibraryError::input("a skill cannot move inside itself"));
}

TEST_F(SkillMove, MovesIntoTheSharedLibraryLeavingLinks) {
  skill_at(home / ".codex/skills/helper", "helper");
  // The folder exists but is empty, so the link expected in it below can only come from the move.
  fs::create_directories(claude);
  const Path from = home / ".codex/skills/helper";
  const std::string id = skill_record_for_folder(engine, from).value();
  auto moved = skill_move(engine, home, id, "Helper Tool", AgentDefaults{true, true});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->folder, shared / "helper-tool");
  // The comparison depends on order: the link left at the old place comes first, then the one made
  // for Claude.
  EXPECT_EQ(moved->links, (std::vector<Path>{from, claude / "helper-tool"}));
  EXPECT_EQ(fs::read_symlink(from), shared / "helper-tool");
  EXPECT_EQ(fs::read_symlink(claude / "helper-tool"), shared / "helper-tool");
  // The id stays the same through the move and only the folder recorded for it changes.
  EXPECT_EQ(skill_folder_path(engine.store(), id).value(), shared / "helper-tool");
  auto meta = skill_meta_read(engine.store(), id);
  ASSERT_TRUE(meta && meta->agents);
  EXPECT_TRUE(meta->agents->find("claude")->as_bool());
  EXPECT_TRUE(journals_require_settled(engine));
}

TEST_F(SkillMove, SetupPlanAppliesOnlyWhileNothingItLookedAtChanged) {
  const std::vector<std::string> both{"shared-missing", "claude-root-missing"};
  auto plan = setup_findings_repair(engine, home, both);
  ASSERT_TRUE(plan) << plan.error();
  // The plan was made while this folder was missing, so creating it makes the plan stale.
  fs::create_directories(claude);
  auto stale = library_setup_run(engine, home, *plan);
  ASSERT_FALSE(stale);
  EXPECT_EQ(
      stale.error(),
      LibraryError::conflict(claude.string() + " changed since the review; check the setup again"));
  // The shared folder had not changed and comes first in the list, yet it was not created: a stale
  // plan is refused as a whole.
  EXPECT_FALSE(fs::exists(shared));

  // Back to the state the plan was made in, the same plan object is accepted. This remove would
  // throw if the folder were not empty.
  fs::remove(claude);
  ASSERT_TRUE(library_setup_run(engine, home, *plan));
  EXPECT_TRUE(fs::is_directory(shared));
  EXPECT_TRUE(fs::is_directory(claude));
  EXPECT_TRUE(setup_healthy(setup_findings_build(engine, home).findings));
}

TEST_F(SkillMove, DestinationStillRecordedIsRefused) {
  skill_at(shared / "ghost", "ghost");
  const std::string id = skill_record_for_folder(engine, shared / "ghost").value();
  // Only the folder goes; the record stays and still claims the path.
  fs::remove_all(shared / "ghost");
  auto taken = destination_record_check(engine, shared / "ghost");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), LibraryError::name_taken(
                               (shared / "ghost").string() + " is still recorded for skill " + id +
                               " (its folder is gone); refresh the library or choose "
                               "another name"));
  EXPECT_TRUE(destination_record_check(engine, shared / "fresh"));
}

}  // namespace
}  // namespace kestrom::core

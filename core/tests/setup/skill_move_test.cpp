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

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

void skill_at(const Path& folder, const std::string& name) {
  write_text(folder / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nbody\n");
}

class SkillMove : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";
};

TEST_F(SkillMove, SetupPlanAppliesOnlyWhileNothingItLookedAtChanged) {
  const std::vector<std::string> both{"shared-missing", "claude-root-missing"};
  auto plan = setup_findings_repair(engine, home, both);
  ASSERT_TRUE(plan) << plan.error();
  fs::create_directories(claude);
  auto stale = library_setup_run(engine, home, *plan);
  ASSERT_FALSE(stale);
  EXPECT_EQ(
      stale.error(),
      LibraryError::conflict(claude.string() + " changed since the review; check the setup again"));
  EXPECT_FALSE(fs::exists(shared));

  fs::remove(claude);
  ASSERT_TRUE(library_setup_run(engine, home, *plan));
  EXPECT_TRUE(fs::is_directory(shared));
  EXPECT_TRUE(fs::is_directory(claude));
  EXPECT_TRUE(setup_healthy(setup_findings_build(engine, home).findings));
}

TEST_F(SkillMove, DestinationStillRecordedIsRefused) {
  skill_at(shared / "ghost", "ghost");
  const std::string id = skill_record_for_folder(engine, shared / "ghost").value();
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

// Tests of the skills area: setup steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "skills/journal_steps_fixture.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using steps_test::StepsFixture;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

class SetupSteps : public StepsFixture {
 protected:
  // These use home from the base class, which is fully constructed before the members here are
  // initialised.
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";

  // Gives the place the database records for a skill, its root's path joined with its name,
  // whatever is on disk. The row is used unchecked, so the id must come from a skill that was
  // adopted.
  std::string place_of(const std::string& id) {
    auto row = engine.store().query_row(
        "SELECT r.path || '/' || s.name FROM skills s JOIN roots r USING (root_id) WHERE "
        "s.local_id = ?1",
        {SqlValue(id)});
    return *(*row)->text(0);
  }
};

TEST_F(SetupSteps, MoveLeavesALinkAtTheOldPlaceAndRepointsTheRow) {
  const Path from = skill_at(home / "projects/demo");
  const std::string id = adopt(from);
  fs::create_directories(shared);
  journal_test::write_text(home / ".codex/config.toml", "");
  // The input asks for everything a move can do at once: move the folder, link it for Claude,
  // write the Codex entry that switches it off, and store the new choices.
  SkillMoveStepInput input;
  input.local_id = id;
  input.from = from;
  input.to = shared / "demo";
  input.claude = ClaudeLink::Make;
  input.claude_path = claude / "demo";
  input.codex = CodexOffEntry::Write;
  input.home = home;
  input.write_meta = MetaWrite::Write;
  input.meta.agents = *json::value_from_json(R"({"claude":true,"codex":false})");
  auto moved = skill_move_step(engine, input);
  ASSERT_TRUE(moved) << moved.error();
  // The result names the new folder and then the links made, the one at the old place first.
  EXPECT_EQ(*moved, (SkillMoveStepResult{shared / "demo", {from, claude / "demo"}}));
  EXPECT_EQ(fs::read_symlink(from), shared / "demo");
  EXPECT_EQ(fs::read_symlink(claude / "demo"), shared / "demo");
  // The script has to stay executable for its owner after the move.
  EXPECT_EQ(fs::status(shared / "demo/scripts/run.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The same id now points to the new place, so the row was changed rather than replaced by
  // another skill's.
  EXPECT_EQ(place_of(id), (shared / "demo").string());
  EXPECT_NE(journal_test::read_text(home / ".codex/config.toml").find("enabled = false"),
            std::string::npos);
  EXPECT_EQ(json::to_json(*skill_meta_read(engine.store(), id)->agents),
            R"({"claude":true,"codex":false})");
}

// Stopped after any of its steps, the move is undone whole: the folder, its link, the row and the
// library root that the move created for the shared library.
TEST_F(SetupSteps, MoveStoppedAfterAnyStepIsUndoneWhole) {
  const Path from = skill_at(home / "projects/demo");
  const std::string id = adopt(from);
  journal_test::write_text(home / ".codex/config.toml", "model = \"x\"\n");
  SkillMoveStepInput input;
  input.local_id = id;
  input.from = from;
  input.to = shared / "demo";
  input.claude = ClaudeLink::Make;
  input.claude_path = claude / "demo";
  input.codex = CodexOffEntry::Write;
  input.home = home;
  input.write_meta = MetaWrite::Write;
  // Both pictures are taken once, before the first attempt. Each stopped attempt must lead back to
  // exactly this state, which is also what lets the same input be used again in the next round.
  const std::string files = tree();
  const std::string before = rows();
  // The limit grows by one each round, so every attempt gets a little further until one completes.
  // The bound of 40 ends the loop if none does, and the failure after it reports that.
  for (std::size_t steps = 1; steps < 40; ++steps) {
    SCOPED_TRACE(steps);
    fail_when_steps_reach(steps);
    auto moved = skill_move_step(engine, input);
    // Failing is switched off before the result is looked at, so the checks below and the next
    // round start without it.
    stop_failing();
    if (moved) {
      // Guards against a test that proves little: success must not come before limits 1 to 8 have
      // each stopped the move and been undone.
      EXPECT_GT(steps, 8u);
      return;
    }
    ASSERT_EQ(tree(), files);
    ASSERT_EQ(rows(), before);
  }
  ADD_FAILURE() << "the move never completed";
}

TEST_F(SetupSteps, SetupPlanRunsInOrderAndAMovedFolderKeepsItsId) {
  const Path from = skill_at(home / "projects/demo");
  fs::create_directories(home / "target");
  fs::create_directories(home / "old-link-target");
  fs::create_directories(claude);
  // The target is a real folder, so the test can tell removing the link from removing what it
  // points to.
  fs::create_directory_symlink(home / "old-link-target", claude / "stale");
  const std::string id = adopt(from);
  const std::size_t skills_before = engine.store().query_rows("SELECT 1 FROM skills")->size();
  LibrarySetupStepInput input;
  input.home = home;
  // A move in the plan has to be listed here with the id of its skill; the refusal test below
  // shows that an unlisted one is turned down.
  input.reviewed_moves = {{from, id}};
  // Later actions rely on earlier ones: the shared folder is there before it is linked and moved
  // into, and the availability is set at the place where the move has put the skill.
  input.actions = {
      contracts::SetupDirectory{shared},
      contracts::SetupLink{home / ".codex/skills", shared},
      contracts::SetupUnlink{claude / "stale"},
      contracts::SetupMove{from, shared / "demo"},
      contracts::SetupAvailability{shared / "demo", contracts::Agents{true, true}},
  };
  ASSERT_TRUE(library_setup_step(engine, input));
  EXPECT_TRUE(fs::is_directory(shared));
  EXPECT_EQ(fs::read_symlink(home / ".codex/skills"), shared);
  // symlink_status looks at the entry itself and does not follow it, so a link still standing
  // would be seen whatever its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "stale")));
  EXPECT_TRUE(fs::is_directory(home / "old-link-target"));
  EXPECT_EQ(place_of(id), (shared / "demo").string());
  // An unchanged count, together with the same id at the new place, shows that the moved folder
  // was not adopted as a second skill.
  EXPECT_EQ(engine.store().query_rows("SELECT 1 FROM skills")->size(), skills_before);
  EXPECT_EQ(json::to_json(*skill_meta_read(engine.store(), id)->agents),
            R"({"claude":true,"codex":true})");
  // Codex on: its configuration was not touched.
  EXPECT_FALSE(fs::exists(home / ".codex/config.toml"));

  // An empty plan still opens and completes its journal.
  ASSERT_TRUE(library_setup_step(engine, LibrarySetupStepInput{{}, {}, home}));
  // No journal may remain from either plan, the full one or the empty one.
  EXPECT_EQ(*journals_list(engine), std::vector<JournalRecord>{});
}

TEST_F(SetupSteps, SetupRefusalsUndoEarlierActions) {
  const Path from = skill_at(home / "projects/demo");
  const std::string id = adopt(from);
  fs::create_directories(claude / "real");
  // Each case supplies the last action of a plan, with the error kind and the exact message it
  // must cause.
  struct Case {
    const char* name;
    contracts::SetupAction failing;
    LibraryErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"unlink of a real folder", contracts::SetupUnlink{claude / "real"},
       LibraryErrorKind::Conflict, "expected a link at " + (claude / "real").string()},
      {"unlink of nothing", contracts::SetupUnlink{claude / "none"}, LibraryErrorKind::Conflict,
       "expected a link at " + (claude / "none").string()},
      {"unreviewed move", contracts::SetupMove{home / "projects/other", shared / "other"},
       LibraryErrorKind::Internal, "unreviewed move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, though all cases move the same folder under the same id. A case
    // can run because the one before it was undone.
    const std::string files = tree();
    const std::string before = rows();
    LibrarySetupStepInput input;
    input.home = home;
    input.reviewed_moves = {{from, id}};
    // The failing action comes last on purpose: by then a nested folder has been made and the
    // skill moved, so there is work on disk and in the rows to undo.
    input.actions = {contracts::SetupDirectory{shared / "nested/deeper"},
                     contracts::SetupMove{from, shared / "demo"}, c.failing};
    auto done = library_setup_step(engine, input);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(tree(), files);
    EXPECT_EQ(rows(), before);
  }
}

}  // namespace
}  // namespace kestrom::core

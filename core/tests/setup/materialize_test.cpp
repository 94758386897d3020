// Tests of the setup area: materialize.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/sync.hpp"
#include "setup/setup_internal.hpp"
#include "skills/journal_steps_fixture.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// The three paths derive from the home of the base fixture, which is constructed before them. The
// helpers write the skill's place into separate tables, so a test can check that each row follows
// the move or returns to its old text.
class Materialize : public steps_test::StepsFixture {
 protected:
  Path shared = home / ".agents/skills";
  Path store = home / ".kestrom/skills";
  Path claude = home / ".claude/skills";

  // An active store skill "demo" linked for Claude, named by a sync binding and a removed-skill
  // record; the shared library is set up and recorded as a root.
  std::string active_store_skill(const std::string& folder_name = "s-1",
                                 const std::string& display = "demo") {
    fs::create_directories(claude);
    fs::create_directories(shared);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper must
    // return the id. A failure is recorded and the helper goes on.
    EXPECT_TRUE(library_root_add(engine, shared.string()));
    const std::string id = adopt(skill_at(store / folder_name, display));
    EXPECT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
    return id;
  }
  // Stores a partition with one mapping, "cloud-1", whose local binding names the skill by id,
  // root path and folder name. Root path and folder name both go stale when the skill moves.
  void sync_binding(const std::string& id, const std::string& folder_name, bool applying) {
    contracts::Partition partition = contracts::partition_document_new(
        "https://svc.test",
        {"3f2a1c4e-8b7d-4e6f-9a1b-2c3d4e5f6a7b", "7c6b5a49-3827-4161-8e5d-4c3b2a190807"});
    contracts::SkillState mapping;
    mapping.cloud_id = "cloud-1";
    mapping.local = contracts::LocalBinding{id, store.string(), folder_name};
    if (applying) {
      // The pending apply names a root and a name that have nothing to do with the skill. The
      // refusal test still expects a conflict, so its presence on the mapping is enough to block
      // the move.
      mapping.pending_apply = contracts::PendingApply{};
      mapping.pending_apply->root = "/elsewhere";
      mapping.pending_apply->name = "x";
    }
    partition.mappings.emplace("cloud-1", mapping);
    ASSERT_TRUE(partition_upsert(engine.store(), partition));
  }
  void removed_record(const std::string& original) {
    // The path is joined into the JSON text without escaping, so it must hold no quotes or
    // backslashes.
    ASSERT_TRUE(
        engine.store().execute("INSERT INTO removed_skills (removed_id, document, identity, "
                               "removed_at) VALUES ('r-1', ?1, "
                               "'null', 0)",
                               {SqlValue(R"({"removedId":"r-1","name":"old","original":")" +
                                         original + R"(","links":[],"removedAt":0})")}));
  }
  std::string partition_text() {
    auto row = engine.store().query_row("SELECT document FROM sync_partitions");
    // The first dereference unwraps the result and the second the row, so a partition must have
    // been stored before this is called. The stored bytes are returned as they are, which lets the
    // undo tests compare them exactly.
    return *(*row)->blob(0);
  }
  std::string removed_document() {
    return *(*engine.store().query_row("SELECT document FROM removed_skills"))->text(0);
  }
};

TEST_F(Materialize, MovesTheSkillAndRewritesEveryRowThatNamesItsPlace) {
  fs::create_directories(home / ".claude");
  const std::string id = active_store_skill();
  // Pins the starting point: Claude's link leads into the store, so the check after the move shows
  // that the link was really redirected.
  ASSERT_EQ(fs::read_symlink(claude / "demo"), fs::canonical(store / "s-1"));
  sync_binding(id, "s-1", false);
  removed_record((store / "s-1").string());

  auto folder = store_skill_materialize(engine, home, id);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, shared / "demo");
  EXPECT_FALSE(fs::exists(store / "s-1"));
  // Activation had left a link at this path, so existing is not enough: the entry must now be the
  // folder itself. Its name also changes, from the store's "s-1" to the install name "demo".
  EXPECT_FALSE(fs::is_symlink(shared / "demo"));
  EXPECT_EQ(fs::status(shared / "demo/notes.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::read_symlink(claude / "demo"), shared / "demo");
  auto place = engine.store().query_row(
      "SELECT r.path, s.name FROM skills s JOIN roots r USING (root_id) WHERE s.local_id = ?1",
      {SqlValue(id)});
  EXPECT_EQ(*(*place)->text(0), shared.string());
  EXPECT_EQ(*(*place)->text(1), "demo");
  auto partition = contracts::partition_document_parse(partition_text());
  ASSERT_TRUE(partition);
  // The id stays the same while root and folder name change together, from the store and "s-1" to
  // the shared library and "demo".
  EXPECT_EQ(partition->mappings.at("cloud-1").local,
            (contracts::LocalBinding{id, shared.string(), "demo"}));
  // The closing quote is part of the search text, so a longer path that merely starts with this
  // one would not match.
  EXPECT_NE(removed_document().find(R"("original":")" + (shared / "demo").string() + "\""),
            std::string::npos);
  // The outer dereference unwraps the result; the empty optional inside means the skill has no
  // connection record any more. The install name is cleared as well, while the active flag
  // survives the move.
  EXPECT_EQ(*personal_agent_connection_text(engine, id), std::nullopt);
  auto meta = *skill_meta_read(engine.store(), id);
  EXPECT_EQ(meta.install_name, std::nullopt);
  EXPECT_EQ(meta.active, std::optional<bool>(true));
}

// Stopped after any of its steps, the materialization is undone whole: the folder is back in the
// store, the links point into it again and every row holds its old text.
TEST_F(Materialize, StoppedAfterAnyStepIsUndoneWhole) {
  fs::create_directories(home / ".claude");
  const std::string id = active_store_skill();
  sync_binding(id, "s-1", false);
  removed_record((store / "s-1").string());
  const std::string files = tree();
  const std::string before = rows();
  const std::string partition_before = partition_text();
  const std::string removed_before = removed_document();
  // The skill is set up once, before the loop. Each round stops one step later than the last and
  // relies on the previous round having restored everything, until a round gets through.
  for (std::size_t steps = 1; steps < 40; ++steps) {
    SCOPED_TRACE(steps);
    fail_when_steps_reach(steps);
    auto done = store_skill_materialize(engine, home, id);
    stop_failing();
    if (done) {
      // Completing in round 7 or later means at least six different stopping points were undone.
      EXPECT_GT(steps, 6u);
      return;
    }
    // ASSERT, because the next round starts from this state and would give misleading results
    // after an incomplete undo.
    ASSERT_EQ(tree(), files);
    ASSERT_EQ(rows(), before);
    ASSERT_EQ(partition_text(), partition_before);
    ASSERT_EQ(removed_document(), removed_before);
  }
  ADD_FAILURE() << "the materialization never completed";
}

TEST_F(Materialize, InterruptedBeforeCompletionRecoveryPutsTheRowsBack) {
  const std::string id = active_store_skill();
  sync_binding(id, "s-1", false);
  removed_record((store / "s-1").string());
  const std::string files = tree();
  const std::string before = rows();
  const std::string partition_before = partition_text();
  const std::string removed_before = removed_document();
  // The failure comes at completion instead of after a chosen number of steps. The state is
  // compared only after journals_undo_all has run, so this covers recovery and not the undo inside
  // the call.
  fail_completion();
  ASSERT_FALSE(store_skill_materialize(engine, home, id));
  stop_failing();
  ASSERT_TRUE(journals_undo_all(engine));
  EXPECT_EQ(tree(), files);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(partition_text(), partition_before);
  EXPECT_EQ(removed_document(), removed_before);
}

TEST_F(Materialize, RefusalsChangeNothing) {
  // A message that starts with '/' is a path below the home, and the loop puts the home in front
  // of it before comparing. Other messages are compared as written.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    LibraryErrorKind kind;
    std::string message;
  };
  const std::string id = active_store_skill();
  const Case cases[] = {
      {"open review",
       [&] {
         ASSERT_TRUE(engine.store().execute(
             "INSERT INTO snapshots (bundle_hash, manifest, created_at) VALUES ('h', x'00', 0)"));
         // The row carries no skill id: it points at the skill through the store's path and the
         // folder name "s-1". Its hash 'h' is the one of the snapshot inserted just before.
         ASSERT_TRUE(engine.store().execute(
             "INSERT INTO reviews (review_id, bundle_hash, root_path, root_identity, name, "
             "created_at, expires_at, state) VALUES ('v', 'h', ?1, 'i', 's-1', 0, 0, 'open')",
             {SqlValue(store.string())}));
       },
       LibraryErrorKind::Conflict, "finish or cancel the open review for this skill first"},
      {"sync apply pending", [&] { sync_binding(id, "s-1", true); }, LibraryErrorKind::Conflict,
       "a sync update is still in progress for this skill; wait for sync to finish and try "
       "again"},
      {"destination taken",
       [&] {
         // The link made by activation has to go first, so that a real folder can take its place
         // and block the destination.
         fs::remove(shared / "demo");
         fs::create_directories(shared / "demo");
       },
       LibraryErrorKind::NameTaken,
       "/.agents/skills/demo already exists; cannot materialize demo there"},
      {"name folds to the install name",
       [&] {
         // Here "demo" itself is free and only "DEMO" is there, so an exact name comparison would
         // let the move through on a case-sensitive file system.
         fs::remove(shared / "demo");
         fs::create_directories(shared / "DEMO");
       },
       LibraryErrorKind::NameTaken,
       "/.agents/skills/DEMO differs from demo only by case or accents; cannot materialize there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Taken after arrange, so the changes made by the case itself do not count as changes made by
    // the refused call.
    const std::string files = tree();
    const std::string before = rows();
    auto done = store_skill_materialize(engine, home, id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    if (c.message.front() == '/') {
      EXPECT_EQ(done.error().message(), home.string() + c.message);
    } else {
      EXPECT_EQ(done.error().message(), c.message);
    }
    EXPECT_EQ(tree(), files);
    EXPECT_EQ(rows(), before);
    // Back to the plain active store skill for the next case.
    ASSERT_TRUE(engine.store().execute("DELETE FROM reviews"));
    ASSERT_TRUE(engine.store().execute("DELETE FROM sync_partitions"));
    // When the entry is a link, remove_all deletes the link and leaves the store folder behind it
    // alone. The link is then made again with the canonical target that activation uses.
    fs::remove_all(shared / "demo");
    fs::remove_all(shared / "DEMO");
    fs::create_directory_symlink(fs::canonical(store / "s-1"), shared / "demo");
  }

  // A real folder in the shared library has a record too, but there is nothing to move out of the
  // store, so the call is refused before its place is touched.
  const std::string in_shared = adopt(skill_at(shared / "plain", "plain"));
  auto outside = store_skill_materialize(engine, home, in_shared);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "this skill is not in the canonical store");
}

TEST_F(Materialize, ReportCountsInactiveSkillsAndMaterializesTheActiveOnes) {
  const std::string active = active_store_skill("s-1", "demo");
  const std::string inactive = adopt(skill_at(store / "s-2", "resting"));
  // Switching on and then off leaves a skill that was explicitly made inactive, not one whose
  // state was simply not set.
  ASSERT_TRUE(skill_active_set(engine, home, inactive, SkillActivity::Active));
  ASSERT_TRUE(skill_active_set(engine, home, inactive, SkillActivity::Inactive));
  auto report = personal_store_materialize(engine, home);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->materialized,
            (std::vector<MaterializedSkill>{{active, "demo", shared / "demo"}}));
  // An inactive skill is not reported as skipped. It appears only in the inactive count, and its
  // folder stays in the store.
  EXPECT_EQ(report->skipped, std::vector<SkippedSkill>{});
  EXPECT_EQ(report->inactive_remaining, 1u);
  EXPECT_TRUE(fs::exists(store / "s-2/SKILL.md"));
}

}  // namespace
}  // namespace kestrom::core

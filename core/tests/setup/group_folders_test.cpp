// Moving a skill into a group's folder, checked live and across a process killed at each
// durable point: before the database step is stored the move is undone, after it the move stands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "journal/journal_test_support.hpp"
#include "journal/test_seams.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/group_folders.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// Runs group_folder_move, its recovery, group_folder_keep and group_folder_place on real folders
// and a real database. The first fixture starts with a registered skill in the shared library and
// moves it into a group; the second starts with a folder already in a group, to be kept or
// archived. The move and the archiving are given the content hash that the caller expects. Checks
// cover folders and stored rows together, since an operation must leave the two in agreement.
constexpr std::string_view kAdopted =
    "INSERT INTO settings (key, value, updated_at) VALUES ('group.adopted', ?1, 0)";
// Takes back exactly what kAdopted writes; the recovery test also runs it directly to reset the
// setting.
constexpr std::string_view kUnadopted = "DELETE FROM settings WHERE key = 'group.adopted'";

class GroupFolderMove : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  // Each path below is built from the ones above it, so the order of these members matters.
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path skill = shared / "mover";
  Path group = home / ".kestrom/groups/g/c";
  Path destination = group / "mover";
  std::string local_id;
  std::string hash;

  // Creates the group folder but not the destination, which must be free for a move. The engine is
  // local and closes with the constructor, so each test opens its own and no open database is
  // carried into a forked child.
  GroupFolderMove() {
    write_text(skill / "SKILL.md", "---\nname: mover\ndescription: moves\n---\nbody\n");
    write_text(skill / "notes.md", "notes\n");
    fs::permissions(skill / "notes.md", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(group);
    auto engine = ws.open();
    local_id = skill_record_for_folder(engine, skill).value();
    // Taken before a test touches the folder; the move compares it with what is there at that
    // time.
    auto bundle = skill_folder_bundle(engine, shared.string(), "mover");
    hash = contracts::manifest_digest(bundle.value().bundle.manifest());
  }

  // Pairs the statement that goes with the move with the one that undoes it. The id is read on
  // each call, so a skill registered again later is picked up.
  CallerStatements adoption() const {
    return {journal_sql_new(std::string(kAdopted), {json::Value::string(local_id)}),
            journal_sql_new(std::string(kUnadopted))};
  }

  // Tells which rows exist, not what they contain.
  struct Rows {
    bool skill = false;
    bool files = false;
    bool adopted = false;
  };
  Rows rows(EngineState& engine) {
    auto& store = engine.store();
    Rows out;
    out.skill = store.query_row("SELECT 1 FROM skills WHERE local_id = ?1", {SqlValue(local_id)})
                    .value()
                    .has_value();
    // A single remaining file row is enough to make this true, so false means that all of them are
    // gone.
    out.files =
        store.query_row("SELECT 1 FROM skill_files WHERE local_id = ?1", {SqlValue(local_id)})
            .value()
            .has_value();
    out.adopted =
        store.query_row("SELECT 1 FROM settings WHERE key = 'group.adopted'").value().has_value();
    return out;
  }
};

TEST_F(GroupFolderMove, MovesTheFolderAndDropsThePersonalRows) {
  auto engine = ws.open();
  auto moved = group_folder_move(engine, local_id, skill, destination, hash, adoption());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(skill));
  EXPECT_TRUE(fs::is_regular_file(destination / "SKILL.md"));
  // The 0600 mode set in the constructor has to come through the move.
  EXPECT_EQ(fs::status(destination / "notes.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const Rows after = rows(engine);
  // The skill's own rows go and the caller's row arrives with the same move.
  EXPECT_FALSE(after.skill || after.files);
  EXPECT_TRUE(after.adopted);
  EXPECT_TRUE(journals_require_settled(engine));
}

TEST_F(GroupFolderMove, RefusesBeforeAnythingChanges) {
  auto engine = ws.open();
  // A plain file blocks the move as a folder would.
  write_text(destination, "a file of that name");
  auto taken = group_folder_move(engine, local_id, skill, destination, hash, adoption());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            LibraryError::conflict(destination.string() + " already exists; it is not replaced"));
  // Frees the name, so that the next refusal can only come from the hash.
  fs::remove(destination);

  // The expected hash does not match the folder, as happens when a skill was edited after the
  // caller looked at it.
  auto changed =
      group_folder_move(engine, local_id, skill, destination, std::string(64, '0'), adoption());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_TRUE(fs::exists(skill / "SKILL.md"));
  EXPECT_FALSE(fs::exists(destination));
  // Neither refusal may drop the skill's rows or run the caller's statement.
  const Rows kept = rows(engine);
  EXPECT_TRUE(kept.skill && kept.files);
  EXPECT_FALSE(kept.adopted);
}

// Where the child is killed, and what a later process must find.
struct KillPoint {
  std::string name;
  // Asked about each journal record as it is stored; true means that the child dies there.
  std::function<bool(const JournalRecord&)> at;
  bool move_stands;
};

TEST_F(GroupFolderMove, RecoveryFinishesOnlyACommittedMove) {
  // Both tests look at the last step, so each fires as soon as its step is stored. The check for
  // an empty list has to come first, because back() on an empty vector is undefined.
  const KillPoint points[] = {
      {"rename stored, folder not moved",
       [](const JournalRecord& r) {
         return !r.steps.empty() && std::holds_alternative<step::Rename>(r.steps.back());
       },
       false},
      {"database step stored, journal not completed",
       [](const JournalRecord& r) {
         return !r.steps.empty() && std::holds_alternative<step::Db>(r.steps.back());
       },
       true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    // The parent has no engine open at this point and opens one only after the child has ended, so
    // the two never share a database connection.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework. Unless killed, it ends with _exit, which
    // skips the destructors and exit handlers it copied from the parent.
    if (child == 0) {
      auto engine = ws.open();
      // Set in the child's memory only, so the parent's recovery below runs without it. SIGKILL
      // cannot be caught, so no cleanup code runs, as in a real crash.
      detail::journal_set_stored_hook([&](const JournalRecord& r) {
        if (point.at(r)) ::kill(::getpid(), SIGKILL);
      });
      auto moved = group_folder_move(engine, local_id, skill, destination, hash, adoption());
      if (!moved) std::fprintf(stderr, "move failed: %s\n", moved.error().display().c_str());
      ::_exit(0);  // not killed: the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got past the point exits with 0 and fails here, so a test that never hit its
    // point cannot pass.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto engine = ws.open();
    // Reopening the engine does not settle the journal by itself; it stays open until recovery is
    // called.
    EXPECT_EQ(journals_require_settled(engine).error().kind(), LibraryErrorKind::RecoveryRequired);
    auto lines = group_folder_move_journals_recover(engine);
    ASSERT_TRUE(lines) << lines.error();
    // One line for one journal: the earlier round left nothing open.
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_TRUE(lines->front().starts_with("Move skill to group ("));
    EXPECT_TRUE(lines->front().ends_with(point.move_stands ? ") finished" : ") undone"));
    EXPECT_TRUE(journals_require_settled(engine));

    const Rows after = rows(engine);
    // The skill must be in exactly one of the two places, and its rows must agree with that place.
    EXPECT_EQ(fs::exists(destination / "SKILL.md"), point.move_stands);
    EXPECT_EQ(fs::exists(skill / "SKILL.md"), !point.move_stands);
    EXPECT_EQ(after.skill, !point.move_stands);
    EXPECT_EQ(after.files, !point.move_stands);
    EXPECT_EQ(after.adopted, point.move_stands);

    // Only a move that stands needs this. The folder goes back first, as registering needs it
    // there; its rows were dropped, so it is registered anew and local_id is updated. The hash
    // still holds because the contents did not change.
    if (point.move_stands) {  // put the skill back for the next point
      fs::rename(destination, skill);
      local_id = skill_record_for_folder(engine, skill).value();
      ASSERT_TRUE(engine.store().execute(std::string(kUnadopted)));
    }
  }
}

// Starts with delta in a group folder and not registered, an empty shared library, and folders in
// place for Claude and Codex.
class GroupFolderKeepAndRemove : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";
  Path delta = home / ".kestrom/groups/g/c/delta";

  GroupFolderKeepAndRemove() {
    write_text(delta / "SKILL.md", "---\nname: delta\ndescription: d\n---\n");
    fs::create_directories(shared);
    fs::create_directories(claude);
    fs::create_directories(home / ".codex");
  }
  // skill_folder_bundle takes the parent and the name separately, so the path is split here.
  std::string hash_of(const Path& folder) {
    auto bundle =
        skill_folder_bundle(engine, folder.parent_path().string(), folder.filename().string());
    return contracts::manifest_digest(bundle.value().bundle.manifest());
  }
};

TEST_F(GroupFolderKeepAndRemove, KeptSkillGetsItsLinksAndCodexOff) {
  const json::Value source = json::value_from_json(R"({"kind":"group"})").value();
  // Claude is on and gets a link. Codex reads the shared library directly, so there is no link to
  // leave out, and turning it off has to be written to its config.toml under the path of the
  // skill's SKILL.md.
  auto kept =
      group_folder_keep(engine, home, delta, "delta", {{"claude", true}, {"codex", false}}, source);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->folder, shared / "delta");
  EXPECT_FALSE(fs::exists(delta));
  EXPECT_EQ(fs::read_symlink(claude / "delta"), shared / "delta");
  const std::string config = journal_test::read_text(home / ".codex/config.toml");
  EXPECT_NE(config.find((shared / "delta/SKILL.md").string()), std::string::npos);
  auto meta = skill_meta_read(engine.store(), kept->local_id);
  ASSERT_TRUE(meta && meta->source);
  EXPECT_EQ(*meta->source, source);
}

TEST_F(GroupFolderKeepAndRemove, KeepRefusesTakenNamesAndLinkedFolders) {
  // Delta is empty and differs only in case, yet it counts as taken.
  fs::create_directories(shared / "Delta");
  auto cased = group_folder_keep(engine, home, delta, "delta", {{"claude", true}}, {});
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error(),
            LibraryError::name_taken((shared / "Delta").string() +
                                     " differs from delta only by case or accents; choose a "
                                     "different name"));
  // fs::remove deletes a directory only when it is empty, as this one is. With the name free, the
  // next call gets as far as the check for links.
  fs::remove(shared / "Delta");
  // One link inside the folder is enough to refuse all of it, and delta stays where it was.
  fs::create_symlink("/etc", delta / "outside");
  auto linked = group_folder_keep(engine, home, delta, "delta", {{"claude", true}}, {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            LibraryError::input("this folder contains links; it stays where it is"));
  EXPECT_TRUE(fs::exists(delta / "SKILL.md"));
}

TEST_F(GroupFolderKeepAndRemove, RemovalArchivesAndRefusesGitCheckouts) {
  GroupFolderRemoval request;
  request.folder = delta;
  request.shared_entry = shared / "delta";
  // Taken before .git is added. Once .git is removed the contents are the same again, so the
  // request can be used a second time unchanged.
  request.expected_bundle_hash = hash_of(delta);
  request.install_name = "delta";
  request.home = home;

  // A .git folder holding just a HEAD file is enough for delta to count as a checkout.
  write_text(delta / ".git/HEAD", "ref: refs/heads/main\n");
  auto refused = group_folder_place(engine, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LibraryError::refused(refusal::kGitCheckout,
                                  "delta is in a git checkout; it is not archived automatically"));
  fs::remove_all(delta / ".git");

  // Gives the skill its entry in the shared library, the place that the result then names as the
  // original.
  fs::create_symlink(delta, shared / "delta");
  auto removed = group_folder_place(engine, request);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(delta));
  // The archive keeps each skill under its removed_id, in a folder named skill.
  EXPECT_TRUE(fs::is_regular_file(library_area_folders(engine.path()).removed /
                                  removed->removed_id / "skill/SKILL.md"));
  // The original is the shared entry from the request and not the group folder that was archived.
  EXPECT_EQ(removed->original, shared / "delta");
  auto row = engine.store().query_row("SELECT removed_id FROM removed_skills");
  ASSERT_TRUE(row && *row);
  // The stored row and the archive folder carry the same id, which is how one is found from the
  // other.
  EXPECT_EQ((*row)->text(0).value(), removed->removed_id);
}

}  // namespace
}  // namespace kestrom::core

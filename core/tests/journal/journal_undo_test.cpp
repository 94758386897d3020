// Undoing journals on real folders: what is restored, what is kept aside, what blocks the undo,
// and the texts reported for each.
#include <gtest/gtest.h>

#include "journal_test_support.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/agents/codex_config_write.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/platform/seams.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using contracts::sha256_hex;
using journal_test::read_text;
using journal_test::Workspace;
using journal_test::write_text;

// Runs journaled changes on real folders and an engine store, then checks how they are undone. A
// typical test begins a journal, carries out or merely stores steps, alters the disk to play a
// person or a killed process, and then aborts the journal or drops it and runs journals_undo_all.
// The JournalUndo fixture holds the shared workspace, engine and home, and its helpers read stored
// records back and build the expected refusal text. A refused or dropped journal keeps its row,
// which blocks the next journal_begin unless its undo is waiting for room, so a test that goes on
// has to settle it first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

class JournalUndo : public ::testing::Test {
 protected:
  Workspace ws;
  // Members are initialised in this order and destroyed in reverse: the engine needs the
  // workspace's state path to open, and it is gone before the folder under it is removed.
  EngineState engine = ws.open();
  fs::path home = ws.home();

  Journal begin(std::string_view title = "Move skill") {
    auto journal = journal_begin(engine, title);
    // A gtest ASSERT can only return from a void function, so the helpers that return values use
    // EXPECT. The error is read only when the check fails.
    EXPECT_TRUE(journal) << journal.error().display();
    return std::move(*journal);
  }

  // Looks the journal up through journals_list instead of the test's own Journal object, so it
  // shows what a later run would find. An empty result means the row is gone, which is how the
  // tests recognise a settled journal.
  std::optional<JournalRecord> stored(const std::string& id) {
    auto listed = journals_list(engine);
    EXPECT_TRUE(listed);
    for (auto& r : *listed) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  // Builds the whole expected text from the record's title and id and the journal's folder. It has
  // to be called before the journal is moved into journal_abort. The path appears twice, plain in
  // the sentence and shell-quoted in the command.
  std::string refusal(const fs::path& path, const Journal& j) {
    std::string p = path.string();
    return "recovery required: " + p + " changed after the interrupted change \"" + j.record.title +
           "\" (" + j.record.id +
           "); nothing there was overwritten. To keep a copy of what is there now and finish "
           "undoing, run `kestrom library recovery keep " +
           shell_quote(j.record.id) + " " + shell_quote(p) +
           "` (recovery.keepCurrent), then recovery again. Backups: " + j.folder.string();
  }
};

// The order of undoing matters here: the file f lies inside x/y, and a folder can only be removed
// once it is empty, so f has to go before y and y before x. One journal_create_dir call made both
// levels, and both disappear.
TEST_F(JournalUndo, StepsAreUndoneLastFirstAndTheJournalGoes) {
  Journal j = begin();
  ASSERT_TRUE(journal_create_dir(engine, j, home / "x" / "y"));
  ASSERT_TRUE(journal_write_file(engine, j, home / "x" / "y" / "f", "new"));
  // The folder and id are copied out because the journal is moved into journal_abort below.
  fs::path folder = j.folder;
  std::string id = j.record.id;
  LibraryError change = LibraryError::conflict("the folder changed");
  // A complete undo hands back the change's own error unaltered. Extra text appears only when
  // something was refused or kept.
  EXPECT_EQ(journal_abort(engine, std::move(j), change), change);
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(stored(id));
}

// Undoing a created folder removes it only when nothing foreign is left inside. Here f goes,
// person.txt keeps y in place and y keeps x, and this counts as a finished undo, not a refusal, so
// the error text is just the change's own.
TEST_F(JournalUndo, WhatAppearedSinceStaysWithItsFolders) {
  Journal j = begin();
  ASSERT_TRUE(journal_create_dir(engine, j, home / "x" / "y"));
  ASSERT_TRUE(journal_write_file(engine, j, home / "x" / "y" / "f", "new"));
  write_text(home / "x" / "y" / "person.txt", "mine");
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::internal("e")).display(),
            "internal error: e");
  EXPECT_FALSE(fs::exists(home / "x" / "y" / "f"));
  EXPECT_EQ(read_text(home / "x" / "y" / "person.txt"), "mine");
}

// Three contents are in play: "before" is in the backup, "after" is what the change wrote, and the
// edit matches neither. Restoring "before" would destroy the edit, so the undo stops at this file.
TEST_F(JournalUndo, AFileEditedAfterTheChangeStopsTheUndo) {
  write_text(home / "settings.json", "before");
  Journal j = begin("Scoped agent availability");
  ASSERT_TRUE(journal_write_file(engine, j, home / "settings.json", "after"));
  write_text(home / "settings.json", "edited by the person");
  std::string id = j.record.id;
  std::string expected_refusal = refusal(home / "settings.json", j);
  LibraryError reported = journal_abort(engine, std::move(j), LibraryError::busy("in use"));
  EXPECT_EQ(reported.kind(), LibraryErrorKind::RecoveryRequired);
  // The kind turns into RecoveryRequired, so the change's own kind survives only inside the
  // message, as the "busy: in use" in front of the refusal.
  EXPECT_EQ(reported.message(), "busy: in use; undoing it stopped: " + expected_refusal);
  EXPECT_EQ(read_text(home / "settings.json"), "edited by the person");
  auto record = stored(id);
  ASSERT_TRUE(record);
  // The refused step stays on the stored record, and the path that stopped it is noted beside it,
  // so a later recovery can take up the same step again.
  ASSERT_EQ(record->steps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<step::WriteFile>(record->steps.back()));
  EXPECT_EQ(record->refused, home / "settings.json");
  // While that row waits for recovery no new change may begin, whatever its title.
  EXPECT_EQ(journal_begin(engine, "Move skill").error().kind(), LibraryErrorKind::RecoveryRequired);
}

// An undo that the disk refused (the removal of the folder the change made, refused as a full disk
// refuses it) waits without asking for a recovery: the change's own error is what the person is
// told, and the next change in this process finishes the undo before it begins. A step the disk
// refuses says so of the folder it writes in.
TEST_F(JournalUndo, AnUndoTheDiskRefusedIsFinishedByTheNextChange) {
  Journal j = begin();
  ASSERT_TRUE(journal_create_dir(engine, j, home / "x"));
  const std::string id = j.record.id;
  const LibraryError change =
      LibraryError::refused_by_disk(platform::StorageRefusal::Full, "the disk is full");
  {
    platform::PlatformSeams seams;
    // The fault ignores its arguments and answers ENOSPC each time it is asked, so the undo's
    // removal of x fails as on a full disk.
    seams.fault = [](std::string_view, std::string_view) -> std::optional<int> { return ENOSPC; };
    platform::ScopedPlatformSeams scoped(std::move(seams));
    // The scoped seams last only to the end of this block. The journal_begin that follows works on
    // the normal disk again and can finish what failed here.
    EXPECT_EQ(journal_abort(engine, std::move(j), change), change);
  }
  EXPECT_TRUE(fs::is_directory(home / "x"));
  EXPECT_TRUE(stored(id));
  // No recovery run is called in between: this begin removes x and the old row itself before it
  // opens its own journal.
  auto next = journal_begin(engine, "Move skill");
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_FALSE(stored(id));
  // Changes run one at a time, so this journal has to be completed before the test begins another.
  EXPECT_TRUE(journal_complete(engine, std::move(*next)));
  // A step the disk refuses names the folder it writes in and what to do.
  Journal refused = begin();
  {
    platform::PlatformSeams seams;
    // EROFS takes the place of ENOSPC, and the expected refusal changes with it from Full to
    // ReadOnly.
    seams.fault = [](std::string_view, std::string_view) -> std::optional<int> { return EROFS; };
    platform::ScopedPlatformSeams scoped(std::move(seams));
    auto written = journal_write_file(engine, refused, home / "f", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              LibraryError::refused_by_disk(
                  platform::StorageRefusal::ReadOnly,
                  home.string() + " is on a disk mounted read-only, so this change was not made. "
                                  "Nothing was lost: make that disk writable and run the command "
                                  "again."));
  }
  // By now the seams are back to normal and f was never written, so the undo has nothing to
  // restore and reports only the error it was given.
  EXPECT_EQ(journal_abort(engine, std::move(refused), LibraryError::internal("e")).display(),
            "internal error: e");
  EXPECT_FALSE(fs::exists(home / "f"));
}

// A journal whose folder says its undo waits for room (left by an abort in a process that ended
// since) is finished by the next change too; one killed midway without it still asks for the
// recovery run.
TEST_F(JournalUndo, AnUndoWaitingForRoomInAnEndedProcessIsFinishedByTheNextChange) {
  // Leaves a journal neither completed nor aborted, with x created and its row stored. The marker
  // file in the journal's folder is the only difference between the two cases, and it is written
  // empty, so its presence is what counts.
  const auto left_open = [&](bool marked) {
    Journal j = begin();
    EXPECT_TRUE(journal_create_dir(engine, j, home / "x"));
    if (marked) write_text(j.folder / ".kestrom-undo-waits-for-room.tmp", "");
    return j.record.id;  // the Journal goes as the ended process's would: nothing undone
  };
  const std::string killed = left_open(false);
  // Without the marker the next change is turned away, and the explicit recovery run below has to
  // clear the row before the second case can start.
  EXPECT_EQ(journal_begin(engine, "Move skill").error().kind(), LibraryErrorKind::RecoveryRequired);
  ASSERT_TRUE(journals_undo_all(engine));
  EXPECT_FALSE(stored(killed));
  const std::string waiting = left_open(true);
  auto next = journal_begin(engine, "Move skill");
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_FALSE(stored(waiting));
  // Nothing was kept aside, so the journal's folder goes along with its row and the marker inside
  // it.
  EXPECT_FALSE(fs::exists(journal_folder_path(engine, waiting)));
  EXPECT_TRUE(journal_complete(engine, std::move(*next)));
}

// Steps are stored before they are carried out, so a change can end with steps that never
// happened. journal_push_step only stores them, and the undo has to tell from the disk that there
// is nothing to reverse.
TEST_F(JournalUndo, AStepStoredButNeverCarriedOutChangesNothing) {
  write_text(home / "f", "old");
  Journal j = begin();
  // The file still has the hash recorded as its earlier content, so it needs no restoring. The
  // test makes no backup named file-0, so an undo that tried to restore one would fail.
  ASSERT_TRUE(journal_push_step(
      engine, j, step::WriteFile{home / "f", "file-0", sha256_hex("old"), sha256_hex("new")}));
  // The source f is there and the target g is not, which shows that the rename did not take place.
  ASSERT_TRUE(journal_push_step(engine, j, step::Rename{home / "f", home / "g", std::nullopt}));
  ASSERT_TRUE(journal_push_step(engine, j, step::RemoveDir{home / "never-removed", std::nullopt}));
  // The folder is present although the step speaks of its removal, so it counts as never removed.
  fs::create_directories(home / "never-removed");
  std::string id = j.record.id;
  // Assigning an empty journal drops the running one while its row stays stored. Without this,
  // journals_undo_all would answer that a change is still running in this process.
  j = Journal({}, {});  // the change ended here without completing
  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(*lines, std::vector<std::string>{"Move skill (" + id + ") undone"});
  EXPECT_EQ(read_text(home / "f"), "old");
  EXPECT_FALSE(fs::exists(home / "g"));
}

// Renames stored together and stopped part way: the entries moved go back, the one whose move
// failed and those after it were never moved and stay.
TEST_F(JournalUndo, RenamesStoppedPartWayAreUndoneForTheMovedOnesOnly) {
  write_text(home / "a" / "f", "a");
  write_text(home / "b" / "f", "b");
  write_text(home / "c" / "f", "c");
  write_text(home / "taken" / "f", "the person's");
  Journal j = begin();
  // The second entry is the one that fails: its target "taken" already exists and holds someone's
  // file. The first can be moved, and the third is never reached.
  const EntryRename renames[] = {
      {home / "a", home / "a-aside"}, {home / "b", home / "taken"}, {home / "c", home / "c-aside"}};
  std::vector<std::size_t> checked;
  auto moved =
      journal_renames(engine, j, renames, [&](std::size_t i) -> Result<void, LibraryError> {
        // Records the index of each entry the callback is asked about. The list ends as {0}, so it
        // was not called for the entry whose move failed or for the one after it.
        checked.push_back(i);
        return {};
      });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), LibraryErrorKind::NameTaken);
  EXPECT_EQ(checked, std::vector<std::size_t>{0});
  // Three steps are stored but only one entry was moved, so the undo cannot take a stored step as
  // proof that its rename happened.
  EXPECT_EQ(j.record.steps.size(), 3u) << "every step stored at once";
  journal_abort(engine, std::move(j), moved.error());
  // Each file's text is the name of its own folder, for example a/f holds "a", so one comparison
  // shows both that the folder is back and that its content was not mixed up.
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(read_text(home / name / "f"), name);
  EXPECT_EQ(read_text(home / "taken" / "f"), "the person's");
  EXPECT_FALSE(fs::exists(home / "a-aside"));
  EXPECT_FALSE(fs::exists(home / "c-aside"));
}

TEST_F(JournalUndo, ADamagedBackupRestoresNothing) {
  write_text(home / "f", "precious");
  Journal j = begin();
  ASSERT_TRUE(journal_remove_file(engine, j, home / "f"));
  EXPECT_FALSE(fs::exists(home / "f"));
  // file-0 is where this journal saved the removed file. Overwriting it makes the backup differ
  // from what the step recorded.
  write_text(j.folder / "file-0", "tampered");
  std::string folder = j.folder.string();
  LibraryError reported = journal_abort(engine, std::move(j), LibraryError::input("x"));
  EXPECT_EQ(reported.message(),
            "invalid input: x; undoing it stopped: recovery required: the journal backup of " +
                (home / "f").string() + " is damaged; nothing was restored. Backups: " + folder);
  // The file stays missing: the undo checks the backup before it writes and would rather restore
  // nothing than wrong bytes.
  EXPECT_FALSE(fs::exists(home / "f"));
}

// A tree begun but not finished has no fingerprint, so the undo cannot show that its content is
// only what the change wrote. It moves such a tree into the journal's kept folder instead of
// deleting it.
TEST_F(JournalUndo, AnUnfinishedTreeIsKeptAsideNeverDeleted) {
  Journal j = begin("Install skill");
  fs::path staging = home / ".kestrom-staging-1";
  ASSERT_TRUE(journal_new_tree_begin(engine, j, staging));
  write_text(staging / "SKILL.md", "half written");
  fs::path second = home / ".kestrom-staging-2";
  ASSERT_TRUE(journal_new_tree_begin(engine, j, second));
  write_text(second / "x", "y");
  fs::path folder = j.folder;
  LibraryError reported = journal_abort(engine, std::move(j), LibraryError::name_taken("taken"));
  // Keeping things aside is not a refusal: the change's own kind stays, and the message gains the
  // places where the trees went.
  EXPECT_EQ(reported.kind(), LibraryErrorKind::NameTaken);
  ASSERT_TRUE(fs::exists(folder / "kept.json"));
  // The journal's folder outlives the undo because it now holds the kept trees. Only kept and its
  // listing remain in it.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"kept", "kept.json"}));
  auto kept_names = names_in(folder / "kept");
  ASSERT_EQ(kept_names.size(), 2u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(second));
  // Undone last first: the second tree is the first kept item.
  std::string prefix = "taken; what it had created was kept in ";
  // Calling rfind with position 0 can match only at the start, so this is a starts-with test.
  ASSERT_EQ(reported.message().rfind(prefix, 0), 0u) << reported.message();
  std::string rest = reported.message().substr(prefix.size());
  // The comma after the bracket shows that another item follows, which places the second staging
  // folder ahead of the first.
  EXPECT_NE(rest.find(" (was " + second.string() + "), "), std::string::npos) << rest;
  EXPECT_NE(rest.find(" (was " + staging.string() + ")"), std::string::npos) << rest;
  // The names under kept are not known beforehand, so the test counts the folders that hold x.
  // Exactly one must, since only the second tree had that file and the two trees must not be
  // merged.
  int holding_x = 0;
  for (const auto& name : kept_names) holding_x += fs::exists(folder / "kept" / name / "x");
  EXPECT_EQ(holding_x, 1);
  std::string listing = read_text(folder / "kept.json");
  EXPECT_EQ(listing.rfind("[\n  {\n    \"from\": \"" + second.string() + "\",", 0), 0u) << listing;
  EXPECT_NE(listing.find("\"done\": true"), std::string::npos);
}

// Finishing a tree stores its fingerprint, and with an unchanged tree the undo may delete it
// outright. The link inside leads to a folder the change does not own, so the removal has to take
// the link itself and not follow it.
TEST_F(JournalUndo, AFinishedTreeIsRemovedWithItsLinksButNotTheirTargets) {
  write_text(home / "elsewhere" / "keep", "k");
  Journal j = begin("Install skill");
  fs::path staging = home / ".kestrom-staging-1";
  ASSERT_TRUE(journal_new_tree_begin(engine, j, staging));
  write_text(staging / "SKILL.md", "done");
  fs::create_symlink(home / "elsewhere", staging / "link");
  ASSERT_TRUE(journal_new_tree_finish(engine, j, staging));
  // Read from the stored record, because a recovery in a later process would have only that to go
  // by.
  ASSERT_TRUE(std::get<step::NewTree>(stored(j.record.id)->steps[0]).fingerprint);
  fs::path folder = j.folder;
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::input("x")).message(), "x");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(read_text(home / "elsewhere" / "keep"), "k");
  EXPECT_FALSE(fs::exists(folder));
}

// A rename can be placed only when one of the two names exists. With both present, or neither, the
// undo cannot tell which entry is the moved one, so it stops.
TEST_F(JournalUndo, RenamesGoBackOnlyWhenExactlyOneSideIsThere) {
  fs::create_directories(home / "a");
  fs::create_directories(home / "b");
  Journal j = begin();
  ASSERT_TRUE(journal_push_step(engine, j, step::Rename{home / "a", home / "b", std::nullopt}));
  // With both sides there, the refusal names the old path a, since that place is taken and moving
  // back would overwrite it.
  std::string both = refusal(home / "a", j);
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::input("x")).message(),
            "invalid input: x; undoing it stopped: " + both);
  // Settle that journal by hand, then try the case where neither side is there.
  ASSERT_TRUE(engine.store().execute("DELETE FROM file_journals"));
  Journal k = begin();
  ASSERT_TRUE(journal_push_step(engine, k, step::Rename{home / "c", home / "d", std::nullopt}));
  // With neither side there, the refusal names the new path d, where the moved entry should have
  // been.
  std::string neither = refusal(home / "d", k);
  EXPECT_EQ(journal_abort(engine, std::move(k), LibraryError::input("x")).message(),
            "invalid input: x; undoing it stopped: " + neither);
}

// journal_rename stores the identity of the entry it moved. A folder of the same name at the
// target is therefore not enough for the undo to move it back.
TEST_F(JournalUndo, ARenameMovesBackOnlyTheEntryItMoved) {
  write_text(home / "a" / "SKILL.md", "moved");
  Journal j = begin("Rename skill");
  ASSERT_TRUE(journal_rename(engine, j, home / "a", home / "b"));
  ASSERT_TRUE(std::get<step::Rename>(stored(j.record.id)->steps[0]).identity);
  // Someone put another folder where the moved one went.
  fs::rename(home / "b", home / "moved-away");
  write_text(home / "b" / "SKILL.md", "someone else's");
  std::string blocked = refusal(home / "b", j);
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::input("x")).message(),
            "invalid input: x; undoing it stopped: " + blocked);
  EXPECT_EQ(read_text(home / "b" / "SKILL.md"), "someone else's");
  EXPECT_FALSE(fs::exists(home / "a"));
  // With the moved folder back in place, recovery finishes the undo.
  fs::remove_all(home / "b");
  fs::rename(home / "moved-away", home / "b");
  // The refused step was still stored, so once the right folder is back at b the same journal can
  // be finished.
  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(read_text(home / "a" / "SKILL.md"), "moved");
}

// The new link has the same path and the same target as the owned one, so comparing those would
// not tell them apart. The undo goes by the identity of the link itself and leaves a replacement
// alone.
TEST_F(JournalUndo, AnOwnedLinkReplacedByAnotherLinkIsLeftAlone) {
  fs::create_directories(home / "lib" / "s");
  Journal j = begin("Connect group skills to agents");
  ASSERT_TRUE(journal_make_owned_link(engine, j, home / "lib" / "s", home / "agent" / "s"));
  fs::remove(home / "agent" / "s");
  write_text(home / "spacer", "");  // keeps the next link from reusing the inode at once
  fs::create_symlink(home / "lib" / "s", home / "agent" / "s");
  std::string blocked = refusal(home / "agent" / "s", j);
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::input("x")).message(),
            "invalid input: x; undoing it stopped: " + blocked);
  EXPECT_TRUE(fs::is_symlink(home / "agent" / "s"));
}

// Splitting turns one link to a whole folder into a real folder with a link for each entry.
// Undoing must put the single link back, which means removing that real folder, so it is allowed
// only while it holds nothing real.
TEST_F(JournalUndo, SplitAliasComesBackAsOneLinkUnlessARealFileAppeared) {
  fs::create_directories(home / ".agents" / "skills" / "one");
  fs::create_directories(home / ".agents" / "skills" / "two");
  fs::create_directories(home / ".claude");
  fs::create_symlink(home / ".agents" / "skills", home / ".claude" / "skills");
  Journal j = begin("Scoped agent availability");
  ASSERT_TRUE(journal_split_alias(engine, j, home / ".claude" / "skills"));
  EXPECT_TRUE(fs::is_symlink(home / ".claude" / "skills" / "one"));
  EXPECT_FALSE(fs::is_symlink(home / ".claude" / "skills"));
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::input("x")).message(), "x");
  EXPECT_TRUE(fs::is_symlink(home / ".claude" / "skills"));
  EXPECT_EQ(fs::read_symlink(home / ".claude" / "skills"), home / ".agents" / "skills");

  Journal k = begin("Scoped agent availability");
  ASSERT_TRUE(journal_split_alias(engine, k, home / ".claude" / "skills"));
  // A real file among the links would be lost if the folder were replaced by a link again, so the
  // whole step is refused and the file keeps its content.
  write_text(home / ".claude" / "skills" / "notes.md", "real");
  std::string blocked = refusal(home / ".claude" / "skills", k);
  EXPECT_EQ(journal_abort(engine, std::move(k), LibraryError::input("x")).message(),
            "invalid input: x; undoing it stopped: " + blocked);
  EXPECT_EQ(read_text(home / ".claude" / "skills" / "notes.md"), "real");
}

// The Codex steps are written by the product's writer of config.toml and undone through the
// agents' own editor, on real TOML.
std::string codex_entry(const fs::path& skill, std::string_view enabled) {
  return "[[skills.config]]\npath = \"" + skill.string() + "\"\nenabled = " + std::string(enabled) +
         "\n";
}

// Each case begins with the entry on and lets the change turn it off. The undo then meets one of
// three situations: the value the change wrote, the earlier value, or something else. Only the
// last is refused, and the file is then left byte for byte as found.
TEST_F(JournalUndo, CodexEntriesGoBackOnlyFromTheValueTheChangeWrote) {
  fs::path config = home / ".codex" / "config.toml";
  fs::path skill = home / ".agents" / "skills" / "a" / "SKILL.md";
  const std::string on = codex_entry(skill, "true");
  const std::string off = codex_entry(skill, "false");
  struct Case {
    std::string after_change;  // what the person left in the file after the change
    bool refused;
    std::string after_undo;
  };
  const Case cases[] = {
      {off, false, on},  // still as the change left it: set back
      {on, false, on},   // set back by the person already: nothing to do
      {"", true, ""},    // a third value (entry taken out): refused, left alone
      {"garbage", true, "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_change);
    write_text(config, on);
    Journal j = begin("Deactivate skill");
    ASSERT_TRUE(codex_config_write_with_backup(engine, j, home, skill, CodexEntryState::Off));
    EXPECT_EQ(read_text(config), off);
    // Plays the person's edit between the change and its undo. In the first case it writes back
    // the same text, so nothing has really changed.
    write_text(config, c.after_change);
    LibraryError reported = journal_abort(engine, std::move(j), LibraryError::input("x"));
    // Both sides are booleans, so this also fails when a case that should pass asks for recovery.
    EXPECT_EQ(reported.kind() == LibraryErrorKind::RecoveryRequired, c.refused)
        << reported.display();
    EXPECT_EQ(read_text(config), c.after_undo);
    // A refused case leaves its row behind, and the next round's begin would then fail. For the
    // cases undone in full there is no row left to delete.
    ASSERT_TRUE(engine.store().execute("DELETE FROM file_journals"));
  }
}

// A config.toml the change created goes again with its entry, unless the person wrote into it;
// one that a link leads to, not made yet, is made where the link leads and goes again from there,
// leaving the link as it was.
TEST_F(JournalUndo, ACodexConfigTheChangeCreatedGoesAgainWhenNothingElseIsInIt) {
  const fs::path skill = home / ".agents" / "skills" / "a" / "SKILL.md";
  const fs::path dotfiles = home / "dotfiles";
  fs::create_directories(dotfiles);
  // The two loops give four rounds: a plain or a linked config, each with and without text added
  // by the person.
  for (const bool linked : {false, true}) {
    for (const std::string& added_meanwhile : {std::string(), std::string("theme = \"dark\"\n")}) {
      SCOPED_TRACE(std::string(linked ? "linked " : "") + added_meanwhile);
      fs::create_directories(home / ".codex");
      const fs::path config = home / ".codex" / "config.toml";
      // The place where the bytes land: the config path itself, or the file in dotfiles that the
      // link leads to. The checks on content use this path.
      const fs::path written = linked ? dotfiles / "config.toml" : config;
      // The target does not exist yet, so the link dangles until the change creates the file
      // behind it.
      if (linked) fs::create_symlink(written, config);
      Journal j = begin("Codex skill availability");
      ASSERT_TRUE(codex_config_write_with_backup(engine, j, home, skill, CodexEntryState::Off));
      const auto& made = std::get<step::CodexEntry>(j.record.steps.back());
      EXPECT_TRUE(made.created);
      // The step records the resolved file and not the link, so its undo works on the file it
      // created.
      EXPECT_EQ(made.config, written);
      EXPECT_EQ(read_text(written), codex_entry(skill, "false"));
      // Before the entry, so it is no key of the entry's table.
      if (!added_meanwhile.empty()) write_text(written, added_meanwhile + read_text(written));
      LibraryError reported = journal_abort(engine, std::move(j), LibraryError::input("x"));
      EXPECT_EQ(reported, LibraryError::input("x"));
      // The file survives only if someone else's text is in it. In the rounds with the theme line,
      // exactly that line is left once the entry is taken out.
      EXPECT_EQ(fs::exists(written), !added_meanwhile.empty());
      if (!added_meanwhile.empty()) {
        EXPECT_EQ(read_text(written), added_meanwhile);
      }
      // In the linked rounds the link must still be there, even when the file it leads to is gone
      // again.
      EXPECT_EQ(fs::is_symlink(config), linked);
      // Clears both paths for the next round. Removing a path that is already gone only returns
      // false and does not throw.
      fs::remove(config);
      fs::remove(written);
    }
  }
}

// Plays a process killed while moving an item aside: the record already lists the move as not
// done, and the item still lies at its old place. Storing the intention first is what lets the
// next run finish it.
TEST_F(JournalUndo, AnInterruptedKeptMoveIsFinishedByTheNextRun) {
  fs::create_directories(home / "x");
  Journal j = begin();
  ASSERT_TRUE(journal_create_dir(engine, j, home / "made"));
  fs::path from = home / "leftover";
  write_text(from / "file", "keep me");
  fs::path to = j.folder / "kept" / "11111111-2222-4333-8444-555555555555";
  // The last value is the done flag. False tells the undo that this move is still to be made.
  j.record.kept.push_back(Kept{from, to, false});
  ASSERT_TRUE(journal_store_document(engine, j.record));
  std::string id = j.record.id;
  j = Journal({}, {});
  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines) << lines.error().display();
  // The report names the item even though an earlier run listed it, so the person still learns
  // where it went.
  EXPECT_EQ(*lines, std::vector<std::string>{"Move skill (" + id +
                                             ") undone; what it had created "
                                             "was kept in " +
                                             to.string() + " (was " + from.string() + ")"});
  EXPECT_EQ(read_text(to / "file"), "keep me");
  EXPECT_FALSE(fs::exists(from));
  // The created folder goes too: finishing the kept move does not replace undoing the steps.
  EXPECT_FALSE(fs::exists(home / "made"));
}

// Later changes may build on earlier results, yet recovery takes the journals by age and stops at
// the first one it cannot undo. The newer journal must then be left whole, with its folder and its
// row.
TEST_F(JournalUndo, RecoveryUndoesOlderJournalsFirstAndStopsAtTheFirstRefusal) {
  write_text(home / "f", "v1");
  Journal older = begin("Update skill");
  ASSERT_TRUE(journal_write_file(engine, older, home / "f", "v2"));
  std::string older_id = older.record.id;
  older = Journal({}, {});
  // Sets the first journal's time to 1, against 2 for the row inserted below, so the order does
  // not depend on the clock.
  ASSERT_TRUE(engine.store().execute("UPDATE file_journals SET created_at = 1"));
  // A second stored journal (written directly: the guard keeps changes one at a time).
  JournalRecord newer{"ffffffff-0000-4000-8000-000000000000",
                      "Remove skill",
                      {step::CreateDir{home / "newer"}},
                      {},
                      {},
                      {},
                      {}};
  fs::create_directories(home / "newer");
  // The columns are filled in the order id, title, record as JSON and creation time.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO file_journals VALUES (?1, ?2, ?3, 2)",
      {SqlValue(newer.id), SqlValue(newer.title), SqlValue(*journal_record_to_json(newer))}));

  // The journal went from v1 to v2, so v3 matches neither side and the older journal is refused.
  write_text(home / "f", "v3 by the person");
  auto refused = journals_undo_all(engine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_TRUE(fs::exists(home / "newer"));
  EXPECT_TRUE(stored(newer.id));

  // Putting back the content the change wrote removes the obstacle. The second run then undoes
  // both journals, the older one first.
  write_text(home / "f", "v2");
  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Update skill (" + older_id + ") undone",
                                              "Remove skill (" + newer.id + ") undone"}));
  EXPECT_EQ(read_text(home / "f"), "v1");
  EXPECT_FALSE(fs::exists(home / "newer"));
}

// A live Journal in this process means its change may still be adding steps, so undoing it now
// would pull folders away from under it. Recovery answers busy and touches nothing.
TEST_F(JournalUndo, RecoveryLeavesAChangeThatIsStillRunningAlone) {
  Journal running = begin();
  ASSERT_TRUE(journal_create_dir(engine, running, home / "in-progress"));
  auto refused = journals_undo_all(engine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "busy: a library change is still running in this process; run recovery after it has "
            "finished");
  EXPECT_TRUE(fs::exists(home / "in-progress"));
  ASSERT_TRUE(journal_complete(engine, std::move(running)));
  // Once the change is complete there is nothing to undo, and recovery succeeds.
  EXPECT_TRUE(journals_undo_all(engine));
}

// A folder made by the change is removed when only the journal's own temporary file is in it. This
// differs from person.txt in the earlier test, which keeps its folders in place.
TEST_F(JournalUndo, AFolderHoldingOnlyTheJournalsTemporaryIsStillRemoved) {
  Journal j = begin();
  ASSERT_TRUE(journal_create_dir(engine, j, home / "x" / "y"));
  // What a write killed inside the new folder leaves behind.
  write_text(home / "x" / "y" / ".kestrom-0b6f6a8e-8f47-4c43-9a45-2b8f3a1d9c11.tmp", "");
  EXPECT_EQ(journal_abort(engine, std::move(j), LibraryError::input("x")),
            LibraryError::input("x"));
  EXPECT_FALSE(fs::exists(home / "x"));
}

// The three modes differ in the bits for group and others and in the execute bit, so restoring
// with a default mode, or keeping only the execute bit, would fail for at least one of them.
TEST_F(JournalUndo, RemovedFilesComeBackWithTheirOwnPermissions) {
  const std::vector<std::pair<std::string, fs::perms>> files = {
      {"private", fs::perms(0600)}, {"script", fs::perms(0755)}, {"owner-script", fs::perms(0700)}};
  for (const auto& [name, mode] : files) {
    write_text(home / name, name);
    // Set explicitly because a newly created file gets its mode from the process's umask.
    fs::permissions(home / name, mode);
  }
  Journal j = begin("Remove skill");
  for (const auto& [name, mode] : files) ASSERT_TRUE(journal_remove_file(engine, j, home / name));
  auto record = stored(j.record.id);
  ASSERT_TRUE(record);
  const auto* first = std::get_if<step::RemoveFile>(&record->steps.front());
  ASSERT_NE(first, nullptr);
  // The stored step holds the full permission bits, here octal 0600, in permissions, while its
  // separate mode field stays empty.
  EXPECT_EQ(first->permissions, std::optional<std::uint32_t>(0600));
  EXPECT_EQ(first->mode, std::nullopt);
  (void)journal_abort(engine, std::move(j), LibraryError::input("x"));
  for (const auto& [name, mode] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(home / name), name);
    EXPECT_EQ(fs::symlink_status(home / name).permissions(), mode);
  }
}

// The folders a killed change leaves with no row naming them.
struct UnnamedJournalFolders {
  fs::path empty;     // killed inside journal_begin: a folder and no row
  fs::path leftover;  // killed inside journal_complete: the row is gone, backups are not
};

// Builds both kinds of leftover under the given journals folder and returns their paths. The
// second holds a backup and a temporary file, so a test can see that the one is kept and the other
// dropped.
UnnamedJournalFolders unnamed_journal_folders_made(const fs::path& journals) {
  UnnamedJournalFolders made{journals / "11111111-1111-4111-8111-111111111111",
                             journals / "22222222-2222-4222-8222-222222222222"};
  fs::create_directories(made.empty);
  write_text(made.leftover / "file-0", "the person's old bytes");
  write_text(made.leftover / ".kestrom-5b0e4f1c-0c3e-4b8e-9d55-0a1b2c3d4e5f.tmp", "");
  return made;
}

TEST_F(JournalUndo, RecoveryClearsJournalFoldersNoRowNamesKeepingTheirBackups) {
  const fs::path journals = engine.path() / "library" / "journals";
  const auto [empty, leftover] = unnamed_journal_folders_made(journals);
  // A finished undo that kept items: the person's, left as it is.
  const fs::path finished = journals / "33333333-3333-4333-8333-333333333333";
  write_text(finished / "kept" / "44444444-4444-4444-8444-444444444444" / "x", "kept");
  write_text(finished / "kept.json", "[]");

  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines) << lines.error().display();
  // These folders have no row, so no change is undone and recovery has no line to report.
  EXPECT_TRUE(lines->empty());
  EXPECT_FALSE(fs::exists(empty));
  // The backup file-0 has moved into kept and the temporary file is gone, so the folder now looks
  // like that of a finished undo. The second recovery below therefore leaves it alone.
  EXPECT_EQ(names_in(leftover), (std::vector<std::string>{"kept", "kept.json"}));
  EXPECT_EQ(read_text(leftover / "kept" / "file-0"), "the person's old bytes");
  EXPECT_NE(read_text(leftover / "kept.json").find("\"done\": true"), std::string::npos);
  EXPECT_EQ(names_in(finished), (std::vector<std::string>{"kept", "kept.json"}));
  EXPECT_EQ(read_text(finished / "kept.json"), "[]");
  // A second recovery leaves the kept backups as they are.
  ASSERT_TRUE(journals_undo_all(engine));
  EXPECT_EQ(read_text(leftover / "kept" / "file-0"), "the person's old bytes");
}

// A change killed between its folder and its row leaves nothing that asks for recovery: the next
// change's begin clears the leftover itself, keeping any backup in it.
TEST_F(JournalUndo, TheNextBeginClearsAJournalFolderNoRowNames) {
  const auto [empty, leftover] =
      unnamed_journal_folders_made(engine.path() / "library" / "journals");
  // No recovery is run first: clearing the leftovers is part of this begin, and they do not make
  // it fail.
  Journal j = begin();
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(names_in(leftover), (std::vector<std::string>{"kept", "kept.json"}));
  EXPECT_EQ(read_text(leftover / "kept" / "file-0"), "the person's old bytes");
  EXPECT_TRUE(fs::is_directory(j.folder)) << "the new journal's own folder stays";
  ASSERT_TRUE(journal_complete(engine, std::move(j)));
}

// Covers the way out of a refusal: the person's content is moved aside, which frees the path, and
// the refused step can then restore the original. Neither version is lost.
TEST_F(JournalUndo, AKeepCurrentResolutionSettlesTheRefusedStep) {
  write_text(home / "f", "original");
  Journal j = begin("Update skill");
  ASSERT_TRUE(journal_write_file(engine, j, home / "f", "written"));
  write_text(home / "f", "edited since");
  fs::path folder = j.folder;
  std::string id = j.record.id;
  (void)journal_abort(engine, std::move(j), LibraryError::input("x"));
  // What the resolution does: mark the path, keep its present content, finish.
  JournalRecord record = *stored(id);
  fs::path kept_to = folder / "kept" / "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // The path being settled and the pending move are stored before anything moves, so a run killed
  // in between would still find what it was doing.
  record.resolving = home / "f";
  record.kept.push_back(Kept{home / "f", kept_to, false});
  ASSERT_TRUE(journal_store_document(engine, record));
  ASSERT_TRUE(journal_resolution_finish(engine, record));
  EXPECT_FALSE(record.refused);
  EXPECT_FALSE(record.resolving);
  EXPECT_TRUE(record.steps.empty());
  // The original is back at its place and the edited text is under kept. The "written" content is
  // in neither, being only the change's own.
  EXPECT_EQ(read_text(home / "f"), "original");
  EXPECT_EQ(read_text(kept_to), "edited since");
  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines);
  // The row outlives the resolution with no steps left, so this recovery still finds one journal,
  // closes it and reports one line for it.
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"kept", "kept.json"}));
}

}  // namespace
}  // namespace kestrom::core

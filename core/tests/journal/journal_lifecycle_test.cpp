// Beginning, storing, completing and listing journals, the settle guard, and the step operations
// on a real engine state and real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "journal/test_seams.hpp"
#include "journal_test_support.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
namespace json = contracts::json;
using journal_test::read_text;
using journal_test::Workspace;
using journal_test::write_text;

// The tests compare this with the whole display() text, prefix included, so a change of wording in
// the guard has to be made here too.
constexpr std::string_view kRecoveryFirst =
    "recovery required: an interrupted library change needs recovery first (kestrom library "
    "recovery run / recovery.run)";

// A failed query and a missing row both give an empty string, so a caller that needs a row has to
// notice the empty text itself.
std::string stored_document(EngineState& engine, const std::string& id) {
  auto row = engine.store().query_row("SELECT document FROM file_journals WHERE journal_id = ?1",
                                      {SqlValue(id)});
  if (!row || !*row) return {};
  return *(**row).text(0);
}

// Reads the record back from the database instead of from the Journal in memory, so a test can
// tell what was really stored from what is merely held. The parse check is an EXPECT because
// ASSERT cannot be used in a function that returns a value; after a failure the caller goes on
// with a default record and the test is already marked as failed.
JournalRecord stored_record(EngineState& engine, const std::string& id) {
  auto record = journal_record_from_json(stored_document(engine, id));
  EXPECT_TRUE(record);
  return record ? *record : JournalRecord{};
}

// COUNT(*) gives one row even for an empty table, so the row is dereferenced without asking
// whether it is there.
std::int64_t journal_rows(EngineState& engine) {
  auto row = engine.store().query_row("SELECT COUNT(*) FROM file_journals");
  return *(**row).integer(0);
}

// The order of the members matters: the engine is opened from the workspace, so ws has to be
// constructed before it, and it is destroyed after it. Googletest builds a new fixture for each
// test, so no journal or operation carries over from one test to the next.
class JournalLifecycle : public ::testing::Test {
 protected:
  Workspace ws;
  EngineState engine = ws.open();
  fs::path home = ws.home();
};

TEST_F(JournalLifecycle, BeginStoresAFreshDocumentAndTheGuardRefusesASecondChange) {
  auto journal = journal_begin(engine, "Install skill");
  ASSERT_TRUE(journal) << journal.error().display();
  const std::string id = journal->record.id;
  // The comparison is on the exact text, which pins the order of the keys, the lack of spaces and
  // the explicit nulls of a journal that has no steps yet.
  EXPECT_EQ(
      stored_document(engine, id),
      R"({"id":")" + id +
          R"(","title":"Install skill","steps":[],"kept":[],"refused":null,"resolving":null})");
  EXPECT_EQ(journal->folder, engine.path() / "library" / "journals" / id);
  EXPECT_TRUE(fs::is_directory(journal->folder));

  // The first journal is still open, which is enough for the guard to refuse. The refusal must
  // come before anything is made: the row count and the folder count below both stay at 1.
  auto second = journal_begin(engine, "Move skill");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kRecoveryFirst);
  EXPECT_EQ(journal_rows(engine), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(engine.path() / "library" / "journals"),
                          fs::directory_iterator()),
            1);

  // Completing takes the journal by move and removes both its row and its folder. With those gone
  // the guard lets a new change begin.
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
  EXPECT_EQ(journal_rows(engine), 0);
  EXPECT_FALSE(fs::exists(engine.path() / "library" / "journals" / id));
  EXPECT_TRUE(journals_require_settled(engine));
}

TEST_F(JournalLifecycle, GuardAsksTheOperationsTable) {
  // The rows below name a review 'r' that this test never inserts, so foreign key checks are
  // turned off first.
  ASSERT_TRUE(engine.store().execute("PRAGMA foreign_keys = OFF"));
  // An ASSERT inside this lambda leaves only the lambda, not the test. The number `at` is bound
  // once as ?3 and fills both created_at and updated_at.
  auto add = [&](const std::string& id, const std::string& phase, int at) {
    ASSERT_TRUE(engine.store().execute(
        "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
        "txn, phase, created_at, updated_at) VALUES (?1, 'r', '/r', '-', 'n', 'h', 't', ?2, ?3, "
        "?3)",
        {SqlValue(id), SqlValue(phase), SqlValue(at)}));
  };
  add("op-done", "complete", 1);
  add("op-back", "rolled_back", 2);
  EXPECT_TRUE(journals_require_settled(engine));
  // The later operation goes in first, with time 4 before time 3, yet the message must name op-a
  // before op-b. The order of the list therefore cannot come from the order of insertion.
  add("op-b", "recovery_required", 4);
  add("op-a", "staged", 3);
  auto refused = journal_begin(engine, "Move skill");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "recovery required: operations need attention before new changes: op-a, op-b");
  // The guard runs before journal_begin makes anything, so a refused change leaves neither a row
  // nor even the journals folder.
  EXPECT_EQ(journal_rows(engine), 0);
  EXPECT_FALSE(fs::exists(engine.path() / "library" / "journals"));
  // Phases are matched with their exact case. "Complete" is not taken for "complete", nor counted
  // as one more unsettled operation: it fails the guard with an error of its own, which is
  // reported in place of the op-a and op-b message.
  add("op-c", "Complete", 5);
  EXPECT_EQ(journals_require_settled(engine).error().display(),
            "incompatible state: unknown phase Complete");
}

TEST_F(JournalLifecycle, StoringTwiceSucceedsButAGoneRowStopsTheChange) {
  auto journal = journal_begin(engine, "Move skill");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal_store_document(engine, journal->record));
  // Storing an unchanged document has to count as success. Only a row that is no longer there may
  // stop a step, as the deletion below shows.
  ASSERT_TRUE(journal_store_document(engine, journal->record));
  ASSERT_TRUE(engine.store().execute("DELETE FROM file_journals"));
  // With the row gone no later undo could find the step, so the step must not run.
  auto stopped = journal_create_dir(engine, *journal, home / "never");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), LibraryErrorKind::Internal);
  EXPECT_FALSE(fs::exists(home / "never"));
  // The same rule for a database step: when the step cannot be recorded, its forward statements
  // must leave nothing behind, so the settings row must not exist afterwards.
  auto db = journal_db_step(
      engine, *journal,
      {journal_sql_new("INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 0)")},
      {journal_sql_new("DELETE FROM settings WHERE key = 'k'")});
  ASSERT_FALSE(db);
  EXPECT_FALSE(*engine.store().query_row("SELECT 1 FROM settings WHERE key = 'k'"));
}

TEST_F(JournalLifecycle, ListingReadsOldestFirstAndFailsWholeOnADamagedDocument) {
  auto listed = journals_list(engine);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The rows go in newest first, b at 20 and then a at 10, so finding a in front shows that the
  // listing sorts. The documents also leave out kept, refused and resolving, and still have to
  // parse.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO file_journals (journal_id, title, document, created_at) VALUES "
      "('b', 'B', '{\"id\":\"b\",\"title\":\"B\",\"steps\":[]}', 20), "
      "('a', 'A', '{\"id\":\"a\",\"title\":\"A\",\"steps\":[]}', 10)"));
  listed = journals_list(engine);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "a");
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO file_journals VALUES ('c', 'C', '{\"id\":\"c\",\n\"steps\":[]}', 30)"));
  auto damaged = journals_list(engine);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "internal error: missing field `title` at line 2 column 11");
}

TEST_F(JournalLifecycle, StepsRecordBeforeTheyActWithBackupsNamedByPosition) {
  write_text(home / "settings.json", "old");
  auto journal = journal_begin(engine, "Library setup");
  ASSERT_TRUE(journal);
  // Two folders are missing, so this one call records two steps, the parent first. An undo that
  // walks the steps backwards can then remove b before a.
  ASSERT_TRUE(journal_create_dir(engine, *journal, home / "a" / "b"));
  ASSERT_TRUE(journal_create_dir(engine, *journal, home / "a"));  // exists: nothing recorded
  ASSERT_TRUE(journal_write_file(engine, *journal, home / "settings.json", "new"));
  ASSERT_TRUE(journal_write_file(engine, *journal, home / "fresh.txt", "x"));
  JournalRecord record = stored_record(engine, journal->record.id);
  // Four steps come from four calls: two for a and a/b, none for the folder that already exists,
  // and one for each file. That puts settings.json at index 2, hence its backup name file-2.
  // fresh.txt at index 3 had no earlier content, so it has neither a backup nor an old hash.
  ASSERT_EQ(record.steps.size(), 4u);
  EXPECT_EQ(record.steps[0], Step(step::CreateDir{home / "a"}));
  EXPECT_EQ(record.steps[1], Step(step::CreateDir{home / "a" / "b"}));
  EXPECT_EQ(record.steps[2],
            Step(step::WriteFile{home / "settings.json", "file-2", contracts::sha256_hex("old"),
                                 contracts::sha256_hex("new")}));
  EXPECT_EQ(record.steps[3], Step(step::WriteFile{home / "fresh.txt", std::nullopt, std::nullopt,
                                                  contracts::sha256_hex("x")}));
  EXPECT_EQ(read_text(journal->folder / "file-2"), "old");
  EXPECT_EQ(read_text(home / "settings.json"), "new");
  // The journal in memory and the stored document must agree after the last step, or an undo from
  // the database would differ from one made in this process.
  EXPECT_EQ(record, journal->record);
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

// Folders the journal makes inside the engine's state are the user's alone; in the person's
// folders they get the usual mode. The journal's own folders are private as well.
TEST_F(JournalLifecycle, FoldersMadeInsideTheStateArePrivate) {
  const auto mode_of = [](const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions());
  };
  // The mode of a new folder depends on the umask of the process, so it is fixed here: 0777
  // without 022 gives the 0755 expected in the home folder. The 0700 inside the state therefore
  // cannot come from the umask and has to be asked for.
  const mode_t before = ::umask(022);
  auto journal = journal_begin(engine, "Skill removal");
  ASSERT_TRUE(journal);
  const auto state = engine.path();
  ASSERT_TRUE(journal_create_dir(engine, *journal, state / "library" / "removed" / "r1"));
  ASSERT_TRUE(journal_create_dir(engine, *journal, home / "shared" / "skill"));
  // Each level is checked, not just the last one, because one call can make several missing
  // parents and each of them has to be private.
  for (const char* folder :
       {"library", "library/journals", "library/removed", "library/removed/r1"}) {
    EXPECT_EQ(mode_of(state / folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(journal->folder), 0700u);
  EXPECT_EQ(mode_of(home / "shared"), 0755u);
  EXPECT_EQ(mode_of(home / "shared" / "skill"), 0755u);
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
  ::umask(before);
}

TEST_F(JournalLifecycle, RenameNeverReplacesWhatStandsAtItsDestination) {
  write_text(home / "a" / "SKILL.md", "mine");
  write_text(home / "b" / "SKILL.md", "theirs");
  write_text(home / "f", "file");
  auto journal = journal_begin(engine, "Rename skill");
  ASSERT_TRUE(journal);
  auto onto_folder = journal_rename(engine, *journal, home / "a", home / "b");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().display(),
            "name taken: " + (home / "b").string() + " already exists; choose a different name");
  // An empty folder is the telling case: a plain POSIX rename of a folder onto an empty one
  // succeeds and replaces it, so the refusal has to come from the journal's own handling. The same
  // holds for a file renamed onto a file, tried next.
  fs::create_directories(home / "empty");
  EXPECT_EQ(journal_rename(engine, *journal, home / "a", home / "empty").error().kind(),
            LibraryErrorKind::NameTaken);
  EXPECT_EQ(journal_rename(engine, *journal, home / "f", home / "a" / "SKILL.md").error().kind(),
            LibraryErrorKind::NameTaken);
  EXPECT_EQ(read_text(home / "b" / "SKILL.md"), "theirs");
  EXPECT_EQ(read_text(home / "a" / "SKILL.md"), "mine");
  // Each step is stored before its move is tried, and a refused rename keeps its step. The journal
  // therefore holds three renames that never happened, and the undo has to cope with them.
  EXPECT_EQ(stored_record(engine, journal->record.id).steps.size(), 3u);
  // The undo of steps that never moved anything changes nothing.
  LibraryError reported = journal_abort(engine, std::move(*journal), LibraryError::input("x"));
  EXPECT_EQ(reported.display(), "invalid input: x");
  // An undo that blindly moved each destination back to its source would have carried this folder
  // off. It stays because the undo sees that the rename never took place.
  EXPECT_TRUE(fs::is_directory(home / "empty"));
  EXPECT_EQ(read_text(home / "f"), "file");
}

TEST_F(JournalLifecycle, OwnedLinkThatCannotBeMadeLeavesNoStep) {
  write_text(home / "agent" / "skills" / "s", "a file in the way");
  auto journal = journal_begin(engine, "Connect skill to Claude");
  ASSERT_TRUE(journal);
  // The parent folder exists, so no folder step is needed, and the link's own step is taken out
  // again when the link fails. This differs from a refused rename, whose step stays.
  auto failed = journal_make_owned_link(engine, *journal, home / "lib" / "s",
                                        home / "agent" / "skills" / "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LibraryErrorKind::Unsupported);
  EXPECT_TRUE(stored_record(engine, journal->record.id).steps.empty());

  ASSERT_TRUE(
      journal_make_owned_link(engine, *journal, home / "lib" / "s", home / "agent" / "new" / "s"));
  JournalRecord record = stored_record(engine, journal->record.id);
  ASSERT_EQ(record.steps.size(), 2u);  // the missing parent, then the link with its identity
  EXPECT_EQ(record.steps[0], Step(step::CreateDir{home / "agent" / "new"}));
  auto* link = std::get_if<step::MakeOwnedLink>(&record.steps[1]);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->identity.has_value());
  // lib/s is never created in this test, so the link dangles. read_symlink reads the link itself
  // and does not need the target to exist.
  EXPECT_EQ(fs::read_symlink(home / "agent" / "new" / "s"), home / "lib" / "s");
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

TEST_F(JournalLifecycle, OwnedLinksTogetherStoreTwiceAndDropTheStepsOfLinksNotMade) {
  int stores = 0;
  // The hook runs at each store and holds a reference to the local counter, so it has to be
  // cleared before the test ends.
  detail::journal_set_stored_hook([&](const JournalRecord&) { ++stores; });
  auto journal = journal_begin(engine, "Connect group skills to agents");
  ASSERT_TRUE(journal);
  const std::vector<OwnedLinkWanted> links = {
      {home / "lib" / "a", home / "agent" / "a"},
      {home / "lib" / "b", home / "agent" / "b"},
      {home / "lib" / "c", home / "agent" / "c"},
  };
  write_text(home / "agent" / "x", "");  // the agent's folder is there: no parent to make
  // Beginning the journal stores a document too, so the counter starts again here and counts only
  // the call under test.
  stores = 0;
  ASSERT_TRUE(journal_make_owned_links(engine, *journal, links));
  EXPECT_EQ(stores, 2);  // the steps before any link, then their identities
  JournalRecord record = stored_record(engine, journal->record.id);
  ASSERT_EQ(record.steps.size(), 3u);
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* link = std::get_if<step::MakeOwnedLink>(&record.steps[i]);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->link, links[i].link);
    EXPECT_TRUE(link->identity.has_value());
    EXPECT_EQ(fs::read_symlink(links[i].link), links[i].target);
  }

  // The second of three stands where a file is: the first stays journaled, the others go.
  const std::vector<OwnedLinkWanted> more = {
      {home / "lib" / "d", home / "other" / "d"},
      {home / "lib" / "e", home / "agent" / "x"},
      {home / "lib" / "f", home / "agent" / "f"},
  };
  auto failed = journal_make_owned_links(engine, *journal, more);
  detail::journal_set_stored_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LibraryErrorKind::Unsupported);
  record = stored_record(engine, journal->record.id);
  ASSERT_EQ(record.steps.size(), 5u);  // the three, the missing parent, the one link made
  EXPECT_EQ(record.steps[3], Step(step::CreateDir{home / "other"}));
  auto* made = std::get_if<step::MakeOwnedLink>(&record.steps[4]);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->link, home / "other" / "d");
  EXPECT_TRUE(made->identity.has_value());
  // The link targets do not exist, so a plain fs::exists would follow a link that was left behind
  // and still answer false. symlink_status looks at the link itself, which makes the check
  // meaningful.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "agent" / "f")));
  EXPECT_EQ(read_text(home / "agent" / "x"), "");

  // The undo takes every link and the made folder away, and leaves the file in the way.
  EXPECT_EQ(journal_abort(engine, std::move(*journal), LibraryError::input("x")).display(),
            "invalid input: x");
  for (const auto& link : links) EXPECT_FALSE(fs::exists(fs::symlink_status(link.link)));
  EXPECT_FALSE(fs::exists(home / "other"));
  EXPECT_TRUE(fs::is_regular_file(home / "agent" / "x"));
}

TEST_F(JournalLifecycle, OwnedLinksWithIdentitiesForTheNextStoreStoreOnceAndKeepOtherFolders) {
  int stores = 0;
  detail::journal_set_stored_hook([&](const JournalRecord&) { ++stores; });
  auto journal = journal_begin(engine, "Connect group skills to agents");
  ASSERT_TRUE(journal);
  write_text(home / "agent" / "x", "");
  write_text(home / "other" / "y", "");
  const std::vector<OwnedLinkWanted> links = {
      {home / "lib" / "a", home / "agent" / "a"},
      {home / "lib" / "b", home / "other" / "b"},
      {home / "lib" / "c", home / "agent" / "c"},
  };
  stores = 0;
  ASSERT_TRUE(
      journal_make_owned_links(engine, *journal, links, OwnedLinkIdentities::StoredWithNextStore));
  EXPECT_EQ(stores, 1);  // the steps before any link; the identities wait for the next store
  // The stored steps have no identity yet while the ones in memory do. Until another store
  // happens, only this process knows the identities.
  JournalRecord record = stored_record(engine, journal->record.id);
  ASSERT_EQ(record.steps.size(), 3u);
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* stored = std::get_if<step::MakeOwnedLink>(&record.steps[i]);
    auto* held = std::get_if<step::MakeOwnedLink>(&journal->record.steps[i]);
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(stored->link, links[i].link);
    EXPECT_FALSE(stored->identity.has_value());
    EXPECT_TRUE(held->identity.has_value());
    EXPECT_EQ(fs::read_symlink(links[i].link), links[i].target);
  }

  // A link that cannot be made stops its own folder's links; the other folder's are all made,
  // and only the steps of the links made stay, stored.
  const std::vector<OwnedLinkWanted> more = {
      {home / "lib" / "d", home / "agent" / "x"},
      {home / "lib" / "e", home / "other" / "e"},
      {home / "lib" / "f", home / "agent" / "f"},
      {home / "lib" / "g", home / "other" / "g"},
  };
  stores = 0;
  auto failed =
      journal_make_owned_links(engine, *journal, more, OwnedLinkIdentities::StoredWithNextStore);
  detail::journal_set_stored_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LibraryErrorKind::Unsupported);
  // The first store puts down all four new steps, the second drops those of d and f: 3 + 4 - 2 =
  // 5. That second store also carries the identities that were waiting, so e and g have theirs in
  // the stored record although the call asked for them to wait.
  EXPECT_EQ(stores, 2);
  record = stored_record(engine, journal->record.id);
  ASSERT_EQ(record.steps.size(), 5u);  // the three, then e and g
  for (const auto& [index, link] :
       {std::pair{3, home / "other" / "e"}, {4, home / "other" / "g"}}) {
    auto* made = std::get_if<step::MakeOwnedLink>(&record.steps[index]);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->link, link);
    EXPECT_TRUE(made->identity.has_value());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "agent" / "f")));
  EXPECT_EQ(read_text(home / "agent" / "x"), "");

  EXPECT_EQ(journal_abort(engine, std::move(*journal), LibraryError::input("x")).display(),
            "invalid input: x");
  // Only e and g are taken from the second batch. The path wanted for d is the user's file
  // agent/x, which has to survive the undo and is checked separately below.
  for (const auto& wanted : {links[0], links[1], links[2], more[1], more[3]}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(wanted.link)));
  }
  EXPECT_EQ(read_text(home / "agent" / "x"), "");
  EXPECT_EQ(read_text(home / "other" / "y"), "");
}

TEST_F(JournalLifecycle, SplitAliasOfABrokenLinkRecordsNothing) {
  // The target is never created, so the alias is broken from the start. The split has to find this
  // out before it records a step, which is why the journal can simply be completed afterwards.
  fs::create_symlink(home / "gone", home / "alias");
  auto journal = journal_begin(engine, "Scoped agent availability");
  ASSERT_TRUE(journal);
  auto split = journal_split_alias(engine, *journal, home / "alias");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().display(),
            "invalid input: repair the broken parent link before changing availability");
  EXPECT_TRUE(stored_record(engine, journal->record.id).steps.empty());
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

TEST_F(JournalLifecycle, DatabaseStepsBindByTheTableAndFailWhole) {
  // An ANY column in a STRICT table keeps each value with the type it was bound with, so typeof
  // below reports the binding and not a conversion by the column.
  ASSERT_TRUE(engine.store().execute("CREATE TABLE probe (v ANY) STRICT"));
  auto journal = journal_begin(engine, "Update skill");
  ASSERT_TRUE(journal);
  std::vector<Sql> forward;
  // The list covers each kind of JSON value once, with the edges of the integers. The smallest
  // 64-bit integer is written as a subtraction because its digits alone do not fit a signed
  // literal. 18446744073709551615 is above the largest signed 64-bit integer, so it has to arrive
  // as a real, 1.844674e+19. Booleans become 1 and 0, and an array becomes its compact JSON text.
  for (auto v : {json::Value(), json::Value::boolean(true), json::Value::boolean(false),
                 json::Value::integer(-9223372036854775807 - 1),
                 json::Value::number_text("18446744073709551615"), json::Value::number_text("1.5"),
                 json::Value::string("t"),
                 json::Value::array({json::Value::integer(1), json::Value::string("a")})}) {
    forward.push_back(journal_sql_new("INSERT INTO probe (v) VALUES (?1)", {v}));
  }
  ASSERT_TRUE(journal_db_step(engine, *journal, forward, {journal_sql_new("DELETE FROM probe")}));
  // Reals are printed with a fixed format, so the expected text does not depend on how many digits
  // quote() chooses to show.
  auto rows = engine.store().query_rows(
      "SELECT typeof(v), CASE typeof(v) WHEN 'real' THEN printf('%.6e', v) ELSE quote(v) END "
      "FROM probe ORDER BY rowid");
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const auto& row : *rows) seen.push_back(*row.text(0) + " " + *row.text(1));
  EXPECT_EQ(seen, (std::vector<std::string>{"null NULL", "integer 1", "integer 0",
                                            "integer -9223372036854775808", "real 1.844674e+19",
                                            "real 1.500000e+00", "text 't'", "text '[1,\"a\"]'"}));
  // All eight inserts belong to one step, since a database step records its whole list of
  // statements together.
  ASSERT_EQ(stored_record(engine, journal->record.id).steps.size(), 1u);

  // A failing forward statement, a wrong parameter count or a query leaves rows and document.
  const std::vector<Sql> failing[] = {
      {journal_sql_new("DELETE FROM probe"), journal_sql_new("INSERT INTO nowhere VALUES (1)")},
      {journal_sql_new("DELETE FROM probe"), journal_sql_new("INSERT INTO probe (v) VALUES (?1)")},
      {journal_sql_new("DELETE FROM probe"), journal_sql_new("SELECT 1")},
  };
  // Each list starts with a DELETE that works by itself, so the 8 rows still found afterwards show
  // that the earlier statement was rolled back with the failing one. The step count must stay at 1
  // both in the database and in memory.
  for (const auto& statements : failing) {
    auto failed = journal_db_step(engine, *journal, statements, {});
    ASSERT_FALSE(failed);
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the rest of the database's message open.
    EXPECT_EQ(failed.error().message().rfind("state database: ", 0), 0u)
        << failed.error().display();
    EXPECT_EQ(engine.store().query_rows("SELECT v FROM probe")->size(), 8u);
    EXPECT_EQ(stored_record(engine, journal->record.id).steps.size(), 1u);
    EXPECT_EQ(journal->record.steps.size(), 1u);
  }
  // The undo runs the stored statements and settles the journal.
  EXPECT_EQ(journal_abort(engine, std::move(*journal), LibraryError::internal("x")).display(),
            "internal error: x");
  // The backward statement given with the step was DELETE FROM probe, so an empty table shows that
  // the undo ran it from the journal.
  EXPECT_TRUE(engine.store().query_rows("SELECT v FROM probe")->empty());
  EXPECT_EQ(journal_rows(engine), 0);
}

}  // namespace
}  // namespace kestrom::core

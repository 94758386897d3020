// Tests of the skills area: records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/workers.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace json = contracts::json;

// Every test in this group gets its own workspace and an engine opened on it. The helpers reach
// the skill_meta table by plain SQL, so a test can compare or plant exact text without relying on
// the read and write functions it is checking.
class SkillRecords : public ::testing::Test {
 protected:
  // The order of these two members matters: members are initialised as declared and destroyed in
  // reverse, so ws exists before ws.open() runs and outlives the engine opened from it.
  journal_test::Workspace ws;
  EngineState engine = ws.open();

  // Returns the document exactly as stored, with no JSON parsing, so a change in spacing or member
  // order would show. Both a failed query and a missing row come back as nullopt.
  std::optional<std::string> stored(std::string_view id) {
    auto row = engine.store().query_row("SELECT document FROM skill_meta WHERE local_id = ?1",
                                        {SqlValue(id)});
    // The first check is for a query that failed, the second for a query that worked but found no
    // row.
    if (!row || !*row) return std::nullopt;
    return *(*row)->text(0);
  }
  // Puts any text in the table, including text that is not a valid document. The ASSERT inside
  // leaves just this helper when the insert fails, and the calling test goes on.
  void store_raw(std::string_view id, std::string_view document) {
    ASSERT_TRUE(engine.store().execute(
        "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
        {SqlValue(id), SqlValue(document)}));
  }
  // One write of the metadata inside its own journal, which is then completed or undone.
  enum class End { Complete, Undo };
  // With End::Undo the result is an error even when the write itself worked, because the return
  // value of the abort is wrapped as unexpected. Callers that undo therefore expect false and then
  // look at the row.
  Result<void, LibraryError> write(std::string_view id, contracts::SkillMeta meta, End end) {
    auto journal = journal_begin(engine, "Activate skill");
    if (!journal) return unexpected(journal.error());
    auto written = skill_meta_write(engine, *journal, id, meta);
    // A failed write takes the same way out as a requested undo, so its journal is aborted rather
    // than left open. The reason passed on is the write's own error, or a made-up later failure
    // when the write had worked.
    if (!written || end == End::Undo) {
      const LibraryError reason = written ? LibraryError::internal("later step") : written.error();
      return unexpected(journal_abort(engine, std::move(*journal), reason));
    }
    return journal_complete(engine, std::move(*journal));
  }
};

// Reading an id without a row is not an error: it gives a default SkillMeta. Writing that default
// back stores the three null members and leaves out active, which appears in the text once it is
// set.
TEST_F(SkillRecords, MissingRowIsTheEmptyDocumentWrittenWithThreeNulls) {
  auto meta = skill_meta_read(engine.store(), "s1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, contracts::SkillMeta{});
  ASSERT_TRUE(write("s1", {}, End::Complete));
  EXPECT_EQ(stored("s1"), R"({"agents":null,"source":null,"baseline":null})");
}

// The undo of a write depends on what was there before. With no earlier row it deletes the row;
// with one it puts the old text back.
TEST_F(SkillRecords, FirstWriteUndoesByDeletingSecondByRestoringText) {
  auto journal = journal_begin(engine, "Activate skill");
  ASSERT_TRUE(journal);
  contracts::SkillMeta meta;
  meta.active = true;
  ASSERT_TRUE(skill_meta_write(engine, *journal, "s1", meta));
  // The write has just added its step, so the last step of the record is the database one;
  // std::get would throw if it were of another kind.
  const auto& db = std::get<step::Db>(journal->record.steps.back());
  EXPECT_EQ(db.undo, (std::vector<Sql>{journal_sql_new("DELETE FROM skill_meta WHERE local_id = ?1",
                                                       {json::Value::string("s1")})}));
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));

  // A previous text (with a member a newer program wrote) comes back byte for byte.
  const std::string previous =
      R"({"agents":{"claude":true},"source":null,"baseline":null,"future":1,"active":true})";
  // The text goes in by SQL because the member "future" is unknown to SkillMeta. An undo that
  // rebuilt the document from the parsed form could lose it, and the comparison below would fail.
  ASSERT_TRUE(engine.store().execute("UPDATE skill_meta SET document = ?1 WHERE local_id = 's1'",
                                     {SqlValue(previous)}));
  // The value must differ from the stored one; otherwise the row could look restored although
  // nothing had been undone.
  meta.active = false;
  EXPECT_FALSE(write("s1", meta, End::Undo));
  EXPECT_EQ(stored("s1"), previous);
  EXPECT_EQ(skill_meta_read(engine.store(), "s1")->agents,
            *json::value_from_json(R"({"claude":true})"));

  // For an id that never had a row, undoing must leave no row at all, not a document of nulls.
  EXPECT_FALSE(write("s2", meta, End::Undo));
  EXPECT_EQ(stored("s2"), std::nullopt);
}

// A row that does not read would have been taken as empty and overwritten: it is refused and
// kept as it is.
TEST_F(SkillRecords, UnreadableRowIsRefusedAndKept) {
  // Four ways to be unreadable: an array instead of an object, an object whose closing brace is
  // missing, a member given twice, and a member with a number where text is expected.
  const std::string unreadable[] = {"[]", R"({"agents":{})", R"({"active":true,"active":false})",
                                    R"({"installName":5})"};
  int n = 0;
  // Each text is stored under its own id, bad0 to bad3, so one case cannot affect the next.
  // Reading and writing must both refuse it with the same kind of error, and the stored text must
  // stay as it was.
  for (const std::string& text : unreadable) {
    const std::string id = "bad" + std::to_string(n++);
    store_raw(id, text);
    auto read = skill_meta_read(engine.store(), id);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), LibraryErrorKind::IncompatibleState);
    contracts::SkillMeta meta;
    meta.active = true;
    auto written = write(id, meta, End::Complete);
    ASSERT_FALSE(written) << text;
    EXPECT_EQ(written.error().kind(), LibraryErrorKind::IncompatibleState);
    EXPECT_EQ(stored(id), text);
  }
  // Four writes were refused inside an open journal. This checks that the abort in write() settled
  // each of them.
  EXPECT_TRUE(journals_require_settled(engine));
}

TEST_F(SkillRecords, FoldersOfSkillsAndAdoption) {
  const Path root = ws.home() / "lib";
  write_text(root / "demo/SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  auto id = skill_record_for_folder(engine, root / "demo");
  ASSERT_TRUE(id) << id.error();
  // Asking again for the same folder must find the row made by the first call and give the same
  // id, not adopt the folder a second time.
  EXPECT_EQ(*skill_record_for_folder(engine, root / "demo"), *id);
  EXPECT_EQ(*skill_folder_path(engine.store(), *id), root / "demo");

  auto unknown = skill_folder_path(engine.store(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), LibraryError::input("unknown skill nope; refresh the library"));
  // The two refusals differ: "demo" is a bare name with no parent path to serve as a root, while
  // root/".." has a parent but its last part cannot be a skill name.
  EXPECT_EQ(skill_record_for_folder(engine, "demo").error(),
            LibraryError::input("a skill folder needs a parent"));
  EXPECT_EQ(skill_record_for_folder(engine, root / "..").error(),
            LibraryError::input("invalid folder name"));

  auto snapshot = skill_record_read(engine.store(), *id);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->find("skill")->find("localId")->as_string(), *id);
  EXPECT_EQ(snapshot->find("skill")->find("name")->as_string(), "demo");
  ASSERT_EQ(snapshot->find("files")->as_array().size(), 1u);
  EXPECT_EQ(snapshot->find("files")->as_array()[0].find("path")->as_string(), "SKILL.md");
  // The snapshot holds one skill and one file, so restoring takes two statements: the skill row
  // first, then the file row, whose second parameter is the path.
  const auto restore = skill_record_restore_sql(*snapshot, 77);
  ASSERT_EQ(restore.size(), 2u);
  EXPECT_EQ(restore[1].params[1], json::Value::string("SKILL.md"));
}

// The rows a listing reads at once answer as the database does, across more rows than are read
// between two releases of the pages, under two roots, and for a skill adopted after the read.
TEST_F(SkillRecords, RecordedRowsAnswerAsTheDatabase) {
  // The loops make 400 folders, s0 to s199 under both lib and other. Since each name occurs twice,
  // a lookup that used the name without its root would return the wrong id.
  std::vector<std::string> folders;
  for (const char* root : {"lib", "other"}) {
    for (int i = 0; i < 200; ++i) {
      const Path folder = ws.home() / root / ("s" + std::to_string(i));
      write_text(folder / "SKILL.md", "---\nname: s\ndescription: d\n---\n");
      folders.push_back(folder.string());
    }
  }
  platform::WorkerPool workers(0);
  // This starts empty and is filled in by the adoption: the check below finds the id of other/s199
  // in it without reading the table again.
  RecordedSkills none;
  skill_folders_adopt_together(engine, folders, none, workers);
  ASSERT_EQ(skill_record_for_folder(engine, folders.back()).value(),
            *none.id_at({(ws.home() / "other").string(), "s199"}));
  // One skill, lib/s3, gets metadata and the others have none, so the loop below compares both
  // kinds of answer.
  const std::string described = *skill_record_for_folder(engine, folders[3]);
  contracts::SkillMeta meta;
  meta.source = json::Value::object();
  meta.source->set("kind", json::Value::string("github"));
  ASSERT_TRUE(write(described, meta, End::Complete));

  // Read once here and not refreshed later in the test. The skill adopted near the end is
  // therefore missing from it.
  auto recorded = recorded_skills_read(engine.store());
  ASSERT_TRUE(recorded) << recorded.error();
  for (const std::string& folder : folders) {
    const auto id = skill_record_for_folder_recorded(engine, folder, *recorded);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, *skill_record_for_folder(engine, folder)) << folder;
    EXPECT_EQ(skill_meta_read_recorded(engine.store(), *recorded, *id).value(),
              skill_meta_read(engine.store(), *id).value())
        << folder;
  }
  // The loop shows that the two ways of reading agree, which would also hold if both returned an
  // empty document. This line ties the answer to what was written.
  EXPECT_EQ(skill_meta_read_recorded(engine.store(), *recorded, described).value(), meta);

  // Adopted since the read: its id and metadata come from the database.
  const Path later = ws.home() / "lib" / "later";
  write_text(later / "SKILL.md", "---\nname: later\ndescription: d\n---\n");
  const std::string later_id = *skill_record_for_folder(engine, later);
  ASSERT_TRUE(write(later_id, meta, End::Complete));
  EXPECT_EQ(skill_record_for_folder_recorded(engine, later, *recorded).value(), later_id);
  EXPECT_EQ(skill_meta_read_recorded(engine.store(), *recorded, later_id).value(), meta);
}

TEST(SkillRecordRestore, EmptySnapshotGivesOneStatementOfNulls) {
  const auto restore = skill_record_restore_sql(json::Value::object(), 42);
  ASSERT_EQ(restore.size(), 1u);
  // The statement has nine placeholders. With no skill in the snapshot the first eight are null,
  // and the ninth, updated_at, is the time passed in, 42.
  std::vector<json::Value> params(8, json::Value());
  params.push_back(json::Value::integer(42));
  EXPECT_EQ(restore[0].params, params);
  // The statement is compared as text, so the line break and the indent before VALUES count too.
  EXPECT_EQ(restore[0].statement,
            "INSERT OR REPLACE INTO skills (local_id, root_id, name, identity, bundle_hash, "
            "origin, cloud_skill_id, created_at, updated_at)\n         VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9)");
}

TEST_F(SkillRecords, ManagedPlacements) {
  const Path placements = ws.home() / "groups";
  // The folders must exist before the calls to canonical below, which fail on a missing path. The
  // "active" placement is deliberately not created on disk.
  std::filesystem::create_directories(placements / "inactive/x");
  // Group and collection ids are built from the last part of the path, so "inactive" gives
  // g-inactive and c-inactive, and the expected pair can be told apart from any other row's.
  auto add = [&](const Path& path, int active) {
    ASSERT_TRUE(engine.store().execute(
        "INSERT INTO managed_placements (path, account_id, device_id, group_id, collection_id, "
        "active, updated_at) VALUES (?1, 'a', 'd', ?2, ?3, ?4, 0)",
        {SqlValue(path.string()), SqlValue("g-" + path.filename().string()),
         SqlValue("c-" + path.filename().string()), SqlValue(std::int64_t{active})}));
  };
  // Rows and questions both use the canonical form, so the paths still match when the temporary
  // home is reached through a link.
  add(std::filesystem::canonical(placements) / "active", 1);
  add(std::filesystem::canonical(placements) / "inactive", 0);
  const Path base = std::filesystem::canonical(placements);
  // Neither the placement nor the path below it exists on disk, so the answer has to come from
  // comparing paths with the rows.
  EXPECT_TRUE(*in_active_placement(engine.store(), base / "active/not/yet"));
  EXPECT_FALSE(*in_active_placement(engine.store(), base / "inactive/x"));
  // An inactive placement does not count as active, yet it still names the group and collection
  // that manage the path. A path under no placement gives nullopt.
  EXPECT_EQ(*managing_placement_of(engine.store(), base / "inactive/x"),
            (std::pair<std::string, std::string>{"g-inactive", "c-inactive"}));
  EXPECT_EQ(*managing_placement_of(engine.store(), base / "other"), std::nullopt);
  EXPECT_EQ(library_area_folders("/s").removed, Path("/s/library/removed"));
}

}  // namespace
}  // namespace kestrom::core

// Tests of the skills area: editor.
#include "kestrom/core/skills/editor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/journal.hpp"
#include "skills/skill_fixture.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using Path = fs::path;
using skill_test::kDemoSkillMd;
using skill_test::mode_of;
using skill_test::ok;

// The digest text, written out from the rule, for one file that is not executable.
std::string digest_line(std::string_view path, std::string_view bytes) {
  // One line is the path, the executable mark, the size in decimal and the SHA-256 in hex, with a
  // NUL between fields and a newline at the end. For docs/notes.txt holding "hello\n" the size
  // field is 6.
  std::string line(path);
  // The NUL is appended as a char: the string literal "\0" would be read as an empty C string and
  // add nothing, leaving path and mark run together.
  line += '\0';
  line += "-";
  line += '\0';
  line += std::to_string(bytes.size());
  line += '\0';
  line += contracts::sha256_hex(bytes);
  line += '\n';
  return line;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home, engine
// and SKILL.md, and no history carries over from another test.
class Editor : public ::testing::Test {
 protected:
  skill_test::SkillHome home;
  // This refers into home, so home must stay declared above it: members are initialised in order
  // of declaration.
  EngineState& engine = home.engine;
  // Only builds the path and creates nothing, so a test can also use it to check that no history
  // folder was made.
  Path history() const { return home.engine.path() / "library/history" / home.id; }
};

TEST_F(Editor, RevisionAndContentHashFollowTheRules) {
  // The size is checked first because 52 is written out below, in the expected entry and in the
  // JSON. If the demo text changes, the test stops here and not at a puzzling hash mismatch.
  ASSERT_EQ(kDemoSkillMd.size(), 52u);
  const std::string skill_line = digest_line("SKILL.md", kDemoSkillMd);
  const std::string revision = contracts::sha256_hex(kDemoSkillMd);
  // The literal hashes pin the format itself. Without them, digest_line and the code under test
  // could drift together and still agree.
  EXPECT_EQ(revision, "47290e18518d7ae89fde43ed5c64f87e5354f1f90c640138bdcc1700c23a4ffa");
  EXPECT_EQ(contracts::sha256_hex(skill_line),
            "a71bc45e2bbdca024f1abc5a042d2aceedc1f11749f2055fdd9e50826c06e529");

  auto read = skill_md_read(home.folder);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->revision, revision);
  EXPECT_EQ(read->text, kDemoSkillMd);
  EXPECT_EQ(read->content_hash, contracts::sha256_hex(skill_line));
  // The entry's hash equals the revision because both are the SHA-256 of the bare SKILL.md bytes,
  // while content_hash covers the whole digest line with path and size.
  EXPECT_EQ(read->files, (std::vector<FileEntry>{{"SKILL.md", 52, false, revision}}));
  EXPECT_EQ(folder_content_digest(home.folder), read->content_hash);

  // A supporting file changes the digest; ignored names (files and a nested .git) do not.
  home.write("docs/notes.txt", "hello\n", 0600);
  // The folder digest is the SHA-256 of the files' lines joined in path order. SKILL.md comes
  // before docs/notes.txt because "S" (0x53) is a smaller byte than "d" (0x64).
  const std::string with_notes = "838c96ee220d5d50e9c26b7589b342023f3058417538c3d0cec97989ead81ce0";
  EXPECT_EQ(contracts::sha256_hex(skill_line + digest_line("docs/notes.txt", "hello\n")),
            with_notes);
  EXPECT_EQ(skill_md_read(home.folder)->content_hash, with_notes);
  home.write(".DS_Store", "finder");
  home.write("docs/._x", "apple double");
  home.write(".git/HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(folder_content_digest(home.folder), with_notes);
  EXPECT_EQ(skill_md_read(home.folder)->content_hash, with_notes);
  // An executable script counts as "-" here: the editor reports no file as executable.
  home.write("run.sh", "#!/bin/sh\n", 0755);
  EXPECT_EQ(folder_content_digest(home.folder),
            contracts::sha256_hex(skill_line + digest_line("docs/notes.txt", "hello\n") +
                                  digest_line("run.sh", "#!/bin/sh\n")));
  // Only the entry of SKILL.md is searched for, so the other files and fields may vary. Its keys
  // are expected in alphabetical order and without spaces.
  auto json = contracts::json::to_json(skill_md_read_json(*skill_md_read(home.folder)));
  EXPECT_NE(json.find(R"({"executable":false,"path":"SKILL.md","sha256":")" + revision +
                      R"(","size":52})"),
            std::string::npos)
      << json;
}

TEST_F(Editor, DigestLimitsGiveNone) {
  struct Case {
    std::size_t files;
    std::uint64_t size_each;
    bool has_digest;
  };
  // Each limit is met from both sides: 512 files pass and 513 do not; two halves stay within the
  // byte limit, and one file a single byte over it does not.
  const Case cases[] = {
      {512, 1, true},
      {513, 1, false},
      {2, kContentDigestMaxBytes / 2, true},
      {1, kContentDigestMaxBytes + 1, false},
  };
  for (const Case& c : cases) {
    std::vector<FileEntry> entries;
    for (std::size_t i = 0; i < c.files; ++i) {
      // These entries exist only in memory. content_digest works from the stated sizes and hashes,
      // so huge sizes cost nothing here.
      entries.push_back({"f" + std::to_string(i), c.size_each, false, std::string(64, 'a')});
    }
    // Ignored entries count for nothing.
    entries.push_back({".git/objects/x", kContentDigestMaxBytes, false, std::string(64, 'b')});
    // The ignored entry would be the 513th file in the first case and would break the byte limit
    // in the third. A digest in both shows that ignored names are dropped before the limits are
    // applied.
    EXPECT_EQ(content_digest(entries).has_value(), c.has_digest) << c.files;
  }

  // On disk: 513 files, and one sparse file larger than the limit, which is not read.
  for (int i = 0; i < 512; ++i) home.write("many/" + std::to_string(i), "x");
  // The 512 files together with the fixture's SKILL.md make 513, one more than the limit.
  EXPECT_FALSE(folder_content_digest(home.folder).has_value());
  fs::remove_all(home.folder / "many");
  // The digest coming back shows that the file count was the cause, so the next refusal can only
  // come from big.bin.
  EXPECT_TRUE(folder_content_digest(home.folder).has_value());
  journal_test::write_text(home.folder / "big.bin", "");
  fs::resize_file(home.folder / "big.bin", kContentDigestMaxBytes + 1);
  EXPECT_FALSE(folder_content_digest(home.folder).has_value());
}

// Opening a fifo for reading normally blocks until a writer appears, so a reader that opened it
// would hang this test instead of failing it.
TEST_F(Editor, FifoIsNeverOpened) {
  ASSERT_EQ(::mkfifo((home.folder / "pipe").c_str(), 0600), 0);
  // The digest has no way to say why it is missing; skill_md_read reports the same folder as an
  // Internal error.
  EXPECT_FALSE(folder_content_digest(home.folder).has_value());
  auto read = skill_md_read(home.folder);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), LibraryErrorKind::Internal);
}

TEST_F(Editor, SaveChecksTextAndRevisionAndKeepsHistory) {
  const std::string rev0 = contracts::sha256_hex(kDemoSkillMd);
  // The revision passed is the current one, so the refusal can only be about the text.
  auto bad = skill_md_save(engine, home.id, "# no front matter\n", rev0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid input: SKILL.md needs front matter between --- lines with non-empty name "
            "and description");

  // Revisions are compared as exact text: the same hash in upper-case hex counts as stale. The
  // cast to unsigned char is needed because std::toupper is undefined for negative values.
  const std::string upper = [&] {
    std::string s = rev0;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (const std::string& stale : {std::string(64, '0'), upper}) {
    auto refused = skill_md_save(engine, home.id, kDemoSkillMd, stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "review is stale: this skill changed on disk; your draft is kept. Reload before "
              "saving again");
  }

  // The same text writes nothing at all.
  EXPECT_EQ(ok(skill_md_save(engine, home.id, kDemoSkillMd, rev0)), rev0);
  EXPECT_FALSE(fs::exists(history()));
  // A history folder that does not exist lists as empty, not as an error.
  EXPECT_EQ(editor_history_list(engine, home.id)->size(), 0u);

  const std::string v1 = "---\nname: demo\ndescription: Version one\n---\n";
  const std::string v2 = "---\nname: demo\ndescription: Version two\n---\n";
  // The clock is set before each save because the entry's time comes from it. Two different
  // milliseconds make the order of the entries certain.
  home.clock.set_millis(1'700'000'000'123);
  auto rev1 = skill_md_save(engine, home.id, v1, rev0);
  ASSERT_TRUE(rev1) << rev1.error();
  home.clock.set_millis(1'700'000'000'456);
  // Each save returns the revision of what it wrote, and the next save must pass that on. Passing
  // rev0 again here would be refused as stale.
  auto rev2 = skill_md_save(engine, home.id, v2, *rev1);
  ASSERT_TRUE(rev2) << rev2.error();
  EXPECT_EQ(*rev2, contracts::sha256_hex(v2));
  EXPECT_EQ(home.read("SKILL.md"), v2);

  auto listed = editor_history_list(engine, home.id);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // A name is the time in milliseconds, padded to 16 digits, then a lower-case version 4 UUID. The
  // padding makes names sort by time: 1700000000456 has 13 digits and gets three zeros in front.
  const std::regex name(
      R"(^\d{16}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  // The newest entry comes first.
  EXPECT_EQ((*listed)[0].saved_at, 1'700'000'000'456);
  EXPECT_EQ((*listed)[1].saved_at, 1'700'000'000'123);
  EXPECT_TRUE((*listed)[0].revision_id.starts_with("0001700000000456-"));
  for (const HistoryEntry& entry : *listed) {
    EXPECT_TRUE(std::regex_match(entry.revision_id, name)) << entry.revision_id;
  }
  // An entry holds the text that a save replaced, not the text it wrote. The save at ...456 wrote
  // v2 and so kept v1, and the one at ...123 kept the demo text. v2 itself is only in SKILL.md.
  EXPECT_EQ((*listed)[0].bytes, v1.size());
  EXPECT_EQ(ok(skill_revision_get(engine, home.id, (*listed)[0].revision_id)), v1);
  EXPECT_EQ(ok(skill_revision_get(engine, home.id, (*listed)[1].revision_id)),
            std::string(kDemoSkillMd));
  EXPECT_EQ(
      contracts::json::to_json(history_entry_json((*listed)[1])),
      R"({"bytes":52,"revisionId":")" + (*listed)[1].revision_id + R"(","savedAt":1700000000123})");
}

TEST_F(Editor, LinkedSkillMdIsNotWrittenThrough) {
  const Path elsewhere = home.ws.root.path() / "elsewhere.md";
  // The target holds the demo text, so the revision passed below matches what is read through the
  // link. The refusal is then about the link and not about a stale revision.
  journal_test::write_text(elsewhere, std::string(kDemoSkillMd));
  fs::remove(home.folder / "SKILL.md");
  fs::create_symlink(elsewhere, home.folder / "SKILL.md");
  auto refused = skill_md_save(engine, home.id, "---\nname: x\ndescription: y\n---\n",
                               contracts::sha256_hex(kDemoSkillMd));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this SKILL.md is a link; edit the file it points to");
  EXPECT_EQ(journal_test::read_text(elsewhere), kDemoSkillMd);
}

TEST_F(Editor, HistoryListsOnlyItsOwnNamesAndIdsMustBeUuids) {
  const std::string kept = "0000000000000042-0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& file :
       {kept + ".md", std::string("notes.md"), std::string("12-a.md.md"),
        std::string("0000000000000042-not-a-uuid.md"), kept + ".md.md", kept + ".txt"}) {
    journal_test::write_text(history() / file, "old\n");
  }
  auto listed = editor_history_list(engine, home.id);
  ASSERT_TRUE(listed) << listed.error();
  // Only the first name has the full shape of digits, UUID and one .md. Its time, 42, is read from
  // the digits of the name and not from the file's own times; the 4 bytes are "old\n".
  EXPECT_EQ(*listed, (std::vector<HistoryEntry>{{kept, 42, 4}}));
  EXPECT_EQ(ok(skill_revision_get(engine, home.id, kept)), "old\n");

  struct Case {
    std::string revision;
    std::string message;
  };
  // A revision with a colon, slash or backslash is invalid before any lookup. The last two are
  // well formed but unknown: "notes" stays unknown although notes.md lies in the folder, since
  // that is not a history name.
  const Case cases[] = {
      {"a:b", "invalid input: invalid revision"},
      {"../x", "invalid input: invalid revision"},
      {"a/b", "invalid input: invalid revision"},
      {"a\\b", "invalid input: invalid revision"},
      {"notes", "invalid input: unknown revision"},
      {"0000000000000001-0f8fad5b-d9cb-469f-a165-70867728950e", "invalid input: unknown revision"},
  };
  for (const Case& c : cases) {
    auto got = skill_revision_get(engine, home.id, c.revision);
    ASSERT_FALSE(got) << c.revision;
    EXPECT_EQ(got.error().display(), c.message) << c.revision;
  }
  // A local id is joined into a path only when it is a UUID.
  for (const std::string& id : {std::string("../../etc"), std::string("x"), std::string()}) {
    // The revision asked for below does exist under the right id, so only the id can be the reason
    // for the failure.
    EXPECT_FALSE(editor_history_list(engine, id)) << id;
    EXPECT_FALSE(skill_revision_get(engine, id, kept)) << id;
  }
}

TEST_F(Editor, SaveFileRefusesPathsOutsideTheSupportingFiles) {
  // SKILL.md is refused in any case at the top level, because skill_md_save with its front matter
  // check is the way to write it. The others are not plain relative paths: empty or dot
  // components, backslashes, a colon.
  for (const std::string& path :
       {std::string("skill.md"), std::string("SKILL.md"), std::string("a//b"), std::string("./a"),
        std::string("a/../b"), std::string("a\\b"), std::string("c:x"), std::string(""),
        std::string("a/"), std::string("..")}) {
    auto refused = skill_file_save(engine, home.id, path, "x", std::nullopt);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().display(),
              "invalid input: only supporting files inside this skill can be saved here")
        << path;
  }
  // Only the top-level SKILL.md is special; a file of that name in a subfolder is an ordinary
  // supporting file.
  EXPECT_EQ(ok(skill_file_save(engine, home.id, "docs/SKILL.md", "x", std::nullopt)),
            contracts::sha256_hex("x"));
  EXPECT_EQ(home.read("SKILL.md"), kDemoSkillMd);
}

TEST_F(Editor, SaveFileCreatesFoldersAndBacksUpWhatItReplaces) {
  // A stale save creates nothing.
  auto stale = skill_file_save(engine, home.id, "new/dir/file.txt", "hi", std::string(64, 'a'));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "this file changed on disk; your draft is kept. Reload before saving");
  // The revision is checked before any parent folder is made, so a refused save leaves no empty
  // folders behind.
  EXPECT_FALSE(fs::exists(home.folder / "new"));

  EXPECT_EQ(ok(skill_file_save(engine, home.id, "new/dir/file.txt", "hi", std::nullopt)),
            contracts::sha256_hex("hi"));
  EXPECT_EQ(home.read("new/dir/file.txt"), "hi");

  // A private file and a script keep their permission bits; the old bytes go to file-history.
  home.write("secret.txt", "private\n", 0600);
  home.write("run.sh", "#!/bin/sh\n", 0755);
  // No revision means that the caller expects no file there. As secret.txt exists, the save is
  // refused and cannot overwrite it unseen.
  EXPECT_FALSE(skill_file_save(engine, home.id, "secret.txt", "new", std::nullopt));
  ASSERT_TRUE(
      skill_file_save(engine, home.id, "secret.txt", "new\n", contracts::sha256_hex("private\n")));
  ASSERT_TRUE(skill_file_save(engine, home.id, "run.sh", "#!/bin/sh\necho\n",
                              contracts::sha256_hex("#!/bin/sh\n")));
  EXPECT_EQ(home.read("secret.txt"), "new\n");
  EXPECT_EQ(mode_of(home.folder / "secret.txt"), 0600u);
  EXPECT_EQ(mode_of(home.folder / "run.sh"), 0755u);
  // Each backup lies in a folder named by a UUID and keeps its own file name. The map must hold
  // exactly two: new/dir/file.txt replaced nothing, so it has no backup.
  std::map<std::string, std::string> backups;
  for (const auto& folder : fs::directory_iterator(engine.path() / "library/file-history")) {
    EXPECT_TRUE(contracts::is_uuid(folder.path().filename().string()));
    for (const auto& file : fs::directory_iterator(folder.path())) {
      backups[file.path().filename().string()] = journal_test::read_text(file.path());
    }
  }
  EXPECT_EQ(backups, (std::map<std::string, std::string>{{"run.sh", "#!/bin/sh\n"},
                                                         {"secret.txt", "private\n"}}));
}

TEST_F(Editor, SaveFileRefusesLinksFoldersAndFilesOnTheWay) {
  const Path outside = home.ws.root.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, home.folder / "lnk");
  // This link dangles, as outside/f does not exist. A save that took it for a missing file would
  // create that file outside the skill.
  fs::create_symlink(outside / "f", home.folder / "flink");
  fs::create_directories(home.folder / "docs/empty");
  home.write("plain.txt", "p");
  struct Case {
    std::string path;
    std::string message;
  };
  // The messages name the resolved folder, so the expected paths are built from the canonical one;
  // the temporary folder may itself be reached through a link.
  const Path root = fs::canonical(home.folder);
  // The first two cases fail on a parent along the way, the last two on the target itself.
  const Case cases[] = {
      {"lnk/x.txt", (root / "lnk").string() + " is a link; links inside a skill are not followed"},
      {"plain.txt/x", (root / "plain.txt").string() + " is a file, not a folder"},
      {"flink", "links are not edited"},
      {"docs/empty", "only files can be saved"},
  };
  for (const Case& c : cases) {
    auto refused = skill_file_save(engine, home.id, c.path, "x", std::nullopt);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().message(), c.message) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Editor, SavesWaitForAStoredJournal) {
  auto journal = journal_begin(engine, "Update skill");
  // From here until journal_complete a journal is stored, and both saves are tried in that time.
  // Their inputs are otherwise valid, so only the journal can stop them.
  ASSERT_TRUE(journal);
  const std::string rev0 = contracts::sha256_hex(kDemoSkillMd);
  auto md = skill_md_save(engine, home.id, "---\nname: a\ndescription: b\n---\n", rev0);
  auto file = skill_file_save(engine, home.id, "x.txt", "x", std::nullopt);
  // The journal is completed before the results are checked, because a failing ASSERT returns at
  // once and would leave it stored.
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
  ASSERT_FALSE(md);
  ASSERT_FALSE(file);
  EXPECT_EQ(md.error().kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_EQ(file.error().kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_EQ(home.read("SKILL.md"), kDemoSkillMd);
  EXPECT_FALSE(fs::exists(home.folder / "x.txt"));
}

}  // namespace
}  // namespace kestrom::core

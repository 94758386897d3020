/*
 * Covers the path of a skill folder into the library's records and out again as an exported
 * bundle. Files read from disk are paired with executable flags into a capture, the capture is
 * upserted as a skill row with its file rows, and identity events are appended beside it. Other
 * tests cover the checks around that path: which folders count as skills, how read errors are
 * worded, and when a replaced root is refused. The export tests need no database, only a folder
 * that does not exist yet.
 */
#include "kestrom/core/state/library_rows.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::RawDb;
using testing::TempDir;

// Gives each test a new database holding one root, 'r1', and a clock that stands at 1000 until the
// test moves it. The root has to be there first because skill rows refer to it by foreign key.
class LibraryRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateStoreOptions options;
    options.clock = &clock_;
    auto store = state_store_open(tmp_ / "state.sqlite3", options);
    ASSERT_TRUE(store) << store.error();
    store_.emplace(std::move(*store));
    ASSERT_TRUE(store_->execute(
        "INSERT INTO roots (root_id, path, identity, bound_at) VALUES ('r1', '/lib', '-', 0)"));
  }
  // Reads through a separate connection to the same file, so a test sees what was committed and
  // not the store's own view. Values come back as text, with SQL NULL as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return RawDb(tmp_ / "state.sqlite3", true).rows(sql);
  }

  // Members are destroyed in reverse order: the store goes first, then the clock it holds a
  // pointer to, then the folder with the database file. Keep this order.
  TempDir tmp_;
  contracts::ManualClock clock_{1000};
  std::optional<StateStore> store_;
};

// The root and name pick the row. A second upsert of 'alpha' under 'r1' keeps its local id, while
// a new name gets a new one.
TEST_F(LibraryRowsTest, UpsertKeepsTheLocalIdAndReplacesTheFileRows) {
  SkillCapture first{"1:2:-:-", {{"SKILL.md", "1:3:-:-", false}, {"run.sh", "1:4:-:-", true}}};
  auto id = skill_record_upsert(*store_, "r1", "alpha", first, std::string("h1"), kOriginInstalled);
  ASSERT_TRUE(id) << id.error();
  // Set by plain SQL because the upsert has no argument for it; finding 'c9' later proves that the
  // second upsert updates the row in place instead of deleting and inserting it.
  ASSERT_TRUE(
      store_->execute("UPDATE skills SET cloud_skill_id = 'c9' WHERE local_id = ?1", {*id}));

  // Moving the clock separates the two times: created_at must stay 1000 while updated_at becomes
  // 2000.
  clock_.set_seconds(2000);
  SkillCapture second{"1:5:-:-", {{"SKILL.md", "1:6:-:-", false}}};
  // A missing hash is written as NULL over the earlier 'h1', not taken as "leave it as it was".
  auto again = skill_record_upsert(*store_, "r1", "alpha", second, std::nullopt, kOriginAdopted);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(rows("SELECT identity, bundle_hash, origin, cloud_skill_id, created_at, updated_at "
                 "FROM skills"),
            (std::vector<std::vector<std::string>>{
                {"1:5:-:-", "NULL", "adopted", "c9", "1000", "2000"}}));
  // The second capture has no run.sh, so its row must be gone: the file rows are replaced as a
  // set, not merged by path.
  EXPECT_EQ(rows("SELECT path, identity, executable FROM skill_files"),
            (std::vector<std::vector<std::string>>{{"SKILL.md", "1:6:-:-", "0"}}));

  // A capture without files is accepted and leaves a skill row with no file rows.
  auto empty = skill_record_upsert(*store_, "r1", "beta", {"-", {}}, std::nullopt, kOriginAdopted);
  ASSERT_TRUE(empty);
  EXPECT_NE(*empty, *id);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skill_files WHERE local_id = '" + *empty + "'")[0][0], "0");

  // A root that is not recorded: the foreign key refuses the row.
  auto orphan = skill_record_upsert(*store_, "nope", "x", first, std::nullopt, kOriginAdopted);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message().rfind("state database: ", 0), 0u);
}

// Both events are recorded at 1000, so only seq tells their order.
TEST_F(LibraryRowsTest, IdentityEventsKeepNullsAndIncreasingNumbers) {
  ASSERT_TRUE(identity_event_record(*store_, "s1", identity_event::kSkillAdopted, std::nullopt,
                                    std::nullopt));
  ASSERT_TRUE(identity_event_record(*store_, "s1", identity_event::kExecutableSet,
                                    std::string("run.sh"), std::string("on")));
  EXPECT_EQ(rows("SELECT seq, subject, kind, old_value, new_value, at FROM identity_events"),
            (std::vector<std::vector<std::string>>{
                {"1", "s1", "skill_adopted", "NULL", "NULL", "1000"},
                {"2", "s1", "executable_set", "run.sh", "on", "1000"}}));
}

// Three files with two flags give two records: 'a' is executable, 'b' is not, and 'c' is dropped
// because it has no flag.
TEST(SkillCaptureTest, FilesTakeTheFlagAtTheirPositionAndOnlyAsManyAsBoth) {
  platform::FileIdentity folder{1, 2, std::nullopt, std::nullopt, std::nullopt};
  std::vector<platform::SkillFile> files(3);
  files[0].path = "a";
  files[1].path = "b";
  files[2].path = "c";
  // Makes the identity of 'b' differ from that of 'a', so a record built from the wrong position
  // would show.
  files[1].identity.volume = 7;
  SkillCapture capture = skill_files_capture(folder, files, {true, false});
  EXPECT_EQ(capture.identity, platform::file_identity_format(folder));
  ASSERT_EQ(capture.files.size(), 2u);
  EXPECT_EQ(capture.files[0],
            (SkillFileRecord{"a", platform::file_identity_format(files[0].identity), true}));
  EXPECT_EQ(capture.files[1].identity, platform::file_identity_format(files[1].identity));
  EXPECT_FALSE(capture.files[1].executable);
  EXPECT_EQ(unknown_identity_text(), "-");
}

TEST(SkillMdTest, OnlyARegularFileInAVisibleFolderCounts) {
  TempDir tmp;
  const auto make = [&tmp](const std::string& dir) {
    std::filesystem::create_directories(tmp / dir);
    return tmp / dir;
  };
  std::ofstream(make("plain") / "SKILL.md") << "x";
  std::ofstream(make(".hidden") / "SKILL.md") << "x";
  // Here SKILL.md is itself a directory, so a check for the name alone would wrongly accept the
  // folder.
  std::filesystem::create_directories(make("dir") / "SKILL.md");
  // The link points to a regular SKILL.md that does count in its own folder; the expected false
  // shows that the link is not followed.
  std::filesystem::create_symlink(tmp / "plain" / "SKILL.md", make("link") / "SKILL.md");
  make("empty");
  auto root = platform::root_open(tmp.path().string());
  ASSERT_TRUE(root);
  const std::pair<const char*, bool> cases[] = {{"plain", true},  {".hidden", false},
                                                {"dir", false},   {"link", false},
                                                {"empty", false}, {"absent", false}};
  for (auto [name, expected] : cases) {
    // The result has two layers: the call must succeed even for the folder that does not exist,
    // and the answer inside it is then false.
    auto has = folder_has_skill_md(*root, name);
    ASSERT_TRUE(has) << name << ": " << has.error();
    EXPECT_EQ(*has, expected) << name;
  }
}

TEST(SkillReadErrorTest, AnUnsupportedPathIsRefusedForSync) {
  auto refused = skill_read_error_from_platform(platform::PlatformError::bundle(
      contracts::BundleError::unsupported_path("bin/CON.md", contracts::PathRuleReason::Reserved)));
  EXPECT_EQ(refused.kind(), LibraryErrorKind::Refused);
  EXPECT_EQ(refused.reason(), "unsupported_entry");
  EXPECT_EQ(refused.display(),
            "invalid input: Can't sync: bin/CON.md isn't supported. Remove it or move the skill.");
  auto other = skill_read_error_from_platform(
      platform::PlatformError::bundle(contracts::BundleError::missing_skill_md()));
  EXPECT_EQ(other.kind(), LibraryErrorKind::Input);
  auto busy = skill_read_error_from_platform(
      platform::PlatformError::in_use("read", "a", platform::Cause::os(EBUSY)));
  EXPECT_EQ(busy.kind(), LibraryErrorKind::Busy);
}

TEST(ManagedRootTest, AReplacementIsRefusedOnlyForAManagedRootThatChanged) {
  platform::FileIdentity found{1, 2, std::nullopt, std::nullopt, std::nullopt};
  const std::string same = platform::file_identity_format(found);
  platform::FileIdentity other = found;
  // Same volume, different file id: enough to count as another folder.
  other.file_id = 3;
  EXPECT_FALSE(managed_root_replacement_refusal("managed", found, same));
  EXPECT_FALSE(managed_root_replacement_refusal("library", found, "-"));
  EXPECT_FALSE(
      managed_root_replacement_refusal("library", found, platform::file_identity_format(other)));
  // For a managed root an unknown recorded identity, "-", is refused just like a different one,
  // since neither shows that the folder found is the one recorded. A 'library' root passes in both
  // cases.
  for (const std::string& recorded : {std::string("-"), platform::file_identity_format(other)}) {
    auto refusal = managed_root_replacement_refusal("managed", found, recorded);
    ASSERT_TRUE(refusal) << recorded;
    EXPECT_EQ(refusal->display(),
              "review is stale: Kestrom manages this folder for group skills, so a replacement "
              "can't be accepted for it. It was left as it is.");
  }
}

TEST(BundleExportTest, WritesTheManifestAndNumberedFilesIntoANewFolder) {
  std::vector<platform::SkillFile> files(3);
  files[0].path = "scripts/run.sh";
  files[0].bytes = "#!/bin/sh\n";
  files[1].path = "SKILL.md";
  files[1].bytes = "---\nname: a\ndescription: b\n---\n";
  files[2].path = "notes.txt";
  files[2].bytes = "n";
  // The flags follow the order of the files as given here, before the manifest sorts them, so the
  // first one belongs to run.sh.
  auto bundle = bundle_from_entries(files, {true, false, false});
  ASSERT_TRUE(bundle) << bundle.error();

  TempDir tmp;
  const auto out = tmp / "export";
  ASSERT_TRUE(bundle_write_folder(*bundle, out));
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(out / "manifest.json"), contracts::manifest_write_canonical(bundle->manifest()));
  // Manifest order is path byte order: SKILL.md, notes.txt, scripts/run.sh.
  EXPECT_EQ(read(out / "files" / "0"), files[1].bytes);
  EXPECT_EQ(read(out / "files" / "1"), files[2].bytes);
  EXPECT_EQ(read(out / "files" / "2"), files[0].bytes);
  EXPECT_FALSE(std::filesystem::exists(out / "files" / "3"));
  // SKILL.md was given second but comes first in the manifest, since 'S' (0x53) sorts before 'n'
  // (0x6E) and 's' (0x73). An empty list has no position at all, which is distinct from 0.
  EXPECT_EQ(skill_md_position(bundle->manifest().files()), 0u);
  EXPECT_EQ(skill_md_position({}), std::nullopt);

  // Even a folder written by the same call a moment ago is refused, so an export never mixes with
  // earlier content.
  auto again = bundle_write_folder(*bundle, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(again.error().message().rfind(out.string() + " (must not exist yet): ", 0), 0u)
      << again.error();

  auto refused = bundle_from_entries({files[0]}, {false});  // no SKILL.md
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Input);
}

TEST(BundleExportTest, ADestinationWithTrailingSlashesNamesTheSameNewFolder) {
  std::vector<platform::SkillFile> files(1);
  files[0].path = "SKILL.md";
  files[0].bytes = "---\nname: a\ndescription: b\n---\n";
  auto bundle = bundle_from_entries(files, {false});
  ASSERT_TRUE(bundle) << bundle.error();
  for (const std::string suffix : {"/", "//"}) {
    // A new temporary folder for each suffix, because the first write needs a destination that
    // does not exist yet.
    TempDir tmp;
    const auto out = tmp / "export";
    ASSERT_TRUE(bundle_write_folder(*bundle, out.string() + suffix)) << suffix;
    EXPECT_TRUE(std::filesystem::is_regular_file(out / "manifest.json")) << suffix;
    EXPECT_TRUE(std::filesystem::is_regular_file(out / "files" / "0")) << suffix;
    // Written once, the folder exists: the same path with the slash is refused, not merged into.
    auto again = bundle_write_folder(*bundle, out.string() + suffix);
    ASSERT_FALSE(again) << suffix;
    EXPECT_EQ(again.error().kind(), LibraryErrorKind::Input);
  }
}

}  // namespace
}  // namespace kestrom::core

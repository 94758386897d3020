/*
 * Checks scanning, adopting, rebinding, flagging and exporting skill folders, with real files and
 * a real store. A test builds folders under lib_, adopts some, changes them on disk and compares
 * what a scan says with the rows and events in the store. A scan sets what is on disk against the
 * record that adoption made, so adoption has to come before the change being tested. A rebind then
 * makes the record match the disk again.
 */
#include "kestrom/core/library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/library/roots.hpp"
#include "kestrom/platform/workers.hpp"
#include "library_fixture.hpp"

namespace kestrom::core {
namespace {

using testing::LibraryTest;
namespace fs = std::filesystem;
using K = SkillScanState::Kind;

class SkillsTest : public LibraryTest {
 protected:
  // Gives "name: state" lines in scan order, which tests also index by position. A scan may itself
  // record a rename, so calling this twice can give different lines.
  std::vector<std::string> scan_lines() {
    auto scanned = library_scan(state(), lib_.string());
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().display());
    std::vector<std::string> out;
    if (!scanned) return out;
    for (const auto& e : *scanned) out.push_back(e.name + ": " + skill_scan_state_text(e.state));
    return out;
  }
  // Returns the new local id, or an empty string after a recorded failure, so a test can go on to
  // its next check.
  std::string adopt(const std::string& name) {
    auto adopted = skill_adopt(state(), lib_.string(), name);
    EXPECT_TRUE(adopted) << (adopted ? "" : adopted.error().display());
    return adopted ? *adopted->local_id : "";
  }
  // Keeps the nine permission bits and drops the file type, so results compare directly with
  // values such as 0644.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(SkillsTest, ScanFindsSkillFoldersOnly) {
  make_skill(lib_, "beta", {{"tool.sh", "echo\n"}});
  make_skill(lib_, "Alpha");
  // This one, the folder without SKILL.md and the loose file must not appear at all, unlike the
  // link, which is listed with a note.
  make_skill(lib_, ".hidden");
  fs::create_directories(lib_ / "no-skill-md");
  // Lies outside the library, so the scan can reach it only through the link.
  make_skill(base_, "outside");
  fs::create_directory_symlink(base_ / "outside", lib_ / "linked");
  write(lib_ / "loose.md", "not a folder");

  auto scanned = library_scan(state(), lib_.string());
  ASSERT_TRUE(scanned) << scanned.error().display();
  ASSERT_EQ(scanned->size(), 3u);
  EXPECT_EQ((*scanned)[0].name, "Alpha");  // byte order: upper case first
  EXPECT_EQ((*scanned)[1].name, "beta");
  // A link to a skill folder is left out, and said so.
  const SkillScanEntry& linked = (*scanned)[2];
  EXPECT_EQ(linked.name, "linked");
  EXPECT_FALSE(linked.bundle_hash);
  ASSERT_TRUE(linked.note);
  EXPECT_TRUE(linked.note->starts_with("left out: linked is a symbolic link")) << *linked.note;
  // Drops the link's entry, leaving the two real folders for the checks below.
  scanned->pop_back();
  for (const auto& e : *scanned) {
    EXPECT_EQ(e.state, SkillScanState::of(K::Unadopted));
    EXPECT_FALSE(e.local_id);
    EXPECT_TRUE(e.files.empty());
    // A hash is computed even for folders that were never adopted.
    ASSERT_TRUE(e.bundle_hash);
  }
  // Nothing was recorded by scanning an unrecorded root.
  EXPECT_TRUE(rows("SELECT 1 FROM roots").empty());
}

TEST_F(SkillsTest, AdoptRecordsTheFolderAndRefusesTwice) {
  make_skill(lib_, "demo", {{"bin/run", "#!/bin/sh\n"}});
  ::chmod((lib_ / "demo" / "bin" / "run").c_str(), 0755);
  auto adopted = skill_adopt(state(), lib_.string(), "demo");
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(adopted->state, SkillScanState::of(K::Present));
  // Straight after adoption the content on disk and the record are the same, which is what present
  // means.
  EXPECT_EQ(adopted->bundle_hash, adopted->recorded_bundle_hash);
  // Byte order again: the upper-case S of SKILL.md sorts before bin.
  EXPECT_EQ(adopted->files, (std::vector<SkillFileView>{{"SKILL.md", false, FlagSource::Disk},
                                                        {"bin/run", true, FlagSource::Disk}}));
  EXPECT_EQ(rows("SELECT path, executable FROM skill_files ORDER BY path"),
            (std::vector<std::vector<std::string>>{{"SKILL.md", "0"}, {"bin/run", "1"}}));
  EXPECT_EQ(rows("SELECT name, origin, identity, bundle_hash FROM skills"),
            (std::vector<std::vector<std::string>>{
                {"demo", "adopted", identity_text(lib_ / "demo"), *adopted->bundle_hash}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"skill_adopted|" + *adopted->local_id + "|NULL|" +
                                                identity_text(lib_ / "demo")}));

  auto twice = skill_adopt(state(), lib_.string(), "demo");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            LibraryError::conflict("demo already has a local identity; see `library scan`"));
  fs::create_directories(lib_ / "plain");
  auto plain = skill_adopt(state(), lib_.string(), "plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), LibraryError::input((lib_ / "plain").string() +
                                               " is not a skill folder (no SKILL.md)"));
  // Its SKILL.md is valid, so the leading dot alone must be what rules it out.
  make_skill(lib_, ".dot");
  EXPECT_FALSE(skill_adopt(state(), lib_.string(), ".dot"));
}

// Many adoptions with their folders read on a pool's threads: in the given order, each gives what
// its own adoption gives, refusals included, and the good ones are recorded as one adoption is.
TEST_F(SkillsTest, AdoptEachReadsAheadAndRecordsInOrder) {
  std::vector<std::pair<std::string, std::string>> places;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    make_skill(lib_, name, {{"scripts/run.sh", "#!/bin/sh\n"}, {"notes/private.md", "mine\n"}});
    ::chmod((lib_ / name / "scripts" / "run.sh").c_str(), 0700);
    ::chmod((lib_ / name / "notes" / "private.md").c_str(), 0600);
    places.emplace_back(lib_.string(), name);
  }
  // An empty folder adds no file, so this skill must still report three files like the others.
  fs::create_directories(lib_ / "skill-3" / "empty");
  fs::create_directories(lib_ / "plain");
  make_skill(base_, "elsewhere");
  // Has a SKILL.md, but as a link to a file outside the folder, which must not make it a skill
  // folder.
  fs::create_directories(lib_ / "linked-md");
  fs::create_symlink(base_ / "elsewhere" / "SKILL.md", lib_ / "linked-md" / "SKILL.md");
  // Adopted beforehand, so its place in the batch has to be refused.
  const std::string first = adopt("skill-0");
  // The refusals are put among the good places, at positions 5 and 9, so a result that slips out
  // of its position shows up. The batch then has 42 places.
  places.emplace(places.begin() + 5, lib_.string(), "plain");
  places.emplace(places.begin() + 9, lib_.string(), "linked-md");
  std::map<std::string, std::string> hashes;
  // The scan supplies the hashes that the batch must arrive at. It runs before the batch, when all
  // but one of the folders are still unadopted.
  auto scanned = library_scan(state(), lib_.string());
  ASSERT_TRUE(scanned) << scanned.error().display();
  for (const auto& e : *scanned) {
    if (e.bundle_hash) hashes[e.name] = *e.bundle_hash;
  }

  // Two threads for 42 folders, so reads overlap and may finish out of order.
  platform::WorkerPool workers(2);
  const auto adopted = skills_adopt_each(state(), places, workers);
  ASSERT_EQ(adopted.size(), places.size());
  std::set<std::string> ids{first};
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::string& name = places[i].second;
    SCOPED_TRACE(name);
    if (name == "skill-0") {
      ASSERT_FALSE(adopted[i]);
      EXPECT_EQ(adopted[i].error(),
                LibraryError::conflict("skill-0 already has a local identity; see `library scan`"));
    } else if (name == "plain" || name == "linked-md") {
      ASSERT_FALSE(adopted[i]);
      // Adopting the same folder alone gives the expected error. The call is refused too, so it
      // adds no row that would upset the counts below.
      EXPECT_EQ(adopted[i].error(), skill_adopt(state(), lib_.string(), name).error());
    } else {
      ASSERT_TRUE(adopted[i]) << adopted[i].error().display();
      EXPECT_EQ(adopted[i]->name, name);
      ASSERT_TRUE(hashes.contains(name));
      // Reading on another thread must give the same content hash as the scan.
      EXPECT_EQ(adopted[i]->bundle_hash, hashes[name]);
      EXPECT_EQ(adopted[i]->files.size(), 3u);
      ids.insert(*adopted[i]->local_id);
    }
  }
  // 39 ids from the batch and the one from before, all different. The three refused places add
  // neither an id nor an event.
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(events().size(), 40u);
  // One script per skill. Mode 0700 counts as executable although only the owner may run it.
  EXPECT_EQ(rows("SELECT count(*) FROM skill_files WHERE executable = 1"),
            (std::vector<std::vector<std::string>>{{"40"}}));
}

// Each folder is named after what happens to it, and one pass of the scan must tell all the cases
// apart.
TEST_F(SkillsTest, ScanStatesThroughRenamesEditsAndReplacements) {
  make_skill(lib_, "old-name");
  make_skill(lib_, "edited");
  make_skill(lib_, "recreated");
  make_skill(lib_, "deleted");
  make_skill(lib_, "unknown");
  const std::string renamed_id = adopt("old-name");
  const std::string edited_id = adopt("edited");
  adopt("recreated");
  adopt("deleted");
  adopt("unknown");
  // The folder itself is untouched; only its recorded witness is blanked, so the scan can't
  // confirm that it is the same one.
  ASSERT_TRUE(store().execute("UPDATE skills SET identity = '-' WHERE name = 'unknown'"));
  EXPECT_EQ(scan_lines(),
            (std::vector<std::string>{"deleted: present", "edited: present", "old-name: present",
                                      "recreated: present", "unknown: needs_rebind"}));

  fs::rename(lib_ / "old-name", lib_ / "new-name");
  // Overwrites the file inside the same folder, so the identity still matches and only the hash
  // differs.
  write(lib_ / "edited" / "SKILL.md", "---\nname: edited\ndescription: changed\n---\n");
  fs::remove_all(lib_ / "recreated");
  // Has the same name and bytes as before, yet counts as replaced because the folder is a new one.
  make_skill(lib_, "recreated");
  fs::remove_all(lib_ / "deleted");
  // Adoption logs events as well, so the count is taken here to isolate what the scan adds.
  const auto before_events = events().size();
  EXPECT_EQ(scan_lines(),
            (std::vector<std::string>{"deleted: missing", "edited: modified",
                                      "new-name: renamed from old-name", "recreated: replaced",
                                      "unknown: needs_rebind"}));
  auto all = events();
  // The rename is the one finding that the scan records. Modified, replaced and missing are
  // reported without an event.
  ASSERT_EQ(all.size(), before_events + 1);
  EXPECT_EQ(all.back(), "skill_renamed|" + renamed_id + "|old-name|new-name");
  // The local id stays with the folder under its new name.
  EXPECT_EQ(rows("SELECT name FROM skills WHERE local_id = '" + renamed_id + "'")[0][0],
            "new-name");
  // The record's hash stays until a rebind records the new content.
  EXPECT_EQ(scan_lines()[2], "new-name: present");
  EXPECT_EQ(scan_lines()[1], "edited: modified");
  // Takes the current content as the new record, after which the same files scan as present.
  auto rebound = skill_rebind(state(), edited_id);
  ASSERT_TRUE(rebound) << rebound.error().display();
  EXPECT_EQ(rebound->state, SkillScanState::of(K::Present));
  EXPECT_EQ(scan_lines()[1], "edited: present");
  EXPECT_EQ(events().back(),
            "skill_rebound|" + edited_id + "|NULL|" + identity_text(lib_ / "edited"));

  auto unknown = skill_rebind(state(), "no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), LibraryError::input("unknown skill no-such-id"));
}

TEST_F(SkillsTest, ScanOfAReplacedRootIsRefused) {
  make_skill(lib_, "demo");
  adopt("demo");
  // The recorded folder still exists next door, but the path now leads to another one. The skill
  // inside has the same name and content, so the refusal must come from the root's identity.
  fs::rename(lib_, base_ / "lib-old");
  fs::create_directories(lib_);
  make_skill(lib_, "demo");
  auto scanned = library_scan(state(), lib_.string());
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_NE(scanned.error().message().find(" is not the folder kestrom recorded there"),
            std::string::npos);
}

// The flag is part of the bundle hash, so switching it makes the skill look modified until the
// flag is put back or the skill is rebound.
TEST_F(SkillsTest, SetExecutableChangesTheModeAndTheBundleHash) {
  make_skill(lib_, "demo", {{"run.sh", "#!/bin/sh\necho hi\n"}});
  const std::string id = adopt("demo");
  const std::string recorded = rows("SELECT bundle_hash FROM skills")[0][0];
  EXPECT_EQ(mode_of(lib_ / "demo" / "run.sh"), 0644u);

  auto on = skill_set_executable(state(), lib_.string(), "demo", "run.sh", ExecutableBit::On);
  ASSERT_TRUE(on) << on.error().display();
  // The hash before comes from the content as it was adopted, which ties the call's result to the
  // record.
  EXPECT_EQ(on->bundle_hash_before, recorded);
  EXPECT_NE(on->bundle_hash_after, on->bundle_hash_before);
  // Only the owner's execute bit is checked here, so the test doesn't depend on what happens to
  // the group and other bits.
  EXPECT_NE(mode_of(lib_ / "demo" / "run.sh") & 0100, 0u);
  EXPECT_EQ(rows("SELECT executable FROM skill_files WHERE path = 'run.sh'")[0][0], "1");
  // The file row takes the new flag, but the skill's recorded hash stays, and that difference is
  // what the scan reports below.
  EXPECT_EQ(rows("SELECT bundle_hash FROM skills")[0][0], recorded);
  EXPECT_EQ(events().back(), "executable_set|" + id + "|run.sh|on");
  // The scan now sees the content as modified (flags count in the hash).
  auto scanned = library_scan(state(), lib_.string());
  ASSERT_TRUE(scanned);
  EXPECT_EQ((*scanned)[0].state, SkillScanState::of(K::Modified));
  EXPECT_EQ((*scanned)[0].bundle_hash, on->bundle_hash_after);

  auto off = skill_set_executable(state(), lib_.string(), "demo", "run.sh", ExecutableBit::Off);
  ASSERT_TRUE(off);
  // The original hash returns, so it depends on content and flags and not on how often they were
  // changed.
  EXPECT_EQ(off->bundle_hash_after, recorded);
  EXPECT_EQ(mode_of(lib_ / "demo" / "run.sh") & 0111, 0u);

  // The table covers an unknown file, an empty path and a folder without a record. An empty path
  // is quoted as it stands, so that message begins with a space.
  struct Refusal {
    const char* folder;
    const char* path;
    LibraryError error;
  } refusals[] = {
      {"demo", "nope.sh", LibraryError::input("nope.sh is not a file of demo")},
      {"demo", "", LibraryError::input(" is not a file of demo")},
      {"other", "run.sh",
       LibraryError::input("other has no local identity; `library adopt` it first")},
  };
  // A folder with a file in it, so the path exists but names no file of the skill.
  fs::create_directories(lib_ / "demo" / "sub");
  write(lib_ / "demo" / "sub" / "x", "x");
  for (const auto& r : refusals) {
    auto got = skill_set_executable(state(), lib_.string(), r.folder, r.path, ExecutableBit::On);
    ASSERT_FALSE(got) << r.folder << " " << r.path;
    EXPECT_EQ(got.error(), r.error);
  }
  auto folder = skill_set_executable(state(), lib_.string(), "demo", "sub", ExecutableBit::On);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), LibraryError::input("sub is not a file of demo"));
  // Contains the library but was never recorded as a root itself, and a recorded root further down
  // doesn't count for it.
  auto unrecorded = skill_set_executable(state(), (base_).string(), "lib", "x", ExecutableBit::On);
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error(), LibraryError::input(base_.string() + " has no recorded skills"));
}

TEST_F(SkillsTest, ExportLeavesOutGitAndDsStore) {
  make_skill(lib_, "demo",
             {{"docs/a.md", "a\n"},
              {".git/config", "[core]\n"},
              {".DS_Store", "x"},
              {"sub/.ds_store", "y"}});
  adopt("demo");
  auto folder = skill_folder_bundle(state(), lib_.string(), "demo");
  ASSERT_TRUE(folder) << folder.error().display();
  // The .git folder is listed once and not file by file, and .DS_Store is matched at any depth and
  // in any letter case.
  EXPECT_EQ(folder->skipped, (std::vector<std::string>{".DS_Store", ".git", "sub/.ds_store"}));

  const fs::path out = base_ / "export";
  auto exported = skill_folder_export(state(), lib_.string(), "demo", out);
  ASSERT_TRUE(exported) << exported.error().display();
  // The file on disk must hold exactly the canonical bytes, not just equivalent JSON.
  EXPECT_EQ(read(out / "manifest.json"), contracts::manifest_write_canonical(exported->manifest()));
  ASSERT_EQ(exported->manifest().files().size(), 2u);
  EXPECT_EQ(exported->manifest().files()[0].path, "SKILL.md");
  EXPECT_EQ(exported->manifest().files()[1].path, "docs/a.md");
  // Exported files are named by their position in the manifest: SKILL.md is 0 and docs/a.md is 1.
  // A third name would mean that a skipped entry got through.
  EXPECT_EQ(read(out / "files" / "1"), "a\n");
  EXPECT_FALSE(fs::exists(out / "files" / "2"));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out / "files")) ++count;
  EXPECT_EQ(count, 2u);

  // The first export created the folder, so repeating the same call must be refused and not
  // overwrite it.
  auto again = skill_folder_export(state(), lib_.string(), "demo", out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(again.error().message().rfind(out.string() + " (must not exist yet): ", 0), 0u);
}

// A new folder named with a trailing '/' is that folder; an existing one stays refused and
// untouched however it is spelled.
TEST_F(SkillsTest, ExportToAFolderNamedWithATrailingSlash) {
  make_skill(lib_, "demo", {{"docs/a.md", "a\n"}});
  adopt("demo");
  for (const char* spelling : {"fresh/", "fresh-twice//"}) {
    // Joined as plain text so that the one or two trailing slashes reach the export as written.
    const fs::path out = base_.string() + "/" + spelling;
    auto exported = skill_folder_export(state(), lib_.string(), "demo", out);
    ASSERT_TRUE(exported) << spelling << ": " << exported.error().display();
    EXPECT_EQ(read(out / "manifest.json"),
              contracts::manifest_write_canonical(exported->manifest()));
    EXPECT_EQ(read(out / "files" / "1"), "a\n");
  }
  const fs::path existing = base_ / "existing";
  fs::create_directories(existing);
  // The slash must not get an existing folder past the check, and the message names the folder
  // without it.
  auto refused = skill_folder_export(state(), lib_.string(), "demo", existing.string() + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Input);
  EXPECT_EQ(refused.error().message().rfind(existing.string() + " (must not exist yet): ", 0), 0u);
  // The refusal comes before anything is written into the folder.
  EXPECT_TRUE(fs::is_empty(existing));
}

TEST_F(SkillsTest, UnsupportedEntriesAndUnportableFolders) {
  // Refused because of its name: the content is just a short word.
  make_skill(lib_, "keys", {{"id_rsa", "secret"}});
  auto refused = skill_folder_bundle(state(), lib_.string(), "keys");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      LibraryError::refused(refusal::kUnsupportedEntry,
                            "Can't sync: id_rsa isn't supported. Remove it or move the skill."));
  // The scan reports it as not portable; adoption records it without hash or file rows.
  auto scanned = library_scan(state(), lib_.string());
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 1u);
  ASSERT_TRUE((*scanned)[0].note);
  EXPECT_EQ((*scanned)[0].note->rfind("not portable: ", 0), 0u);
  // Adoption still works, so the skill gets a local identity even though it can't be bundled.
  auto adopted = skill_adopt(state(), lib_.string(), "keys");
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_FALSE(adopted->bundle_hash);
  // No hash is recorded, because no bundle could be made to compute one from.
  EXPECT_EQ(rows("SELECT bundle_hash FROM skills")[0][0], "NULL");
  EXPECT_TRUE(rows("SELECT 1 FROM skill_files").empty());
}

TEST_F(SkillsTest, CaptureLenientNeverFails) {
  make_skill(lib_, "demo", {{"run.sh", "x"}});
  auto root = platform::root_open(lib_.string());
  ASSERT_TRUE(root);
  // The second entry says executable while the file on disk has mode 0644, so the checks below
  // show that the flag is taken from the entry.
  std::vector<contracts::WireEntry> entries = {{"SKILL.md", 1, "", false}, {"run.sh", 1, "", true}};
  auto capture = skill_capture_lenient(*root, "demo", entries);
  EXPECT_EQ(capture.identity, identity_text(lib_ / "demo"));
  ASSERT_EQ(capture.files.size(), 2u);
  EXPECT_EQ(capture.files[1].path, "run.sh");
  EXPECT_TRUE(capture.files[1].executable);
  // The folder doesn't exist, yet the capture still lists both paths with their flags and puts a
  // dash for every identity it couldn't read.
  auto missing = skill_capture_lenient(*root, "absent", entries);
  EXPECT_EQ(missing.identity, "-");
  EXPECT_EQ(missing.files,
            (std::vector<SkillFileRecord>{{"SKILL.md", "-", false}, {"run.sh", "-", true}}));
}

}  // namespace
}  // namespace kestrom::core

namespace kestrom::core {
namespace {

// While an install operation is unsettled, no library record changes.
TEST_F(SkillsTest, UnsettledInstallRefusesChanges) {
  make_skill(lib_, "demo", {{"run.sh", "x"}});
  const std::string id = adopt("demo");
  const std::string root_id = rows("SELECT root_id FROM roots")[0][0];
  // Lets the made-up operation be stored without the rows it might refer to. It is switched on
  // again before the calls under test.
  ASSERT_TRUE(store().execute("PRAGMA foreign_keys = OFF"));
  // An operation still in its swapping phase counts as unsettled, and that alone has to block the
  // changes below.
  ASSERT_TRUE(store().execute(
      "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, txn, "
      "phase, created_at, updated_at) VALUES ('op-1', 'r', '/x', '-', 'n', 'h', 't', 'swapping', "
      "0, 0)"));
  ASSERT_TRUE(store().execute("PRAGMA foreign_keys = ON"));
  const LibraryError expected =
      LibraryError::recovery_required("operations need attention before new changes: op-1");
  // A folder that could otherwise be adopted, so the pending operation is the only reason for the
  // refusal.
  make_skill(lib_, "other");
  auto adopted = skill_adopt(state(), lib_.string(), "other");
  auto rebound = skill_rebind(state(), id);
  auto flagged = skill_set_executable(state(), lib_.string(), "demo", "run.sh", ExecutableBit::On);
  auto accepted = root_replacement_accept(state(), root_id, lib_.string(),
                                          ReplacementAcceptance::AcceptReplacement, std::nullopt);
  // All four calls have run by now, so each was refused while the others had been tried as well.
  ASSERT_FALSE(adopted);
  ASSERT_FALSE(rebound);
  ASSERT_FALSE(flagged);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(adopted.error(), expected);
  EXPECT_EQ(rebound.error(), expected);
  EXPECT_EQ(flagged.error(), expected);
  EXPECT_EQ(accepted.error(), expected);
  // The refusal comes before the disk is touched: the file still has no execute bit.
  EXPECT_EQ(mode_of(lib_ / "demo" / "run.sh") & 0111, 0u);
}

// The batch read of file rows gives each named folder what the per-folder read gives it, and
// nothing for a name without a row; names reach SQL only as bound data.
TEST_F(SkillsTest, FileRowsOfManyFoldersMatchTheRowsOfEachFolder) {
  // Two of the names hold quotes, and one would end a string and start a comment if it were pasted
  // into SQL.
  const std::vector<std::string> names = {"alpha", "it's", "q\"x');--", "zeta"};
  std::map<std::string, std::string> ids;
  for (const std::string& name : names) {
    // Files are given out of path order, so both reads also have to agree on the order of their
    // rows.
    make_skill(lib_, name, {{"b.txt", "b"}, {"a/run.sh", "#!/bin/sh\n"}});
    ids[name] = adopt(name);
  }
  auto root = platform::root_open(lib_.string());
  ASSERT_TRUE(root);
  auto root_id = detail::root_lookup_checked(state(), *root);
  // Needs both a successful lookup and an id in it, since an unrecorded root isn't an error.
  ASSERT_TRUE(root_id && *root_id);
  std::vector<std::string> asked = names;
  asked.push_back("never-adopted");
  auto batch = detail::skill_file_records_of_names(state(), **root_id, asked);
  ASSERT_TRUE(batch) << batch.error().display();
  // One entry per adopted name. The extra name gets no entry at all, not an empty one, so callers
  // have to check before they use it.
  EXPECT_EQ(batch->size(), names.size());
  EXPECT_FALSE(batch->contains("never-adopted"));
  for (const std::string& name : names) {
    auto one = detail::skill_file_records(store(), ids[name]);
    ASSERT_TRUE(one);
    // Three rows: SKILL.md and the two files given above.
    EXPECT_EQ(one->size(), 3u) << name;
    EXPECT_EQ(batch->at(name), *one) << name;
  }
  // The skills table is intact with its four rows, so no name was run as SQL.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM skills")[0][0], std::to_string(names.size()));
}

}  // namespace
}  // namespace kestrom::core

// Tests of the sync area: library lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "journal/journal_test_support.hpp"
#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync.hpp"
#include "sync/library_lookups.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// Checks how a recorded binding (local id, root and name) is resolved to a folder on disk, over a
// real engine and a library with one adopted skill. The tests alter either the rows, through sql,
// or the folder, and expect a refusal with a given text or a read that is not kept. Changes carry
// over from step to step within a test, so several steps undo their change before the next one.
// The last test turns to reviews and writes their rows directly, to see which progress is
// reported.
constexpr const char* kSkillMd = "---\nname: s1\ndescription: does things\n---\n# s1\n";

class LibraryLookups : public ::testing::Test {
 protected:
  // Members are built in the order declared: the engine and the library path both come from ws, so
  // it has to stay first.
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path library = fs::canonical(ws.home()) / "library";
  std::string local_id;

  void SetUp() override {
    write_text(library / "s1/SKILL.md", kSkillMd);
    write_text(library / "s1/notes/a.md", "a\n");
    // No file lies in this directory, so only the directory list of a read can show that it
    // exists.
    fs::create_directories(library / "s1/empty");
    ::chmod((library / "s1/notes/a.md").c_str(), 0600);
    // Adoption comes after the files are written and hands out the local id that binding()
    // carries.
    auto adopted = skill_adopt(engine, library.string(), "s1");
    ASSERT_TRUE(adopted) << adopted.error().display();
    local_id = *adopted->local_id;
  }
  // Names the original place whatever a test has done to the rows or the folder, so a mismatch
  // with either can be provoked.
  contracts::LocalBinding binding() const { return {local_id, library.string(), "s1"}; }
  void sql(const std::string& statement) { ASSERT_TRUE(engine.store().execute(statement)); }
  // Folds success and refusal into one string, so a single comparison covers both and a failure
  // prints the actual message.
  static std::string refusal(const Result<platform::RootHandle, SyncError>& result) {
    return result ? std::string("resolved") : result.error().message();
  }
};

TEST_F(LibraryLookups, LocationsByIdAndByPath) {
  EXPECT_EQ(*skill_location_by_local_id(engine, local_id), binding());
  // An unknown id is an error, while an unknown path below is a successful lookup that holds
  // nothing.
  auto unknown = skill_location_by_local_id(engine, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SyncError::local_conflict("unknown local skill nope"));
  EXPECT_EQ(*skill_local_id_by_path(engine, library, "s1"), local_id);
  // The database's exact comparison: another case is another folder.
  EXPECT_EQ(*skill_local_id_by_path(engine, library, "S1"), std::nullopt);
}

TEST_F(LibraryLookups, RenamedRecordIsRefusedUntilRenamedBack) {
  EXPECT_EQ(refusal(mapped_skill_resolve(engine, binding())), "resolved");
  // The folder stays where it was; only the record now disagrees with the binding. That is enough
  // for a refusal, even though s1 still exists on disk.
  sql("UPDATE skills SET name = 's2'");
  auto moved = mapped_skill_resolve(engine, binding());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            SyncError::recovery_required("the mapped skill moved; approve its new location"));
  // Restoring the name is enough to resolve again, so the refusal left nothing behind.
  sql("UPDATE skills SET name = 's1'");
  EXPECT_EQ(refusal(mapped_skill_resolve(engine, binding())), "resolved");
  auto unknown = mapped_skill_resolve(engine, {"nope", library.string(), "s1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            SyncError::recovery_required("the mapped skill has no local identity"));
}

TEST_F(LibraryLookups, ReplacedRemovedOrUnwitnessedFolderIsRefused) {
  // The new folder has the same path and the same SKILL.md text, so neither is enough to pass for
  // the recorded folder.
  const auto replace = [&] {
    fs::rename(library / "s1", library / "old-s1");
    write_text(library / "s1/SKILL.md", kSkillMd);
  };
  const auto remove = [&] { fs::remove_all(library / "s1"); };
  const auto unwitnessed = [&] { sql("UPDATE skills SET identity = '-'"); };
  for (const auto& change : {std::function<void()>(replace), std::function<void()>(remove),
                             std::function<void()>(unwitnessed)}) {
    change();
    auto refused = mapped_skill_resolve(engine, binding());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              SyncError::recovery_required("the mapped folder was replaced or removed"));
    // Put the original back for the next case.
    fs::remove_all(library / "s1");
    if (fs::exists(library / "old-s1")) fs::rename(library / "old-s1", library / "s1");
  }
}

TEST_F(LibraryLookups, RootChecksRefuseManagedOverlappingAndReplacedRoots) {
  EXPECT_EQ(refusal(library_root_check(engine, library)), "resolved");
  const std::string overlap = "library roots and engine state must not overlap";
  // The snapshots path lies inside the state folder, so the check has to go by containment and not
  // only by equal paths.
  for (const Path& root : {ws.state(), ws.state() / "snapshots", ws.root.path()}) {
    EXPECT_EQ(refusal(library_root_check(engine, root)), overlap) << root;
  }
  // Home contains the approved library but is not itself a recorded root; approval does not extend
  // to a parent folder.
  EXPECT_EQ(refusal(library_root_check(engine, ws.home())),
            fs::canonical(ws.home()).string() + " is not an approved library root");
  // An absent folder has no canonical form, so the message begins with the path as given. Only
  // that beginning is compared.
  EXPECT_TRUE(refusal(library_root_check(engine, ws.home() / "absent"))
                  .starts_with((ws.home() / "absent").string() + ": "));

  // The path is the same afterwards but the directory is a new one, which the check tells apart
  // from the recorded root.
  fs::rename(library, ws.home() / "moved");
  fs::create_directories(library);
  EXPECT_EQ(refusal(library_root_check(engine, library)),
            library.string() + " was replaced; rebind the root first");
  fs::remove_all(library);
  fs::rename(ws.home() / "moved", library);

  // The original directory is back in place, so the changed kind is the only reason left for this
  // refusal.
  sql("UPDATE roots SET kind = 'managed'");
  EXPECT_EQ(refusal(library_root_check(engine, library)),
            library.string() + " is not an approved library root");
}

TEST_F(LibraryLookups, ScanFindsAGitEntryOrATrackingRepositoryAbove) {
  EXPECT_EQ(*mapped_skill_scan(engine, binding()), false);
  // A repository above that does not track the folder (a dotfiles checkout) does not count.
  const std::string git = "git -C '" + library.string() + "' ";
  // The repository is created in the library root, one level above the skill, and tracks nothing
  // yet.
  ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
  EXPECT_EQ(*mapped_skill_scan(engine, binding()), false);
  // The name and email are given on the command line, so the commit does not depend on the git
  // settings of the machine.
  ASSERT_EQ(std::system((git + "add s1 && " + git +
                         "-c user.name=t -c user.email=t@example.com commit -qm skill")
                            .c_str()),
            0);
  EXPECT_EQ(*mapped_skill_scan(engine, binding()), true);
  // With the repository gone the scan is false again, so the next true can only come from the
  // entry inside the skill.
  fs::remove_all(library / ".git");
  EXPECT_EQ(*mapped_skill_scan(engine, binding()), false);
  // An empty directory in capitals is enough: the entry is matched without regard to case and need
  // not be a working repository.
  fs::create_directories(library / "s1/.GIT");
  EXPECT_EQ(*mapped_skill_scan(engine, binding()), true);
}

// The read ahead judges a folder by the one its walk opened: a folder not the recorded one
// leaves no read (the caller's own read meets the refusal), and a read failure is kept only for
// the recorded folder.
TEST_F(LibraryLookups, ReadAheadKeepsOnlyReadsOfTheRecordedFolder) {
  // Runs the whole sequence for one binding: load the recorded places, prepare, read each index,
  // then move the results out. The answer has two layers. An empty outer value means no read was
  // kept; otherwise the inner result holds either the read or its failure.
  const auto read_ahead = [&] {
    CheckedRoots roots;
    auto places = recorded_places_read(engine);
    // EXPECT and not ASSERT, because this lambda returns a value and ASSERT may only be used in
    // functions returning void.
    EXPECT_TRUE(places);
    if (places) roots.places = std::move(*places);
    const contracts::LocalBinding bindings[] = {binding()};
    MappedSkillsReadAhead ahead = mapped_skills_read_prepare(engine, roots, bindings);
    for (std::size_t k = 0; k < ahead.size(); ++k) ahead.read_one(k);
    return std::move(ahead).taken().at(0);
  };
  auto plain = read_ahead();
  ASSERT_TRUE(plain && *plain);
  EXPECT_TRUE((*plain)->resolved_after_read);
  // Reading ahead must give the same bundle as a direct read of the same folder.
  EXPECT_EQ((*plain)->bundle, mapped_skill_read(engine, binding())->bundle);

  write_text(library / "s1/notes/a:b.md", "x");
  auto unsupported = read_ahead();
  // The outer value is present and the inner one is an error: this is still the recorded folder,
  // so its failure is kept.
  ASSERT_TRUE(unsupported);
  ASSERT_FALSE(*unsupported);
  EXPECT_EQ(unsupported->error().kind(), SyncError::Kind::UnsupportedEntry);
  fs::remove(library / "s1/notes/a:b.md");

  const auto replace = [&] {
    fs::rename(library / "s1", library / "old-s1");
    write_text(library / "s1/SKILL.md", kSkillMd);
  };
  // The same bad file name gave a kept failure above. In a replaced folder it must leave no read
  // at all, so the folder's identity outranks the failure.
  const auto replace_unreadable = [&] {
    replace();
    write_text(library / "s1/notes/a:b.md", "x");
  };
  // Moves the folder aside instead of deleting it, so that the loop can rename the original back.
  const auto remove = [&] { fs::rename(library / "s1", library / "old-s1"); };
  for (const auto& change :
       {std::function<void()>(replace), std::function<void()>(replace_unreadable),
        std::function<void()>(remove)}) {
    change();
    EXPECT_FALSE(read_ahead());
    fs::remove_all(library / "s1");
    if (fs::exists(library / "old-s1")) fs::rename(library / "old-s1", library / "s1");
  }
  EXPECT_TRUE(read_ahead());
}

TEST_F(LibraryLookups, ReadGivesTheBundleAndDirectories) {
  auto read = mapped_skill_read(engine, binding());
  ASSERT_TRUE(read) << read.error().message();
  // Directories come back in sorted order and include the empty one. The two files counted below
  // are SKILL.md and notes/a.md.
  EXPECT_EQ(read->directories, (std::vector<std::string>{"empty", "notes"}));
  EXPECT_EQ(read->bundle.file_bytes().size(), 2u);
  // The manifest lookup must agree with the bundle of a full read.
  auto manifest = mapped_skill_manifest(engine, binding());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, read->bundle);

  // A name another system cannot hold is an entry sync cannot carry; a link is a read failure.
  struct Case {
    // Each case makes one bad entry and removes it again, so the next case meets only its own. The
    // message is a fragment to be found in the error, not its whole text. The link is refused
    // although it points to a folder within the skill.
    std::function<void()> make, undo;
    SyncError::Kind kind;
    std::string message;
  } cases[] = {
      {[&] { write_text(library / "s1/notes/a:b.md", "x"); },
       [&] { fs::remove(library / "s1/notes/a:b.md"); }, SyncError::Kind::UnsupportedEntry,
       "notes/a:b.md"},
      {[&] { fs::create_symlink("notes", library / "s1/alias"); },
       [&] { fs::remove(library / "s1/alias"); }, SyncError::Kind::InvalidBundle,
       "invalid input: "},
  };
  for (const Case& c : cases) {
    c.make();
    auto refused = mapped_skill_read(engine, binding());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos)
        << refused.error().message();
    c.undo();
  }
  EXPECT_TRUE(mapped_skill_read(engine, binding()));
}

TEST_F(LibraryLookups, ReviewOfAReceivedBundleAndItsProgress) {
  // The skill's own bundle plays the received one and is reviewed for s9, a name not in use, so
  // there is no prior content to report.
  auto bundle = mapped_skill_manifest(engine, binding());
  ASSERT_TRUE(bundle);
  auto review = sync_review_create(engine, *bundle, library.string(), "s9");
  ASSERT_TRUE(review) << review.error().display();
  EXPECT_EQ(review->destination, (library / "s9").string());
  EXPECT_EQ(review->prior, std::nullopt);
  EXPECT_FALSE(fs::exists(library / "s9"));
  // An unknown review id counts as not applied and is not an error.
  EXPECT_EQ(*review_status_read(engine, "no-such-review"), ReviewProgress::NotApplied);

  // The review's state is weighed together with the phases of its operations. Applied holds even
  // beside an operation needing recovery. For an open review, complete and rolled_back are
  // finished phases and give NotApplied, while complete with swapped leaves one unfinished and
  // gives Unsettled. In the last case recovery_required outranks staged.
  struct Case {
    std::string state;
    std::vector<std::string> phases;
    ReviewProgress progress;
  } cases[] = {
      {"open", {}, ReviewProgress::NotApplied},
      {"applied", {"recovery_required"}, ReviewProgress::Applied},
      {"open", {"complete", "rolled_back"}, ReviewProgress::NotApplied},
      {"open", {"complete", "swapped"}, ReviewProgress::Unsettled},
      {"invalidated", {"staged", "recovery_required"}, ReviewProgress::RecoveryRequired},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Operation ids start again at op0 in each case, so the rows of the case before have to go
    // first; they would also count towards this one.
    sql("DELETE FROM operations");
    ASSERT_TRUE(engine.store().execute("UPDATE reviews SET state = ?1", {SqlValue(c.state)}));
    // One operation per phase, tied to the review by its id: complete and swapped become op0 and
    // op1. A case without phases adds no row and is judged by the review's state alone.
    for (std::size_t n = 0; n < c.phases.size(); ++n) {
      ASSERT_TRUE(engine.store().execute(
          "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
          "txn, phase, created_at, updated_at) VALUES (?1, ?2, '/r', '-', 's9', ?3, 't', ?4, 0, 0)",
          {SqlValue("op" + std::to_string(n)), SqlValue(review->review_id),
           SqlValue(review->bundle_hash), SqlValue(c.phases[n])}));
    }
    EXPECT_EQ(*review_status_read(engine, review->review_id), c.progress) << "case " << i;
  }
}

}  // namespace
}  // namespace kestrom::core

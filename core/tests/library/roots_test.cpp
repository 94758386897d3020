/*
 * Checks how library folders are tied to stable root ids, using real folders and a real state
 * store. A folder is bound by its opened handle, and the tests then rename, replace or copy it and
 * look at the returned id or error, the roots table and the event log together. Placement rows are
 * written straight into the store to set up managed roots. Volume types are faked through scoped
 * platform seams, which must be in place before the call under test.
 */
#include "kestrom/core/library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "kestrom/core/library/roots.hpp"
#include "kestrom/platform/seams.hpp"
#include "library_fixture.hpp"

namespace kestrom::core {
namespace {

using testing::LibraryTest;
namespace fs = std::filesystem;

class RootsTest : public LibraryTest {
 protected:
  // Moves the handle out even after a failed expectation, so callers must pass a folder that
  // exists.
  platform::RootHandle open(const fs::path& path) {
    auto root = platform::root_open(path.string());
    EXPECT_TRUE(root) << path;
    return std::move(*root);
  }
  // An empty kind means the caller states none: a new root then becomes a library, and a recorded
  // one keeps its kind.
  Result<std::string, LibraryError> bind(const fs::path& path,
                                         std::optional<std::string_view> kind) {
    return root_bind(state(), open(path), kind);
  }
  // Writes the row directly, standing in for the code that manages placements. A second call for
  // the same path only switches the active flag, which is how a test releases a placement.
  void placement(const fs::path& path, bool active) {
    ASSERT_TRUE(store().execute(
        "INSERT INTO managed_placements (path, account_id, device_id, group_id, collection_id, "
        "active, updated_at) VALUES (?1, 'a', 'd', 'g', 'c', ?2, 0) ON CONFLICT (path) DO UPDATE "
        "SET active = excluded.active",
        {SqlValue(path.string()), SqlValue(active)}));
  }
};

// A witness is the identity text stored with a root. It is compared by meaning, not by spelling,
// and a differing spelling is rewritten to the usual one.
TEST_F(RootsTest, BindingAgainIsStableAndRewritesAnotherSpellingOfTheWitness) {
  auto first = bind(lib_, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  auto again = bind(lib_, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Neither the first binding nor a repeated one is logged.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("SELECT kind FROM roots")[0][0], "library");

  const std::string text = identity_text(lib_);
  // The same identity written differently: upper case and a leading zero.
  std::string upper = "0" + text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // There is one root row, so the update needs no condition.
  ASSERT_TRUE(store().execute("UPDATE roots SET identity = ?1", {SqlValue(upper)}));
  ASSERT_TRUE(bind(lib_, std::nullopt));
  EXPECT_EQ(rows("SELECT identity FROM roots")[0][0], text);
  // The event keeps both spellings, the stored one as old and the rewritten one as new.
  EXPECT_EQ(events(), (std::vector<std::string>{"root_witness_refreshed|" + *first + "|" + upper +
                                                "|" + text}));
}

// A root is recognised by its folder identity, which a rename keeps, so the id survives while the
// recorded path follows the folder.
TEST_F(RootsTest, MovedFolderKeepsItsId) {
  auto id = bind(lib_, std::nullopt);
  ASSERT_TRUE(id);
  // Moves the clock so that a refreshed bound_at can be told from the first one.
  clock_.advance_seconds(60);
  const fs::path moved = base_ / "moved";
  fs::rename(lib_, moved);
  auto again = bind(moved, std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *id);
  // One row with the new path and the later time: the record was updated in place, not added a
  // second time.
  EXPECT_EQ(rows("SELECT path, bound_at FROM roots"),
            (std::vector<std::vector<std::string>>{
                {moved.string(), std::to_string(clock_.now_seconds())}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"root_moved|" + *id + "|" + lib_.string() + "|" +
                                                moved.string()}));
  // Bound with another kind, the moved root is refused.
  fs::rename(moved, lib_);
  // The record still says moved while the folder is back at lib_, so this is again a move, now
  // with a kind that doesn't match.
  auto clash = bind(lib_, "managed");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(),
            LibraryError::conflict(lib_.string() + " is the moved library root " + moved.string()));
}

// Covers which kinds of root may lie inside another. A library may hold a library, and an inactive
// placement may hold a placement. An active placement refuses both kinds inside it, and a library
// refuses a placement.
TEST_F(RootsTest, OverlapRules) {
  const fs::path outer = lib_;
  const fs::path inner = lib_ / "inner";
  // Shares the prefix "lib" with the outer root, so a plain text comparison of the paths would
  // wrongly call it nested.
  const fs::path sibling = base_ / "lib-sibling";
  fs::create_directories(inner);
  fs::create_directories(sibling);
  struct Case {
    const char* outer_kind;
    bool outer_active;  // for a managed outer root
    const char* inner_kind;
    bool allowed;
  } cases[] = {
      {"library", false, "library", true},  {"managed", true, "library", false},
      {"library", false, "managed", false}, {"managed", true, "managed", false},
      {"managed", false, "managed", true},
  };
  for (const auto& c : cases) {
    // Both tables are emptied so that no root or placement of the previous case can cause a
    // refusal in this one.
    ASSERT_TRUE(store().execute("DELETE FROM roots"));
    ASSERT_TRUE(store().execute("DELETE FROM managed_placements"));
    ASSERT_TRUE(bind(outer, c.outer_kind)) << c.outer_kind;
    // Only the row's active flag tells the second case from the fifth kind of setup, where the
    // same managed outer root no longer blocks.
    if (std::string(c.outer_kind) == "managed") placement(outer, c.outer_active);
    auto nested = bind(inner, c.inner_kind);
    EXPECT_EQ(nested.has_value(), c.allowed) << c.outer_kind << " " << c.inner_kind;
    if (!nested) {
      // The message names the outer root by its kind, so the expected text depends on the outer
      // kind and not on the inner one.
      EXPECT_EQ(nested.error(), LibraryError::conflict(inner.string() + " overlaps " +
                                                       (std::string(c.outer_kind) == "managed"
                                                            ? "the collection placement "
                                                            : "the library root ") +
                                                       outer.string()));
    }
    // A sibling whose name merely begins with the same letters never overlaps.
    EXPECT_TRUE(bind(sibling, c.inner_kind));
    ASSERT_TRUE(store().execute("DELETE FROM roots WHERE path = ?1", {SqlValue(sibling.string())}));
  }
}

// The two directions differ: a managed root can become a library once its placement is inactive,
// but a library root can't become managed.
TEST_F(RootsTest, KindChangesAndRelease) {
  ASSERT_TRUE(bind(lib_, "managed"));
  // While this row is active the root is held, and binding it as a library must fail.
  placement(lib_, true);
  auto held = bind(lib_, "library");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), lib_.string() +
                                        " is a managed collection placement and cannot also be a "
                                        "library root");

  // Switching the flag off is all that is needed; the placement row itself stays.
  placement(lib_, false);
  auto released = bind(lib_, "library");
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_EQ(rows("SELECT kind FROM roots")[0][0], "library");
  // The release is logged with no old value and the path as the new one. The refused attempt
  // before it left no event.
  EXPECT_EQ(events(), (std::vector<std::string>{"placement_released_to_library|" + *released +
                                                "|NULL|" + lib_.string()}));

  auto managed = bind(lib_, "managed");
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(),
            lib_.string() + " is a library root and cannot also be a collection placement");
  // No kind keeps the recorded one.
  ASSERT_TRUE(bind(lib_, std::nullopt));
  EXPECT_EQ(rows("SELECT kind FROM roots")[0][0], "library");
}

// A folder name that would run code if the suggested command were pasted unquoted.
TEST_F(RootsTest, ReplacedRootIsRefusedWithAQuotedCommand) {
  const fs::path hostile = base_ / "it's $(touch pwned)";
  fs::create_directories(hostile);
  auto id = bind(hostile, std::nullopt);
  ASSERT_TRUE(id);
  // Same path, different folder: the name still matches the record, but the identity doesn't.
  fs::remove(hostile);
  fs::create_directories(hostile);
  auto again = bind(hostile, std::nullopt);
  ASSERT_FALSE(again);
  const std::string path = hostile.string();
  std::string quoted = "'";
  // The shell expands nothing inside single quotes, so only the quote itself needs care: it's
  // becomes 'it'\''s', which closes the quotes, adds an escaped one and opens them again.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  EXPECT_EQ(again.error(),
            LibraryError::conflict(path +
                                   " is not the folder kestrom recorded there (it was replaced or "
                                   "restored). Check it, then run `kestrom roots rebind " +
                                   *id + " --path " + quoted + " --accept-replacement`"));

  // The checked lookup finds the same mismatch but gives a shorter message, with the root id and
  // without the path and acceptance options.
  auto looked_up = detail::root_lookup_checked(state(), open(hostile));
  ASSERT_FALSE(looked_up);
  EXPECT_EQ(
      looked_up.error().message(),
      path + " is not the folder kestrom recorded there; run `kestrom roots rebind " + *id + "`");
}

// Four roots, one per outcome. Their names start with a to d so that path order is also the order
// of the expected statuses.
TEST_F(RootsTest, ListingReportsEachStatusInPathOrder) {
  const fs::path a = base_ / "a-ok", b = base_ / "b-missing", c = base_ / "c-replaced",
                 d = base_ / "d-remote";
  for (const auto& p : {a, b, c, d}) {
    fs::create_directories(p);
    // All four are registered while the real volume facts still apply; under the faked ones the
    // last would be refused.
    ASSERT_TRUE(library_root_add(state(), p.string()));
  }
  // The folder goes but its row stays, which the listing reports as missing.
  fs::remove(b);
  fs::remove(c);
  // A new folder at a recorded path, so the listing has to compare identities and not just look
  // for the path.
  fs::create_directories(c);
  platform::PlatformSeams seams;
  const std::string remote = d.string();
  // Answers nfs for one path and ext4 for the rest, so only that root changes its status. The path
  // is captured by copy because the function is moved away with the seams.
  seams.volume_facts = [remote](std::string_view path) -> Result<platform::VolumeFacts, int> {
    if (path == remote) return platform::VolumeFacts{"nfs", 0x6969};
    return platform::VolumeFacts{"ext4", 0xEF53};
  };
  // The faked facts hold until the end of the test, so everything that needs the real ones has to
  // come before this.
  platform::ScopedPlatformSeams scoped(std::move(seams));
  auto listed = library_roots_list(state());
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> got;
  for (const auto& r : *listed) got.push_back(r.path + " " + root_status_text(r.status));
  // Taking the reason from the verdict function keeps its wording out of this test.
  auto verdict = platform::location_verdict(platform::VolumeFacts{"nfs", 0x6969});
  EXPECT_EQ(got, (std::vector<std::string>{a.string() + " ok", b.string() + " missing",
                                           c.string() + " replaced",
                                           d.string() + " unsupported: " + verdict.reason}));
  // A listing writes nothing.
  EXPECT_TRUE(events().empty());
}

TEST_F(RootsTest, RegistrationRefusesTheStateDirectoryAndUnopenableFolders) {
  // Covers the state directory itself, a path inside it and the folder that contains it, since
  // overlap is refused in both directions.
  for (const fs::path& p : {base_ / "state", base_ / "state" / "snapshots", base_}) {
    auto added = library_root_add(state(), p.string());
    ASSERT_FALSE(added) << p;
    EXPECT_EQ(added.error(),
              LibraryError::input(
                  "a library root and the engine state directory must not contain each other"));
  }
  auto missing = library_root_add(state(), (base_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), LibraryErrorKind::Input);
  // Checks only that the message starts with the path; the reason after the colon is left open.
  EXPECT_EQ(missing.error().message().rfind((base_ / "nope").string() + ": ", 0), 0u);
  auto added = library_root_add(state(), lib_.string());
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, RootStatus::ok());
  EXPECT_FALSE(added->managed);
}

// Takes one root through a move, a restored copy and a review. The steps build on each other: each
// starts from the folder that the last successful one left bound.
TEST_F(RootsTest, RebindMovedAndReplacedFolders) {
  // The names tell what happens to each skill in the copy: one is left alone, one is edited and
  // one is removed.
  make_skill(lib_, "kept");
  make_skill(lib_, "changed");
  make_skill(lib_, "gone");
  for (const char* name : {"kept", "changed", "gone"})
    ASSERT_TRUE(skill_adopt(state(), lib_.string(), name));
  // The root was never registered by itself; adopting the first skill in it recorded the row.
  auto id = rows("SELECT root_id FROM roots")[0][0];

  // A move needs no acceptance.
  const fs::path moved = base_ / "moved";
  fs::rename(lib_, moved);
  // The renamed folder still has its recorded identity, so the strict mode is enough to update the
  // path.
  auto report = root_replacement_accept(state(), id, moved.string(),
                                        ReplacementAcceptance::SameFolderOnly, std::nullopt);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (std::vector<std::string>{"root " + id + " moved from " + lib_.string() +
                                               " to " + moved.string()}));

  // A restored copy: refused without acceptance, then each skill examined.
  const fs::path copy = base_ / "copy";
  // Copying keeps the bytes but makes new folders, so neither the root nor its skills have their
  // recorded identities here.
  fs::copy(moved, copy, fs::copy_options::recursive);
  fs::remove_all(copy / "gone");
  // Only the description changes, which is enough for the content hash to differ from the record.
  write(copy / "changed" / "SKILL.md", "---\nname: changed\ndescription: edited\n---\n");
  auto refused = root_replacement_accept(state(), id, copy.string(),
                                         ReplacementAcceptance::SameFolderOnly, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LibraryError::conflict(copy.string() +
                                   " is a different folder from the one recorded "
                                   "for root " +
                                   id +
                                   " (for example a restored copy). Check it, then add "
                                   "--accept-replacement"));
  auto accepted = root_replacement_accept(state(), id, copy.string(),
                                          ReplacementAcceptance::AcceptReplacement, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error().display();
  // The first line is about the root, and the skills follow in name order, not in the order they
  // were adopted.
  EXPECT_EQ(*accepted, (std::vector<std::string>{
                           "root " + id + " now bound to the folder at " + copy.string(),
                           "changed: needs `library rebind` (content differs from its record)",
                           "gone: missing",
                           "kept: kept (content matches its record)",
                       }));
  // The comparison gives 1 where the witness was reset to a dash. That happens to the changed
  // skill alone, which marks it for a rebind; the missing one keeps its old witness in the record.
  EXPECT_EQ(
      rows("SELECT name, identity = '-' FROM skills ORDER BY name"),
      (std::vector<std::vector<std::string>>{{"changed", "1"}, {"gone", "0"}, {"kept", "0"}}));
  // For matching content the record takes the identity of the copied folder, so later scans see it
  // as present.
  EXPECT_EQ(rows("SELECT identity FROM skills WHERE name = 'kept'")[0][0],
            identity_text(copy / "kept"));

  // Through a review, only the reviewed folder in place is accepted.
  auto review = root_replacement_review(state(), id);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->path, copy.string());
  // Carries the two identities seen in the review into the acceptance, so that it applies to that
  // folder and no other.
  RootReviewIdentities identities{review->recorded_identity, review->current_identity};
  // The earlier folder still exists and replacement is allowed here, yet it isn't the folder that
  // was reviewed, so the call is refused.
  auto elsewhere = root_replacement_accept(state(), id, moved.string(),
                                           ReplacementAcceptance::AcceptReplacement, identities);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(),
            LibraryError::conflict("The folder changed after review; inspect it again."));

  auto unknown = root_replacement_accept(state(), "nope", copy.string(),
                                         ReplacementAcceptance::AcceptReplacement, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), LibraryError::input("unknown root nope"));
}

// A refresh may add what an older witness lacks, here the birth time, but has nothing to do when
// the witness is already complete.
TEST_F(RootsTest, WitnessRefreshUpgradesOnlyAMoreCompleteWitness) {
  auto id = bind(lib_, std::nullopt);
  ASSERT_TRUE(id);
  // The count is of rewritten rows; a fresh binding already stores the full witness.
  EXPECT_EQ(*root_witness_refresh(state()), 0u);
  auto identity = platform::root_open(lib_.string())->identity();
  // Without a birth time the shortened witness below would equal the full one, and there would be
  // nothing to upgrade.
  if (!identity.time) GTEST_SKIP() << "this file system reports no birth time";
  auto without_time = identity;
  // Volume and file id stay, so this still describes the same folder, only less completely.
  without_time.time.reset();
  const std::string old_text = platform::file_identity_format(without_time);
  ASSERT_TRUE(store().execute("UPDATE roots SET identity = ?1", {SqlValue(old_text)}));
  EXPECT_EQ(*root_witness_refresh(state()), 1u);
  EXPECT_EQ(rows("SELECT identity FROM roots")[0][0], platform::file_identity_format(identity));
  EXPECT_EQ(events(), (std::vector<std::string>{"root_witness_refreshed|" + *id + "|" + old_text +
                                                "|" + platform::file_identity_format(identity)}));
  // A second run changes nothing, so the refresh can be repeated freely.
  EXPECT_EQ(*root_witness_refresh(state()), 0u);
}

}  // namespace
}  // namespace kestrom::core

namespace kestrom::core {
namespace {

TEST_F(RootsTest, RefusedLocationsAndReplacedPlacements) {
  platform::PlatformSeams seams;
  seams.volume_facts = [](std::string_view) -> Result<platform::VolumeFacts, int> {
    return platform::VolumeFacts{"nfs", 0x6969};
  };
  const std::string reason =
      platform::location_verdict(platform::VolumeFacts{"nfs", 0x6969}).reason;
  {
    // Takes a copy of the seams, and the block ends their effect so that the folders below are
    // opened with the real volume facts.
    platform::ScopedPlatformSeams scoped(seams);
    auto added = library_root_add(state(), lib_.string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), LibraryError::unsupported(lib_.string() + ": " + reason));
  }
  // The location is judged before anything is recorded, so a refusal leaves no root behind.
  EXPECT_TRUE(rows("SELECT 1 FROM roots").empty());

  // A collection placement whose folder was replaced is never accepted as a replacement.
  const fs::path placed = base_ / "placed";
  fs::create_directories(placed);
  // The test writes no placement row; binding the root as managed is enough for the refusals
  // below.
  auto id = bind(placed, "managed");
  ASSERT_TRUE(id);
  fs::remove(placed);
  fs::create_directories(placed);
  // Review and acceptance must give this same error, so neither can be used to get past the other.
  const LibraryError refusal = LibraryError::conflict(
      "Kestrom manages this folder for group skills, so a replacement can't be accepted for it. "
      "It was left as it is.");
  auto review = root_replacement_review(state(), *id);
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error(), refusal);
  auto accepted = root_replacement_accept(state(), *id, placed.string(),
                                          ReplacementAcceptance::AcceptReplacement, std::nullopt);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), refusal);
}

}  // namespace
}  // namespace kestrom::core

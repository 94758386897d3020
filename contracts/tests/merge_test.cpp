/*
 * Checks the three-way merge of manifests, the assembly of a bundle from its result, and the list
 * of paths that a change from one manifest to another still has to touch. merge_three_way yields a
 * merged manifest, a list of conflicts or an invalid result, and a test asserts that the matching
 * pointer is not null before using it. A merged result then goes to merge_assemble_bundle with the
 * local bundle and the fetched bytes. The manifests passed in need not be valid, since some of
 * them have no SKILL.md.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_test_support.hpp"
#include "kestrom/contracts/merge.hpp"

namespace kestrom::contracts {
namespace {

using testing::entry;
using testing::manifest_of;

// A version of notes.md: its bytes are four copies of the letter; 'X' is 'x' made executable.
std::optional<WireEntry> version(char v) {
  if (v == '-') return std::nullopt;
  // 'X' has the same bytes and digest as 'x', so a merge that compared only digests would miss the
  // change.
  if (v == 'X') return entry("notes.md", 4, true, 'x');
  return entry("notes.md", 4, false, v);
}

// SKILL.md is the same in every manifest built here, so notes.md alone decides the outcome; '-'
// leaves SKILL.md as the single entry.
WireManifest with_notes(char v) {
  std::vector<WireEntry> files = {entry("SKILL.md", 2)};
  if (auto e = version(v)) files.push_back(*e);
  return manifest_of(files);
}

// Both drops leave the path out of the merged list. They differ in who removed it: only a removal
// that comes from the remote is listed in removed_by_remote.
enum class Expect { TakeLocal, TakeRemote, Drop, DropRemovedByRemote, Conflict };

TEST(MergeThreeWay, EveryRowOfTheTable) {
  struct Row {
    int row;
    char b, l, r;  // '-' for absent
    Expect expect;
  };
  // A side that equals the base gives way to the other side, and equal sides never conflict. Row
  // 11, for example, has base a, no local entry and remote b: local removed what remote changed,
  // so neither equals the base and the path is a conflict.
  const std::vector<Row> rows = {
      {1, '-', 'a', 'a', Expect::TakeLocal},  {1, 'b', 'a', 'a', Expect::TakeLocal},
      {2, '-', 'a', 'c', Expect::Conflict},   {3, 'a', 'a', 'c', Expect::TakeRemote},
      {3, 'x', 'x', 'X', Expect::TakeRemote},  // only the executable flag changed remotely
      {4, 'a', 'c', 'a', Expect::TakeLocal},  {5, 'a', 'b', 'c', Expect::Conflict},
      {6, '-', 'a', '-', Expect::TakeLocal},  {7, 'a', 'a', '-', Expect::DropRemovedByRemote},
      {8, 'a', 'b', '-', Expect::Conflict},   {9, '-', '-', 'a', Expect::TakeRemote},
      {10, 'a', '-', 'a', Expect::Drop},      {11, 'a', '-', 'b', Expect::Conflict},
      {12, 'a', '-', '-', Expect::Drop},
  };
  for (const Row& row : rows) {
    // The three letters go into the trace because row numbers repeat; a failure in row 11 reads
    // "row 11 a-b".
    SCOPED_TRACE("row " + std::to_string(row.row) + " " + row.b + row.l + row.r);
    const MergeOutcome outcome =
        merge_three_way(with_notes(row.b), with_notes(row.l), with_notes(row.r));
    if (row.expect == Expect::Conflict) {
      ASSERT_NE(outcome.conflicts(), nullptr);
      EXPECT_EQ(outcome.conflicts()->paths, std::vector<std::string>{"notes.md"});
      // A conflict gives no merged manifest, so the checks below do not apply.
      continue;
    }
    const MergeOutcome::Merged* merged = outcome.merged();
    ASSERT_NE(merged, nullptr);
    const auto& files = merged->manifest.files();
    std::optional<WireEntry> expected_notes;
    if (row.expect == Expect::TakeLocal) expected_notes = version(row.l);
    if (row.expect == Expect::TakeRemote) expected_notes = version(row.r);
    // One entry means SKILL.md alone. This must hold before files[1] is read below.
    ASSERT_EQ(files.size(), expected_notes ? 2u : 1u);
    if (expected_notes) {
      EXPECT_EQ(files[1], *expected_notes);
    }
    // When both sides made the same change (row 1), the path counts as local and is not listed
    // here, so nothing has to be fetched for it.
    EXPECT_EQ(merged->from_remote, row.expect == Expect::TakeRemote
                                       ? std::vector<std::string>{"notes.md"}
                                       : std::vector<std::string>{});
    EXPECT_EQ(merged->removed_by_remote, row.expect == Expect::DropRemovedByRemote
                                             ? std::vector<std::string>{"notes.md"}
                                             : std::vector<std::string>{});
    // The flag depends on the resulting list and not on which side was taken: it is true in row 1,
    // where local was kept, and false in row 10, where remote still has the file.
    EXPECT_EQ(merged->equals_remote, merged->manifest.manifest() == with_notes(row.r));
  }
}

TEST(MergeThreeWay, BothSidesAddDifferentFiles) {
  const auto base = manifest_of({entry("SKILL.md", 2)});
  const auto local = manifest_of({entry("SKILL.md", 2), entry("a.md", 1)});
  const auto remote = manifest_of({entry("SKILL.md", 2), entry("b.md", 1)});
  const auto outcome = merge_three_way(base, local, remote);
  ASSERT_NE(outcome.merged(), nullptr);
  EXPECT_EQ(outcome.merged()->manifest.files(),
            (std::vector<WireEntry>{entry("SKILL.md", 2), entry("a.md", 1), entry("b.md", 1)}));
  EXPECT_EQ(outcome.merged()->from_remote, std::vector<std::string>{"b.md"});
  // The merged list has a.md, which remote lacks.
  EXPECT_FALSE(outcome.merged()->equals_remote);
}

TEST(MergeThreeWay, LocalUnchangedGivesTheRemoteList) {
  const auto base = manifest_of({entry("SKILL.md", 2), entry("x.md", 1)});
  const auto remote = manifest_of({entry("SKILL.md", 3), entry("y.md", 1)});
  // The base is passed as local too, so every remote change applies, including the removal of
  // x.md.
  const auto outcome = merge_three_way(base, base, remote);
  ASSERT_NE(outcome.merged(), nullptr);
  EXPECT_EQ(outcome.merged()->manifest.manifest(), remote);
  EXPECT_TRUE(outcome.merged()->equals_remote);
  // Holds changed and added paths; the removed x.md is not among them.
  EXPECT_EQ(outcome.merged()->from_remote, (std::vector<std::string>{"SKILL.md", "y.md"}));
}

TEST(MergeThreeWay, ConflictsListEveryPathInByteOrder) {
  const auto base = manifest_of({entry("SKILL.md", 2), entry("b.md", 1), entry("z.md", 1)});
  // Three kinds of conflict: B.md is added on both sides with different bytes, b.md is changed to
  // two sizes, and z.md is changed locally but removed remotely. B.md and b.md would also collide
  // by case, yet the conflicts are what gets reported.
  const auto local = manifest_of(
      {entry("SKILL.md", 2), entry("B.md", 1, false, 'l'), entry("b.md", 2), entry("z.md", 3)});
  const auto remote =
      manifest_of({entry("SKILL.md", 2), entry("B.md", 1, false, 'r'), entry("b.md", 4)});
  const auto outcome = merge_three_way(base, local, remote);
  ASSERT_NE(outcome.conflicts(), nullptr);
  // Capitals come first in byte order: B is 0x42 and b is 0x62.
  EXPECT_EQ(outcome.conflicts()->paths, (std::vector<std::string>{"B.md", "b.md", "z.md"}));
}

TEST(MergeThreeWay, InvalidMergedLists) {
  const auto base = manifest_of({entry("SKILL.md", 2)});
  struct Case {
    const char* name;
    WireManifest base, local, remote;
    BundleError error;
  };
  // No path here conflicts by itself; the fault appears only when the sides are joined. In the
  // totals row, four files of 4,194,304 bytes already reach the 16 MiB limit, and the 2 bytes of
  // SKILL.md pass it. In the SKILL.md row, remote still equals the base, so the local removal
  // wins.
  const std::vector<Case> cases = {
      {"case collision across sides", base,
       manifest_of({entry("Notes.md", 1), entry("SKILL.md", 2)}),
       manifest_of({entry("SKILL.md", 2), entry("notes.md", 1)}),
       BundleError::collision("notes.md")},
      {"file on one side, folder on the other", base,
       manifest_of({entry("SKILL.md", 2), entry("docs", 1)}),
       manifest_of({entry("SKILL.md", 2), entry("docs/a.md", 1)}),
       BundleError::collision("docs/a.md")},
      {"root SKILL.md removed on one side", manifest_of({entry("SKILL.md", 2), entry("a.md", 1)}),
       manifest_of({entry("a.md", 1)}), manifest_of({entry("SKILL.md", 2), entry("a.md", 1)}),
       BundleError::missing_skill_md()},
      {"totals combined", base,
       manifest_of({entry("SKILL.md", 2), testing::entry_fake("a.bin", 4194304),
                    testing::entry_fake("b.bin", 4194304)}),
       manifest_of({entry("SKILL.md", 2), testing::entry_fake("c.bin", 4194304),
                    testing::entry_fake("d.bin", 4194304)}),
       BundleError::total_too_large()},
  };
  for (const Case& c : cases) {
    const auto outcome = merge_three_way(c.base, c.local, c.remote);
    ASSERT_NE(outcome.invalid(), nullptr) << c.name;
    EXPECT_EQ(outcome.invalid()->error, c.error)
        << c.name << ": " << bundle_error_message(outcome.invalid()->error);
  }
}

TEST(MergeAssembleBundle, TakesFetchedAndLocalBytes) {
  // "xx" matches entry("SKILL.md", 2), so base, local and remote agree on SKILL.md, and only b.md
  // has to be fetched.
  auto local = bundle_from_files({{"SKILL.md", "xx", false}, {"a.md", "local", false}});
  ASSERT_TRUE(local);
  const auto remote =
      manifest_of({entry("SKILL.md", 2), WireEntry{"b.md", 6, sha256_hex("remote"), false}});
  const auto outcome =
      merge_three_way(manifest_of({entry("SKILL.md", 2)}), local->manifest().manifest(), remote);
  ASSERT_NE(outcome.merged(), nullptr);
  const auto& merged = *outcome.merged();

  auto missing = merge_assemble_bundle(merged, *local, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (MergeAssembleError{MergeAssembleError::Kind::MissingFetched, std::nullopt, "b.md"}));

  // "remotE" has the declared length of 6, so only the digest can reveal the difference.
  auto mismatch = merge_assemble_bundle(merged, *local, {{"b.md", "remotE"}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, MergeAssembleError::Kind::Bundle);
  EXPECT_EQ(mismatch.error().bundle, BundleError::bytes_mismatch("b.md"));

  auto ok = merge_assemble_bundle(merged, *local, {{"b.md", "remote"}});
  ASSERT_TRUE(ok);
  // The bytes follow the order of the merged manifest, whichever side they came from.
  EXPECT_EQ(ok->file_bytes(), (std::vector<std::string>{"xx", "local", "remote"}));

  // A merged path that is neither fetched nor held locally.
  auto other = bundle_from_files({{"SKILL.md", "xx", false}});
  ASSERT_TRUE(other);
  auto no_local = merge_assemble_bundle(merged, *other, {{"b.md", "remote"}});
  ASSERT_FALSE(no_local);
  // b.md is supplied, so the error must name a.md, which the merge took from the local side.
  EXPECT_EQ(no_local.error(),
            (MergeAssembleError{MergeAssembleError::Kind::MissingLocal, std::nullopt, "a.md"}));
}

TEST(MergePathChanges, Table) {
  // Builds a manifest of one-byte files, where a different letter means a different version. The
  // order is kept as written, so the byte order row really passes b.md before B.md.
  auto m = [](std::vector<std::pair<const char*, char>> files) {
    std::vector<WireEntry> out;
    for (auto [path, v] : files) out.push_back(entry(path, 1, false, v));
    return manifest_of(out);
  };
  struct Case {
    const char* name;
    WireManifest from, to, current;
    std::vector<std::string> kept;
  };
  // An added or changed path is kept unless `current` already holds the `to` version, even if it
  // holds a third one. A removal is kept only while `current` still holds the `from` version: with
  // from a and current b, the modified file is left alone. Paths found only in `current` are
  // ignored.
  const std::vector<Case> cases = {
      {"removal not yet made", m({{"x.md", 'a'}}), m({}), m({{"x.md", 'a'}}), {"x.md"}},
      {"removal, current modified", m({{"x.md", 'a'}}), m({}), m({{"x.md", 'b'}}), {}},
      {"removal already made", m({{"x.md", 'a'}}), m({}), m({}), {}},
      {"unchanged", m({{"y.md", 'a'}}), m({{"y.md", 'a'}}), m({{"y.md", 'c'}}), {}},
      {"change, current has a third version",
       m({{"y.md", 'a'}}),
       m({{"y.md", 'b'}}),
       m({{"y.md", 'c'}}),
       {"y.md"}},
      {"change, current lacks the path", m({{"y.md", 'a'}}), m({{"y.md", 'b'}}), m({}), {"y.md"}},
      {"change already held", m({{"y.md", 'a'}}), m({{"y.md", 'b'}}), m({{"y.md", 'b'}}), {}},
      {"addition", m({}), m({{"n.md", 'a'}}), m({}), {"n.md"}},
      {"addition already held", m({}), m({{"n.md", 'a'}}), m({{"n.md", 'a'}}), {}},
      {"current adds no paths", m({}), m({}), m({{"z.md", 'a'}}), {}},
      {"byte order", m({}), m({{"b.md", 'a'}, {"B.md", 'a'}}), m({}), {"B.md", "b.md"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_path_changes(c.from, c.to, c.current), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace kestrom::contracts

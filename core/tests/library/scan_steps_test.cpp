/*
 * Checks the decision steps of a library scan without a disk or a store. One step classifies a
 * recorded row by its stored identity text and the folder now under its name, another gives the
 * class of a row whose folder wasn't found elsewhere, and another searches the remaining folders
 * for a renamed one. Identities are made up from small inode numbers, and folder reads come from a
 * callback that the test controls.
 */
#include "library/scan_steps.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestrom::core {
namespace {

using detail::RecordedRowClass;

// Volume and time are constant, so the inode alone decides whether two of these are equal.
platform::FileIdentity identity_of(std::uint64_t inode) {
  platform::FileIdentity identity;
  identity.volume = 7;
  identity.file_id = inode;
  identity.time = platform::IdentityTime{1700000000, 5};
  return identity;
}

std::string text_of(std::uint64_t inode) {
  return platform::file_identity_format(identity_of(inode));
}

// A dash stands for an unknown witness, so a folder under that name can only be offered for
// rebinding. A readable witness that doesn't match leads to a rename search, while an unreadable
// one can't be searched for and is settled at once.
TEST(ScanClassifyRecordedRow, ByTheEntryOfTheRowsName) {
  struct Case {
    const char* what;
    std::string row_identity;
    std::optional<std::uint64_t> folder;
    RecordedRowClass expected;
  } cases[] = {
      {"unknown witness, folder there", "-", 10, RecordedRowClass::NeedsRebind},
      {"unknown witness, nothing there", "-", std::nullopt, RecordedRowClass::Missing},
      {"the recorded folder", text_of(10), 10, RecordedRowClass::Present},
      {"another folder under the name", text_of(10), 20, RecordedRowClass::FollowRename},
      {"nothing under the name", text_of(10), std::nullopt, RecordedRowClass::FollowRename},
      {"unreadable witness, folder there", "not-an-identity", 10, RecordedRowClass::Replaced},
      {"unreadable witness, nothing there", "not-an-identity", std::nullopt,
       RecordedRowClass::Missing},
  };
  for (const auto& c : cases) {
    std::optional<platform::FileIdentity> folder;
    if (c.folder) folder = identity_of(*c.folder);
    EXPECT_EQ(detail::scan_classify_recorded_row(c.row_identity, folder), c.expected) << c.what;
  }
  // The second step, for a row whose rename search found nothing: a folder under the name means
  // replaced, none means missing.
  EXPECT_EQ(detail::scan_classify_unrenamed_row(identity_of(1)), RecordedRowClass::Replaced);
  EXPECT_EQ(detail::scan_classify_unrenamed_row(std::nullopt), RecordedRowClass::Missing);
}

TEST(ScanClassifyRecordedRow, StatesOfEachClass) {
  using K = SkillScanState::Kind;
  EXPECT_EQ(detail::scan_state_of_class(RecordedRowClass::Present), SkillScanState::of(K::Present));
  EXPECT_EQ(detail::scan_state_of_class(RecordedRowClass::NeedsRebind),
            SkillScanState::of(K::NeedsRebind));
  EXPECT_EQ(detail::scan_state_of_class(RecordedRowClass::Replaced),
            SkillScanState::of(K::Replaced));
  EXPECT_EQ(detail::scan_state_of_class(RecordedRowClass::Missing), SkillScanState::of(K::Missing));
}

// The search goes through the candidates in order, skips claimed names and stops at the first
// match or failed read. For example, with b as inode 10 it reads a, then b, and never c.
TEST(ScanRenameFind, FirstUnclaimedFolderWithTheRecordedIdentity) {
  struct Case {
    const char* what;
    std::set<std::string> claimed;
    std::map<std::string, std::uint64_t> on_disk;  // absent names have no entry
    std::optional<std::string> failing;            // a name whose read fails
    std::optional<std::string> expected;
    // The names expected to be read, in order. This catches a search that finds the right folder
    // but reads more than it needs.
    std::vector<std::string> reads;
    bool fails = false;
  } cases[] = {
      {"found second", {}, {{"a", 1}, {"b", 10}, {"c", 3}}, {}, "b", {"a", "b"}},
      {"claimed folders are never read",
       {"b"},
       {{"a", 1}, {"b", 10}, {"c", 3}},
       {},
       {},
       {"a", "c"}},
      {"the first of two wins", {}, {{"a", 10}, {"b", 2}, {"c", 10}}, {}, "a", {"a"}},
      {"gone folders are passed over", {}, {{"c", 10}}, {}, "c", {"a", "b", "c"}},
      {"nothing matches", {}, {{"a", 1}, {"b", 2}, {"c", 3}}, {}, {}, {"a", "b", "c"}},
      {"a failed read ends the search", {}, {{"a", 1}, {"b", 10}}, "a", {}, {"a"}, true},
  };
  const std::vector<std::string> candidates = {"a", "b", "c"};
  for (const auto& c : cases) {
    std::vector<std::string> reads;
    auto found = detail::scan_rename_find(
        identity_of(10), candidates, c.claimed,
        [&](std::string_view name) -> Result<std::optional<platform::FileIdentity>, LibraryError> {
          reads.emplace_back(name);
          // The failing case has a match at b, so going on after the error at a would wrongly
          // succeed.
          if (c.failing && *c.failing == name) {
            return unexpected(LibraryError::internal("read failed"));
          }
          auto it = c.on_disk.find(std::string(name));
          // A folder that has gone is a successful read with no identity, not an error, so the
          // search goes on.
          if (it == c.on_disk.end()) return std::optional<platform::FileIdentity>();
          return std::optional<platform::FileIdentity>(identity_of(it->second));
        });
    // Compared before the failure branch, so the reads are checked for failing cases too.
    EXPECT_EQ(reads, c.reads) << c.what;
    if (c.fails) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(), LibraryError::internal("read failed")) << c.what;
      continue;
    }
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->has_value(), c.expected.has_value()) << c.what;
    // The match carries the name as well as the identity, so the caller need not read the folder
    // again.
    if (*found && c.expected) {
      EXPECT_EQ((*found)->name, *c.expected) << c.what;
      EXPECT_TRUE(platform::file_identity_equal((*found)->identity, identity_of(10))) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrom::core

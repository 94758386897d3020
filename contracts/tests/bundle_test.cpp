/*
 * Tests the ways to build a bundle: from loose files, from a manifest with raw bytes, and from a
 * manifest with bytes already proven against its entries. The first way derives the manifest from
 * the files; the other two start from a validated manifest and must pair each file with the entry
 * at the same index. Refusals are compared as whole BundleError values, so the path named in an
 * error is checked along with its kind. The last test takes a finished bundle apart again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_test_support.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/bundle_limits.hpp"

namespace kestrom::contracts {
namespace {

using testing::valid;

// Deliberately out of path order, with names in both cases and one executable file, so that
// sorting and the flag can both be observed.
std::vector<BundleFile> sample_files() {
  return {
      {"scripts/run.sh", "#!/bin/sh\necho hi\n", true},
      {"SKILL.md", "---\nname: demo\ndescription: d\n---\n", false},
      {"B.md", "upper", false},
      {"a.md", "lower", false},
  };
}

TEST(BundleFromFiles, OrderOfInputDoesNotMatter) {
  auto given = bundle_from_files(sample_files());
  ASSERT_TRUE(given) << bundle_error_message(given.error());

  // The same files given in sorted order must yield an equal bundle and an equal manifest digest,
  // or the digest would depend on how the caller listed them.
  auto files = sample_files();
  std::sort(files.begin(), files.end(),
            [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  auto sorted = bundle_from_files(files);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*given, *sorted);
  EXPECT_EQ(manifest_digest(given->manifest()), manifest_digest(sorted->manifest()));

  const auto& entries = given->manifest().files();
  ASSERT_EQ(entries.size(), 4u);
  // Paths are ordered by byte, so capitals come before small letters: B (0x42), S (0x53), a
  // (0x61), s (0x73).
  EXPECT_EQ(entries[0].path, "B.md");
  EXPECT_EQ(entries[1].path, "SKILL.md");
  EXPECT_EQ(entries[2].path, "a.md");
  EXPECT_EQ(entries[3].path, "scripts/run.sh");
  EXPECT_TRUE(entries[3].executable);
  // Entries and byte strings are parallel lists: index i in one describes index i in the other, so
  // sorting has to move both together.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].size, given->file_bytes()[i].size());
    EXPECT_EQ(entries[i].sha256, sha256_hex(given->file_bytes()[i]));
  }
  EXPECT_EQ(given->file_bytes()[3], "#!/bin/sh\necho hi\n");
}

TEST(BundleFromFiles, Refusals) {
  // The byte 0xff never occurs in UTF-8, whatever stands around it.
  const std::string not_utf8 = "bad \xff byte";
  struct Case {
    const char* name;
    std::vector<BundleFile> files;
    BundleError error;
  };
  // Apart from the empty list, each case holds a root SKILL.md, so its absence cannot be the cause
  // of the refusal. The malformed texts are C0 AF, a two-byte spelling of "/"; ED A0 80, the
  // surrogate U+D800; and E2 82, a three-byte sequence without its last byte. The big file is one
  // byte past kMaxFileBytes.
  const std::vector<Case> cases = {
      {"empty list", {}, BundleError::file_count()},
      {"two files with one path",
       {{"SKILL.md", "a", false}, {"x.md", "1", false}, {"x.md", "2", false}},
       BundleError::path_order("x.md")},
      {"root SKILL.md not UTF-8",
       {{"SKILL.md", not_utf8, false}},
       BundleError::skill_md_not_utf8()},
      {"overlong encoding", {{"SKILL.md", "\xc0\xaf", false}}, BundleError::skill_md_not_utf8()},
      {"surrogate", {{"SKILL.md", "\xed\xa0\x80", false}}, BundleError::skill_md_not_utf8()},
      {"truncated sequence",
       {{"SKILL.md", "abc\xe2\x82", false}},
       BundleError::skill_md_not_utf8()},
      {"file over the limit",
       {{"SKILL.md", "a", false}, {"big.bin", std::string(kMaxFileBytes + 1, 'b'), false}},
       BundleError::file_too_large("big.bin")},
      {"ignored names are not special here",
       {{"SKILL.md", "a", false}, {".git/x", "b", false}},
       BundleError::unsupported_path(".git/x", PathRuleReason::Syntax)},
  };
  for (const Case& c : cases) {
    auto result = bundle_from_files(c.files);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << bundle_error_message(result.error());
  }
}

TEST(BundleFromFiles, Utf8IsOnlyRequiredOfTheRootSkillMd) {
  // The root file holds valid two-byte and four-byte sequences, while the nested SKILL.md and the
  // image are not UTF-8 and still pass. The image needs its explicit length of 3, since its first
  // byte is a NUL that would otherwise end the string.
  auto result = bundle_from_files({{"SKILL.md", "caf\xc3\xa9 \xf0\x9f\x98\x80", false},
                                   {"sub/SKILL.md", "bad \xff", false},
                                   {"image.bin", std::string("\x00\xff\xfe", 3), false}});
  EXPECT_TRUE(result) << bundle_error_message(result.error());
}

TEST(BundleAssemble, ProvesEveryFile) {
  // These entries carry the digests of three and five x characters, so the strings below can be
  // written out by hand.
  const auto manifest = valid({testing::entry("SKILL.md", 3), testing::entry("a.md", 5)});
  const std::vector<std::string> good = {"xxx", "xxxxx"};

  auto ok = bundle_assemble(manifest, good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->file_bytes(), good);

  struct Case {
    const char* name;
    std::vector<std::string> bytes;
    BundleError error;
  };
  // "xxxx" fails on length, 4 against 5; "xxyxx" has the right length, so only the digest can
  // refuse it. Where both files are wrong, the error names the earlier entry.
  const std::vector<Case> cases = {
      {"one byte string too few", {"xxx"}, BundleError::file_count()},
      {"one too many", {"xxx", "xxxxx", ""}, BundleError::file_count()},
      {"wrong length", {"xxx", "xxxx"}, BundleError::bytes_mismatch("a.md")},
      {"one byte changed", {"xxx", "xxyxx"}, BundleError::bytes_mismatch("a.md")},
      {"first mismatch wins", {"xxy", "xxyxx"}, BundleError::bytes_mismatch("SKILL.md")},
  };
  for (const Case& c : cases) {
    auto result = bundle_assemble(manifest, c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  // Length and digest are taken from the bad bytes themselves, so they match their entry and the
  // refusal can come only from the UTF-8 rule.
  const std::string bad = "\xff\xfe";
  auto not_utf8 =
      bundle_assemble(valid({WireEntry{"SKILL.md", bad.size(), sha256_hex(bad), false}}), {bad});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), BundleError::skill_md_not_utf8());
}

// Bytes proven as they arrive pair with their manifest only where each carries its own entry's
// length and digest: proven for another entry, or missing, they are refused as unproven bytes are.
TEST(BundleAssembleProven, TakesOnlyBytesProvenForTheirOwnEntries) {
  const auto manifest = valid({testing::entry("SKILL.md", 3), testing::entry("a.md", 5)});
  const auto& entries = manifest.files();
  // The second entry wants five bytes: the first string is one short, the next has the length but
  // another digest.
  EXPECT_FALSE(entry_bytes_prove(entries[1], "xxxx"));
  EXPECT_FALSE(entry_bytes_prove(entries[1], "xxyxx"));
  const auto skill = entry_bytes_prove(entries[0], "xxx");
  const auto notes = entry_bytes_prove(entries[1], "xxxxx");
  ASSERT_TRUE(skill && notes);

  auto ok = bundle_assemble_proven(manifest, {*skill, *notes});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, *bundle_assemble(manifest, {"xxx", "xxxxx"}));
  // Copied out of a bundle, bytes stay proven for an entry of that length and digest.
  const auto copied =
      bundle_assemble_proven(manifest, {entry_bytes_copy(*ok, 0), entry_bytes_copy(*ok, 1)});
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, *ok);

  struct Case {
    const char* name;
    std::vector<EntryBytes> files;
    BundleError error;
  };
  // With the first file given twice, index 0 matches and index 1 does not, so a.md is named; with
  // the two swapped, both fail and SKILL.md is named.
  const std::vector<Case> cases = {
      {"one file too few", {*skill}, BundleError::file_count()},
      {"one too many", {*skill, *notes, *notes}, BundleError::file_count()},
      {"proven for the other entry", {*skill, *skill}, BundleError::bytes_mismatch("a.md")},
      {"first mismatch wins", {*notes, *skill}, BundleError::bytes_mismatch("SKILL.md")},
  };
  for (const Case& c : cases) {
    auto result = bundle_assemble_proven(manifest, c.files);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  const std::string bad = "\xff\xfe";
  const auto not_utf8_manifest = valid({WireEntry{"SKILL.md", bad.size(), sha256_hex(bad), false}});
  // Proving looks at length and digest alone, so these bytes pass here; the UTF-8 rule for the
  // root SKILL.md is applied at assembly.
  const auto bad_bytes = entry_bytes_prove(not_utf8_manifest.files()[0], bad);
  ASSERT_TRUE(bad_bytes);
  auto not_utf8 = bundle_assemble_proven(not_utf8_manifest, {*bad_bytes});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), BundleError::skill_md_not_utf8());
}

TEST(Bundle, ReleaseHandsOverTheParts) {
  auto bundle = bundle_from_files({{"SKILL.md", "hello", false}});
  ASSERT_TRUE(bundle);
  // Releasing consumes the bundle, hence the move; only the returned parts are used afterwards.
  auto [manifest, bytes] = std::move(*bundle).release();
  EXPECT_EQ(manifest.files().size(), 1u);
  EXPECT_EQ(bytes, std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace kestrom::contracts

/*
 * Pins the error messages, the canonical bytes and their hash, and the rules that
 * manifest_validate applies. Small builders make lists of entries that sit on a limit or one step
 * past it, and manifest_of wraps them without sorting or checking. manifest_validate then returns
 * either a ValidatedManifest, which the writer and digest tests use, or one BundleError. Where a
 * list has several faults, the expected error also fixes which check comes first. Entries from
 * entry_fake carry a made-up digest, which is enough because validation sees no file contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle_test_support.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/manifest.hpp"

namespace kestrom::contracts {
namespace {

using testing::entry;
using testing::entry_fake;
using testing::manifest_of;
using testing::valid;
using K = BundleErrorKind;

TEST(BundleErrorMessage, EveryKindExactly) {
  struct Case {
    BundleError error;
    const char* message;
  };
  // The whole text is compared, so a change of wording in bundle_error_message has to be made here
  // as well. An unsupported path shows its reason in brackets after the path, hence a row each for
  // Reserved and Syntax.
  const std::vector<Case> cases = {
      {BundleError::not_strict_json("unexpected end"),
       "manifest is not strict v1 JSON: unexpected end"},
      {BundleError::wrong_format(), "manifest format must be kestrom.bundle.v1"},
      {BundleError::file_count(), "a bundle has 1 to 256 files"},
      {BundleError::path_order("b.md"), "paths must be unique and sorted by ASCII bytes at b.md"},
      {BundleError::unsupported_path("CON.md", PathRuleReason::Reserved),
       "unsupported path CON.md (Reserved)"},
      {BundleError::unsupported_path("a b", PathRuleReason::Syntax),
       "unsupported path a b (Syntax)"},
      {BundleError::collision("skill.md"), "case or file/directory collision at skill.md"},
      {BundleError::invalid_sha256("x.md"), "invalid sha256 for x.md"},
      {BundleError::file_too_large("big.bin"), "big.bin exceeds the per-file limit"},
      {BundleError::skill_md_size(), "SKILL.md must be nonempty and within its byte limit"},
      {BundleError::missing_skill_md(), "a bundle must contain a root SKILL.md"},
      {BundleError::total_too_large(), "bundle exceeds the total byte limit"},
      {BundleError::manifest_too_large(), "canonical manifest exceeds its byte limit"},
      {BundleError::bytes_mismatch("run.sh"), "bytes for run.sh do not match"},
      {BundleError::skill_md_not_utf8(), "SKILL.md must be UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bundle_error_message(c.error), c.message) << bundle_error_kind_name(c.error.kind);
  }
}

TEST(CanonicalWriter, ExactBytes) {
  const ValidatedManifest one = valid({entry("SKILL.md", 12)});
  const std::string bytes = manifest_write_canonical(one);
  const std::string opening = R"({"format":"kestrom.bundle.v1","files":[)";
  // canonical_of_length relies on this count: 39 bytes of opening and 2 for the closing ]} make
  // its 41.
  EXPECT_EQ(opening.size(), 39u);
  EXPECT_EQ(bytes, opening + R"({"path":"SKILL.md","size":12,"sha256":")" +
                       sha256_hex(std::string(12, 'x')) + R"(","executable":false}]})");
  // No whitespace at all, not even a final line feed; one extra byte would change the digest.
  EXPECT_EQ(bytes.find_first_of(" \t\r\n"), std::string::npos);
  EXPECT_EQ(manifest_digest(one), sha256_hex(bytes));

  // Covers what the single entry cannot: commas between entries but none after the last, a size of
  // 0, a seven-digit size in plain decimal, and a true flag.
  const ValidatedManifest two = valid(
      {entry("SKILL.md", 4), entry_fake("empty.txt", 0), entry_fake("run.sh", 4194304, true)});
  const std::string aaa(64, 'a');
  EXPECT_EQ(manifest_write_canonical(two),
            opening + R"({"path":"SKILL.md","size":4,"sha256":")" +
                sha256_hex(std::string(4, 'x')) + R"(","executable":false},)" +
                R"({"path":"empty.txt","size":0,"sha256":")" + aaa + R"(","executable":false},)" +
                R"({"path":"run.sh","size":4194304,"sha256":")" + aaa +
                R"(","executable":true}]})");
}

TEST(CanonicalWriter, ExecutableFlagChangesTheHash) {
  // Paths, sizes and contents are the same in both, so the flag alone has to account for the
  // different digest and the inequality.
  const auto plain = valid({entry("SKILL.md", 3), entry("run.sh", 3, false)});
  const auto executable = valid({entry("SKILL.md", 3), entry("run.sh", 3, true)});
  EXPECT_NE(manifest_digest(plain), manifest_digest(executable));
  EXPECT_FALSE(plain == executable);
}

// The hash is taken as the manifest is validated and carried with it: every way a manifest is
// made or remade gives the hash of its own canonical bytes, never one kept from before.
TEST(CanonicalWriter, TheCarriedHashIsThatOfTheCanonicalBytes) {
  const ValidatedManifest first = valid({entry("SKILL.md", 3), entry("run.sh", 3, false)});
  EXPECT_EQ(manifest_digest(first), sha256_hex(manifest_write_canonical(first)));

  // release() is called on a temporary copy, so `first` keeps its own digest for the comparison
  // below.
  WireManifest edited = ValidatedManifest(first).release();
  // files[1] is run.sh. The edit breaks no rule but changes the canonical bytes, so a digest kept
  // from before would now be wrong.
  edited.files[1].executable = true;
  auto again = manifest_validate(std::move(edited));
  ASSERT_TRUE(again);
  EXPECT_EQ(manifest_digest(*again), sha256_hex(manifest_write_canonical(*again)));
  EXPECT_NE(manifest_digest(*again), manifest_digest(first));

  auto parsed = manifest_parse(manifest_write_canonical(*again));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(manifest_digest(*parsed), manifest_digest(*again));
  const ValidatedManifest copied = *parsed;
  EXPECT_EQ(manifest_digest(copied), manifest_digest(*again));
}

TEST(ManifestTotalBytes, SumsSizes) {
  EXPECT_EQ(manifest_total_bytes(WireManifest{}), 0u);
  EXPECT_EQ(manifest_total_bytes(manifest_of({entry_fake("a", 5), entry_fake("b", 7)})), 12u);
  // An unchecked manifest from outside must not wrap round to a small total.
  EXPECT_EQ(manifest_total_bytes(manifest_of({entry_fake("a", UINT64_MAX), entry_fake("b", 2)})),
            UINT64_MAX);
}

// One row of the validation table; an empty `error` means the list must be accepted unchanged.
struct ValidateCase {
  const char* name;
  std::vector<WireEntry> files;
  std::optional<BundleError> error;
};

// SKILL.md goes in front, so `rest` must hold paths that sort after it. Names starting with a
// capital below S, such as B.md, come before it in byte order, and rows that need a valid list
// with such a name write it out in full.
std::vector<WireEntry> with_skill(std::vector<WireEntry> rest) {
  rest.insert(rest.begin(), entry("SKILL.md", 10));
  return rest;
}

// `count` includes SKILL.md: numbered(257) ends with f256. Three digits keep the names in byte
// order up to f999, so the number of files is the only thing a row tests.
std::vector<WireEntry> numbered(std::size_t count) {
  std::vector<WireEntry> files = {entry("SKILL.md", 10)};
  for (std::size_t i = 1; i < count; ++i) {
    // Room for any std::size_t, which GCC's -O1 checks the buffer against.
    char name[24];
    std::snprintf(name, sizeof name, "f%03zu", i);
    files.push_back(entry_fake(name, 1));
  }
  return files;
}

// Four files of 4 MiB and one of the given size: exactly the limit with size 16.
std::vector<WireEntry> near_total(std::uint64_t last) {
  // The 32 bytes taken from d.bin make room for SKILL.md and e.bin at 16 each: 16 + 3 * 4 MiB + (4
  // MiB - 32) + 16 = 16 MiB. With `last` at 17 the sum is one byte over, while no file passes its
  // own limit.
  return {entry("SKILL.md", 16),
          entry_fake("a.bin", kMaxFileBytes),
          entry_fake("b.bin", kMaxFileBytes),
          entry_fake("c.bin", kMaxFileBytes),
          entry_fake("d.bin", kMaxFileBytes - 32),
          entry_fake("e.bin", last)};
}

// 256 entries with long paths: the canonical form passes 65,536 bytes.
std::vector<WireEntry> long_paths() {
  std::vector<WireEntry> files = {entry("SKILL.md", 10)};
  for (std::size_t i = 1; i < 256; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03zu", i);
    // Each path is 2 + 3 + 60 + 1 + 60 + 1 + 60 = 187 bytes, so an entry takes 115 + 187 + 1 = 303
    // and 255 of them take 77,265. The count stays at 256 and the sizes at one byte, which leaves
    // the canonical length as the only fault.
    files.push_back(entry_fake("d/" + std::string(name) + std::string(60, 'x') + "/" +
                                   std::string(60, 'y') + "/" + std::string(60, 'z'),
                               1));
  }
  return files;
}

TEST(ManifestValidate, Table) {
  // The length is right and only the last digit is upper case, so this row tests letter case and
  // not length.
  const std::string upper_sha = sha256_hex("x").substr(0, 63) + "A";
  // Paths compare as raw bytes: B (0x42) < S (0x53) < a (0x61), and '.' (0x2E) < '/' (0x2F), which
  // puts a.b before a/b. Order must be strict, so a duplicate is reported as path_order too. An
  // order or collision error names the later path of the pair.
  const std::vector<ValidateCase> cases = {
      {"one SKILL.md", {entry("SKILL.md", 1)}, std::nullopt},
      {"zero entries", {}, BundleError::file_count()},
      {"256 entries", numbered(256), std::nullopt},
      {"257 entries", numbered(257), BundleError::file_count()},
      {"byte order: B.md before a.md",
       {entry("B.md", 1), entry("SKILL.md", 1), entry("a.md", 1)},
       std::nullopt},
      {"a.md before B.md is out of order", with_skill({entry("a.md", 1), entry("B.md", 1)}),
       BundleError::path_order("B.md")},
      {"a.b before a/b", with_skill({entry("a.b", 1), entry("a/b", 1)}), std::nullopt},
      {"a/b before a.b is out of order", with_skill({entry("a/b", 1), entry("a.b", 1)}),
       BundleError::path_order("a.b")},
      {"duplicate path", with_skill({entry("x.md", 1), entry("x.md", 1)}),
       BundleError::path_order("x.md")},
      {"a prefix sorts first", with_skill({entry("doc", 1), entry("docs", 1)}), std::nullopt},
      {"unsupported path", with_skill({entry("con.md", 1)}),
       BundleError::unsupported_path("con.md", PathRuleReason::Reserved)},
      {"path rules before a later order fault",
       {entry("x y", 1), entry("SKILL.md", 1)},
       BundleError::unsupported_path("x y", PathRuleReason::Syntax)},
      {"SKILL.md and skill.md",
       {entry("SKILL.md", 1), entry("skill.md", 1)},
       BundleError::collision("skill.md")},
      {"file docs then docs/a.md", with_skill({entry("docs", 1), entry("docs/a.md", 1)}),
       BundleError::collision("docs/a.md")},
      {"folder in two cases",
       {entry("A/x", 1), entry("SKILL.md", 1), entry("a/y", 1)},
       BundleError::collision("a/y")},
      {"one folder, many files",
       with_skill({entry("a/b/c", 1), entry("a/b/d", 1), entry("a/e", 1)}), std::nullopt},
      {"upper-case sha256", with_skill({WireEntry{"x.md", 1, upper_sha, false}}),
       BundleError::invalid_sha256("x.md")},
      {"short sha256", with_skill({WireEntry{"x.md", 1, std::string(63, 'a'), false}}),
       BundleError::invalid_sha256("x.md")},
      {"file at the per-file limit", with_skill({entry_fake("big", kMaxFileBytes)}), std::nullopt},
      {"file one byte over", with_skill({entry_fake("big", kMaxFileBytes + 1)}),
       BundleError::file_too_large("big")},
      {"largest size", with_skill({entry_fake("big", UINT64_MAX)}),
       BundleError::file_too_large("big")},
      {"only sub/SKILL.md", {entry("sub/SKILL.md", 5)}, BundleError::missing_skill_md()},
      {"empty SKILL.md", {entry_fake("SKILL.md", 0)}, BundleError::skill_md_size()},
      {"SKILL.md at its limit", {entry_fake("SKILL.md", kMaxSkillMdBytes)}, std::nullopt},
      {"SKILL.md one byte over",
       {entry_fake("SKILL.md", kMaxSkillMdBytes + 1)},
       BundleError::skill_md_size()},
      {"empty sub/SKILL.md is an ordinary file", with_skill({entry_fake("sub/SKILL.md", 0)}),
       std::nullopt},
      {"total at the limit", near_total(16), std::nullopt},
      {"total one byte over", near_total(17), BundleError::total_too_large()},
      {"canonical form too large", long_paths(), BundleError::manifest_too_large()},
  };
  for (const ValidateCase& c : cases) {
    auto result = manifest_validate(manifest_of(c.files));
    if (!c.error) {
      EXPECT_TRUE(result.has_value())
          << c.name << ": " << (result ? "" : bundle_error_message(result.error()));
      if (result) {
        // Validation must not sort or rewrite the list; it accepts the entries as given or refuses
        // them.
        EXPECT_EQ(result->files(), c.files) << c.name << ": changed the manifest";
      }
    } else {
      // error() may be read only when there is no value, so this assertion ends the test instead
      // of going on to the next row.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error)
          << c.name << ": got " << bundle_error_message(result.error());
    }
  }
}

// 256 entries whose canonical form is exactly `length` bytes (each path entry adds 115 bytes and
// its path, plus a comma).
WireManifest canonical_of_length(std::size_t length) {
  std::vector<WireEntry> files = {entry("SKILL.md", 1)};
  // Opening and closing take 41 bytes, SKILL.md takes 115 + 8, and the other 255 entries take 115
  // and a comma each, before their paths: 29,744 in all. The 115 assumes a one-digit size and the
  // flag false.
  const std::size_t fixed = 41 + (115 + 8) + 255 * (115 + 1);
  std::size_t paths = length - fixed;
  for (std::size_t i = 0; i < 255; ++i) {
    // The first path absorbs the remainder. For a length of 65,536, paths is 35,792 and 254 * 140
    // is 35,560, leaving 232. A length below 65,304 would make this unsigned subtraction wrap, and
    // the result must also stay between the 4 bytes of the head and the 240-byte path limit.
    const std::size_t want = i == 0 ? paths - 254 * 140 : 140;
    char head[8];
    // The numbered head makes the paths unique and keeps them in byte order, after SKILL.md.
    std::snprintf(head, sizeof head, "p%03zu", i);
    std::string path = head;
    while (path.size() < want) {
      const std::size_t remaining = want - path.size();
      // With one byte left, a slash would end the path in an empty component, so a letter fills
      // the gap.
      if (remaining == 1) {
        path += 'x';
      } else {
        // Adds a slash and up to 60 letters. A path of 140 grows 4, 65, 126, 140.
        path += "/" + std::string(std::min<std::size_t>(60, remaining - 1), 'x');
      }
    }
    files.push_back(entry_fake(path, 1));
  }
  return manifest_of(files);
}

TEST(ManifestValidate, CanonicalLimitAtAndPastTheBound) {
  const WireManifest at_limit = canonical_of_length(kMaxCanonicalManifestBytes);
  auto ok = manifest_validate(at_limit);
  ASSERT_TRUE(ok) << bundle_error_message(ok.error());
  // Measures the written form as well, so a slip in the arithmetic of canonical_of_length shows up
  // here.
  EXPECT_EQ(manifest_write_canonical(*ok).size(), kMaxCanonicalManifestBytes);

  auto over = manifest_validate(canonical_of_length(kMaxCanonicalManifestBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BundleError::manifest_too_large());
}

TEST(ManifestValidate, PathLengthAtTheBound) {
  // Four components, 240 bytes in all.
  const std::string path = std::string(60, 'a') + "/" + std::string(59, 'b') + "/" +
                           std::string(59, 'c') + "/" + std::string(59, 'd');
  // 60 + 59 + 59 + 59 and three slashes make 240. If the limit moves, this stops the test before
  // the two checks below lose their meaning.
  ASSERT_EQ(path.size(), kMaxPathBytes);
  EXPECT_TRUE(manifest_validate(manifest_of({entry("SKILL.md", 1), entry(path, 1)})));
  // The last component grows to 60, a length the first component already has, so only the whole
  // path of 241 bytes is at fault.
  auto over = manifest_validate(manifest_of({entry("SKILL.md", 1), entry(path + "e", 1)}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BundleError::unsupported_path(path + "e", PathRuleReason::TooLong));
}

TEST(ManifestValidate, TotalFailsAtTheCrossingEntryBeforeLaterFaults) {
  // Crossing the total is reported even though a later entry is out of order.
  auto files = near_total(17);
  // a.md sorts before e.bin, which makes it an order fault, but e.bin has already taken the total
  // over the limit. The total therefore has to be checked entry by entry and not after the whole
  // list.
  files.push_back(entry("a.md", 1));
  auto result = manifest_validate(manifest_of(files));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, K::TotalTooLarge);
}

}  // namespace
}  // namespace kestrom::contracts

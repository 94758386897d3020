/*
 * Feeds JSON text to manifest_parse and checks either the manifest that comes back or the refusal.
 * The expected errors fix an order of checks: JSON syntax and shape come first, then the text of a
 * size, and the manifest rules last. Accepted texts are compared through manifest_write_canonical
 * or manifest_digest, so the layout of the input drops out of the comparison. A refusal is a
 * returned value, so a test first asserts that the parse failed and only then reads error().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_test_support.hpp"
#include "kestrom/contracts/manifest.hpp"

namespace kestrom::contracts {
namespace {

using testing::entry;
using testing::valid;

const std::string kPrefix = "manifest is not strict v1 JSON: ";

// Twelve 'x' bytes are also what entry("SKILL.md", 12) describes, so a text holding this digest
// can equal that entry. With another fill letter the layout test would compare two different
// manifests.
std::string digest12() { return sha256_hex(std::string(12, 'x')); }

// The one-entry manifest of a 12-byte SKILL.md, with the size written as `size`.
std::string one_entry(const std::string& size) {
  // The size goes in raw, without quotes, so a caller can put any token there: 12, "12" with its
  // own quotes, {} or 1e3.
  return R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","size":)" + size +
         R"(,"sha256":")" + digest12() + R"(","executable":false}]})";
}

TEST(ManifestParse, ReadsWhatTheWriterWrites) {
  // The paths stand in byte order (S, r, s), as the manifest rules require. A true flag and a zero
  // size are included so that both survive the round trip.
  const ValidatedManifest manifest =
      valid({entry("SKILL.md", 12), entry("run.sh", 3, true), entry("sub/a.md", 0)});
  auto parsed = manifest_parse(manifest_write_canonical(manifest));
  ASSERT_TRUE(parsed) << bundle_error_message(parsed.error());
  EXPECT_EQ(*parsed, manifest);
}

TEST(ManifestParse, LayoutDoesNotChangeTheHash) {
  const ValidatedManifest canonical = valid({entry("SKILL.md", 12)});
  const std::vector<std::string> layouts = {
      // files before format, spaces after every colon, a final line feed
      R"({"files": [{"sha256": ")" + digest12() +
          R"(", "executable": false, "size": 12, "path": "SKILL.md"}], "format": "kestrom.bundle.v1"})" +
          "\n",
      " \t\r\n" + one_entry("12") + " \r\n\t",
      // escaped characters in strings
      R"({"format":"kestrom.bundle\u002ev1","files":[{"path":"SKILL\u002Emd","size":12,"sha256":")" +
          digest12() + R"(","executable":false}]})",
      // the array form, and arrays nested in objects
      R"(["kestrom.bundle.v1",[["SKILL.md",12,")" + digest12() + R"(",false]]])",
      R"({"format":"kestrom.bundle.v1","files":[["SKILL.md",12,")" + digest12() + R"(",false]]})",
      R"(["kestrom.bundle.v1",[{"path":"SKILL.md","size":12,"sha256":")" + digest12() +
          R"(","executable":false}]])",
  };
  for (const std::string& text : layouts) {
    auto parsed = manifest_parse(text);
    ASSERT_TRUE(parsed) << text << "\n" << bundle_error_message(parsed.error());
    // The digest is taken over the canonical bytes, so equal digests mean that key order,
    // whitespace, escapes and array form left no trace in the parsed manifest.
    EXPECT_EQ(manifest_digest(*parsed), manifest_digest(canonical)) << text;
  }
}

TEST(ManifestParse, RefusedShapes) {
  const std::string d = digest12();
  const std::string good_entry =
      R"({"path":"SKILL.md","size":12,"sha256":")" + d + R"(","executable":false})";
  // Two rows rest on exact text. The opening up to the files bracket is 39 characters, so
  // substr(0, 40) stops just after the first entry's brace. 012 fails as syntax, because a JSON
  // number cannot start with a spare zero.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty input", ""},
      {"only spaces", "   "},
      {"a final letter", one_entry("12") + "x"},
      {"two values", one_entry("12") + one_entry("12")},
      {"third top-level key",
       R"({"format":"kestrom.bundle.v1","files":[)" + good_entry + R"(],"extra":1})"},
      {"format missing", R"({"files":[)" + good_entry + "]}"},
      {"files missing", R"({"format":"kestrom.bundle.v1"})"},
      {"format twice", R"({"format":"kestrom.bundle.v1","format":"kestrom.bundle.v1","files":[)" +
                           good_entry + "]}"},
      {"fifth entry key",
       R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","size":12,"sha256":")" + d +
           R"(","executable":false,"mode":1}]})"},
      {"entry key missing",
       R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","size":12,"sha256":")" + d +
           R"("}]})"},
      {"entry key twice",
       R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","path":"SKILL.md","size":12,"sha256":")" +
           d + R"(","executable":false}]})"},
      {"array form too short", R"(["kestrom.bundle.v1"])"},
      {"array form too long", R"(["kestrom.bundle.v1",[)" + good_entry + R"(],1])"},
      {"entry array of three", R"(["kestrom.bundle.v1",[["SKILL.md",12,")" + d + R"("]]])"},
      {"entry array of five", R"(["kestrom.bundle.v1",[["SKILL.md",12,")" + d + R"(",false,1]]])"},
      {"format a number", R"({"format":1,"files":[)" + good_entry + "]}"},
      {"files an object", R"({"format":"kestrom.bundle.v1","files":{}})"},
      {"executable a string",
       R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","size":12,"sha256":")" + d +
           R"(","executable":"false"}]})"},
      {"path null", R"({"format":"kestrom.bundle.v1","files":[{"path":null,"size":12,"sha256":")" +
                        d + R"(","executable":false}]})"},
      {"top level a string", R"("kestrom.bundle.v1")"},
      {"a size written 012", one_entry("012")},
      {"unterminated", one_entry("12").substr(0, 40)},
  };
  for (const auto& [name, text] : cases) {
    auto parsed = manifest_parse(text);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().kind, BundleErrorKind::NotStrictJson)
        << name << ": " << bundle_error_message(parsed.error());
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The text after the prefix must not be empty, but its wording is left open.
    EXPECT_EQ(bundle_error_message(parsed.error()).rfind(kPrefix, 0), 0u) << name;
    EXPECT_FALSE(parsed.error().detail.empty()) << name;
  }
}

TEST(ManifestParse, SizeTexts) {
  const std::string not_canonical = kPrefix + "size for SKILL.md is not a canonical integer";
  // 18446744073709551616 is 2^64, one more than a 64-bit size can hold. 1.0 and 1e3 have whole
  // values but are not written as plain digits, so they are refused too.
  for (const char* size : {"+1", "-1", "-0", "1.0", "1e3", "12.", "\"12\"", "true", "null", "{}",
                           "[]", "[12]", "18446744073709551616", "99999999999999999999999"}) {
    auto parsed = manifest_parse(one_entry(size));
    ASSERT_FALSE(parsed) << size;
    // "+1" and "12." are not even JSON; the reader refuses those first.
    if (std::string(size) == "+1" || std::string(size) == "12.") {
      EXPECT_EQ(parsed.error().kind, BundleErrorKind::NotStrictJson) << size;
      continue;
    }
    EXPECT_EQ(bundle_error_message(parsed.error()), not_canonical) << size;
  }
  // The largest value passes the size test and meets the per-file limit.
  auto largest = manifest_parse(one_entry("18446744073709551615"));
  // 2^64 - 1 still fits, so the size is read without wrapping and the refusal comes from
  // validation.
  ASSERT_FALSE(largest);
  EXPECT_EQ(largest.error(), BundleError::file_too_large("SKILL.md"));
  // Zero is canonical (and then too small for SKILL.md).
  auto zero = manifest_parse(one_entry("0"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), BundleError::skill_md_size());
}

TEST(ManifestParse, FormatMustMatchExactly) {
  for (const char* format : {"Kestrom.Bundle.V1", "kestrom.bundle.v2", "", "kestrom.bundle.v1 "}) {
    const std::string text = R"({"format":")" + std::string(format) +
                             R"(","files":[{"path":"SKILL.md","size":12,"sha256":")" + digest12() +
                             R"(","executable":false}]})";
    auto parsed = manifest_parse(text);
    ASSERT_FALSE(parsed) << format;
    // This message lacks kPrefix: a string with the wrong value is a format error, while a number
    // in its place is a NotStrictJson error, as RefusedShapes shows.
    EXPECT_EQ(bundle_error_message(parsed.error()), "manifest format must be kestrom.bundle.v1");
  }
}

TEST(ManifestParse, SizeFaultsComeBeforeTheManifestRules) {
  // 300 entries (too many), the 280th with a non-canonical size: the size error wins.
  std::string text = R"({"format":"kestrom.bundle.v1","files":[)";
  for (int i = 0; i < 300; ++i) {
    char path[16];
    // Three digits keep f000 to f299 in byte order, so order is not a further fault here. The list
    // also has no SKILL.md, another rule that must not be reported first.
    std::snprintf(path, sizeof path, "f%03d", i);
    if (i > 0) text += ",";
    // Index 279 lies past the 256-file limit, so a check of the count before the sizes would give
    // file_count instead.
    text += R"({"path":")" + std::string(path) + R"(","size":)" + (i == 279 ? "1.0" : "1") +
            R"(,"sha256":")" + std::string(64, 'a') + R"(","executable":false})";
  }
  text += "]}";
  auto parsed = manifest_parse(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(bundle_error_message(parsed.error()),
            kPrefix + "size for f279 is not a canonical integer");
}

TEST(ManifestParse, EndsInValidation) {
  const std::string text =
      R"({"format":"kestrom.bundle.v1","files":[{"path":"a.md","size":1,"sha256":")" +
      std::string(64, 'a') + R"(","executable":false}]})";
  auto parsed = manifest_parse(text);
  ASSERT_FALSE(parsed);
  // The text is well formed and only the root SKILL.md is absent, so this error shows that
  // manifest_parse applies the manifest rules itself.
  EXPECT_EQ(parsed.error(), BundleError::missing_skill_md());

  // A path that would need escaping is refused by the path rules, never written back.
  const std::string quote =
      R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md\"","size":1,"sha256":")" +
      std::string(64, 'a') + R"(","executable":false}]})";
  auto escaped = manifest_parse(quote);
  ASSERT_FALSE(escaped);
  // The expected path holds a bare quote: the JSON escape is decoded to one character before the
  // path rules see it.
  EXPECT_EQ(escaped.error(), BundleError::unsupported_path("SKILL.md\"", PathRuleReason::Syntax));
}

}  // namespace
}  // namespace kestrom::contracts

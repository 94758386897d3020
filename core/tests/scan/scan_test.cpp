// The scan of a set of files: which files are read, the limit and truncation, one finding per
// category and line, line numbers, the matched lines, the notes of skipped files and the JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/core/scan.hpp"

namespace kestrom::core {
namespace {

const std::string kToken = "ghp_k8Vq2mZt9LwXp4Rn7sJd3HfB6yGc1Nu5QeTa";
const std::string kPassword = "password = \"k8Vq2mZt9LwX\"";

std::string hit_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += kPassword + "\n";
  return text;
}

SensitiveScan scan_of(std::vector<std::pair<std::string, std::string>> files, std::uint64_t limit) {
  std::vector<ScanFile> views;
  for (const auto& [path, bytes] : files) views.push_back({path, bytes});
  return sensitive_scan_files(views, limit);
}

TEST(SensitiveScan, LimitTruncatesAndStopsReading) {
  const struct {
    const char* name;
    int first_hits;
    int second_hits;
    std::uint64_t limit;
    std::size_t findings;
    bool truncated;
  } cases[] = {
      {"25 hits, limit 20", 25, 5, 20, 20, true},      {"exactly 20", 20, 0, 20, 20, false},
      {"20 then one more", 20, 1, 20, 20, true},       {"limit 0", 1, 0, 0, 0, true},
      {"no limit", 25, 5, kNoFindingLimit, 30, false},
  };
  for (const auto& c : cases) {
    // A third file that is not text: read only when the scan goes on past the second.
    const SensitiveScan scan = scan_of({{"a.md", hit_lines(c.first_hits)},
                                        {"b.md", hit_lines(c.second_hits)},
                                        {"c.bin", std::string(1, '\0')}},
                                       c.limit);
    EXPECT_EQ(scan.findings.size(), c.findings) << c.name;
    EXPECT_EQ(scan.matched_lines.size(), c.findings) << c.name;
    EXPECT_EQ(scan.truncated, c.truncated) << c.name;
    EXPECT_EQ(scan.not_scanned.size(), c.truncated ? 0u : 1u) << c.name;
    EXPECT_FALSE(sensitive_scan_is_clean(scan)) << c.name;
  }
}

TEST(SensitiveScan, OneFindingPerCategoryAndLineInDetectorOrder) {
  const std::string text = kToken + " " + kToken + " +49 30 9087 6152\r\n\r\n" + kPassword + "\r\n";
  const SensitiveScan crlf = scan_of({{"SKILL.md", text}}, kNoFindingLimit);
  ASSERT_EQ(crlf.findings.size(), 3u);
  EXPECT_EQ(crlf.findings[0],
            (SensitiveFinding{"SKILL.md", 1, SensitiveCategory::GithubToken, "ghp_\u2026"}));
  EXPECT_EQ(crlf.findings[1].category, SensitiveCategory::PhoneNumber);
  EXPECT_EQ(crlf.findings[2].line, 3u);
  // The matched line is the trimmed line; the carriage return goes with the trim.
  EXPECT_EQ(crlf.matched_lines[2], kPassword);

  std::string lf = text;
  std::erase(lf, '\r');
  const SensitiveScan plain = scan_of({{"SKILL.md", lf}}, kNoFindingLimit);
  EXPECT_EQ(plain.findings, crlf.findings);
}

TEST(SensitiveScan, PrivateKeyMatchedLineHoldsTheBody) {
  const std::string body = "k8Vq2mZt9LwXp4Rn7sJd3HfB6yGc1Nu5QeTa0WiKoMbAhCjDlEgFrIvOxPzSUY+/";
  const std::string text = "  -----BEGIN PRIVATE KEY-----\n" + body + "\n" + body + "\n" + body +
                           "\n-----END PRIVATE KEY-----";
  const SensitiveScan scan = scan_of({{"k.pem", text}}, kNoFindingLimit);
  ASSERT_EQ(scan.findings.size(), 1u);
  EXPECT_EQ(scan.findings[0].redacted, "-----BEGIN \u2026 PRIVATE KEY-----");
  EXPECT_EQ(scan.findings[0].redacted.size(), 31u);
  EXPECT_EQ(scan.matched_lines[0], "-----BEGIN PRIVATE KEY-----\n" + body + body + body);
}

TEST(SensitiveScan, FilesThatCannotBeReadAsTextGetANote) {
  std::string exact(kScannedFileMaxBytes, 'a');
  exact.replace(0, kPassword.size(), kPassword);
  exact[kPassword.size()] = '\n';
  const std::string over = exact + "a";
  const std::string zero = kPassword + "\n" + std::string(1, '\0');
  const std::string latin1 = kPassword + "\n\xE9t\xE9";
  const SensitiveScan scan =
      scan_of({{"exact.md", exact}, {"over.md", over}, {"zero.md", zero}, {"latin1.md", latin1}},
              kNoFindingLimit);
  ASSERT_EQ(scan.findings.size(), 1u);
  EXPECT_EQ(scan.findings[0].path, "exact.md");
  const std::vector<UnscannedFile> notes = {{"over.md", UnscannedReason::TooLarge},
                                            {"zero.md", UnscannedReason::HoldsZeroByte},
                                            {"latin1.md", UnscannedReason::NotUtf8}};
  EXPECT_EQ(scan.not_scanned, notes);
  EXPECT_EQ(unscanned_file_note(notes[0]), "over.md was not scanned: it is larger than 1 MiB.");

  const SensitiveScan only_skipped = scan_of({{"zero.md", zero}}, kNoFindingLimit);
  EXPECT_TRUE(only_skipped.findings.empty());
  EXPECT_FALSE(only_skipped.truncated);
  EXPECT_FALSE(sensitive_scan_is_clean(only_skipped));

  const SensitiveScan empty = scan_of({}, kShownFindingLimit);
  EXPECT_TRUE(sensitive_scan_is_clean(empty));
}

TEST(SensitiveScan, BundleFilesInManifestOrderAndJson) {
  auto bundle = contracts::bundle_from_files({{"SKILL.md", "---\nname: a\ndescription: b\n---\n"},
                                              {"scripts/run.sh", "#!/bin/sh\n" + kPassword + "\n"},
                                              {"notes.md", "call +49 30 9087 6152\n"}});
  ASSERT_TRUE(bundle.has_value());
  const SensitiveScan scan = sensitive_scan_text(*bundle, kShownFindingLimit);
  ASSERT_EQ(scan.findings.size(), 2u);
  EXPECT_EQ(scan.findings[0].path, "notes.md");
  EXPECT_EQ(sensitive_scan_to_json(scan),
            "{\"findings\":[{\"path\":\"notes.md\",\"line\":1,\"category\":\"phone_number\","
            "\"label\":\"a phone number\",\"redacted\":\"+\u2026, 12 digits\"},"
            "{\"path\":\"scripts/run.sh\",\"line\":2,\"category\":\"credential\","
            "\"label\":\"a password or token\",\"redacted\":\"password=\u2026\"}],"
            "\"truncated\":false}");
}

TEST(SensitiveScan, EmailSummaryIsDroppedAtTheLimit) {
  const std::string five = "a@acme.io b@acme.io c@acme.io d@acme.io e@acme.io\n";
  const SensitiveScan full = scan_of({{"x.md", kPassword + "\n" + five}}, 1);
  EXPECT_EQ(full.findings.size(), 1u);
  EXPECT_TRUE(full.truncated);
  const SensitiveScan room = scan_of({{"x.md", kPassword + "\n" + five}}, 2);
  ASSERT_EQ(room.findings.size(), 2u);
  EXPECT_EQ(room.findings[1].redacted, "5 addresses");
  EXPECT_EQ(room.findings[1].line, 2u);
  EXPECT_EQ(room.matched_lines[1], "");
}

}  // namespace
}  // namespace kestrom::core

// The sensitive-content check of a change: findings an earlier version already held are
// discounted, at most 20 are kept, and a file the scanner could not read is never clean.
#include <gtest/gtest.h>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/sending.hpp"

namespace kestrom::core {
namespace {

std::string password_line(int i) {
  return "password = \"k8Vq2mZt9Lw" + std::to_string(100 + i) + "\"\n";
}

contracts::Bundle bundle_with(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<contracts::BundleFile> files;
  files.push_back({"SKILL.md", "---\nname: notes\ndescription: notes\n---\n", false});
  for (auto& [path, bytes] : extra) files.push_back({path, std::move(bytes), false});
  auto bundle = contracts::bundle_from_files(std::move(files));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

std::string lines(int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i)
    text += "step " + std::to_string(i) + "\n" + password_line(i);
  return text;
}

struct ChangeScan : ::testing::Test {
  journal_test::Workspace ws;
  EngineState engine = ws.open();

  std::string stored(const contracts::Bundle& bundle) {
    if (!snapshot_store(engine, bundle)) std::abort();
    return contracts::manifest_digest(bundle.manifest());
  }
  SensitiveScan change(const contracts::Bundle& candidate,
                       std::vector<std::optional<std::string>> bases) {
    return sensitive_scan_change(candidate, engine, bases);
  }
};

TEST_F(ChangeScan, KeepsAtMostTwentyNewFindingsInScannerOrder) {
  struct Case {
    int count;
    std::size_t kept;
    bool truncated;
  };
  for (const Case& c : {Case{0, 0, false}, Case{20, 20, false}, Case{21, 20, true}}) {
    const SensitiveScan scan = change(bundle_with({{"notes.md", lines(0, c.count)}}), {});
    EXPECT_EQ(scan.findings.size(), c.kept) << c.count;
    EXPECT_EQ(scan.truncated, c.truncated) << c.count;
    if (!scan.findings.empty()) {
      EXPECT_EQ(scan.findings[0].line, 2u);
    }
  }
}

TEST_F(ChangeScan, DiscountsWhatAnEarlierVersionHeldWhereverItStood) {
  const contracts::Bundle candidate =
      bundle_with({{"a.md", lines(0, 2)}, {"b.md", "moved here\n" + password_line(7)}});
  // The earlier version held secret 7 in another file and line, and secret 1 nowhere.
  const std::string earlier =
      stored(bundle_with({{"old.md", "x\ny\n" + password_line(7) + password_line(0)}}));

  const SensitiveScan less = change(candidate, {std::nullopt, earlier});
  ASSERT_EQ(less.findings.size(), 1u);
  EXPECT_EQ(less.findings[0].path, "a.md");
  EXPECT_EQ(less.findings[0].line, 4u);

  // The candidate's own stored version discounts everything.
  EXPECT_TRUE(change(candidate, {stored(candidate)}).findings.empty());
  // A hash the store does not hold is ignored.
  EXPECT_EQ(change(candidate, {std::string(64, 'a')}).findings.size(), 3u);
  // The same secret twice in the candidate is two findings.
  EXPECT_EQ(
      change(bundle_with({{"a.md", password_line(3) + password_line(3)}}), {}).findings.size(), 2u);
}

TEST_F(ChangeScan, TheVersionInHandDiscountsWithoutAnyStoredHash) {
  const contracts::Bundle in_hand = bundle_with({{"a.md", password_line(1)}});
  const contracts::Bundle candidate = bundle_with({{"a.md", password_line(1) + password_line(2)}});
  const SensitiveScan scan = sensitive_scan_received(candidate, engine, in_hand, {});
  ASSERT_EQ(scan.findings.size(), 1u);
  EXPECT_EQ(scan.findings[0].line, 2u);
}

TEST_F(ChangeScan, AFileTheScannerCannotReadIsNeverCleanUnlessAlreadyShared) {
  const std::string binary("PNG\0\x01\x02 password = \"k8Vq2mZt9LwX\"", 32);
  const contracts::Bundle candidate = bundle_with({{"image.png", binary}, {"notes.md", "fine\n"}});
  const SensitiveScan fresh = change(candidate, {});
  EXPECT_TRUE(fresh.findings.empty());
  ASSERT_EQ(fresh.not_scanned.size(), 1u);
  EXPECT_EQ(fresh.not_scanned[0].path, "image.png");
  EXPECT_FALSE(sensitive_scan_is_clean(fresh));

  // The same bytes at the same path in the earlier version: nothing new leaves the computer.
  const std::string earlier = stored(bundle_with({{"image.png", binary}}));
  EXPECT_TRUE(sensitive_scan_is_clean(change(candidate, {earlier})));
  // Other bytes at that path are new, and stay unscanned.
  const std::string other = stored(bundle_with({{"image.png", std::string("GIF\0", 4)}}));
  EXPECT_EQ(change(candidate, {other}).not_scanned.size(), 1u);
}

}  // namespace
}  // namespace kestrom::core

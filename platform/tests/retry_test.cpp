/*
 * Drives removals and renames through the busy retry with no real waiting and no entry that is
 * really busy. Seams installed for a scope swap the sleeper for one that records each pause, and
 * add a fault hook that returns an errno to fail an attempt or nothing to let it proceed. The
 * tests then compare attempts, pauses and what is left on disk. The hooks refer to locals of the
 * test, so those locals are declared before the scope that installs the seams.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using std::chrono::milliseconds;
using testing::TempFolder;

struct RetryRecorder {
  std::vector<milliseconds> pauses;
  int attempts = 0;
};

// A negative fail_times fails every attempt; otherwise the first fail_times attempts fail, so 3
// fails attempts 1 to 3 and lets the fourth through. The recorder is captured by reference and
// must outlive the returned seams, while the count and code are copied because the parameters end
// with this call.
PlatformSeams recording(RetryRecorder& rec, int fail_times, int code) {
  PlatformSeams seams;
  seams.sleeper = [&rec](milliseconds pause) { rec.pauses.push_back(pause); };
  seams.fault = [&rec, fail_times, code](std::string_view, std::string_view) -> std::optional<int> {
    ++rec.attempts;
    if (fail_times < 0 || rec.attempts <= fail_times) return code;
    return std::nullopt;
  };
  return seams;
}

TEST(BusyRetry, NineAttemptsWithDoublingPausesThenInUse) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("f", "x");
  RetryRecorder rec;
  ScopedPlatformSeams scoped(recording(rec, -1, EBUSY));
  auto removed = remove_file(root, "f");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), PlatformErrorKind::InUse);
  EXPECT_EQ(removed.error().message(), "remove f is in use: Device or resource busy (os error 16)");
  EXPECT_EQ(rec.attempts, 9);
  std::vector<milliseconds> expected;
  for (int ms : {10, 20, 40, 80, 160, 320, 640, 1280}) expected.emplace_back(ms);
  EXPECT_EQ(rec.pauses, expected);
  // Nine attempts have eight gaps between them and no pause follows the last one: 10 + 20 + ... +
  // 1280 = 10 * 255 = 2550 ms.
  milliseconds total{0};
  for (auto p : rec.pauses) total += p;
  EXPECT_EQ(total, milliseconds(2550));
  EXPECT_TRUE(tmp.exists("f"));
}

TEST(BusyRetry, SucceedsOnceTheEntryIsFree) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("f", "x");
  RetryRecorder rec;
  ScopedPlatformSeams scoped(recording(rec, 3, ETXTBSY));
  ASSERT_TRUE(remove_file(root, "f"));
  EXPECT_EQ(rec.attempts, 4);
  EXPECT_EQ(rec.pauses.size(), 3u);
  EXPECT_FALSE(tmp.exists("f"));
}

TEST(BusyRetry, AccessDeniedIsNeverInUse) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("f", "x");
  RetryRecorder rec;
  ScopedPlatformSeams scoped(recording(rec, -1, EACCES));
  auto removed = remove_file(root, "f");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), PlatformErrorKind::Io);
  EXPECT_EQ(rec.attempts, 1);
  EXPECT_TRUE(rec.pauses.empty());
}

TEST(BusyRetry, ClassifierDecidesWhatIsRetried) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("f", "x");
  RetryRecorder rec;
  PlatformSeams seams = recording(rec, 2, EACCES);
  // This classifier reverses the default seen with EACCES, which otherwise ends after one attempt.
  // Two failures are now retried and the third attempt removes the file.
  seams.busy_classifier = [](int code) { return code == EACCES; };
  ScopedPlatformSeams scoped(seams);
  ASSERT_TRUE(remove_file(root, "f"));
  EXPECT_EQ(rec.attempts, 3);
}

TEST(BusyRetry, OneNamedRenameFailsAsInUse) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("a", "x");
  tmp.write("c", "x");
  std::vector<milliseconds> pauses;
  PlatformSeams seams;
  seams.sleeper = [&](milliseconds p) { pauses.push_back(p); };
  // The fault is matched on operation and path, and a rename reports both names joined as "a ->
  // b". The later rename of c to d therefore goes through under the same seams.
  seams.fault = fail_as_in_use("rename", "a -> b");
  ScopedPlatformSeams scoped(seams);
  auto renamed = rename_entry(root, "a", "b", RenameMode::Move);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), PlatformErrorKind::InUse);
  EXPECT_EQ(renamed.error().path(), "a -> b");
  // Eight pauses mean that all nine attempts were used.
  EXPECT_EQ(pauses.size(), 8u);
  EXPECT_TRUE(rename_entry(root, "c", "d", RenameMode::Move));
  EXPECT_TRUE(tmp.exists("a"));
}

TEST(BusyRetry, RemoveTreeRetriesEachEntry) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("t/x/f", "x");
  std::vector<milliseconds> pauses;
  PlatformSeams seams;
  seams.sleeper = [&](milliseconds p) { pauses.push_back(p); };
  // The entry is named by its path from the root, although the removal starts at "t".
  seams.fault = fail_as_in_use("remove", "t/x/f");
  ScopedPlatformSeams scoped(seams);
  auto removed = remove_tree(root, "t");
  ASSERT_FALSE(removed);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // system's error text open.
  EXPECT_EQ(removed.error().message().rfind("remove t/x/f is in use: ", 0), 0u);
  EXPECT_TRUE(tmp.exists("t/x/f"));
}

}  // namespace
}  // namespace kestrom::platform

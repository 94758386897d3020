// The inotify watcher against real folders: what a recursive watch covers, folders that appear
// later, what it ignores, and a watch refused by the system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "kestrom/platform/file_watch.hpp"
#include "kestrom/platform/seams.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher reports and lets the test wait for a path.
class Recorder {
 public:
  FileWatchCallback callback() {
    return [this](const FileWatchMessage& message) {
      const std::lock_guard guard(lock_);
      if (const auto* event = std::get_if<FileWatchEvent>(&message)) {
        if (event->kind == FileWatchKind::Access) return;
        for (const auto& path : event->paths) paths_.insert(path);
      } else {
        errors_.push_back(std::get<FileWatchError>(message).text);
      }
      wake_.notify_all();
    };
  }
  bool wait_for_path(const std::string& path) {
    std::unique_lock guard(lock_);
    return wake_.wait_for(guard, 5s, [&] { return paths_.count(path) > 0; });
  }
  bool seen(const std::string& path) {
    const std::lock_guard guard(lock_);
    return paths_.count(path) > 0;
  }
  void clear() {
    const std::lock_guard guard(lock_);
    paths_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::set<std::string> paths_;
  std::vector<std::string> errors_;
};

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(FileWatch, RecursiveWatchCoversEveryFolderOnceAndFoldersThatAppearLater) {
  testing::TempFolder temp;
  const fs::path root = fs::path(temp.path()) / "skills";
  fs::create_directories(root / "a" / "scripts");
  fs::create_directories(root / "b");
  // A link to a folder outside is not followed.
  fs::create_directories(fs::path(temp.path()) / "outside");
  fs::create_directory_symlink(fs::path(temp.path()) / "outside", root / "link");
  Recorder recorder;
  auto watcher = file_watcher_create(recorder.callback());
  ASSERT_TRUE(watcher) << watcher.error().text;
  ASSERT_TRUE((*watcher)->watch(root.string(), WatchDepth::Recursive));
  EXPECT_EQ((*watcher)->system_watch_count(), 4u);  // skills, a, a/scripts, b

  write_file(root / "a" / "scripts" / "run.sh", "echo\n");
  EXPECT_TRUE(recorder.wait_for_path((root / "a" / "scripts" / "run.sh").string()));

  fs::create_directories(root / "c");
  write_file(root / "c" / "SKILL.md", "---\nname: c\n---\n");
  EXPECT_TRUE(recorder.wait_for_path((root / "c" / "SKILL.md").string()));
  EXPECT_EQ((*watcher)->system_watch_count(), 5u);

  write_file(fs::path(temp.path()) / "outside" / "x", "x");
  write_file(root / "b" / "marker", "m");
  ASSERT_TRUE(recorder.wait_for_path((root / "b" / "marker").string()));
  EXPECT_FALSE(recorder.seen((root / "link" / "x").string()));

  ASSERT_TRUE((*watcher)->unwatch(root.string()));
  EXPECT_EQ((*watcher)->system_watch_count(), 0u);
  EXPECT_FALSE((*watcher)->unwatch(root.string()));
}

// A tree large enough to be read by several threads: every real folder is watched once, links
// and files are not, a refused folder is left out with what lies below it, and the system's
// limit met anywhere in the walk fails the watch.
TEST(FileWatch, LargeTreeIsWatchedWhole) {
  testing::TempFolder temp;
  const fs::path root = fs::path(temp.path()) / "skills";
  constexpr int kSkills = 60;
  for (int i = 0; i < kSkills; ++i) {
    const fs::path skill = root / ("skill-" + std::to_string(i));
    fs::create_directories(skill / "scripts");
    fs::create_directories(skill / "reference" / "deep");
    write_file(skill / "SKILL.md", "---\nname: s\n---\n");
    write_file(skill / "scripts" / "run.sh", "echo\n");
    fs::permissions(skill / "scripts" / "run.sh", fs::perms(0700));
    fs::permissions(skill / "reference", fs::perms(0700));
  }
  fs::create_directories(root / "skill-0" / ".git" / "objects");
  fs::create_directory_symlink(root / "skill-1", root / "skill-link");
  const std::size_t folders = 1 + 4 * kSkills + 2;  // the root, each skill's four, .git's two
  const fs::path last = root / ("skill-" + std::to_string(kSkills - 1)) / "reference" / "deep";
  {
    Recorder recorder;
    auto watcher = file_watcher_create(recorder.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(root.string(), WatchDepth::Recursive));
    EXPECT_EQ((*watcher)->system_watch_count(), folders);
    write_file(last / "notes.md", "n\n");
    EXPECT_TRUE(recorder.wait_for_path((last / "notes.md").string()));
    ASSERT_TRUE((*watcher)->unwatch(root.string()));
    EXPECT_EQ((*watcher)->system_watch_count(), 0u);
  }
  const std::string refused_folder = (root / "skill-7" / "reference").string();
  const std::string limit_folder = last.string();
  struct Case {
    int code;
    std::string folder;
    bool watched;
    std::size_t count;
  };
  for (const Case& row :
       {Case{EACCES, refused_folder, true, folders - 2}, Case{ENOSPC, limit_folder, false, 0}}) {
    SCOPED_TRACE(row.folder);
    PlatformSeams faulty;
    faulty.watch_fault = [row](std::string_view folder) -> std::optional<int> {
      if (folder == row.folder) return row.code;
      return std::nullopt;
    };
    const ScopedPlatformSeams seams(std::move(faulty));
    Recorder recorder;
    auto watcher = file_watcher_create(recorder.callback());
    ASSERT_TRUE(watcher);
    auto watched = (*watcher)->watch(root.string(), WatchDepth::Recursive);
    EXPECT_EQ(static_cast<bool>(watched), row.watched);
    if (!watched) {
      EXPECT_EQ(watched.error().kind, "StorageFull");
    } else {
      EXPECT_EQ((*watcher)->system_watch_count(), row.count);
    }
  }
}

// A skill folder replaced by a rename exchange (as sync places a received copy): the kernel
// reports the arriving folder before the leaving one, and the folder that stands under the name
// afterwards is the one watched, its subfolders too; the copy moved away is watched no more.
TEST(FileWatch, FolderReplacedByAnExchangeStaysWatchedUnderItsName) {
  testing::TempFolder temp;
  const fs::path root = fs::path(temp.path()) / "skills";
  const fs::path staged = fs::path(temp.path()) / "staging" / "x";
  fs::create_directories(root / "x" / "scripts");
  fs::create_directories(staged / "reference");
  Recorder recorder;
  auto watcher = file_watcher_create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root.string(), WatchDepth::Recursive));
  ASSERT_EQ((*watcher)->system_watch_count(), 3u);

  ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, (root / "x").c_str(), RENAME_EXCHANGE),
            0);
  ASSERT_TRUE(recorder.wait_for_path((root / "x").string()));
  ASSERT_TRUE((*watcher)->settle(5s));
  EXPECT_EQ((*watcher)->system_watch_count(), 3u);  // skills, x, x/reference
  recorder.clear();

  write_file(staged / "scripts" / "old.sh", "echo\n");
  write_file(root / "x" / "SKILL.md", "---\nname: x\n---\n");
  write_file(root / "x" / "reference" / "notes.md", "notes\n");
  EXPECT_TRUE(recorder.wait_for_path((root / "x" / "SKILL.md").string()));
  EXPECT_TRUE(recorder.wait_for_path((root / "x" / "reference" / "notes.md").string()));
  EXPECT_FALSE(recorder.seen((root / "x" / "scripts" / "old.sh").string()));
}

TEST(FileWatch, FolderOnlyWatchSeesItsEntriesNotTheirInsides) {
  testing::TempFolder temp;
  const fs::path folder = fs::path(temp.path()) / "agent";
  fs::create_directories(folder / "deep");
  Recorder recorder;
  auto watcher = file_watcher_create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(folder.string(), WatchDepth::FolderOnly));
  EXPECT_EQ((*watcher)->system_watch_count(), 1u);
  write_file(folder / "deep" / "inner", "i");
  write_file(folder / "settings.json", "{}");
  ASSERT_TRUE(recorder.wait_for_path((folder / "settings.json").string()));
  EXPECT_FALSE(recorder.seen((folder / "deep" / "inner").string()));
}

// Settling hands every change made before it to the callback, also a callback slow enough that
// the writes are long done before it has taken in the first of them.
TEST(FileWatch, SettleReturnsOnceEveryQueuedChangeHasBeenHandedOver) {
  testing::TempFolder temp;
  const fs::path folder = fs::path(temp.path()) / "skills";
  fs::create_directories(folder);
  std::mutex lock;
  std::set<std::string> seen;
  auto watcher = file_watcher_create([&](const FileWatchMessage& message) {
    std::this_thread::sleep_for(2ms);
    const std::lock_guard guard(lock);
    if (const auto* event = std::get_if<FileWatchEvent>(&message)) {
      for (const auto& path : event->paths) seen.insert(path);
    }
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(folder.string(), WatchDepth::Recursive));
  EXPECT_TRUE((*watcher)->settle(1s));  // nothing queued
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> written;
    for (int i = 0; i < 20; ++i) {
      written.push_back(
          (folder / ("f-" + std::to_string(round) + "-" + std::to_string(i))).string());
      write_file(written.back(), "x");
    }
    ASSERT_TRUE((*watcher)->settle(10s));
    const std::lock_guard guard(lock);
    for (const auto& path : written) EXPECT_TRUE(seen.count(path) > 0) << path;
  }
  // Held up in its callback for longer than the caller waits: the caller learns it did not settle.
  std::mutex held;
  std::unique_lock hold(held);
  auto stuck = file_watcher_create([&](const FileWatchMessage&) { const std::lock_guard g(held); });
  ASSERT_TRUE(stuck);
  ASSERT_TRUE((*stuck)->watch(folder.string(), WatchDepth::FolderOnly));
  write_file(folder / "late", "x");
  const auto late = (*stuck)->settle(50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, "TimedOut");
  hold.unlock();
  EXPECT_TRUE((*stuck)->settle(10s));
}

TEST(FileWatch, RefusedWatchGivesItsKindNameAndText) {
  testing::TempFolder temp;
  Recorder recorder;
  auto watcher = file_watcher_create(recorder.callback());
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->watch(temp.path() + "/missing", WatchDepth::FolderOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "NotFound");
  PlatformSeams faulty;
  faulty.watch_fault = [](std::string_view) -> std::optional<int> { return ENOSPC; };
  const ScopedPlatformSeams seams(std::move(faulty));
  auto refused = (*watcher)->watch(temp.path(), WatchDepth::Recursive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "StorageFull");
  EXPECT_EQ(refused.error().text, "No space left on device (os error 28)");
  EXPECT_EQ((*watcher)->system_watch_count(), 0u);
}

TEST(FileWatch, KindNamesComeFromOneTable) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "NotFound"},    {EACCES, "PermissionDenied"},
      {ENOSPC, "StorageFull"}, {ECONNREFUSED, "ConnectionRefused"},
      {EDOM, "Other"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(os_error_kind_name(code), name) << code;
}

}  // namespace
}  // namespace kestrom::platform

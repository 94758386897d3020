#include "kestrom/platform/folder_flush.hpp"
#include "kestrom/platform/file_flush.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kestrom/platform.hpp"
#include "kestrom/platform/seams.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// Records the paths of every file system flush asked while it lives, answering each with
// `answer` (0: let it run).
class FileSystemFlushesAsked {
 public:
  explicit FileSystemFlushesAsked(int answer = 0) : scoped_(seams_answering(answer)) {}
  std::vector<std::string> paths;

 private:
  PlatformSeams seams_answering(int answer) {
    PlatformSeams seams;
    seams.fault = [this, answer](std::string_view op, std::string_view path) -> std::optional<int> {
      if (op != "flush") return std::nullopt;
      paths.push_back(std::string(path));
      return answer == 0 ? std::nullopt : std::optional<int>(answer);
    };
    return seams;
  }
  ScopedPlatformSeams scoped_;  // after `paths`, which its seams write
};

// Every folder of a call is flushed, on any pool; a failure is that of the first failing folder
// in the given order, whichever thread met it first, and a file or a link is not a folder.
TEST(FolderFlush, FlushesEveryFolderAndNamesTheFirstFailure) {
  TempFolder tmp;
  std::vector<std::string> folders;
  for (int i = 0; i < 40; ++i) {
    folders.push_back("a/d" + std::to_string(i));
    tmp.mkdirs(folders.back());
  }
  tmp.write("a/file", "x");
  tmp.symlink("d0", "a/link");
  auto root = tmp.open();
  for (auto [helpers, compute] : {std::pair{0u, 0u}, {2u, 2u}, {9u, 1u}}) {
    WorkerPool pool(helpers, compute);
    ASSERT_TRUE(flush_dirs(root, folders, pool));
    ASSERT_TRUE(flush_dirs(root, {}, pool));
    struct Case {
      std::vector<std::string> paths;
      std::string message;
    };
    const std::vector<Case> cases{
        {{"a/d1", "a/missing", "a/d2", "a/gone"},
         "open a/missing: No such file or directory (os error 2)"},
        {{"a/d3", "a/file"}, "unsafe filesystem state: a/file is not a directory"},
        {{"a/link", "a/d4"}, "unsafe filesystem state: a/link is a symbolic link"},
    };
    for (const auto& c : cases) {
      auto flushed = flush_dirs(root, c.paths, pool);
      ASSERT_FALSE(flushed) << c.paths[1];
      EXPECT_EQ(flushed.error().message(), c.message);
    }
  }
}

// Files with their folders in one batch: every one flushed; a failure is the first failing file's
// in the given order, then the first failing folder's. A file is opened by its name in its folder,
// never through a link on the way or at its own name.
TEST(FolderFlush, FilesAndFoldersFlushedTogether) {
  TempFolder tmp;
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    files.push_back("a/d" + std::to_string(i % 3) + "/f" + std::to_string(i));
    tmp.write(files.back(), "x");
  }
  tmp.symlink("f0", "a/d0/link");
  tmp.symlink("d1", "a/dlink");
  auto root = tmp.open();
  for (auto [helpers, compute] : {std::pair{0u, 0u}, {9u, 1u}}) {
    WorkerPool pool(helpers, compute);
    ASSERT_TRUE(flush_files_and_dirs(root, files, {"a/d0", "a/d1", "a", ""}, pool));
    ASSERT_TRUE(flush_files(root, files, pool));
    struct Case {
      std::vector<std::string> files;
      std::vector<std::string> folders;
      std::string message;
    };
    const std::vector<Case> cases{
        {{"a/d1/f1", "a/d0/missing", "a/gone/f"},
         {"a/absent"},
         "flush a/d0/missing: No such file or directory (os error 2)"},
        {{"a/d0/f0", "a/gone/f"}, {}, "open a/gone: No such file or directory (os error 2)"},
        {{"a/dlink/f1"}, {}, "unsafe filesystem state: a/dlink is a symbolic link"},
        {{"a/d0/link"}, {}, "flush a/d0/link: Too many levels of symbolic links (os error 40)"},
        {{"a/d0/f0"},
         {"a/d1", "a/absent"},
         "open a/absent: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
      auto flushed = flush_files_and_dirs(root, c.files, c.folders, pool);
      ASSERT_FALSE(flushed) << c.message;
      EXPECT_EQ(flushed.error().message(), c.message);
    }
  }
}

// A large set is made durable by one flush of its file system: each file and folder is still
// opened as its fsync would open it (the same first failure, before the flush), and only then is
// the file system flushed; that flush failing fails the set. A small set never asks for it.
TEST(FolderFlush, LargeSetIsFlushedByItsFileSystem) {
  TempFolder tmp;
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back("a/d" + std::to_string(i % 4) + "/f" + std::to_string(i));
    tmp.write(files.back(), "x");
  }
  tmp.symlink("f0", "a/d0/link");
  ::mkfifo((tmp / "a/d1/fifo").c_str(), 0600);
  auto root = tmp.open();
  const std::vector<std::string> folders{"a/d0", "a/d1", "a/d2", "a/d3", "a", ""};
  WorkerPool pool(4, 1);
  ASSERT_TRUE(flush_files_and_dirs(root, files, folders, pool));
  FileSystemFlushesAsked flushes(EIO);
  std::vector<std::string>& asked = flushes.paths;
  const std::vector<std::string> few(files.begin(), files.begin() + 20);
  ASSERT_TRUE(flush_files_and_dirs(root, few, folders, pool));
  EXPECT_TRUE(asked.empty());

  auto flushed = flush_files_and_dirs(root, files, folders, pool);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(),
            "flush " + root.path() + ": Input/output error (os error 5)");
  EXPECT_EQ(asked, std::vector<std::string>{root.path()});

  struct Case {
    std::string file;
    std::string folder;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a/d0/missing", "", "flush a/d0/missing: No such file or directory (os error 2)"},
      {"a/d0/link", "", "flush a/d0/link: Too many levels of symbolic links (os error 40)"},
      {"a/d1/fifo", "", "flush a/d1/fifo: Invalid argument (os error 22)"},
      {"a/d2/f2", "a/absent", "open a/absent: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    asked.clear();
    std::vector<std::string> set = files;
    set[7] = c.file;
    std::vector<std::string> set_folders = folders;
    if (!c.folder.empty()) set_folders.push_back(c.folder);
    auto refused = flush_files_and_dirs(root, set, set_folders, pool);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_TRUE(asked.empty()) << c.message;
  }
}

// Files just created, in a set large enough for the file system's flush, are checked by the
// folders they were created in and not opened again: a file gone since then is the caller's digest
// to find, while a folder that is missing or a link still fails the set before the flush. A small
// set is flushed file by file, and a missing file fails it as before.
TEST(FolderFlush, CreatedFilesAreCheckedByTheirFolders) {
  TempFolder tmp;
  tmp.mkdirs("a/d0");
  tmp.mkdirs("a/d1");
  tmp.symlink("d1", "a/dlink");
  auto root = tmp.open();
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i)
    files.push_back("a/d" + std::to_string(i % 2) + "/f" + std::to_string(i));
  std::vector<NewFile> created;
  for (const std::string& file : files) created.push_back({file, "x", false});
  WorkerPool pool(4, 1);
  ASSERT_TRUE(write_new_files(root, created, pool, target_flush_by_caller(files.size())));
  ASSERT_TRUE(remove_file(root, files[7]));
  const std::vector<std::string> folders{"a/d0", "a/d1", "a", ""};

  FileSystemFlushesAsked flushes;
  std::vector<std::string>& asked = flushes.paths;
  ASSERT_TRUE(flush_created_files_and_dirs(root, files, folders, pool));
  EXPECT_EQ(asked, std::vector<std::string>{root.path()});
  auto reopened = flush_files_and_dirs(root, files, folders, pool);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(),
            "flush " + files[7] + ": No such file or directory (os error 2)");

  struct Case {
    std::size_t count;   // the files of the set, from the first
    std::string file;    // put in the set's place 3
    std::string folder;  // listed besides the set's folders, when not empty
    std::string message;
  };
  const std::vector<Case> cases{
      {200, "a/gone/f", "", "open a/gone: No such file or directory (os error 2)"},
      {200, "a/dlink/f1", "", "unsafe filesystem state: a/dlink is a symbolic link"},
      {200, files[3], "a/absent", "open a/absent: No such file or directory (os error 2)"},
      {20, files[7], "", "flush " + files[7] + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    asked.clear();
    std::vector<std::string> set(files.begin(),
                                 files.begin() + static_cast<std::ptrdiff_t>(c.count));
    set[3] = c.file;
    std::vector<std::string> set_folders = folders;
    if (!c.folder.empty()) set_folders.push_back(c.folder);
    auto refused = flush_created_files_and_dirs(root, set, set_folders, pool);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_TRUE(asked.empty()) << c.message;
  }
}

// The caller's work given with a set runs exactly once on every path: while the file system's flush
// waits (that flush is asked only once the work has begun, and the work may end before it
// returns), after the fsyncs of a small set, and when an entry or the flush fails.
TEST(FolderFlush, WorkGivenWithASetRunsOnceWhileItsFileSystemFlushWaits) {
  TempFolder tmp;
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back("d" + std::to_string(i % 2) + "/f" + std::to_string(i));
    tmp.write(files.back(), "x");
  }
  auto root = tmp.open();
  WorkerPool pool(4, 1);
  struct Case {
    std::size_t count;  // the files of the set, from the first
    std::string file;   // put in the set's place 3, when not empty
    int answer;         // the file system flush's (0: let it run)
    bool flush_asked;
    std::string message;  // the set's failure; empty: success
  };
  const std::vector<Case> cases{
      {200, "", 0, true, ""},
      {200, "", EIO, true, "flush " + root.path() + ": Input/output error (os error 5)"},
      {200, "d0/missing", 0, false, "flush d0/missing: No such file or directory (os error 2)"},
      {20, "", 0, false, ""},
      {20, "d0/missing", 0, false, "flush d0/missing: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> set(files.begin(),
                                 files.begin() + static_cast<std::ptrdiff_t>(c.count));
    if (!c.file.empty()) set[3] = c.file;
    std::promise<void> begun;
    std::shared_future<void> begun_seen = begun.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<bool> flush_asked{false};
    std::atomic<bool> flush_waited_for_work{false};
    PlatformSeams seams;
    seams.fault = [&](std::string_view op, std::string_view) -> std::optional<int> {
      if (op != "flush") return std::nullopt;
      flush_asked = true;
      // Bounded: a flush asked before the work begins is reported below, not hung on.
      flush_waited_for_work =
          begun_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      return c.answer == 0 ? std::nullopt : std::optional<int>(c.answer);
    };
    ScopedPlatformSeams scoped(seams);
    const std::function<void()> work = [&] {
      if (runs++ == 0) begun.set_value();
    };
    auto flushed = flush_file_sets_while(
        {FlushSet{&root, set, {"d0", "d1", ""}, FlushedFiles::Reopened}}, pool, work);
    EXPECT_EQ(runs, 1) << c.count << " " << c.file;
    EXPECT_EQ(flush_asked, c.flush_asked) << c.count << " " << c.file;
    if (c.flush_asked) {
      EXPECT_TRUE(flush_waited_for_work) << c.count << " " << c.file;
    }
    if (c.message.empty()) {
      EXPECT_TRUE(flushed) << c.count << " " << c.file;
    } else {
      ASSERT_FALSE(flushed) << c.message;
      EXPECT_EQ(flushed.error().message(), c.message);
    }
  }
}

// Sets under two roots of one file system, large only together: their entries are checked as
// one set's would be, and the file system is flushed once, through the first root; a failing
// entry of the second set fails them all before that flush.
TEST(FolderFlush, SetsOfTwoRootsOnOneFileSystemShareOneFlush) {
  TempFolder tmp;
  std::vector<std::string> first_files, second_files;
  for (int i = 0; i < 100; ++i) {
    first_files.push_back("d/f" + std::to_string(i));
    tmp.write("first/" + first_files.back(), "x");
    second_files.push_back("e/g" + std::to_string(i));
    tmp.write("second/" + second_files.back(), "y");
  }
  auto first = root_open(tmp / "first");
  auto second = root_open(tmp / "second");
  ASSERT_TRUE(first && second);
  WorkerPool pool(4, 1);
  FileSystemFlushesAsked flushes;
  std::vector<std::string>& asked = flushes.paths;
  std::vector<FlushSet> sets{{&*first, first_files, {"d", ""}},
                             {&*second, second_files, {"e", ""}}};
  ASSERT_TRUE(flush_file_sets(sets, pool));
  EXPECT_EQ(asked, std::vector<std::string>{first->path()});

  // Alone, neither set is large enough for a flush of the file system.
  asked.clear();
  ASSERT_TRUE(flush_file_sets({sets[1]}, pool));
  EXPECT_TRUE(asked.empty());

  asked.clear();
  sets[1].files[3] = "e/missing";
  auto refused = flush_file_sets(sets, pool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "flush e/missing: No such file or directory (os error 2)");
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace kestrom::platform

#include "kestrom/platform/folder_flush.hpp"
#include "kestrom/platform/file_flush.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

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

}  // namespace
}  // namespace kestrom::platform

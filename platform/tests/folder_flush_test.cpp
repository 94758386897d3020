#include "kestrom/platform/folder_flush.hpp"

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

}  // namespace
}  // namespace kestrom::platform

// The git question of the install guards against a real repository made by the git program:
// libgit2 is opened at the first question, and the answers are those of a linked library.
#include "install/git_checkout.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;

TEST(GitCheckout, TrackedFoldersOfTheRepositoryAboveOnly) {
  std::string pattern = (fs::temp_directory_path() / "kestrom-git-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path repo = fs::canonical(pattern);
  fs::create_directories(repo / "tracked/deep");
  fs::create_directories(repo / "loose");
  std::ofstream(repo / "tracked/deep/SKILL.md") << "tracked\n";
  std::ofstream(repo / "loose/SKILL.md") << "loose\n";
  const std::string git = "git -C '" + repo.string() + "' ";
  if (std::system((git + "init -q && " + git + "add tracked").c_str()) != 0) {
    fs::remove_all(repo);
    GTEST_SKIP() << "no git program here";
  }
  EXPECT_TRUE(detail::git_tracks_folder((repo / "tracked").string()));
  EXPECT_TRUE(detail::git_tracks_folder((repo / "tracked/deep").string()));
  EXPECT_FALSE(detail::git_tracks_folder((repo / "loose").string()));
  fs::remove_all(repo);
}

}  // namespace
}  // namespace kestrom::core

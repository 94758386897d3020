// The atomic replacement on real folders: modes, refusals, planted temporaries and kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// A random source that always gives the same bytes, so the temporary name is known.
class FixedRandom : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0xab;
  }
};

unsigned replaced_mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Replace, ReplacesOrCreatesAFileWithItsModeAndLeavesNoTemporary) {
  TempFolder tmp;
  auto root = tmp.open();
  ::umask(077);
  tmp.write("d/config", "old", 0644);
  ASSERT_TRUE(replace_file_atomically(root, "d/config", "new", {.tag = "config", .mode = 0644}));
  EXPECT_EQ(tmp.read("d/config"), "new");
  EXPECT_EQ(replaced_mode_of(tmp / "d/config"), 0644u);  // the asked mode, whatever the umask
  ::umask(022);
  ASSERT_TRUE(replace_file_atomically(root, "d/secret", "s", {.tag = "secret"}));
  EXPECT_EQ(replaced_mode_of(tmp / "d/secret"), 0600u);
  auto listed = list_dir(root, "d");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);  // no temporary sibling left behind
}

TEST(Replace, RefusalsLeaveTheDestinationAndNoTemporary) {
  TempFolder tmp;
  auto root = tmp.open();
  FixedRandom fixed;
  tmp.mkdirs("d/folder/inside");
  EXPECT_EQ(replace_file_atomically(root, "d/folder", "x", {.tag = "t", .random = &fixed})
                .error()
                .message(),
            "unsafe filesystem state: d/folder is not a regular file");
  EXPECT_TRUE(tmp.exists("d/folder/inside"));
  EXPECT_EQ(list_dir(root, "d")->size(), 1u);

  // A name planted where the temporary file goes is never written through.
  tmp.write("d/target", "kept");
  const std::string planted = replace_temporary_name("t", "abababababababababababababababab");
  tmp.write("outside", "outside");
  tmp.symlink(tmp / "outside", "d/" + planted);
  auto refused = replace_file_atomically(root, "d/target", "new", {.tag = "t", .random = &fixed});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create d/" + planted + ": entity already exists");
  EXPECT_EQ(tmp.read("d/target"), "kept");
  EXPECT_EQ(tmp.read("outside"), "outside");

  tmp.symlink(tmp.path(), "link");
  EXPECT_EQ(replace_file_atomically(root, "link/x", "x", {.tag = "t"}).error().message(),
            "unsafe filesystem state: link is a symbolic link");
  EXPECT_EQ(replace_file_atomically(root, "", "x", {.tag = "t"}).error().message(),
            "unsafe filesystem state: empty relative path");
}

// The whole-path form: the kept mode follows a link to the file, and the link stays a link
// only when the destination is a regular file (a rename replaces the name, not the target).
TEST(Replace, ByPathKeepsTheExistingModeAndRefusesAPlantedTemporary) {
  TempFolder tmp;
  FixedRandom fixed;
  ::umask(077);
  tmp.write("d/run.sh", "old", 0755);
  const ReplaceOptions keep{
      .tag = "t", .mode = 0644, .random = &fixed, .mode_rule = ReplacedMode::KeptFromExisting};
  ASSERT_TRUE(path_replace_file_atomically(tmp / "d/run.sh", "new", keep));
  EXPECT_EQ(tmp.read("d/run.sh"), "new");
  EXPECT_EQ(replaced_mode_of(tmp / "d/run.sh"), 0755u);
  ASSERT_TRUE(path_replace_file_atomically(tmp / "d/fresh", "made", keep));
  EXPECT_EQ(replaced_mode_of(tmp / "d/fresh"),
            0644u);  // no file there: the given mode, whatever the umask
  ::umask(022);
  EXPECT_EQ(path_list_dir(tmp / "d")->size(), 2u);

  const std::string planted = replace_temporary_name("t", "abababababababababababababababab");
  EXPECT_TRUE(replace_temporary_name_matches(planted, "t"));
  EXPECT_FALSE(replace_temporary_name_matches(planted, "u"));
  EXPECT_FALSE(replace_temporary_name_matches(".kestrom-t-abab", "t"));
  tmp.write("outside", "outside");
  tmp.symlink(tmp / "outside", "d/" + planted);
  auto refused = path_replace_file_atomically(tmp / "d/run.sh", "x", keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create " + (tmp / "d/") + planted + ": File exists (os error 17)");
  EXPECT_EQ(tmp.read("d/run.sh"), "new");
  EXPECT_EQ(tmp.read("outside"), "outside");
  EXPECT_TRUE(path_is_link(tmp / "d/" + planted));  // not ours: left where it stands
  EXPECT_EQ(path_replace_file_atomically("no-parent", "x", keep).error().message(),
            "unsafe filesystem state: no parent folder");
}

TEST(Replace, AKillAtAnyMomentLeavesTheOldFileOrTheNewOneWhole) {
  TempFolder tmp;
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  tmp.write("file", a, 0600);
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto root = root_open(tmp.path());
      for (int i = 0;; ++i) {
        if (!replace_file_atomically(*root, "file", i % 2 == 0 ? b : a, {.tag = "file"})) {
          ::_exit(1);
        }
      }
    }
    ::usleep(1000 + random() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = tmp.read("file");
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    EXPECT_EQ(replaced_mode_of(tmp / "file"), 0600u);
  }
}

}  // namespace
}  // namespace kestrom::platform

#include "kestrom/platform/file_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// Copies between a folder on the disk and one in memory cross a volume, so the fallback through
// memory runs beside the kernel's copy.
TEST(FileCopy, CopiesEveryFileWithItsModeOnOneVolumeAndAcross) {
  TempFolder disk(std::filesystem::temp_directory_path().string());
  TempFolder shm;
  for (const TempFolder* target_folder : {&disk, &shm}) {
    std::vector<std::string> names, targets, bytes;
    for (int i = 0; i < 300; ++i) {
      names.push_back(std::to_string(i));
      targets.push_back("out/d" + std::to_string(i % 4) + "/f" + std::to_string(i));
      bytes.push_back(std::string(static_cast<std::size_t>(i) * 101 + (i == 7 ? 3 << 20 : 0),
                                  static_cast<char>('a' + i % 26)));
      disk.write("src/" + names.back(), bytes.back());
    }
    std::filesystem::remove_all(target_folder->path() + "/out");
    for (int d = 0; d < 4; ++d) target_folder->mkdirs("out/d" + std::to_string(d));
    std::vector<FileCopy> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
      files.push_back({names[i], bytes[i].size(), targets[i], i % 3 == 0});
    }
    auto source = disk.open();
    auto target = target_folder->open();
    WorkerPool pool(3);
    ::umask(022);
    ASSERT_TRUE(copy_new_files(source, "src", files, target, pool));
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(target_folder->read(targets[i]), bytes[i]) << targets[i];
      struct stat st;
      ASSERT_EQ(::stat((*target_folder / targets[i]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, i % 3 == 0 ? 0755u : 0644u);
    }
  }
}

// A digested copy reports for each target what reading it back finds: its size, its bytes' SHA-256,
// its mode bit and its identity; on one volume and across, under a umask that takes the owner's
// execute bit away, and for a source shorter than its size.
TEST(FileCopy, DigestedCopyReportsWhatEachTargetHolds) {
  TempFolder disk(std::filesystem::temp_directory_path().string());
  TempFolder shm;
  std::vector<std::string> bytes{"", "one", std::string(3 << 20, 'x'), "short", "run me"};
  for (std::size_t i = 0; i < bytes.size(); ++i) disk.write("src/" + std::to_string(i), bytes[i]);
  const std::vector<std::string> names{"0", "1", "2", "3", "4"};
  const std::vector<std::string> targets{"out/empty", "out/d/one", "out/big", "out/short",
                                         "out/d/run"};
  std::vector<FileCopy> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    files.push_back({names[i], i == 3 ? 100 : bytes[i].size(), targets[i], i == 4});
  }
  const auto old_mask = ::umask(022);
  for (const mode_t mask : {022, 0122}) {
    for (const TempFolder* target_folder : {&disk, &shm}) {
      std::filesystem::remove_all(target_folder->path() + "/out");
      target_folder->mkdirs("out/d");
      auto source = disk.open();
      auto target = target_folder->open();
      WorkerPool pool(2);
      ::umask(mask);
      auto copied = copy_new_files_digested(source, "src", files, target, pool);
      ::umask(022);
      ASSERT_TRUE(copied);
      ASSERT_EQ(copied->size(), files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        const CopiedFile& file = (*copied)[i];
        const std::string held = target_folder->read(targets[i]);
        EXPECT_EQ(held, bytes[i]) << targets[i];
        EXPECT_EQ(file.size, held.size()) << targets[i];
        EXPECT_EQ(file.sha256, contracts::sha256_hex(held)) << targets[i];
        struct stat st;
        ASSERT_EQ(::stat((*target_folder / targets[i]).c_str(), &st), 0);
        EXPECT_EQ(file.executable, (st.st_mode & S_IXUSR) != 0) << targets[i];
        EXPECT_EQ(file.executable, i == 4 && mask == 022) << targets[i];
        EXPECT_EQ(file.identity, entry_identity(target, targets[i]).value().value()) << targets[i];
      }
    }
  }
  ::umask(old_mask);
}

// Each failure names its side and the first failing file in order; a source is read by its name
// in the held folder only, never through a link, and a larger one is refused before copying.
TEST(FileCopy, FailuresNameTheirSideAndTheFirstFile) {
  TempFolder tmp;
  tmp.write("src/0", "zero");
  tmp.write("src/1", "one");
  tmp.write("src/2", "two!");
  tmp.symlink("0", "src/3");
  tmp.mkdirs("out");
  tmp.write("out/taken", "t");
  auto root = tmp.open();
  WorkerPool pool(2);
  struct Case {
    std::vector<FileCopy> files;
    std::size_t index;
    CopySide side;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{"0", 4, "out/a", false}, {"9", 1, "out/b", false}},
       1,
       CopySide::Source,
       "open src/9: No such file or directory (os error 2)"},
      {{{"2", 3, "out/c", false}},
       0,
       CopySide::Source,
       "unsupported: src/2 exceeds its size limit"},
      {{{"3", 4, "out/d", false}},
       0,
       CopySide::Source,
       "unsafe filesystem state: src/3 is not a regular file"},
      {{{"0", 4, "out/e", false}, {"1", 3, "out/taken", false}, {"9", 1, "out/f", false}},
       1,
       CopySide::Target,
       "create out/taken: entity already exists"},
  };
  for (const Case& c : cases) {
    auto copied = copy_new_files(root, "src", c.files, root, pool);
    ASSERT_FALSE(copied) << c.message;
    EXPECT_EQ(copied.error().index, c.index) << c.message;
    EXPECT_EQ(copied.error().side, c.side) << c.message;
    EXPECT_EQ(copied.error().error.message(), c.message);
  }
  EXPECT_EQ(tmp.read("out/taken"), "t");
  auto missing = copy_new_files(root, "absent", {{"0", 1, "out/g", false}}, root, pool);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().side, CopySide::Source);
  EXPECT_EQ(missing.error().error.message(), "open absent: No such file or directory (os error 2)");
  // A shorter source gives a shorter copy: the caller's digest is the proof.
  ASSERT_TRUE(copy_new_files(root, "src", {{"1", 10, "out/short", false}}, root, pool));
  EXPECT_EQ(tmp.read("out/short"), "one");
}

// A digested write reports what each new file holds as a digested copy does: its size, the SHA-256
// of its bytes, its mode bit under the umask and its identity; it creates only, naming the first
// file it could not make, and leaves a file already there as it was.
TEST(FileCopy, DigestedWriteReportsWhatEachNewFileHolds) {
  TempFolder tmp;
  tmp.mkdirs("out/d");
  tmp.write("out/taken", "t", 0600);
  const std::vector<std::string> bytes{"", "one", std::string(3 << 20, 'x'), "run me"};
  const std::vector<std::string> paths{"out/empty", "out/d/one", "out/big", "out/d/run"};
  auto root = tmp.open();
  WorkerPool pool(2);
  const auto old_mask = ::umask(022);
  for (const mode_t mask : {022, 0122}) {
    std::vector<NewFile> files;
    std::vector<std::string> named;
    named.reserve(bytes.size());  // the files view these names
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      named.push_back(paths[i] + std::to_string(mask));
      files.push_back({named.back(), bytes[i], i == 3});
    }
    ::umask(mask);
    auto written = write_new_files_digested(root, files, pool, TargetFlush::ByCaller);
    ::umask(022);
    ASSERT_TRUE(written) << written.error().error.message();
    ASSERT_EQ(written->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const CopiedFile& file = (*written)[i];
      const std::string held = tmp.read(named[i]);
      EXPECT_EQ(held, bytes[i]) << named[i];
      EXPECT_EQ(file.size, held.size()) << named[i];
      EXPECT_EQ(file.sha256, contracts::sha256_hex(held)) << named[i];
      struct stat st;
      ASSERT_EQ(::stat((tmp / named[i]).c_str(), &st), 0);
      EXPECT_EQ(file.executable, (st.st_mode & S_IXUSR) != 0) << named[i];
      EXPECT_EQ(file.executable, i == 3 && mask == 022) << named[i];
      EXPECT_EQ(file.identity, entry_identity(root, named[i]).value().value()) << named[i];
    }
  }
  ::umask(old_mask);
  const std::vector<NewFile> clashing{{"out/e", "e", false}, {"out/taken", "mine", false}};
  auto refused = write_new_files_digested(root, clashing, pool, TargetFlush::ByCaller);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().index, 1u);
  EXPECT_EQ(refused.error().error.message(), "create out/taken: entity already exists");
  EXPECT_EQ(tmp.read("out/taken"), "t");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "out/taken").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestrom::platform

#include "kestrom/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

namespace kestrom::platform {
namespace {

std::size_t open_descriptor_count() {
  const std::filesystem::directory_iterator listing("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(listing), end(listing)));
}

// Growing the table leaves every descriptor as it was: one already open at the slot it aims for
// still names its own file, and nothing stays open behind.
TEST(DescriptorTable, ReserveKeepsOpenDescriptorsAndLeavesNoneOpen) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_cur, 64u);
  const int last = static_cast<int>(std::min<rlim_t>(1024, limit.rlim_cur) - 1);
  const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, last), last);
  struct stat before {};
  ASSERT_EQ(::fstat(last, &before), 0);
  const std::size_t open_before = open_descriptor_count();

  descriptor_table_reserve();
  descriptor_table_reserve();

  struct stat after {};
  ASSERT_EQ(::fstat(last, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(open_descriptor_count(), open_before);
  ::close(last);
  ::close(file);
}

}  // namespace
}  // namespace kestrom::platform

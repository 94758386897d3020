// Full permission bits and modification times, read and written without following a link.
#include "kestrom/platform/file_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// Uses lstat, so a link's own mode is returned rather than its target's. The 07777 mask keeps the
// set-id and sticky bits, which a 0777 mask would hide for the 01755 case.
unsigned mode_on_disk(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileModes, NewFileGetsItsBitsAndTimeWhateverTheUmask) {
  TempFolder tmp;
  auto root = tmp.open();
  const mode_t previous = ::umask(022);
  // Under umask 022 a plain create would turn 0666 into 0644, so that case shows the mask is
  // overcome; 0444 has no write bit, yet the bytes must still arrive.
  for (unsigned bits : {0600u, 0700u, 0755u, 0666u, 0444u, 01755u}) {
    const std::string name = "f" + std::to_string(bits);
    ASSERT_TRUE(write_new_file_keeping_mode(root, name, "bytes", bits, 1700000000, 123456789));
    EXPECT_EQ(mode_on_disk(tmp / name), bits) << name;
    auto read = entry_mode(root, name).value();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, EntryKind::File);
    EXPECT_EQ(read->permissions, bits);
    EXPECT_EQ(read->modified_seconds, 1700000000);
    EXPECT_EQ(read->modified_nanoseconds, 123456789u);
    EXPECT_EQ(tmp.read(name), "bytes");
  }
  ::umask(previous);
  // Create-only: a taken name is refused and keeps its bytes.
  const std::string taken = "f" + std::to_string(0600u);
  // The name is built in decimal as in the loop, 0600 giving "f384", so it meets the first file
  // made there.
  EXPECT_FALSE(write_new_file_keeping_mode(root, taken, "other", 0644, 0, 0));
  EXPECT_EQ(tmp.read(taken), "bytes");
}

TEST(FileModes, SetsFoldersAndUnreadableFilesButNeverALinkTarget) {
  TempFolder tmp;
  tmp.mkdirs("d");
  // With no permission bits, an ordinary owner cannot open this file for reading, so setting its
  // mode must not depend on that.
  tmp.write("locked", "x", 0000);
  tmp.write("target", "t", 0644);
  tmp.symlink(tmp / "target", "link");
  auto root = tmp.open();
  ASSERT_TRUE(set_entry_mode(root, "d", 0700, 1600000000, 0));
  EXPECT_EQ(mode_on_disk(tmp / "d"), 0700u);
  EXPECT_EQ(entry_mode(root, "d").value()->modified_seconds, 1600000000);
  ASSERT_TRUE(set_entry_mode(root, "locked", 0600, 1600000000, 5));
  EXPECT_EQ(mode_on_disk(tmp / "locked"), 0600u);
  // 0777 differs from the target's 0644, so a followed link would show in the check below.
  auto refused = set_entry_mode(root, "link", 0777, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PlatformErrorKind::Unsafe);
  EXPECT_EQ(mode_on_disk(tmp / "target"), 0644u);
  EXPECT_EQ(entry_mode(root, "link").value()->kind, EntryKind::Special);
  // Absence is an empty value inside a successful result, also when the parent folder is missing.
  EXPECT_FALSE(entry_mode(root, "absent").value());
  EXPECT_FALSE(entry_mode(root, "absent/deeper").value());
}

}  // namespace
}  // namespace kestrom::platform

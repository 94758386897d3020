/*
 * Checks three separate jobs against real folders: narrowing an entry to owner-only access,
 * deciding whether a root's volume may be used, and naming the processes that hold files open. The
 * access and holder tests set up modes, owners or open streams through plain system calls and then
 * look at the effect. The location tests instead inject volume facts through PlatformSeams, so one
 * machine can stand for many file systems.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

TEST(Access, RestrictLeavesOwnerOnlyModes) {
  TempFolder tmp;
  tmp.mkdirs("state");
  tmp.write("state/file", "x", 0666);
  ::chmod((tmp / "state").c_str(), 0777);
  // The folder starts at 0777 by chmod, which ignores the umask, so a call that did nothing would
  // show up below.
  ASSERT_TRUE(restrict_access_to_user(tmp / "state"));
  ASSERT_TRUE(restrict_access_to_user(tmp / "state/file"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "state").c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits too, so equality with 0700 means these
  // are clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((tmp / "state/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto described = describe_access(tmp / "state");
  ASSERT_TRUE(described);
  EXPECT_NE(described->find("mode 0700"), std::string::npos) << *described;
}

TEST(Access, RestrictRefusesLinksAndForeignOwners) {
  TempFolder tmp;
  tmp.mkdirs("target");
  tmp.symlink(tmp / "target", "link");
  ::chmod((tmp / "target").c_str(), 0755);
  EXPECT_FALSE(restrict_access_to_user(tmp / "link"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the link's target is untouched

  tmp.mkdirs("foreign");
  // Giving a folder away normally needs privilege, so without it the foreign-owner checks are
  // skipped and only the link checks above count.
  if (::chown((tmp / "foreign").c_str(), ::geteuid() + 4242, ::getegid()) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  auto refused = restrict_access_to_user(tmp / "foreign");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("owned by user"), std::string::npos);
}

TEST(Location, VerdictsUnderInjectedVolumeFacts) {
  TempFolder tmp;
  auto root = tmp.open();
  struct Case {
    std::uint64_t magic;
    bool supported;
    const char* text;
  };
  // For a supported volume the text is the expected name; for a refused one it is the whole
  // reason.
  const Case cases[] = {
      {0xEF53, true, "ext4"},
      {0x58465342, true, "xfs"},
      {0x9123683E, true, "btrfs"},
      {0x01021994, true, "tmpfs"},
      {0x794c7630, true, "overlay"},
      {0x6969, false, "network and FUSE file systems are not supported"},
      {0xFF534D42, false, "network and FUSE file systems are not supported"},
      {0x65735546, false, "network and FUSE file systems are not supported"},
      {0x4d44, false, "vfat volumes are not supported (local disk file systems only)"},
      {0x2011BAB0, false, "exfat volumes are not supported (local disk file systems only)"},
      {0x12345678, false,
       "unknown (0x12345678) volumes are not supported (local disk file systems only)"},
  };
  for (const Case& c : cases) {
    PlatformSeams seams;
    seams.volume_facts = [&c](std::string_view) -> Result<VolumeFacts, int> {
      // The name comes from the real file_system_name, so each row checks the number's name as
      // well as the verdict on it.
      return VolumeFacts{file_system_name(c.magic), c.magic};
    };
    ScopedPlatformSeams scoped(seams);
    auto verdict = root_check_location(root);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->supported, c.supported) << c.text;
    EXPECT_EQ(c.supported ? verdict->file_system : verdict->reason, c.text);
  }
  PlatformSeams failing;
  failing.volume_facts = [](std::string_view) -> Result<VolumeFacts, int> {
    return unexpected(EIO);
  };
  ScopedPlatformSeams scoped(failing);
  auto failed = root_check_location(root);
  // A refused volume is a successful call with supported false; only a failed lookup of the facts,
  // EIO here, is an error.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().op(), "volume");
}

TEST(Location, RealVolumeHasAName) {
  TempFolder tmp;
  auto info = volume_info(tmp.path());
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(" (magic 0x"), std::string::npos);
}

TEST(Holders, NamesThisProcessOnceForTwoFiles) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("a", "1");
  tmp.write("b", "2");
  // The files exist but nobody has opened them yet, so existence alone must not count as use.
  EXPECT_TRUE(processes_using(root, {"a", "b"}).empty());
  std::ifstream a(tmp / "a"), b(tmp / "b");
  // The path that leaves the root is passed over without losing the answers for its neighbours,
  // and two open files still give one holder.
  auto holders = processes_using(root, {"a", "../bad", "b"});
  const std::string me = " (pid " + std::to_string(::getpid()) + ")";
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_NE(holders[0].find(me), std::string::npos);
}

}  // namespace
}  // namespace kestrom::platform

#include "kestrom/platform/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrom/platform/root.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace kestrom::platform {
namespace {

using testing::TempFolder;
using Clock = std::chrono::steady_clock;

int mode_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Whether a process of its own can take the lock now: the answer of another process, not of
// this one, whose descriptors might share a lock.
bool another_process_can_lock(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockTest, TakenLockExcludesOtherDescriptorsAndProcessesUntilClosed) {
  TempFolder tmp;
  auto root = root_open(tmp.path());
  ASSERT_TRUE(root);
  {
    auto first = lock_file_open(*root, "engine.lock");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(tmp / "engine.lock"), 0600);
    ASSERT_EQ(lock_try_exclusive(*first).value(), true);

    // A second descriptor of this very process is refused too: flock, not fcntl, locks.
    auto second = lock_file_open(*root, "engine.lock");
    ASSERT_TRUE(second);
    EXPECT_EQ(lock_try_exclusive(*second).value(), false);
    EXPECT_FALSE(another_process_can_lock(tmp / "engine.lock"));
    // Closing another descriptor of the file leaves the lock in place.
  }
  EXPECT_TRUE(another_process_can_lock(tmp / "engine.lock"));
}

TEST(LockTest, TakeWaitsForTheHolderThenGivesNothingOrTheLock) {
  TempFolder tmp;
  auto root = root_open(tmp.path());
  ASSERT_TRUE(root);
  auto held = lock_take_exclusive(*root, "host.lock", {});
  ASSERT_TRUE(held && *held);

  const auto started = Clock::now();
  auto busy = lock_take_exclusive(*root, "host.lock",
                                  {std::chrono::milliseconds(200), std::chrono::milliseconds(20)});
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_FALSE(*busy);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));

  std::thread releaser([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held->reset();
  });
  auto taken = lock_take_exclusive(
      *root, "host.lock", {std::chrono::milliseconds(3000), std::chrono::milliseconds(10)});
  releaser.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

TEST(LockTest, ALinkFifoOrFolderUnderTheNameIsRefusedWithoutWaitingOrFollowing) {
  TempFolder tmp;
  auto root = root_open(tmp.path());
  ASSERT_TRUE(root);
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "link.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo.lock").c_str(), 0600), 0);
  tmp.mkdirs("dir.lock");
  for (const char* name : {"link.lock", "fifo.lock", "dir.lock", "a/b.lock", ".."}) {
    const auto started = Clock::now();
    auto opened = lock_file_open(*root, name);
    EXPECT_FALSE(opened) << name;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
  auto link = lock_file_open(*root, "link.lock");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "unsafe filesystem state: link.lock is not a regular file");
}

TEST(LockTest, AChildProcessDoesNotCarryTheLock) {
  TempFolder tmp;
  auto root = root_open(tmp.path());
  ASSERT_TRUE(root);
  pid_t child = -1;
  {
    auto held = lock_take_exclusive(*root, "pull.lock", {});
    ASSERT_TRUE(held && *held);
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  // The kernel lets a vfork-style spawn's parent go on before the child's exec has closed its
  // close-on-exec descriptors, so the lock may stay held for an instant; a carried lock would
  // stay held for the child's whole 30 s.
  bool free_again = false;
  for (const auto until = Clock::now() + std::chrono::seconds(5);
       !free_again && Clock::now() < until;) {
    free_again = another_process_can_lock(tmp / "pull.lock");
    if (!free_again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(free_again);
}

}  // namespace
}  // namespace kestrom::platform

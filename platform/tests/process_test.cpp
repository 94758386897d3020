#include "kestrom/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// The starter learns at once whether the program signalled, ended without signalling, or is
// still on its way; the program finds its descriptor by the variable alone.
TEST(StartSignal, ReadyEndedAndStillWaitingAreToldApart) {
  const std::string log = std::filesystem::temp_directory_path() / "kestrom-start-signal.log";
  struct Case {
    const char* script;
    StartSignalSeen seen;
  };
  const Case cases[] = {
      {"printf x >&\"$KESTROM_TEST_SIGNAL\"; sleep 1", StartSignalSeen::Ready},
      {"exit 3", StartSignalSeen::Ended},
      {"sleep 2", StartSignalSeen::StillWaiting},
  };
  for (const Case& c : cases) {
    auto started =
        process_spawn_detached_signalling("/bin/sh", {"-c", c.script}, log, "KESTROM_TEST_SIGNAL");
    ASSERT_TRUE(started) << c.script;
    const auto limit = c.seen == StartSignalSeen::StillWaiting ? std::chrono::milliseconds(100)
                                                               : std::chrono::milliseconds(5000);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(start_signal_wait(started->signal, limit), c.seen) << c.script;
    // Ready and Ended come when they happen, not at the limit.
    if (c.seen != StartSignalSeen::StillWaiting) {
      EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
      EXPECT_FALSE(started->signal.pending());
      EXPECT_EQ(start_signal_wait(started->signal, limit), StartSignalSeen::Ended);
    }
  }
  std::filesystem::remove(log);
}

// The taking half removes the variable and keeps the descriptor only when it names a pipe.
TEST(StartSignal, TakingRemovesTheVariableAndSendingReachesTheStarter) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int high = ::fcntl(ends[1], F_DUPFD, 50);
  ::close(ends[1]);
  ASSERT_EQ(::setenv("KESTROM_TEST_SIGNAL", std::to_string(high).c_str(), 1), 0);
  StartSignal reading(ends[0]);
  {
    StartSignalSender sender = start_signal_take("KESTROM_TEST_SIGNAL");
    EXPECT_EQ(::getenv("KESTROM_TEST_SIGNAL"), nullptr);
    EXPECT_EQ(::fcntl(high, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    sender.send();
  }
  EXPECT_EQ(start_signal_wait(reading, std::chrono::milliseconds(1000)), StartSignalSeen::Ready);
  EXPECT_EQ(::fcntl(high, F_GETFD), -1) << "sent once, then closed";
  // A number that names no pipe (standard input here, or nothing) is left alone.
  for (const char* value : {"0", "999", "x"}) {
    ASSERT_EQ(::setenv("KESTROM_TEST_SIGNAL", value, 1), 0);
    StartSignalSender none = start_signal_take("KESTROM_TEST_SIGNAL");
    none.send();
    EXPECT_EQ(::getenv("KESTROM_TEST_SIGNAL"), nullptr);
  }
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

}  // namespace
}  // namespace kestrom::platform

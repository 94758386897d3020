// The program itself, headless: it reads its settings from the environment, attaches its event
// pump to the profile's host without starting one, and ends with status 0 when asked to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

TEST(Program, TheHeadlessProgramFollowsItsHostAndStopsCleanly) {
  TestFolder folder;
  RequestLog log;
  ScriptedHost host(endpoint_of(settings_of(folder)),
                    host_answering("default", {"events"}, log, [](const Json& request) {
                      return reply_of(request, *json_parse(R"({"cursor":1,"resync":false})"));
                    }));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto entries = folder.environment_entries();
  std::vector<char*> envp;
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KESTROM_DESKTOP_BINARY), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, KESTROM_DESKTOP_BINARY, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  const std::string expected = "event kestrom://updated {\"reason\":\"resync\"}\n";
  char buffer[256];
  while (seen.find(expected) == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(seen, expected);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(log.methods(), (std::vector<std::string>{"events.subscribe"}));
}

}  // namespace
}  // namespace kestrom::desktop

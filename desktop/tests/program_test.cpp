// The program itself, headless: it reads its settings from the environment, attaches its event
// pump to the profile's host without starting one, and ends with status 0 when asked to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

// A thread of the process other than its first that does not block SIGTERM (a library's,
// started before main), or the process itself when it has none.
pid_t thread_not_blocking_sigterm(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid == pid) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (1ULL << (SIGTERM - 1))) == 0) return tid;
    }
  }
  return pid;
}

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
  // To a thread that does not block it: the kernel gives a process's signal to such a thread
  // whenever the waiting one has not reached its wait yet.
  ::syscall(SYS_tgkill, pid, thread_not_blocking_sigterm(pid), SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(log.methods(), (std::vector<std::string>{"events.subscribe"}));
}

TEST(Program, TheCommandLineAnswersHelpAndVersionAndRefusesTheRest) {
  TestFolder folder;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string starts;
  };
  const std::string usage = "Usage: kestrom-desktop [--help | --version]\n";
  const std::vector<Case> cases = {
      {{"--version"}, 0, "kestrom-desktop 0.1.4\n"},
      {{"-V"}, 0, "kestrom-desktop 0.1.4\n"},
      {{"--help"}, 0, "kestrom-desktop is the Kestrom tray application"},
      {{"-h"}, 0, "kestrom-desktop is the Kestrom tray application"},
      {{"--bogus"}, 2, "kestrom-desktop: unknown option --bogus\n" + usage},
      {{"serve"}, 2, "kestrom-desktop: unexpected argument serve\n" + usage},
      {{"--version", "--help"}, 2, "kestrom-desktop: unknown option --help\n" + usage},
  };
  // The same with no display and with one named that is not there: answered before either.
  for (const bool display : {false, true}) {
    auto environment = folder.environment_entries();
    if (display) environment.push_back("DISPLAY=:97");
    for (const Case& c : cases) {
      std::vector<std::string> argv = {KESTROM_DESKTOP_BINARY};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const ProgramRun run = program_run(argv, environment, 10s);
      EXPECT_EQ(run.status, c.status) << c.args.front() << " " << run.output;
      EXPECT_TRUE(run.output.starts_with(c.starts)) << run.output;
      if (c.status == 2) {
        EXPECT_EQ(run.output, c.starts);
      }
    }
  }
}

}  // namespace
}  // namespace kestrom::desktop

// The system runner against real programs: pipes, exit statuses, signals, the time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kestrom/lifecycle/runner.hpp"

namespace kestrom::lifecycle {
namespace {

using namespace std::chrono_literals;

// Tests that need pipes, background jobs or `$$` name this shell themselves; the runner starts a
// program directly and interprets none of that syntax.
constexpr const char* kShell = "/bin/sh";

// The tag keeps tests in one process apart and the pid keeps parallel test processes apart.
// Deleting first matters because pids are reused: a stale folder of the same name could hold a
// marker or pid file from an earlier run. The caller removes the folder when it is done.
std::filesystem::path fresh_temp_folder(const std::string& tag) {
  auto path = std::filesystem::temp_directory_path() /
              ("kestrom-runner-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// A process that is gone or only a zombie waiting for its reaper.
bool process_is_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
  // passes this check, so its state has to be read from /proc as well.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a `)`, so only the last
  // one is a reliable anchor. In `12 (a) b) Z 1` the state letter sits two characters after it. An
  // empty line, as when the process vanished after the kill check, finds no parenthesis and counts
  // as gone.
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST(Runner, DrainsOneMebibyteOnEachPipe) {
  // A runner that stalled on a full pipe would show as a time-out here, not as a hung test.
  SystemCommandRunner runner(30s);
  // Standard error first: a runner that read only standard output would stall on it.
  auto out = runner.run(kShell, {"-c",
                                 "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                 "head -c 1048576 /dev/zero | tr '\\0' o; exit 3"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->code, 3);
  // Comparing the whole text (1 << 20 is the 1048576 bytes asked of `head`) catches truncation as
  // well as bytes that strayed from one pipe to the other.
  EXPECT_EQ(out->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(out->stderr_text, std::string(1 << 20, 'e'));
}

TEST(Runner, PassesEachArgumentVerbatimWithoutAShell) {
  const auto folder = fresh_temp_folder("noshell");
  const auto marker = folder / "touched";
  SystemCommandRunner runner;
  // A separator, both forms of command substitution and a glob: if a shell ever saw this text, one
  // of the `touch` commands would create the marker.
  const std::string tricky = "a b; touch " + marker.string() + " $(touch " + marker.string() +
                             ") `touch " + marker.string() + "` *";
  // printf repeats its format for each remaining argument, so the empty last argument must show as
  // a `[]` line of its own. If the runner dropped it, that line would be missing.
  auto out = runner.run("printf", {"[%s]\n", tricky, ""});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "[" + tricky + "]\n[]\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(folder);
}

TEST(Runner, MissingProgramIsUnsupported) {
  SystemCommandRunner runner;
  // One name is looked up on the PATH, the other is an absolute path; both ways of not finding a
  // program must end in the same error.
  for (const std::string program : {"kestrom-no-such-program", "/nonexistent/kestrom-tool"}) {
    auto out = runner.run(program, {});
    ASSERT_FALSE(out.has_value()) << program;
    const core::LibraryError error = command_run_error(program, out.error());
    EXPECT_EQ(error.kind(), core::LibraryErrorKind::Unsupported);
    EXPECT_EQ(error.message(), program + " is not available on this computer");
  }
}

TEST(Runner, ProgramThatCannotStartIsInternal) {
  const auto folder = fresh_temp_folder("noexec");
  const auto script = folder / "tool";
  std::ofstream(script) << "#!/bin/sh\necho hi\n";
  // Without the execute bit the file is found but cannot be started, which must be told apart from
  // a missing program: Internal here, Unsupported there.
  std::filesystem::permissions(script, std::filesystem::perms::owner_read);
  SystemCommandRunner runner;
  auto out = runner.run(script.string(), {});
  ASSERT_FALSE(out.has_value());
  const core::LibraryError error = command_run_error(script.string(), out.error());
  EXPECT_EQ(error.kind(), core::LibraryErrorKind::Internal);
  EXPECT_EQ(error.message(), script.string() + ": Permission denied (os error 13)");
  std::filesystem::remove_all(folder);
}

TEST(Runner, ChildKilledBySignalReports128PlusTheSignal) {
  SystemCommandRunner runner;
  for (int signal : {SIGTERM, SIGKILL, SIGSEGV}) {
    // `$$` is the shell's own pid, so the shell dies by the signal instead of exiting. SIGTERM
    // (15) thus gives 143 and SIGKILL (9) gives 137.
    auto out = runner.run(kShell, {"-c", "kill -" + std::to_string(signal) + " $$"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->code, 128 + signal);
  }
}

TEST(Runner, ChildGetsDefaultSigpipeAndClosedInput) {
  // This process ignores SIGPIPE for its own writes, as the program does; a child must not
  // inherit that (`yes` would then complain of a broken pipe), and its input is empty.
  ::signal(SIGPIPE, SIG_IGN);
  SystemCommandRunner runner;
  // `cat` returns only at the end of its input, so an input left open would hold the run until the
  // time limit, and inherited bytes would appear before `end`.
  auto out = runner.run(kShell, {"-c", "yes | head -c 1 >/dev/null; cat; echo end"});
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_EQ(out->stdout_text, "end\n");
}

TEST(Runner, TimeLimitKillsTheWholeProcessGroup) {
  const auto folder = fresh_temp_folder("timeout");
  const auto pid_file = folder / "helper.pid";
  SystemCommandRunner runner(300ms);
  const auto started = std::chrono::steady_clock::now();
  // A hung program with a helper of its own that keeps the pipes open.
  auto out = runner.run(kShell, {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, platform::ProcessRunError::Kind::TimedOut);
  // The bound lies between the 300 ms limit and the helper's 60 s sleep: a runner that waited for
  // the helper to close the pipes would exceed it, while a slow machine still passes.
  EXPECT_LT(took, 10s);
  const core::LibraryError error = command_run_error("systemctl", out.error());
  EXPECT_EQ(error.kind(), core::LibraryErrorKind::Internal);
  EXPECT_EQ(error.message(), "systemctl did not finish in time and was stopped");

  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  // A missing or empty file leaves 0, and kill with pid 0 addresses the caller's own process
  // group, so the polling below would watch the wrong processes.
  ASSERT_GT(helper, 0);
  bool gone = false;
  // The helper's death and its reaping happen some time after the kill, so it gets up to 100 times
  // 20 ms, about two seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_is_gone(helper);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the helper " << helper << " outlived the time limit";
  std::filesystem::remove_all(folder);
}

TEST(Runner, DefaultTimeLimitIsGenerous) {
  EXPECT_EQ(SystemCommandRunner().time_limit(), std::chrono::milliseconds(120s));
}

TEST(Runner, InvalidUtf8OutputIsReplaced) {
  SystemCommandRunner runner;
  // printf turns the octal escape into the byte 0xFF, which never occurs in UTF-8. It must come
  // back as U+FFFD, the three bytes EF BF BD; the expected literal is split so that `b` is not
  // read as another hex digit.
  auto out = runner.run("printf", {"a\\377b"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Runner, SpawnDetachedStartsInANewSession) {
  const auto folder = fresh_temp_folder("spawn");
  const auto out_file = folder / "sid";
  SystemCommandRunner runner;
  // The shell writes under another name and renames at the end, so once the awaited file exists it
  // is complete and the read below cannot catch it empty.
  auto pid = runner.spawn(kShell, {"-c", "ps -o sid= -p $$ > " + out_file.string() + ".tmp; mv " +
                                             out_file.string() + ".tmp " + out_file.string()});
  ASSERT_TRUE(pid.has_value());
  // spawn returns without waiting for the child, so the test polls for up to two seconds. If the
  // file never comes, `sid` stays 0 and matches no child's pid.
  for (int i = 0; i < 200 && !std::filesystem::exists(out_file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  long sid = 0;
  std::ifstream(out_file) >> sid;
  EXPECT_EQ(sid, static_cast<long>(*pid)) << "the child leads a session of its own";
  EXPECT_FALSE(runner.spawn("kestrom-no-such-program", {}).has_value());
  std::filesystem::remove_all(folder);
}

struct OutputErrorCase {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code;
  std::string want;
};

TEST(Runner, CommandOutputErrorPicksTheFirstMeaningfulLine) {
  const std::string long_line(250, 'x');
  std::string two_byte_line;
  // Each `é` takes two bytes, so this line has 200 characters in 400 bytes. Its case expects the
  // line whole, which holds only if the limit of 200 counts characters, not bytes.
  for (int i = 0; i < 200; ++i) two_byte_line += "\xC3\xA9";
  // Standard error is searched first and standard output only when it holds nothing but blank
  // lines. The chosen line is trimmed, and the exit code is printed as a signed number.
  const OutputErrorCase cases[] = {
      {"  the real problem  \n", "   \n\n \t\n", 1, "exit 1: the real problem"},
      {"ignored\n", "\r\n\r\n    Failed to connect to bus\r\nmore\r\n", 1,
       "exit 1: Failed to connect to bus"},
      {"", "", 3, "exit 3: no output"},
      {" \n", "\n", 3, "exit 3: no output"},
      {long_line, "", 2, "exit 2: " + std::string(200, 'x')},
      {two_byte_line, "", 2, "exit 2: " + two_byte_line},
      {"", "boom", -1073741819, "exit -1073741819: boom"},
      {"last line without break", "", 4, "exit 4: last line without break"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_output_error(ProgramOutput{c.stdout_text, c.stderr_text, c.code}), c.want);
  }
}

TEST(Runner, CommandFailedErrorNamesTheCommand) {
  const core::LibraryError error =
      command_failed_error("launchctl bootout", ProgramOutput{"", "no such job\n", 113});
  EXPECT_EQ(error.kind(), core::LibraryErrorKind::Internal);
  EXPECT_EQ(error.message(), "launchctl bootout failed (exit 113: no such job)");
}

}  // namespace
}  // namespace kestrom::lifecycle

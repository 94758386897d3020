// The supervisor with fake hosts: small shell scripts that log their arguments and exit as told.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrom/lifecycle/supervisor.hpp"

namespace kestrom::lifecycle {
namespace {

using namespace std::chrono_literals;

// Forwards to the system runner and remembers what it ran.
class ForwardingRunner final : public CommandRunner {
 public:
  // Holds what went through run() only. Hosts started with spawn() are not in it, so the tests can
  // count termination requests by its size.
  std::vector<std::string> calls;
  Result<ProgramOutput, platform::ProcessRunError> run(
      std::string_view program, const std::vector<std::string>& arguments) override {
    // Program and arguments are joined with spaces, so a termination reads "kill -TERM " and then
    // the process id.
    std::string call(program);
    for (const auto& a : arguments) call += " " + a;
    calls.push_back(call);
    return system_.run(program, arguments);
  }
  Result<std::uint32_t, platform::ProcessRunError> spawn(
      std::string_view program, const std::vector<std::string>& arguments) override {
    return system_.spawn(program, arguments);
  }

 private:
  SystemCommandRunner system_;
};

// Runs the real supervise loop with real child processes, with the pauses cut to 10ms so that
// several restarts take little time.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-super-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    log_ = (root_ / "runs.log").string();
    settings_.timings.poll = 10ms;
    settings_.timings.restart_delay = 10ms;
    // The settings keep a plain pointer to runner_, so it has to live as long as they are used.
    settings_.runner = &runner_;
    // Asked from the supervising thread while a test's second thread sets the flag, which is why
    // stop_ is atomic.
    settings_.stop_requested = [this] { return stop_.load(); };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A fake host whose body runs after it logged its arguments.
  void host_script(const std::string& body) {
    const auto path = root_ / "host";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run. The log line comes before the body, so a body that
    // counts log lines also counts its own run.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << log_ << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    settings_.host_program = path.string();
  }
  // One line for each host run, in order. The log is only appended to, so it keeps growing when a
  // test replaces the script. If no host ever ran, the missing file gives an empty list.
  std::vector<std::string> runs() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  LifecycleOutcome supervise(std::vector<std::string> arguments) {
    // An explicit folder, so no environment is needed; nothing listens there.
    arguments.push_back("--profile-dir");
    // Added after the caller's own arguments, which is why the log shows the folder last, just
    // before --supervised.
    arguments.push_back((root_ / "profile").string());
    return service_supervise_with(arguments, settings_);
  }

  std::filesystem::path root_;
  std::string log_;
  ForwardingRunner runner_;
  std::atomic<bool> stop_{false};
  SupervisorSettings settings_;
};

// The placeholder makes an unexpected success show up as readable text in a failed comparison.
std::string failure_of(const LifecycleOutcome& outcome) {
  const auto* error = std::get_if<core::LibraryError>(&outcome);
  return error == nullptr ? "<no failure>" : error->message();
}

std::string host_of(const LifecycleOutcome& outcome) {
  const auto* output = std::get_if<LifecycleOutput>(&outcome);
  if (output == nullptr) return "<failure: " + failure_of(outcome) + ">";
  // Every successful end of supervision must leave the text empty; the result is only in the JSON.
  EXPECT_EQ(output->text, "");
  return std::string(output->json.find("host")->as_string());
}

TEST_F(Supervisor, ArgumentsAreCheckedBeforeAnythingStarts) {
  EXPECT_EQ(failure_of(service_supervise_with({}, settings_)),
            "usage: kestrom service supervise serve [--profile <p>] [--profile-dir <dir>]");
  EXPECT_EQ(failure_of(service_supervise_with({"run"}, settings_)),
            "usage: kestrom service supervise serve [--profile <p>] [--profile-dir <dir>]");
  EXPECT_EQ(failure_of(service_supervise_with({"serve", "--verbose"}, settings_)),
            "unknown argument --verbose");
  const auto usage = service_supervise_with({}, settings_);
  ASSERT_TRUE(std::holds_alternative<core::LibraryError>(usage));
  EXPECT_EQ(std::get<core::LibraryError>(usage).kind(), core::LibraryErrorKind::Input);
  // The script writes the log as its first act, so a missing log shows that no host ran.
  EXPECT_FALSE(std::filesystem::exists(log_)) << "nothing was started";
}

TEST_F(Supervisor, SixQuickCleanExitsInARowEndSupervision) {
  host_script("exit 0");
  // The repeated --profile is deliberate: both must reach the host unchanged and in this order,
  // not merged or sorted.
  EXPECT_EQ(failure_of(supervise({"serve", "--profile", "b", "--profile", "a"})),
            "the host keeps exiting; see this log");
  const auto lines = runs();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "serve --profile b --profile a --profile-dir " +
                          (root_ / "profile").string() + " --supervised");
}

TEST_F(Supervisor, ASlowRunStartsANewSeries) {
  settings_.timings.quick_window = 0ms;  // every run counts as slow
  // Each run sees its own log line. Runs 1 to 7 count fewer than 8 lines and exit 0; run 8 counts
  // 8 and exits 7, which ends supervision. Eight runs are more than the six quick ones allowed, so
  // slow runs do not add up.
  host_script("[ $(wc -l < '" + log_ + "') -ge 8 ] && exit 7\nexit 0");
  EXPECT_EQ(host_of(supervise({"serve"})), "incompatible_state");
  EXPECT_EQ(runs().size(), 8u);
}

TEST_F(Supervisor, ExitStatusesDecideTheOutcome) {
  host_script("exit 7");
  EXPECT_EQ(host_of(supervise({"serve"})), "incompatible_state");
  // Has to be checked before the next script runs, because the log is shared by all three.
  EXPECT_EQ(runs().size(), 1u) << "exit 7 is never restarted";
  host_script("exit 5");
  const auto busy = supervise({"serve"});
  EXPECT_EQ(failure_of(busy), "another kestrom host holds this profile; retrying");
  EXPECT_EQ(std::get<core::LibraryError>(busy).kind(), core::LibraryErrorKind::Busy);
  host_script("exit 3");
  EXPECT_EQ(failure_of(supervise({"serve"})), "the host exited with status 3");
  // An empty status stands for a host that ended without an exit code.
  EXPECT_EQ(failure_of(supervisor_exit_outcome(std::nullopt)), "the host was ended by a signal");
}

TEST_F(Supervisor, AStopSendsOneTerminationAndTheCleanExitIsStopped) {
  const auto ready = root_ / "ready";
  // The ready file is written after the trap is set, so the stop cannot arrive before the handler.
  // The shell runs a trap only when the current command ends, so the short sleep keeps the
  // reaction quick.
  host_script("trap 'exit 0' TERM\n: > '" + ready.string() + "'\nwhile :; do sleep 0.02; done");
  std::thread stopper([&] {
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
    stop_ = true;
  });
  const auto outcome = supervise({"serve"});
  stopper.join();
  EXPECT_EQ(host_of(outcome), "stopped");
  ASSERT_EQ(runner_.calls.size(), 1u);
  // A test for the start of the string, since the process id after it differs each time.
  EXPECT_EQ(runner_.calls[0].rfind("kill -TERM ", 0), 0u);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Supervisor, AHostEndedByTheTerminationItWasSentHasStopped) {
  // A host stopped before it listens has no handler yet: the SIGTERM ends it, as asked.
  host_script("while :; do sleep 0.02; done");
  // Set before supervision begins. A host is started all the same, and the single kill call below
  // shows that it was sent the termination.
  stop_ = true;
  // Death by signal counts as stopped here because it answers the termination that was sent. The
  // next test has the opposite case, where the forced kill is a failure.
  EXPECT_EQ(host_of(supervise({"serve"})), "stopped");
  EXPECT_EQ(runner_.calls.size(), 1u);
}

TEST_F(Supervisor, AHostThatIgnoresTheStopIsKilledAfterTheGrace) {
  settings_.timings.stop_grace = 300ms;
  const auto ready = root_ / "ready";
  // An ignored signal stays ignored in child processes, so the termination does not end the sleep
  // either.
  host_script("trap '' TERM\n: > '" + ready.string() + "'\nwhile :; do sleep 0.02; done");
  // Asked to stop only once the host ignores the termination.
  std::thread stopper([&] {
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
    stop_ = true;
  });
  const auto begun = std::chrono::steady_clock::now();
  const auto outcome = supervise({"serve"});
  stopper.join();
  // The clock starts before the host does, so the time includes at least the whole grace period.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_EQ(failure_of(outcome), "the host was ended by a signal");
  EXPECT_EQ(runner_.calls.size(), 1u) << "one termination request, then the forced kill";
}

}  // namespace
}  // namespace kestrom::lifecycle

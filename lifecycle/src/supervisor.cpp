// The service supervisor: one thread, polling its child every 100 ms.
//
// The rules a service manager cannot express itself:
// 1. A clean exit nobody asked for (the host exits 0 after switching its credential vault) is
//    restarted after 1 s; the sixth such exit in a row, each within 60 s of its start, ends
//    supervision with a failure, so a host that cannot stay up is not restarted forever.
// 2. Exit 7 (the profile's state is incompatible) ends supervision with status 0: restarting
//    cannot help, and a 0 keeps launchd from starting the job again.
// 3. A stop of the supervisor sends the host one stop request (or SIGTERM); a host still running
//    25 s later is killed, inside the 30 s launchd allows a job to exit.
#include "kestrom/lifecycle/supervisor.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "kestrom/host/profile.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/platform/process.hpp"
#include "texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = lifecycle_texts;
using contracts::json::Value;
using core::LibraryError;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQuickExitLimit = 5;

LibraryError host_start_error(const platform::ProcessRunError& error) {
  return LibraryError::internal(
      fmt::format(fmt::runtime(texts::kStartTheHost), fmt::arg("error", error.cause.text())));
}

LifecycleOutput host_outcome(std::string_view host_state) {
  Value json = Value::object();
  json.set(std::string(texts::kHostKey), Value::string(std::string(host_state)));
  return LifecycleOutput{std::string(), std::move(json)};
}

}  // namespace

LifecycleOutcome supervisor_exit_outcome(std::optional<int> code) {
  if (!code) return LibraryError::internal(std::string(texts::kHostEndedBySignal));
  switch (*code) {
    case 0:
      return host_outcome(texts::kHostStopped);
    case 5:
      return LibraryError::busy(std::string(texts::kAnotherHostHolds));
    case 7:
      fmt::print(stderr, "{}\n", texts::kIncompatibleNotice);
      std::fflush(stderr);
      return host_outcome(texts::kHostIncompatible);
    default:
      break;
  }
  return LibraryError::internal(
      fmt::format(fmt::runtime(texts::kHostExitedWith), fmt::arg("code", *code)));
}

LifecycleOutcome service_supervise(const std::vector<std::string>& arguments) {
  return service_supervise_with(arguments, SupervisorSettings{});
}

LifecycleOutcome service_supervise_with(const std::vector<std::string>& arguments,
                                        const SupervisorSettings& settings) {
  if (arguments.empty() || arguments[0] != "serve") {
    return LibraryError::input(std::string(texts::kSuperviseUsage));
  }
  std::string name = "default";
  std::optional<std::string> folder;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--profile") {
      name = i + 1 < arguments.size() ? arguments[++i] : std::string();
    } else if (a == "--profile-dir") {
      folder = i + 1 < arguments.size() ? std::optional<std::string>(arguments[++i]) : std::nullopt;
    } else {
      return LibraryError::input(
          fmt::format(fmt::runtime(texts::kUnknownArgument), fmt::arg("argument", a)));
    }
  }
  if (!folder) {
    auto env = lifecycle_env_from_process();
    if (!env) return env.error();
    folder = profile_folder_for(*env, name);
  }
  const host::ProfileLocation location = host::profile_location_new(name, *folder);

  std::string program = settings.host_program;
  if (program.empty()) {
    auto own = platform::current_executable_path();
    if (!own) {
      return LibraryError::internal(fmt::format(fmt::runtime(texts::kFindThisProgram),
                                                fmt::arg("error", own.error().text())));
    }
    program = std::move(*own);
  }
  std::function<bool()> stop_requested = settings.stop_requested;
  if (!stop_requested) {
    host::console_ctrl_handler_install();
    stop_requested = [] { return host::stop_requested(); };
  }
  SystemCommandRunner system_runner;
  CommandRunner& runner = settings.runner != nullptr ? *settings.runner : system_runner;
  std::vector<std::string> host_arguments = arguments;
  host_arguments.emplace_back("--supervised");

  const SupervisorTimings& t = settings.timings;
  auto started = platform::process_start_inheriting(program, host_arguments);
  if (!started) return host_start_error(started.error());
  platform::ChildProcess child = std::move(*started);
  auto started_at = Clock::now();
  std::size_t quick_exits = 0;
  std::optional<Clock::time_point> stop_at;

  for (;;) {
    auto polled = child.exit_poll();
    if (!polled) return LibraryError::internal(polled.error().text());
    if (const auto& exit = *polled) {
      const bool clean_unasked = exit->code == 0 && !stop_at && !stop_requested();
      // The termination this supervisor sent (a host stopped before it listened) is the stop
      // that was asked for, not a failure for the service manager to act on.
      if (stop_at && exit->by_termination) return supervisor_exit_outcome(0);
      if (!clean_unasked) return supervisor_exit_outcome(exit->code);
      quick_exits = Clock::now() - started_at <= t.quick_window ? quick_exits + 1 : 1;
      if (quick_exits > kQuickExitLimit) {
        return LibraryError::internal(std::string(texts::kHostKeepsExiting));
      }
      std::this_thread::sleep_for(t.restart_delay);
      auto again = platform::process_start_inheriting(program, host_arguments);
      if (!again) return host_start_error(again.error());
      child = std::move(*again);
      started_at = Clock::now();
      stop_at.reset();
      continue;
    }
    if (stop_requested() && !stop_at) {
      if (!host_request_stop(location)) {
        // The host may not be listening yet; a signal reaches it anyway. Its outcome is moot.
        (void)runner.run("kill", {"-TERM", std::to_string(child.pid())});
      }
      stop_at = Clock::now();
    }
    if (stop_at && Clock::now() - *stop_at > t.stop_grace) child.kill_forcibly();
    std::this_thread::sleep_for(t.poll);
  }
}

}  // namespace kestrom::lifecycle

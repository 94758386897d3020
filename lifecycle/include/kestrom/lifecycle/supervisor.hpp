// `kestrom service supervise serve [--profile <p>] [--profile-dir <dir>]`: runs the profile's host
// as a child, restarts a clean exit nobody asked for, and turns the host's exit into the status
// the service manager acts on (7 ends supervision quietly, so the job is not restarted).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/lifecycle/front.hpp"
#include "kestrom/lifecycle/runner.hpp"

namespace kestrom::lifecycle {

struct SupervisorTimings {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds restart_delay{1000};
  // A clean exit within this time of its start counts as quick.
  std::chrono::milliseconds quick_window{60'000};
  // How long a host has after the stop request before it is killed.
  std::chrono::milliseconds stop_grace{25'000};
};

struct SupervisorSettings {
  SupervisorTimings timings;
  // The host program; the running executable when empty.
  std::string host_program;
  // Runs `kill -TERM` when the host does not take the stop request.
  CommandRunner* runner = nullptr;
  // The process-wide stop flag; the console handler is installed only when this is the default.
  std::function<bool()> stop_requested;
};

// Ends with the outcome of the host's final exit: done {"host": "stopped"} or
// {"host": "incompatible_state"}, or the failure whose exit status the service manager reads.
LifecycleOutcome service_supervise(const std::vector<std::string>& arguments);
LifecycleOutcome service_supervise_with(const std::vector<std::string>& arguments,
                                        const SupervisorSettings& settings);

// The outcome of a host exit code; none when a signal ended the host.
LifecycleOutcome supervisor_exit_outcome(std::optional<int> code);

// The plist's argument lines: two tabs, <string>, the escaped argument, </string>, a line feed.
std::string launchd_argument_lines(const std::vector<std::string>& arguments);

}  // namespace kestrom::lifecycle

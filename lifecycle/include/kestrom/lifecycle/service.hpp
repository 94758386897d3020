// The background service of a profile: the backend interface each platform implements (the
// systemd user unit, the launchd agent, the Windows sign-in entry), the helpers they share, and
// the `service` verbs built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/front.hpp"

namespace kestrom::lifecycle {

// What a backend reports about one profile's service.
struct ServiceStatus {
  std::string definition;  // where the definition lives (unit file, plist, Run value)
  std::optional<std::string> executable;  // the program the installed definition starts
  std::optional<std::string> detail;      // one extra line for the person
  std::optional<std::uint32_t> pid;
  bool installed = false;
  // The installed definition is exactly what `install` would write now.
  bool current = false;
  // The service manager knows the job (a loaded launchd job must be stopped even when idle).
  bool loaded = false;
  bool running = false;
};

// One platform's service manager. An implementation holds only a reference to the context.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  virtual std::string_view name() const = 0;
  // Only reads; changes nothing.
  virtual Result<ServiceStatus, core::LibraryError> status(const LifecycleProfile& profile) = 0;
  // Writes the definition (starts nothing); true when anything changed.
  virtual Result<bool, core::LibraryError> install(const LifecycleProfile& profile) = 0;
  virtual Result<void, core::LibraryError> start(const LifecycleProfile& profile,
                                                 const ServiceStatus& before) = 0;
  virtual Result<void, core::LibraryError> stop(const LifecycleProfile& profile,
                                                const ServiceStatus& before) = 0;
  // Removes the definition (stops nothing); true when one was removed.
  virtual Result<bool, core::LibraryError> uninstall(const LifecycleProfile& profile) = 0;
};

// The backend of the context's platform, one per command.
std::unique_ptr<ServiceBackend> service_backend_for(const LifecycleContext& context);

// "serve", then "--profile" and the name unless it is "default", then "--profile-dir" and the
// folder when the profile has one.
std::vector<std::string> service_host_arguments(const LifecycleProfile& profile);
// The same, followed by "--supervised".
std::vector<std::string> service_host_arguments_supervised(const LifecycleProfile& profile);

// Writes the bytes through the platform's atomic replace, unless the file already holds exactly
// them: true when written.
Result<bool, core::LibraryError> write_file_if_changed(std::string_view path,
                                                       std::string_view bytes);
// True when a file was removed, false when there was none.
Result<bool, core::LibraryError> remove_file_if_exists(std::string_view path);

// Whether another process holds `host.lock` in the profile folder; never creates the file.
bool host_lock_is_held(std::string_view profile_folder);
// Polls every 200 ms until the lock is free (true) or the time is up (false).
bool host_lock_release_wait(std::chrono::milliseconds timeout, std::string_view profile_folder);

// Refuses a path that would break or change the definition it is written into: a control
// character (a line break starts a new directive in a unit or a plist).
Result<void, core::LibraryError> definition_path_check(std::string_view what,
                                                       std::string_view path);

struct ServiceFlags {
  bool take_over = false;
  bool if_installed = false;
  bool if_owned = false;
  bool verbose = false;
};

// Runs one verb with the context's backend and prints nothing: the messages and the final
// status block as text, and the status record with `changed` as JSON.
Result<LifecycleOutput, core::LibraryError> run_service_command(const LifecycleContext& context,
                                                                const LifecycleProfile& profile,
                                                                ServiceVerb verb,
                                                                const ServiceFlags& flags);
// The same with a given backend (tests drive the verbs against a recording one).
Result<LifecycleOutput, core::LibraryError> run_service_command_with(
    const LifecycleContext& context, ServiceBackend& backend, const LifecycleProfile& profile,
    ServiceVerb verb, const ServiceFlags& flags);

// The status record of `service status --json` (without `changed`): paths home-relative.
contracts::json::Value service_status_record(const LifecycleContext& context,
                                             ServiceBackend& backend,
                                             const LifecycleProfile& profile,
                                             const ServiceStatus& status, bool host_running);

// Why the Mac app may not be registered from where it runs, or none.
std::optional<std::string> executable_location_problem(std::string_view executable);

}  // namespace kestrom::lifecycle

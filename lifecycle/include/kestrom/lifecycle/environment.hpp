// The environment snapshot, the profile and the context that every lifecycle command and service
// backend works from, and the folder and name rules built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::lifecycle {

class CommandRunner;

enum class LifecycleOs : std::uint8_t { MacOs = 0, Linux = 1, Windows = 2 };

// The operating system of this build, from the product constants.
LifecycleOs lifecycle_os_of_build();

struct LifecycleEnv {
  std::string home;  // USERPROFILE, else HOME; always absolute
  std::vector<std::string> path_entries;
  std::optional<std::string> config_home;     // XDG_CONFIG_HOME when absolute
  std::optional<std::string> state_home;      // XDG_STATE_HOME when absolute
  std::optional<std::string> local_app_data;  // LOCALAPPDATA when absolute
  std::optional<std::string> system_root;     // SystemRoot when absolute
  std::optional<std::string> user_name;       // USER, else USERNAME, when valid UTF-8
  bool dbus_available = false;
  bool proxy_configured = false;
  // The snapshot is this process's own environment.
  bool process_environment = false;
  LifecycleOs os = LifecycleOs::Linux;
};

// Looks up one environment variable: none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The snapshot of the variables `lookup` answers, for a program built for `os`. Fails with Input
// "the home folder is not set" when neither USERPROFILE nor HOME is set, or the one chosen is
// not absolute.
Result<LifecycleEnv, core::LibraryError> lifecycle_env_from_lookup(const EnvironmentLookup& lookup,
                                                                   LifecycleOs os);
// The snapshot of this process's environment, for the build's operating system.
Result<LifecycleEnv, core::LibraryError> lifecycle_env_from_process();

// The platform's absolute-path rule.
bool lifecycle_path_is_absolute(LifecycleOs os, std::string_view path);

struct LifecycleProfile {
  std::string name;
  std::string executable;                     // the program file the service must run
  std::optional<std::string> profile_folder;  // --profile-dir, always absolute
};

// Checks the name by the profile-name rule shared with the host (1 to 32 of a-z, 0-9 and '-';
// a leading '-' is allowed, as it is for the host's profile folders), then the folder.
Result<LifecycleProfile, core::LibraryError> lifecycle_profile_new(
    std::string_view name, std::string executable, std::optional<std::string> profile_folder,
    LifecycleOs os);

std::string local_app_data_folder(const LifecycleEnv& env);
std::string profile_folder_for(const LifecycleEnv& env, std::string_view name);
std::string log_folder_for(const LifecycleEnv& env);
// XDG_CONFIG_HOME, else ~/.config: the person's own configuration folder on Linux.
std::string config_folder_for(const LifecycleEnv& env);
std::string lifecycle_profile_folder(const LifecycleProfile& profile, const LifecycleEnv& env);
// "kestrom-host.service", "kestromai.host.work", "kestrom-host-work", ...
std::string service_unit_name(const LifecycleProfile& profile, LifecycleOs os);
// The path with the home folder shown as "~".
std::string display_path_home_relative(const LifecycleEnv& env, std::string_view path);
// Whether two paths name the same place: their canonical forms (a path that cannot be made
// canonical, for example a missing one, as written) compared byte for byte; on Windows without a
// leading \\?\ and lower-cased.
bool paths_same_location(LifecycleOs os, std::string_view a, std::string_view b);

// What every service operation and backend receives; backends keep only a reference.
struct LifecycleContext {
  CommandRunner& runner;
  const LifecycleEnv& env;
  // How long service operations wait for a host to start, stop or release its lock.
  std::chrono::milliseconds timeout;
};

}  // namespace kestrom::lifecycle

// How this copy of the program reached the computer, judged from its path alone: which path a
// background service should run, what the owner record names, how the copy is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::lifecycle {

enum class InstallationChannel : std::uint8_t {
  Homebrew,
  Scoop,
  Deb,
  InstallScript,
  MacApp,
  Development,
  Manual,
};

// "homebrew", "scoop", "deb", "install-script", "mac-app", "development", "manual".
std::string_view installation_channel_name(InstallationChannel channel);
// "Homebrew", ..., "development build", "manual copy".
std::string_view installation_channel_shown(InstallationChannel channel);

struct Installation {
  std::string executable;
  // What a service registration should run: a package manager's version-independent path when
  // one applies and exists, else the executable.
  std::string service_path;
  InstallationChannel channel = InstallationChannel::Manual;
};

// The running program's installation; the system's cause when its own path is unknown.
Result<Installation, platform::Cause> installation_detect_current(const LifecycleEnv& env);
// Never fails: a test that cannot be decided comes out false.
Installation installation_channel_from_path(const LifecycleEnv& env, std::string_view path);
// The canonical form, or the path unchanged when it has none.
std::string executable_path_resolve(std::string_view path);
// The path as lower-case text with '/' separators, for the substring tests.
std::string path_match_text(std::string_view path);
// Whether Debian's package list of kestrom names the path.
bool dpkg_lists_path(std::string_view path);

// Adds "channel", "executable" and "servicePath" (shown home-relative unless full paths).
enum class PathForm : std::uint8_t { HomeRelative, Full };
void installation_json(const LifecycleEnv& env, const Installation& installation, PathForm form,
                       contracts::json::Value& into);

// One copy of the program found on PATH or at a well-known place.
struct FoundInstallation {
  std::string found_at;
  Installation installation;  // of the resolved target of found_at
};

// Every copy of the program on PATH and at the platform's well-known places, each once, in the
// order found; a Scoop shim beside a candidate leads to its target.
std::vector<FoundInstallation> installations_find_all(const LifecycleEnv& env);
// "channel", "executable", "foundAt", "servicePath".
contracts::json::Value found_installation_json(const LifecycleEnv& env,
                                               const FoundInstallation& found, PathForm form);

// The labels of other launch agents that may start a host of this program.
std::vector<std::string> launch_agent_strays(const std::vector<std::string>& file_names,
                                             std::string_view current_label);
// The command or instruction that removes the program installed through `channel`.
std::string package_manager_removal_hint(InstallationChannel channel,
                                         std::string_view program_display_path);

}  // namespace kestrom::lifecycle

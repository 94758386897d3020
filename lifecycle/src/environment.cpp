/*
 * Turns environment variables into a LifecycleEnv and derives from it the folders, service names
 * and path comparisons the lifecycle commands use. The target system is passed as a value, so one
 * build can work out the paths of another system. lifecycle_env_from_lookup reads through a
 * callback, while lifecycle_env_from_process binds it to the real process and marks the result,
 * which changes how profile_folder_for picks its folder. A profile should come from
 * lifecycle_profile_new, which checks its name and folder before the later functions place them in
 * paths and unit names.
 */
#include "kestrom/lifecycle/environment.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/process.hpp"
#include "texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = lifecycle_texts;

struct OsName {
  std::string_view name;
  LifecycleOs os;
};
constexpr std::array kOsNames = {OsName{"macos", LifecycleOs::MacOs},
                                 OsName{"linux", LifecycleOs::Linux},
                                 OsName{"windows", LifecycleOs::Windows}};

// Being constexpr lets the static_assert below run this search while compiling.
constexpr std::optional<LifecycleOs> lifecycle_os_from_name(std::string_view name) {
  for (const auto& entry : kOsNames) {
    if (entry.name == name) return entry.os;
  }
  return std::nullopt;
}
// lifecycle_os_of_build dereferences the search result without a check. This assertion makes that
// valid, because a product system missing from kOsNames stops the build.
static_assert(lifecycle_os_from_name(product::kOperatingSystem).has_value(),
              "the product's operating system must be one the lifecycle code knows");

constexpr std::size_t kProfileNameMaxBytes = 32;

// The name becomes a single path component and part of a service name, so separators, dots, spaces
// and capitals are refused. "work-2" passes; "Work", "a/b" and the empty name do not.
bool profile_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > kProfileNameMaxBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

char path_separator(LifecycleOs os) { return os == LifecycleOs::Windows ? '\\' : '/'; }

// Adds a separator only where the base lacks one, so "/home/a" with ".local" and "state" gives
// "/home/a/.local/state". A base ending in "/" counts as closed on Windows too. An empty base gets
// no separator, which keeps the result relative.
std::string path_join(LifecycleOs os, std::string base,
                      std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (!base.empty() && base.back() != '/' && base.back() != path_separator(os)) {
      base.push_back(path_separator(os));
    }
    base.append(part);
  }
  return base;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Empty entries are dropped: on Linux "/bin::/usr/bin:" gives "/bin" and "/usr/bin". The loop ends
// after the piece with no delimiter behind it, so the last entry is kept and an empty list gives
// no entries.
std::vector<std::string> path_list_split(LifecycleOs os, std::string_view list) {
  const char delimiter = os == LifecycleOs::Windows ? ';' : ':';
  std::vector<std::string> entries;
  while (true) {
    const std::size_t end = list.find(delimiter);
    const std::string_view entry = list.substr(0, end);
    if (!entry.empty()) entries.emplace_back(entry);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return entries;
}

// Gives the form in which two paths are compared. If no canonical path can be had, the text as
// given is used, so such paths match only by spelling. Outside Windows, case counts.
std::string path_comparison_text(LifecycleOs os, std::string_view path) {
  auto canonical = platform::canonical_path_of(path);
  std::string text = contracts::utf8_lossy(canonical ? std::string_view(*canonical) : path);
  if (os != LifecycleOs::Windows) return text;
  constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
  while (text.starts_with(kVerbatimPrefix)) text.erase(0, kVerbatimPrefix.size());
  return text_lower_case(text);
}

std::string state_home_or_default(const LifecycleEnv& env) {
  return env.state_home ? *env.state_home : path_join(env.os, env.home, {".local", "state"});
}

}  // namespace

LifecycleOs lifecycle_os_of_build() { return *lifecycle_os_from_name(product::kOperatingSystem); }

// On Windows a path needs two leading separators or a drive with a separator after the colon.
// "C:\x" and "\\server\share" pass; "C:x" and "\x" depend on the current drive or folder and are
// refused.
bool lifecycle_path_is_absolute(LifecycleOs os, std::string_view path) {
  if (os != LifecycleOs::Windows) return !path.empty() && path.front() == '/';
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  // The length test covers the reads of path[1] and path[2] in the return below, which are skipped
  // when drive is false.
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive && path[1] == ':' && is_separator(path[2]);
}

Result<LifecycleEnv, core::LibraryError> lifecycle_env_from_lookup(const EnvironmentLookup& lookup,
                                                                   LifecycleOs os) {
  LifecycleEnv env;
  env.os = os;
  // A relative USERPROFILE is not replaced by HOME: the variable that exists decides.
  std::optional<std::string> home = lookup("USERPROFILE");
  if (!home) home = lookup("HOME");
  if (!home || !lifecycle_path_is_absolute(os, *home)) {
    return unexpected(core::LibraryError::input(std::string(texts::kHomeNotSet)));
  }
  env.home = *home;
  // Only the presence of a variable counts, not its value, and the search stops at the first one
  // found.
  for (std::string_view name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (lookup(name)) {
      env.proxy_configured = true;
      break;
    }
  }
  // A relative or empty value is treated as if the variable were not set, so the folder functions
  // fall back to a default under the home folder.
  const auto absolute = [&](std::string_view name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (value && lifecycle_path_is_absolute(os, *value)) return value;
    return std::nullopt;
  };
  env.config_home = absolute("XDG_CONFIG_HOME");
  env.state_home = absolute("XDG_STATE_HOME");
  env.local_app_data = absolute("LOCALAPPDATA");
  env.system_root = absolute("SystemRoot");
  if (auto path = lookup("PATH")) env.path_entries = path_list_split(os, *path);
  env.dbus_available = lookup("DBUS_SESSION_BUS_ADDRESS").has_value();
  // USER is preferred; USERNAME is read when USER is missing or is not valid UTF-8. If neither
  // will do, user_name stays as it was and no error results.
  for (std::string_view name : {"USER", "USERNAME"}) {
    auto value = lookup(name);
    if (value && contracts::is_valid_utf8(*value)) {
      env.user_name = std::move(value);
      break;
    }
  }
  return env;
}

Result<LifecycleEnv, core::LibraryError> lifecycle_env_from_process() {
  KESTROM_TRY_ASSIGN(auto env,
                     lifecycle_env_from_lookup(
                         [](std::string_view name) { return platform::environment_variable(name); },
                         lifecycle_os_of_build()));
  // Set only here, after the lookup has succeeded. It allows profile_folder_for to read the
  // process's own LOCALAPPDATA, which an environment built from another lookup must not do.
  env.process_environment = true;
  return env;
}

Result<LifecycleProfile, core::LibraryError> lifecycle_profile_new(
    std::string_view name, std::string executable, std::optional<std::string> profile_folder,
    LifecycleOs os) {
  if (!profile_name_is_valid(name)) {
    return unexpected(core::LibraryError::input(
        fmt::format(fmt::runtime(texts::kProfileNameRule), fmt::arg("name", name))));
  }
  if (profile_folder && !lifecycle_path_is_absolute(os, *profile_folder)) {
    return unexpected(core::LibraryError::input(std::string(texts::kProfileDirNotAbsolute)));
  }
  return LifecycleProfile{std::string(name), std::move(executable), std::move(profile_folder)};
}

std::string local_app_data_folder(const LifecycleEnv& env) {
  return env.local_app_data ? *env.local_app_data
                            : path_join(env.os, env.home, {"AppData", "Local"});
}

std::string profile_folder_for(const LifecycleEnv& env, std::string_view name) {
  // The process's own environment follows the host's folder rule first.
  if (env.process_environment && profile_name_is_valid(name)) {
    // A nonempty value wins on each system, not just Windows. A name that breaks the profile rule
    // skips this branch and goes on to the folder for env.os.
    auto local = platform::environment_variable("LOCALAPPDATA");
    if (local && !local->empty()) return path_join(env.os, *local, {"kestrom", name});
  }
  switch (env.os) {
    case LifecycleOs::MacOs:
      return path_join(env.os, env.home, {"Library", "Application Support", "kestromai", name});
    case LifecycleOs::Linux:
      return path_join(env.os, state_home_or_default(env), {"kestrom", name});
    case LifecycleOs::Windows:
      // Windows leaves the switch for the return below, which also gives the function a result
      // after the last case.
      break;
  }
  return path_join(env.os, local_app_data_folder(env), {"kestrom", name});
}

std::string config_folder_for(const LifecycleEnv& env) {
  return env.config_home ? *env.config_home : env.home + "/.config";
}

std::string log_folder_for(const LifecycleEnv& env) {
  switch (env.os) {
    case LifecycleOs::MacOs:
      return path_join(env.os, env.home, {"Library", "Logs", "kestrom"});
    case LifecycleOs::Linux:
      return path_join(env.os, state_home_or_default(env), {"kestrom", "logs"});
    case LifecycleOs::Windows:
      break;
  }
  return path_join(env.os, local_app_data_folder(env), {"kestrom", "logs"});
}

// An explicit profile folder is used exactly as given; the profile's name is not appended to it.
std::string lifecycle_profile_folder(const LifecycleProfile& profile, const LifecycleEnv& env) {
  return profile.profile_folder ? *profile.profile_folder : profile_folder_for(env, profile.name);
}

// The default profile has no suffix. A profile "work" gives "kestromai.host.work" on macOS,
// "kestrom-host-work.service" on Linux and "kestrom-host-work" on Windows. Installed services are
// found by these names, so changing the scheme would lose track of them.
std::string service_unit_name(const LifecycleProfile& profile, LifecycleOs os) {
  const char separator = os == LifecycleOs::MacOs ? '.' : '-';
  const std::string suffix =
      profile.name == "default" ? std::string() : std::string(1, separator) + profile.name;
  switch (os) {
    case LifecycleOs::MacOs:
      return "kestromai.host" + suffix;
    case LifecycleOs::Linux:
      return "kestrom-host" + suffix + ".service";
    case LifecycleOs::Windows:
      break;
  }
  return "kestrom-host" + suffix;
}

std::string display_path_home_relative(const LifecycleEnv& env, std::string_view path) {
  const std::string path_text = contracts::utf8_lossy(path);
  std::string home = contracts::utf8_lossy(env.home);
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  // A home of "/" is empty after the trimming above. Without this return each absolute path would
  // count as lying under it.
  if (home.empty() || path_text.size() < home.size()) return path_text;
  const std::string_view head = std::string_view(path_text).substr(0, home.size());
  const bool same =
      env.os == LifecycleOs::Windows ? ascii_equal_ignoring_case(head, home) : head == home;
  if (!same) return path_text;
  const std::string_view rest = std::string_view(path_text).substr(home.size());
  // The match must end at a separator. With the home "/home/ann", "/home/anna/x" leaves the rest
  // "a/x" and stays whole, while "/home/ann/x" becomes "~/x".
  if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return path_text;
  return "~" + std::string(rest);
}

bool paths_same_location(LifecycleOs os, std::string_view a, std::string_view b) {
  return path_comparison_text(os, a) == path_comparison_text(os, b);
}

}  // namespace kestrom::lifecycle

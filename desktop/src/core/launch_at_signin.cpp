/*
 * Turns starting at sign-in on or off through a single file: the entry in the autostart folder is
 * the whole state, looked up on disk at each call and never cached. The paths are worked out from
 * the environment first, then the action looks at, copies or removes that entry. The marker has
 * its own function, which startup_shortcut_set does not call, so a caller that wants both must
 * call both.
 */
#include "core/launch_at_signin.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

// A desktop entry is a few hundred bytes; nothing this large is one.
constexpr std::size_t kDesktopEntryLimit = 1 << 20;

// An unset, empty or relative value counts as absent, so the caller goes on to its default. An
// empty environment function gives the same answer.
std::optional<std::string> absolute_variable(const os::Environment& environment,
                                             std::string_view name) {
  auto value = environment ? environment(name) : std::nullopt;
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

// The four flags move together because the autostart entry alone decides them; no process is
// looked for.
BackgroundServiceState all(bool on) {
  BackgroundServiceState state;
  state.available = state.installed = state.owned_by_this_app = state.running = on;
  return state;
}

std::optional<std::string> desktop_entry_found(const AutostartPaths& paths) {
  for (const auto& entry : paths.desktop_entries) {
    if (os::path_exists(entry)) return entry;
  }
  return std::nullopt;
}

// Only availability is worked out: whether enable would find an entry to copy. The other flags
// keep their defaults.
BackgroundServiceState off_state(const AutostartPaths& paths) {
  BackgroundServiceState state;
  state.available = desktop_entry_found(paths).has_value();
  return state;
}

}  // namespace

std::optional<AutostartPaths> autostart_paths(const os::Environment& environment) {
  const auto home = absolute_variable(environment, "HOME");
  auto config = absolute_variable(environment, "XDG_CONFIG_HOME");
  // With only HOME=/home/u set, the autostart entry lands under /home/u/.config/autostart.
  if (!config && home) config = os::path_join(*home, ".config");
  if (!config) return std::nullopt;
  AutostartPaths paths;
  auto entry_in = [&](std::string_view data_folder) {
    paths.desktop_entries.push_back(os::path_join(
        os::path_join(data_folder, texts::kApplicationsFolder), texts::kDesktopEntryName));
  };
  // The XDG base-directory order: the person's data folder, then each system one in turn.
  auto data = absolute_variable(environment, "XDG_DATA_HOME");
  if (!data && home) data = os::path_join(*home, ".local/share");
  if (data) entry_in(*data);
  auto dirs = environment ? environment("XDG_DATA_DIRS") : std::nullopt;
  if (!dirs || dirs->empty()) dirs = std::string(texts::kDefaultDataDirs);
  for (std::size_t from = 0; from <= dirs->size();) {
    // A missing colon gives npos, cut to the length. For "/a::/b" the pieces are 0-2 "/a", 3-3
    // empty (skipped) and 4-6 "/b"; then from is 7, past the size of 6, and the loop ends.
    const std::size_t to = std::min(dirs->find(':', from), dirs->size());
    const std::string_view folder = std::string_view(*dirs).substr(from, to - from);
    // A relative entry is not a data folder: the rules say to ignore it.
    if (!folder.empty() && folder.front() == '/') entry_in(folder);
    from = to + 1;
  }
  paths.autostart_folder = os::path_join(*config, "autostart");
  paths.autostart_entry = os::path_join(paths.autostart_folder, texts::kDesktopEntryName);
  return paths;
}

Result<BackgroundServiceState, std::string> startup_shortcut_set(const os::Environment& environment,
                                                                 std::string_view action) {
  const auto paths = autostart_paths(environment);
  // With no place for an entry the answer is the default state, not a failure, whatever the
  // action.
  if (!paths) return BackgroundServiceState{};
  const bool installed = os::path_exists(paths->autostart_entry);
  if (action == "status") return installed ? all(true) : off_state(*paths);
  if (action == "enable") {
    // An entry already there is left untouched, even when its bytes differ from the installed one.
    if (installed) return all(true);
    const auto entry = desktop_entry_found(*paths);
    if (!entry) return unexpected(std::string(texts::kDesktopEntryMissing));
    if (auto made = os::folder_create_all(paths->autostart_folder); !made) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kAutostartFolderUnusable), made.error().message));
    }
    // The installed entry copied byte for byte: what the session starts is what the installer
    // wrote, never a command line composed here.
    auto bytes = os::file_read_limited(*entry, kDesktopEntryLimit);
    if (!bytes) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kAutostartAddFailed), bytes.error().message));
    }
    if (auto written = os::file_replace(paths->autostart_entry, *bytes, 0644); !written) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kAutostartAddFailed), written.error().message));
    }
    return all(true);
  }
  if (action == "disable") {
    if (installed) {
      // The entry may vanish between the look above and this call; NotFound still means it is off,
      // so it is no failure.
      if (auto removed = os::file_remove(paths->autostart_entry);
          !removed && removed.error().kind != os::OsErrorKind::NotFound) {
        return unexpected(
            fmt::format(fmt::runtime(texts::kAutostartRemoveFailed), removed.error().message));
      }
    }
    return off_state(*paths);
  }
  return unexpected(fmt::format(fmt::runtime(texts::kUnsupportedServiceAction), action));
}

void background_sync_marker_write(const HostConnectionSettings& settings, BackgroundSync sync) {
  const std::string marker = os::path_join(settings.profile_dir, texts::kBackgroundSyncMarker);
  // The marker's presence is what says Disabled. The folder comes first because file_replace needs
  // it for its temporary file.
  if (sync == BackgroundSync::Disabled) {
    (void)os::folder_create_all(settings.profile_dir);
    (void)os::file_replace(marker, texts::kBackgroundSyncMarkerBytes, 0600);
  } else {
    (void)os::file_remove(marker);
  }
}

}  // namespace kestrom::desktop

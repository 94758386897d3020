// Launch at sign-in: an XDG autostart entry, a copy of the application's own desktop entry, makes
// the session start the tray when the person signs in. A marker in the profile folder remembers
// that the person turned it off, so the snapshot never turns it on again by itself.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/os.hpp"
#include "core/settings.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop {

struct AutostartPaths {
  // Where an installed desktop entry may be, in the order searched: XDG_DATA_HOME, then every
  // XDG_DATA_DIRS folder.
  std::vector<std::string> desktop_entries;
  std::string autostart_folder;
  std::string autostart_entry;
};

// None when neither XDG_CONFIG_HOME nor HOME names a folder.
std::optional<AutostartPaths> autostart_paths(const os::Environment& environment);

// "status", "enable" or "disable"; the failure is the sentence for the person.
Result<BackgroundServiceState, std::string> startup_shortcut_set(const os::Environment& environment,
                                                                 std::string_view action);

enum class BackgroundSync { Disabled, Enabled };
// Writes "1\n" (Disabled) or removes the marker; never fails.
void background_sync_marker_write(const HostConnectionSettings& settings, BackgroundSync sync);

}  // namespace kestrom::desktop

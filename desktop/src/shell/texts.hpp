// Every fixed text of the shell: what the page and the person see, and what start-up writes.
#pragma once

#include <string_view>

namespace kestrom::desktop::shell::texts {

inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
inline constexpr std::string_view kAssetNotFound = "asset not found: {}";

inline constexpr std::string_view kTrayId = "kestrom-tray";
inline constexpr std::string_view kTrayTooltip = "Kestrom";
inline constexpr std::string_view kTrayOpenId = "tray-open";
inline constexpr std::string_view kTrayOpen = "Open Kestrom";
inline constexpr std::string_view kTraySyncId = "tray-sync";
inline constexpr std::string_view kTraySync = "Sync Now";
inline constexpr std::string_view kTrayCheckUpdatesId = "tray-check-updates";
inline constexpr std::string_view kTrayCheckUpdates = "Check for Updates...";
inline constexpr std::string_view kTrayQuitId = "tray-quit";
inline constexpr std::string_view kTrayQuit = "Quit Kestrom";
// AppIndicator finds its picture by name in a folder: the name and its file.
inline constexpr std::string_view kTrayIconName = "kestrom-tray-icon";
inline constexpr std::string_view kTrayIconFile = "kestrom-tray-icon.png";
// The panel's watcher, and where the tray library puts the item of the id "kestrom-tray" (its
// rule: "/org/ayatana/NotificationItem/" and the id with "-" made "_").
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
inline constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view kTrayItemPath = "/org/ayatana/NotificationItem/kestrom_tray";

inline constexpr std::string_view kFailedToSetup =
    "Failed to setup app: error encountered during setup hook: {}\n";
inline constexpr std::string_view kTrayBuildFailed = "the tray icon could not be built: {}";

// Updater details, never shown: the two sentences of the commands stand in for them.
inline constexpr std::string_view kManifestUnreadable = "the update manifest is not valid: {}";
inline constexpr std::string_view kManifestNoPackage =
    "the update manifest offers no package for {}";
inline constexpr std::string_view kSignatureInvalid = "the update signature does not verify";
inline constexpr std::string_view kPublicKeyInvalid = "the update public key is not valid";
inline constexpr std::string_view kInstallNotOnLinux =
    "updates are announced on Linux; the package manager installs them";
inline constexpr std::string_view kFetchFailed = "fetching {} failed: {}";
inline constexpr std::string_view kFetchStatus = "fetching {} answered HTTP {}";
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

}  // namespace kestrom::desktop::shell::texts

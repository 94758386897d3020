// Whether a path may serve as an engine state folder. A folder given on a command line can be
// anything the person has: the engine takes over only what is its own, an empty folder, or a path
// with nothing there yet; everything else is refused before a single byte is written there.
#include <algorithm>
#include <array>

#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/socket.hpp"
#include "state/texts.hpp"

namespace kestrom::core {
namespace {

// Files only kestrom makes in a state folder. The profile's locks and the guided setup's markers
// count too: the host's profile folder is its state folder, and holds them before the engine is
// first opened there (onboarding marks a new profile folder before it starts a host).
constexpr std::array kStateMarkerFiles = {kStateDatabaseFile,
                                          kEngineLockFile,
                                          std::string_view("config.lock"),
                                          std::string_view("host.lock"),
                                          std::string_view("host-start.lock"),
                                          kOnboardingPendingFile,
                                          kInstallationUninstalledFile};
// The entries an engine open (or an earlier one cut short) leaves; a folder of nothing else is a
// state folder too.
constexpr std::array kEngineEntryNames = {
    kEngineLockFile,
    kStateDatabaseFile,
    std::string_view("state.sqlite3-wal"),
    std::string_view("state.sqlite3-shm"),
    std::string_view("state.sqlite3-journal"),
    kSnapshotsFolder,
    kRecoveryFolder,
    kTrashFolder,
    kLibraryFolder,
    std::string_view("migration-backups"),
    std::string_view("reset-backups"),
};
// The runtime check's own records (the formats this engine starts with), remade by the next one;
// also where a runtime selection keeps its engines and its choice.
constexpr std::string_view kRuntimeFolder = "runtime";
// What a host and a runtime selection leave in a profile folder beside the engine's own entries:
// where the host listens, its log, the profile's record and the runtime records. A profile folder
// of nothing else is the host's, not somebody else's.
constexpr std::array kHostEntryNames = {std::string_view("host.endpoint"),
                                        std::string_view("host.log"),
                                        std::string_view("profile.json"), kRuntimeFolder};
// A state folder holds a handful of entries; a listing this long is somebody else's folder.
constexpr std::size_t kListingLimit = 4096;

bool is_marker(const platform::ListEntry& entry) {
  return entry.kind == platform::EntryKind::File &&
         std::find(kStateMarkerFiles.begin(), kStateMarkerFiles.end(), entry.name) !=
             kStateMarkerFiles.end();
}

bool is_engine_entry(const platform::ListEntry& entry) {
  return std::find(kEngineEntryNames.begin(), kEngineEntryNames.end(), entry.name) !=
         kEngineEntryNames.end();
}

bool is_host_entry(const platform::ListEntry& entry) {
  return std::find(kHostEntryNames.begin(), kHostEntryNames.end(), entry.name) !=
         kHostEntryNames.end();
}

// What an engine open and a command's runtime check leave in a folder before anything is
// recorded: files at the top, folders with no file anywhere below them.
constexpr std::array kUnusedStateFiles = {
    kEngineLockFile,
    kStateDatabaseFile,
    std::string_view("state.sqlite3-wal"),
    std::string_view("state.sqlite3-shm"),
    std::string_view("state.sqlite3-journal"),
    std::string_view("config.lock"),
};
constexpr std::array kUnusedStateFolders = {kSnapshotsFolder, kRecoveryFolder, kTrashFolder,
                                            kLibraryFolder};

// Whether the folder holds folders only, however deep.
Result<bool, platform::PlatformError> holds_no_file(const std::string& folder) {
  KESTROM_TRY_ASSIGN(auto listing, platform::path_list_dir_limited(folder, kListingLimit));
  for (const auto& entry : listing) {
    if (entry.kind != platform::EntryKind::Directory) return false;
    KESTROM_TRY_ASSIGN(bool empty, holds_no_file(folder + "/" + entry.name));
    if (!empty) return false;
  }
  return true;
}

Result<bool, platform::PlatformError> holds_only_unused_entries(const std::string& dir) {
  KESTROM_TRY_ASSIGN(auto listing, platform::path_list_dir_limited(dir, kListingLimit));
  for (const auto& entry : listing) {
    const auto is = [&](const auto& names) {
      return std::find(names.begin(), names.end(), entry.name) != names.end();
    };
    if (entry.kind == platform::EntryKind::File && is(kUnusedStateFiles)) continue;
    if (entry.kind != platform::EntryKind::Directory) return false;
    if (entry.name == kRuntimeFolder) continue;
    if (!is(kUnusedStateFolders)) return false;
    KESTROM_TRY_ASSIGN(bool empty, holds_no_file(dir + "/" + entry.name));
    if (!empty) return false;
  }
  return true;
}

Unexpected<LibraryError> refused(std::string message) {
  return unexpected(LibraryError::input(std::move(message)));
}

Result<StateFolderKind, LibraryError> folder_inspect(const std::filesystem::path& dir,
                                                     StateFolderRole role) {
  const std::string shown = dir.string();
  if (!platform::path_within_system_limits(shown)) {
    return refused(state_texts::state_folder_path_too_long(shown, shown.size(), role));
  }
  auto details = platform::path_entry_details(shown);
  if (!details) {
    return refused(state_texts::state_folder_unreadable(
        shown, state_texts::platform_cause_text(details.error()), role));
  }
  if (!*details) return StateFolderKind::Absent;
  const platform::PathEntryDetails& entry = **details;
  // A link is refused whatever it leads to: followed, it would put the state (and its private
  // mode) wherever the link points, "/etc" as readily as a folder of one's own.
  if (entry.symbolic_link) return refused(state_texts::state_folder_is_link(shown, role));
  if (entry.kind == platform::EntryKind::File)
    return refused(state_texts::state_folder_is_file(shown, role));
  if (entry.kind == platform::EntryKind::Special) {
    return refused(state_texts::state_folder_is_special(shown, role));
  }
  const std::uint32_t me = platform::current_user_id();
  if (entry.owner != me) {
    return refused(state_texts::state_folder_of_other_user(shown, entry.owner, me, role));
  }
  auto listing = platform::path_list_dir_limited(shown, kListingLimit);
  if (!listing) {
    return refused(state_texts::state_folder_unreadable(
        shown, state_texts::platform_cause_text(listing.error()), role));
  }
  if (listing->empty()) return StateFolderKind::Empty;
  const auto ours = [role](const platform::ListEntry& listed) {
    return is_engine_entry(listed) ||
           (role == StateFolderRole::ProfileFolder && is_host_entry(listed));
  };
  if (std::any_of(listing->begin(), listing->end(), is_marker) ||
      std::all_of(listing->begin(), listing->end(), ours)) {
    return StateFolderKind::StateFolder;
  }
  return refused(state_texts::state_folder_is_foreign(shown, role));
}

}  // namespace

Result<StateFolderKind, LibraryError> state_folder_inspect(const std::filesystem::path& dir) {
  return folder_inspect(dir, StateFolderRole::StateFolder);
}

Result<StateFolderKind, LibraryError> profile_folder_inspect(const std::filesystem::path& dir) {
  return folder_inspect(dir, StateFolderRole::ProfileFolder);
}

Result<StateFolderKind, LibraryError> state_folder_prepare(const std::filesystem::path& dir) {
  KESTROM_TRY_ASSIGN(const StateFolderKind found, state_folder_inspect(dir));
  if (found != StateFolderKind::Absent) return found;
  const std::string shown = dir.string();
  if (auto made = platform::private_directories_create(shown); !made) {
    return unexpected(LibraryError::input(state_texts::cannot_create_state_dir(
        shown, state_texts::platform_cause_text(made.error()))));
  }
  return found;
}

Result<bool, LibraryError> state_folder_remove_unused(const std::filesystem::path& dir,
                                                      const std::filesystem::path& made_from) {
  const auto failed = [](const platform::PlatformError& error) {
    return library_error_from_platform(error);
  };
  const std::string shown = dir.string();
  // Another process that opened the new state meanwhile holds its lease: it is that one's now.
  KESTROM_TRY_ASSIGN(auto root, platform::root_open(shown).transform_error(failed));
  KESTROM_TRY_ASSIGN(auto lease,
                     platform::lock_take_exclusive(root, kEngineLockFile, platform::LockWait{})
                         .transform_error(failed));
  if (!lease) return false;
  KESTROM_TRY_ASSIGN(bool unused, holds_only_unused_entries(shown).transform_error(failed));
  if (!unused) return false;
  KESTROM_TRY(platform::path_remove_tree(shown).transform_error(failed));
  // The folders made on the way, deepest first, each only while nothing else was put in it.
  for (std::filesystem::path at = dir.parent_path();
       at.native().size() >= made_from.native().size(); at = at.parent_path()) {
    if (!platform::path_remove_dir(at.native())) break;
    if (at == made_from || at == at.parent_path()) break;
  }
  return true;
}

}  // namespace kestrom::core

// EngineState: the opened engine state directory of one profile. One process at a time holds it,
// guarded by an exclusive lease on `engine.lock`; it is handed by reference to every core
// operation and used by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

// Names inside the engine state directory.
inline constexpr std::string_view kEngineLockFile = "engine.lock";
inline constexpr std::string_view kSnapshotsFolder = "snapshots";
// The start of the name of a snapshot store's temporary folder in the snapshots folder: the open
// of the engine state sweeps what a killed store left.
inline constexpr std::string_view kSnapshotTempPrefix = ".tmp-";
inline constexpr std::string_view kRecoveryFolder = "recovery";
// What finished installs took out of the person's folders, emptied off their critical path.
inline constexpr std::string_view kTrashFolder = "trash";
inline constexpr std::string_view kLibraryFolder = "library";

// What stands at a state folder's path, as far as using it goes.
enum class StateFolderKind {
  Absent,       // nothing there yet (the folders above it may be missing too)
  Empty,        // an empty folder
  StateFolder,  // a folder holding the engine's own files (or a profile's, whose state it is)
};

// Which folder a refusal names: a state folder (--state) or a host's profile folder
// (--profile-dir), which is the host's state folder.
enum class StateFolderRole { StateFolder, ProfileFolder };

// Looks at the path without writing anything and without following a link there. Refuses with
// Input, in a sentence naming the folder and why, what may not become or serve as a state folder:
// a symbolic link, a file, a fifo, socket or device, a folder of another user, a folder holding
// files that are not kestrom's, a path longer than the system allows.
Result<StateFolderKind, LibraryError> state_folder_inspect(const std::filesystem::path& dir);
// The same rule for a profile folder given by path, its refusals naming a profile folder.
Result<StateFolderKind, LibraryError> profile_folder_inspect(const std::filesystem::path& dir);
// As state_folder_inspect, then creates an absent folder with its missing ancestors, each 0700
// and nothing else in them (a failed creation removes what it made). Gives what was there before.
Result<StateFolderKind, LibraryError> state_folder_prepare(const std::filesystem::path& dir);

// Takes away a state folder that a command made and then failed in, when it holds nothing but
// what an engine open makes (no journal, snapshot, kept copy or trash entry): the folder and its
// ancestors up to `made_from` (the first folder on its path that did not exist), each only while
// empty. A folder that holds more, or that another process holds open, is kept. Gives whether it
// was removed.
Result<bool, LibraryError> state_folder_remove_unused(const std::filesystem::path& dir,
                                                      const std::filesystem::path& made_from);

struct EngineOpenOptions {
  // Time and randomness of everything the engine writes; the system's when null.
  const contracts::Clock* clock = nullptr;
  contracts::RandomSource* random = nullptr;
  // How long a held lease is waited for, tried again every 25 ms.
  std::chrono::milliseconds lease_wait{2000};
  // What the caller's own state_folder_prepare found, when it wrote its own files (locks) into
  // the folder before this open: the folder's own mode is set only when it was created or already
  // was a state folder, never for an empty folder the person gave.
  std::optional<StateFolderKind> found_before = std::nullopt;
  // Asked about the state database on the engine's own connection before it is migrated or
  // written (StateStoreOptions::admit); its refusal fails the open.
  StateAdmission admit = nullptr;
};

class EngineLease;

class EngineState {
 public:
  EngineState(EngineState&&) noexcept;
  EngineState& operator=(EngineState&&) noexcept;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  // Closes the database, then the folder, then the lease.
  ~EngineState();

  // The opened state directory; every file change inside it goes through this root.
  const platform::RootHandle& root() const { return root_; }
  // The directory's absolute path as the root resolved it (links resolved).
  const std::filesystem::path& path() const { return path_; }
  StateStore& store() { return store_; }
  const StateStore& store() const { return store_; }

 private:
  friend Result<EngineState, LibraryError> engine_state_open(const std::filesystem::path&,
                                                             const EngineOpenOptions&);
  EngineState(std::unique_ptr<EngineLease> lease, platform::RootHandle root, StateStore store);

  // Declared first so that it is released last: the lease outlives the database connection.
  std::unique_ptr<EngineLease> lease_;
  platform::RootHandle root_;
  std::filesystem::path path_;
  StateStore store_;
};

// Opens (creating when needed) the engine state directory `dir`, absolute or relative, after
// state_folder_prepare: restricts a folder it created or that already was a state folder to the
// current user, takes the lease, creates `snapshots` and `recovery`, flushes the
// directory and opens the verified, migrated state database. A lease still held by another
// process (or another EngineState of this one) after 2 s gives Busy
// "another kestrom process owns <dir>".
Result<EngineState, LibraryError> engine_state_open(const std::filesystem::path& dir,
                                                    const EngineOpenOptions& options = {});

}  // namespace kestrom::core

// EngineState: the opened engine state directory of one profile. One process at a time holds it,
// guarded by an exclusive lease on `engine.lock`; it is handed by reference to every core
// operation and used by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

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
inline constexpr std::string_view kRecoveryFolder = "recovery";
inline constexpr std::string_view kLibraryFolder = "library";

struct EngineOpenOptions {
  // Time and randomness of everything the engine writes; the system's when null.
  const contracts::Clock* clock = nullptr;
  contracts::RandomSource* random = nullptr;
  // How long a held lease is waited for, tried again every 25 ms.
  std::chrono::milliseconds lease_wait{2000};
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

// Opens (creating when needed) the engine state directory `dir`, absolute or relative: restricts
// it to the current user, takes the lease, creates `snapshots` and `recovery`, flushes the
// directory and opens the verified, migrated state database. A lease still held by another
// process (or another EngineState of this one) after 2 s gives Busy
// "another kestrom process owns <dir>".
Result<EngineState, LibraryError> engine_state_open(const std::filesystem::path& dir,
                                                    const EngineOpenOptions& options = {});

}  // namespace kestrom::core

// Opening the engine state directory, in this order:
// 1. The path is inspected: only a state folder, an empty folder or nothing at all is used, and
//    nothing is written before that is known. An absent directory is created with its missing
//    ancestors, each 0700 from the start.
// 2. It is opened as a root (links above it resolved, a link at it refused) and, when it was
//    created or already was a state folder, restricted to the user.
// 3. The lease on `engine.lock` inside that opened folder is taken.
// 4. The folder is verified to still stand at its path: one moved away or replaced while the
//    lease was awaited is refused, so a second process never serves a folder another one owns.
// 5. The database file is created 0600 through the root before SQLite first writes to it.
// 6. The database is opened through the held folder (never by its path); the caller's admission
//    is asked on that connection before anything is written to it; then it is verified and
//    migrated.
// 7. `snapshots`, `recovery` and `trash` are created where absent, and the directory is flushed
// when this
//    open created anything in it, so that it is durable before anything is recorded about it
//    (the open records nothing). The temporary folders a killed snapshot store left are removed.
#include "kestrom/core/state/engine_state.hpp"

#include <string>

#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "state/texts.hpp"

namespace kestrom::core {

namespace {

// Removes every temporary folder a snapshot store left in the snapshots folder (a process killed
// inside a store). Only while no store runs; what cannot be removed now stays for the next open.
void snapshot_temps_sweep(const platform::RootHandle& state_root) {
  auto snapshots = platform::root_open_below(state_root, kSnapshotsFolder);
  if (!snapshots) return;
  auto entries = platform::list_dir(*snapshots, "");
  if (!entries) return;
  for (const platform::ListEntry& entry : *entries) {
    if (entry.name.starts_with(kSnapshotTempPrefix)) {
      (void)platform::remove_tree(*snapshots, entry.name);
    }
  }
}

constexpr auto kLeaseRetry = std::chrono::milliseconds(25);

}  // namespace

// The open `engine.lock` holding the exclusive lease.
class EngineLease {
 public:
  explicit EngineLease(platform::LockFile file) : file_(std::move(file)) {}

 private:
  platform::LockFile file_;
};

namespace {

Result<std::unique_ptr<EngineLease>, LibraryError> lease_take(const platform::RootHandle& root,
                                                              std::chrono::milliseconds wait,
                                                              const std::string& shown) {
  auto taken = platform::lock_take_exclusive(root, kEngineLockFile, {wait, kLeaseRetry});
  if (!taken) {
    return unexpected(LibraryError::internal(
        state_texts::state_lease(state_texts::platform_cause_text(taken.error()))));
  }
  if (!*taken) return unexpected(LibraryError::busy(state_texts::lease_held(shown)));
  return std::make_unique<EngineLease>(std::move(**taken));
}

}  // namespace

EngineState::EngineState(std::unique_ptr<EngineLease> lease, platform::RootHandle root,
                         StateStore store)
    : lease_(std::move(lease)),
      root_(std::move(root)),
      path_(root_.path()),
      store_(std::move(store)) {}
EngineState::EngineState(EngineState&&) noexcept = default;
EngineState& EngineState::operator=(EngineState&&) noexcept = default;
EngineState::~EngineState() = default;

Result<EngineState, LibraryError> engine_state_open(const std::filesystem::path& dir,
                                                    const EngineOpenOptions& options) {
  const std::string shown = dir.string();
  KESTROM_TRY_ASSIGN(const StateFolderKind found, state_folder_prepare(dir));
  KESTROM_TRY_ASSIGN(platform::RootHandle root,
                     platform::root_open(shown).transform_error(library_error_from_platform));
  // Whatever the engine makes in its state is the user's alone, whatever mode the folder has.
  root.set_new_entry_access(platform::NewEntryAccess::UserOnly);
  // A link put in the folder's place since it was inspected would have been followed by the open.
  if (platform::path_is_link(shown)) {
    return unexpected(LibraryError::input(
        state_texts::state_folder_is_link(shown, StateFolderRole::StateFolder)));
  }
  // An empty folder the person gave keeps its own mode; the entries made in it are private.
  if (options.found_before.value_or(found) != StateFolderKind::Empty) {
    if (auto restricted = platform::restrict_access_to_user(root.path()); !restricted) {
      return unexpected(
          LibraryError::internal(state_texts::state_permissions(restricted.error().message())));
    }
  }
  KESTROM_TRY_ASSIGN(std::unique_ptr<EngineLease> lease,
                     lease_take(root, options.lease_wait, shown));
  // While this process waited, the folder may have been renamed and another put in its place:
  // the other one has a lease of its own, so serving this one under the path would let two
  // processes believe they own the state at that path.
  KESTROM_TRY(platform::root_verify(root).transform_error(library_error_from_platform));

  // The database file is private before SQLite first writes to it; one already there is kept (and
  // checked by the open).
  bool created = true;
  if (auto made = platform::private_file_create(root, kStateDatabaseFile); !made) {
    const platform::PlatformError& error = made.error();
    if (error.cause().kind() != platform::Cause::Kind::AlreadyExists) {
      return unexpected(library_error_from_platform(error));
    }
    created = false;
  }

  StateStoreOptions store_options;
  store_options.clock = options.clock;
  store_options.random = options.random;
  store_options.admit = options.admit;
  KESTROM_TRY_ASSIGN(StateStore store,
                     state_store_open_in(root, kStateDatabaseFile, store_options));

  // Only for a database that was admitted: a refused folder keeps what it holds. Opening and
  // migrating records nothing about these folders.
  for (std::string_view name : {kSnapshotsFolder, kRecoveryFolder, kTrashFolder}) {
    KESTROM_TRY_ASSIGN(
        auto existing,
        platform::entry_identity(root, name).transform_error(library_error_from_platform));
    if (existing) continue;  // whatever is there already stays as it is
    KESTROM_TRY(platform::create_dir(root, name).transform_error(library_error_from_platform));
    created = true;
  }
  // No store runs while the lease is this open's: what a killed one left is swept now.
  snapshot_temps_sweep(root);
  // The new folders (and a new database's name) must be durable before any record names them;
  // entries that were there already were made durable by the open that made them.
  if (created) {
    KESTROM_TRY(platform::flush_dir(root, "").transform_error(library_error_from_platform));
  }
  return EngineState(std::move(lease), std::move(root), std::move(store));
}

}  // namespace kestrom::core

// What the install engine needs of the rest of the engine, passed to every step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/file_copy.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {
class SnapshotsStored;
}

namespace kestrom::core::detail {

// The neighbouring services an install calls: the settle guard, the bundle snapshot store, the
// library roots and the skill records.
class InstallNeighbours {
 public:
  virtual ~InstallNeighbours() = default;
  // Refuses while a file journal or an install operation is unsettled.
  virtual Result<void, LibraryError> require_settled(StateStore& store) = 0;
  virtual Result<void, LibraryError> snapshot_store(const contracts::Bundle& bundle) = 0;
  // Whether the snapshot of the hash is one that a store of this process (`stored`) wrote or
  // proved and is still as it left it, so that snapshot_store of it may be passed over. Never
  // is, unless the neighbour knows the store.
  virtual bool snapshot_stored_here(const SnapshotsStored& /*stored*/,
                                    std::string_view /*bundle_hash*/) {
    return false;
  }
  virtual Result<contracts::Bundle, LibraryError> snapshot_load(std::string_view bundle_hash) = 0;
  virtual Result<contracts::ValidatedManifest, LibraryError> snapshot_manifest_read(
      std::string_view bundle_hash) = 0;
  // Copies the stored files of the bundle into new files under `target` of the root, each at
  // its manifest path with its mode, every file flushed; the folders on the paths must exist.
  virtual Result<void, LibraryError> snapshot_copy_files(
      std::string_view bundle_hash, const contracts::ValidatedManifest& manifest,
      const platform::RootHandle& root, std::string_view target) = 0;
  // snapshot_copy_files without a flush of each file: for a batch of installs whose staged
  // trees are made durable together afterwards (`flush` says how: ByCaller or
  // ByFileSystemFlush). Flushing each file as well is never wrong.
  virtual Result<void, LibraryError> snapshot_copy_files_unflushed(
      std::string_view bundle_hash, const contracts::ValidatedManifest& manifest,
      const platform::RootHandle& root, std::string_view target,
      [[maybe_unused]] platform::TargetFlush flush) {
    return snapshot_copy_files(bundle_hash, manifest, root, target);
  }
  // snapshot_copy_files_unflushed that also tells what each file received as it was copied
  // (size, SHA-256, mode and identity, in manifest order), so the staged tree is proven without
  // being read back. None when the neighbour cannot tell: the caller then reads the tree back.
  virtual Result<std::optional<std::vector<platform::CopiedFile>>, LibraryError>
  snapshot_copy_files_digested_unflushed(std::string_view bundle_hash,
                                         const contracts::ValidatedManifest& manifest,
                                         const platform::RootHandle& root, std::string_view target,
                                         platform::TargetFlush flush) {
    KESTROM_TRY(snapshot_copy_files_unflushed(bundle_hash, manifest, root, target, flush));
    return std::optional<std::vector<platform::CopiedFile>>();
  }
  // Binds the folder as a library root; returns its root id.
  virtual Result<std::string, LibraryError> root_bind(const platform::RootHandle& root,
                                                      const std::optional<std::string>& kind) = 0;
  // Inside the caller's transaction: records the skill folder `name` under the root as
  // installed from the bundle.
  virtual Result<void, LibraryError> skill_record_installed(
      StateStore& store, const platform::RootHandle& root, std::string_view root_id,
      std::string_view name, const contracts::ValidatedManifest& manifest,
      std::string_view bundle_hash) = 0;
  // skill_record_installed of a folder renamed into place from a staged tree whose digest read
  // the identities given (the top folder's and each file's; renames keep them), so the installed
  // folder is not walked again to find them.
  virtual Result<void, LibraryError> skill_record_installed_from_digest(
      StateStore& store, const platform::RootHandle& root, std::string_view root_id,
      std::string_view name, const contracts::ValidatedManifest& manifest,
      std::string_view bundle_hash, const platform::DestinationReviewWithFiles& staged) {
    (void)staged;
    return skill_record_installed(store, root, root_id, name, manifest, bundle_hash);
  }
  // Keeps the current state of the stored file journal `id` at `path`; none when no journal has
  // that id.
  virtual Result<std::optional<std::vector<KeptItem>>, LibraryError> journal_keep_current(
      const std::string& id, const std::string& path) = 0;
};

// Named points of an install, each right after a durable step. Tests stop a child process at
// one of them to prove that recovery settles an install interrupted there. Production code
// installs no hook.
namespace install_point {
inline constexpr std::string_view kIntent = "intent";
inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kSwapping = "swapping";
inline constexpr std::string_view kStrategy = "strategy";
inline constexpr std::string_view kFreshRenamed = "fresh:renamed";
inline constexpr std::string_view kExchanged = "exchange:exchanged";
inline constexpr std::string_view kExchangeOldNamed = "exchange:old-named";
inline constexpr std::string_view kMovedAside = "two_step:moved-aside";
inline constexpr std::string_view kTwoStepRenamed = "two_step:renamed";
inline constexpr std::string_view kPriorCopied = "per_file:copied";
inline constexpr std::string_view kFileReplaced = "per_file:file-replaced";
inline constexpr std::string_view kPerFileWritten = "per_file:written";
inline constexpr std::string_view kSwapped = "swapped";
inline constexpr std::string_view kPriorMoved = "finish:prior-moved";
inline constexpr std::string_view kRetained = "retained";
inline constexpr std::string_view kTxnCleared = "finish:txn-cleared";
// After a batch's last commit: its fresh members' "complete" and the caller's record of them.
inline constexpr std::string_view kComplete = "batch:completed";
}  // namespace install_point

struct InstallContext {
  EngineState& engine;
  StateStore& store;  // the engine's store
  // The engine state directory, which holds "recovery".
  const platform::RootHandle& state_root;
  InstallNeighbours& neighbours;
  // Threads kept for the whole operation: every digest pass hashes its files on them.
  platform::WorkerPool& workers;
  // Test-only: called at each install_point.
  std::function<void(std::string_view point)> hook;

  void at(std::string_view point) const {
    if (hook) hook(point);
  }
};

}  // namespace kestrom::core::detail

#include "install/strategies.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "install/paths.hpp"
#include "install/support.hpp"
#include "install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/folder_flush.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {
namespace {

namespace text = install_texts;

std::string new_path(const InstallOperation& op) { return install_path_join(op.txn, "new"); }
std::string old_path(const InstallOperation& op) { return install_path_join(op.txn, "old"); }

// Flush the transaction folder and the root, then record "swapped".
Result<void, LibraryError> finish_swap(InstallContext& ctx, const platform::RootHandle& root,
                                       InstallOperation& op) {
  // txn lost "new" (and may have gained "old") and the root holds the destination's new name:
  // both durable before the record says swapped. Flushed together: until "swapped" is recorded
  // recovery decides by the digests of what it finds, so neither flush needs the other first.
  KESTROM_TRY(platform::flush_dirs(root, {op.txn, std::string()}, ctx.workers)
                  .transform_error(library_error_from_platform));
  // Recovery from here on finishes forward: the bundle is in place for good.
  KESTROM_TRY(operation_phase_set(ctx.store, op, OperationPhase::Swapped, std::nullopt));
  ctx.at(install_point::kSwapped);
  return {};
}

// Recorded before the strategy touches anything, so recovery knows which places it may find.
Result<void, LibraryError> record_strategy(InstallContext& ctx, InstallOperation& op,
                                           InstallStrategy strategy) {
  KESTROM_TRY(install_strategy_record(ctx.store, op, strategy));
  ctx.at(install_point::kStrategy);
  return {};
}

// Runs the rollback step; its own failure wins over `error`.
Result<void, LibraryError> rollback_then(InstallContext& ctx, const platform::RootHandle& root,
                                         InstallOperation& op, std::string detail,
                                         LibraryError error) {
  KESTROM_TRY(install_rollback(ctx, root, op, std::move(detail)));
  return unexpected(std::move(error));
}

Result<void, LibraryError> install_fresh(InstallContext& ctx, const platform::RootHandle& root,
                                         InstallOperation& op) {
  auto renamed = platform::rename_entry(root, new_path(op), op.name, platform::RenameMode::Move);
  if (!renamed) {
    const auto& e = renamed.error();
    return rollback_then(ctx, root, op, text::install_rename_failed(e.message()),
                         install_in_use_error(root, op, library_error_from_platform(e)));
  }
  ctx.at(install_point::kFreshRenamed);
  return finish_swap(ctx, root, op);
}

Result<void, LibraryError> install_two_step(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& op, InstallBundle& bundle) {
  auto aside = platform::rename_entry(root, op.name, old_path(op), platform::RenameMode::Move);
  if (!aside) {
    const auto& e = aside.error();
    if (e.kind() == platform::PlatformErrorKind::InUse) {
      return install_per_file(ctx, root, op, bundle);
    }
    return rollback_then(ctx, root, op, text::move_aside_failed(e.message()),
                         library_error_from_platform(e));
  }
  ctx.at(install_point::kMovedAside);

  auto placed = platform::rename_entry(root, new_path(op), op.name, platform::RenameMode::Move);
  if (placed) {
    ctx.at(install_point::kTwoStepRenamed);
    return finish_swap(ctx, root, op);
  }
  LibraryError bundle_error = library_error_from_platform(placed.error());
  auto restored = platform::rename_entry(root, old_path(op), op.name, platform::RenameMode::Move);
  if (restored) {
    // The detail is taken before the error moves: argument order is unspecified.
    std::string detail = text::bundle_rename_failed(bundle_error.display());
    return rollback_then(ctx, root, op, std::move(detail), std::move(bundle_error));
  }
  std::string detail = text::two_step_both_failed(
      bundle_error.display(), restored.error().message(), install_path_join(root.path(), op.txn));
  // Nothing is removed: the person decides, with both versions named in the detail.
  KESTROM_TRY(operation_phase_set(ctx.store, op, OperationPhase::RecoveryRequired, detail));
  return unexpected(LibraryError::recovery_required(std::move(detail)));
}

// Creates every file of the bundle under `staged`, each written create-only and left for the
// caller to flush in one batch with the staged folders. A few threads write at once. The first
// failure in manifest order is the one reported.
Result<void, LibraryError> write_staged_files_unflushed(platform::WorkerPool& workers,
                                                        const platform::RootHandle& root,
                                                        const std::string& staged,
                                                        const contracts::Bundle& bundle) {
  const auto& entries = bundle.manifest().files();
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& entry : entries) paths.push_back(install_path_join(staged, entry.path));
  std::vector<platform::NewFile> files;
  files.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    files.push_back({paths[i], bundle.file_bytes()[i], entries[i].executable});
  }
  // The caller's flush covers exactly these files.
  if (auto written = platform::write_new_files(root, files, workers,
                                               platform::target_flush_by_caller(files.size()));
      !written) {
    return unexpected(library_error_from_platform(written.error().error));
  }
  return {};
}

// Copies the snapshot's numbered files into `staged` in the kernel, unflushed: the caller flushes
// them in one batch with the staged folders. Nothing passes through memory, and the staged digest
// that follows is the check of the copied bytes.
Result<void, LibraryError> copy_staged_files_unflushed(InstallContext& ctx,
                                                       const platform::RootHandle& root,
                                                       const std::string& staged,
                                                       const InstallBundle& bundle) {
  // The caller's flush covers exactly these files.
  return ctx.neighbours.snapshot_copy_files_unflushed(
      bundle.hash(), bundle.manifest(), root, staged,
      platform::target_flush_by_caller(bundle.manifest().files().size()));
}

}  // namespace

const contracts::ValidatedManifest& InstallBundle::manifest() const {
  if (given_ != nullptr) return given_->manifest();
  if (loaded_) return loaded_->manifest();
  return *manifest_;
}

Result<const contracts::Bundle*, LibraryError> InstallBundle::bytes(InstallContext& ctx) {
  if (given_ != nullptr) return given_;
  if (!loaded_) {
    KESTROM_TRY_ASSIGN(auto loaded, ctx.neighbours.snapshot_load(hash_));
    loaded_.emplace(std::move(loaded));
  }
  return &*loaded_;
}

std::string bundle_tree_digest(const contracts::Bundle& bundle) {
  // The real mode bit is part of a folder's digest here, so it is part of the bundle's too.
  return platform::manifest_tree_digest(bundle.manifest().files(),
                                        platform::ExecutableBits::Counted);
}

std::string bundle_tree_digest(const InstallBundle& bundle) {
  return platform::manifest_tree_digest(bundle.manifest().files(),
                                        platform::ExecutableBits::Counted);
}

Result<void, LibraryError> install_stage_and_verify(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    const InstallOperation& operation,
                                                    InstallBundle& bundle) {
  const std::string staged = new_path(operation);
  // The staging folder is the engine's own, then the trash's: the user's alone from the start.
  KESTROM_TRY(platform::private_dir_create(root, operation.txn)
                  .transform_error(library_error_from_platform));
  KESTROM_TRY(platform::create_dir(root, staged).transform_error(library_error_from_platform));

  std::set<std::string> folders;
  const auto& entries = bundle.manifest().files();
  for (const auto& entry : entries) {
    for (size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      std::string prefix = entry.path.substr(0, slash);
      if (folders.insert(prefix).second) {
        KESTROM_TRY(platform::create_dir(root, install_path_join(staged, prefix))
                        .transform_error(library_error_from_platform));
      }
    }
  }
  // Every staged folder, txn/new, txn and the root: they hold the names made here.
  std::vector<std::string> names_held;
  names_held.reserve(folders.size() + 3);
  for (const auto& folder : folders) names_held.push_back(install_path_join(staged, folder));
  names_held.push_back(staged);
  names_held.push_back(operation.txn);
  names_held.push_back(std::string());
  // The files and the folders are flushed all at once, not each folder before its parent: until
  // "staged" is recorded, recovery removes txn whatever part of it a crash kept, so none of these
  // flushes needs another one done first; the disk merges flushes given together. Every staged
  // byte and name is durable before the caller records "staged".
  if (bundle.bytes_at_hand()) {
    KESTROM_TRY_ASSIGN(const contracts::Bundle* bytes, bundle.bytes(ctx));
    KESTROM_TRY(write_staged_files_unflushed(ctx.workers, root, staged, *bytes));
  } else {
    KESTROM_TRY(copy_staged_files_unflushed(ctx, root, staged, bundle));
  }
  std::vector<std::string> files;
  files.reserve(entries.size());
  for (const auto& entry : entries) files.push_back(install_path_join(staged, entry.path));
  KESTROM_TRY(platform::flush_created_files_and_dirs(root, files, names_held, ctx.workers)
                  .transform_error(library_error_from_platform));

  return install_staged_verify(ctx, root, operation, bundle);
}

LibraryError install_staging_error(const platform::RootHandle& root, LibraryError error) {
  const auto refusal = error.storage_refusal();
  if (!refusal) return error;
  switch (*refusal) {
    case platform::StorageRefusal::Full:
      return LibraryError::refused_by_disk(*refusal,
                                           text::staging_disk_full(root.path(), error.display()));
    case platform::StorageRefusal::ReadOnly:
      return LibraryError::refused_by_disk(
          *refusal, text::staging_disk_read_only(root.path(), error.display()));
    case platform::StorageRefusal::NotPermitted:
      break;
  }
  return error;
}

Result<void, LibraryError> install_staged_verify(InstallContext& ctx,
                                                 const platform::RootHandle& root,
                                                 const InstallOperation& operation,
                                                 InstallBundle& bundle) {
  return install_staged_digest_judge(
      ctx, platform::destination_digest(root, new_path(operation), ctx.workers), bundle);
}

Result<void, LibraryError> install_staged_digest_judge(
    InstallContext& ctx,
    Result<std::optional<platform::DestinationReview>, platform::PlatformError> measured,
    InstallBundle& bundle) {
  KESTROM_TRY_ASSIGN(auto digest, std::move(measured).transform_error(library_error_from_platform));
  if (!digest) return unexpected(LibraryError::internal(std::string(text::kStagingDisappeared)));
  if (digest->digest != bundle_tree_digest(bundle)) {
    // Copied bytes that differ are either a damaged snapshot, reported as loading it reports
    // it, or a staged tree someone changed.
    if (!bundle.bytes_at_hand()) KESTROM_TRY(bundle.bytes(ctx));
    return unexpected(LibraryError::internal(std::string(text::kStagedMismatch)));
  }
  return {};
}

Result<void, LibraryError> install_two_step_recorded(InstallContext& ctx,
                                                     const platform::RootHandle& root,
                                                     InstallOperation& operation,
                                                     InstallBundle& bundle) {
  KESTROM_TRY(record_strategy(ctx, operation, InstallStrategy::TwoStep));
  return install_two_step(ctx, root, operation, bundle);
}

Result<void, LibraryError> install_recorded_strategy_run(InstallContext& ctx,
                                                         const platform::RootHandle& root,
                                                         InstallOperation& operation,
                                                         InstallBundle& bundle) {
  if (!operation.prior_digest) return install_fresh(ctx, root, operation);
  auto exchanged = platform::rename_entry(root, new_path(operation), operation.name,
                                          platform::RenameMode::Exchange);
  if (exchanged) {
    // The destination holds the bundle; txn/new now holds the prior version.
    ctx.at(install_point::kExchanged);
    KESTROM_TRY(platform::rename_entry(root, new_path(operation), old_path(operation),
                                       platform::RenameMode::Move)
                    .transform_error(library_error_from_platform));
    ctx.at(install_point::kExchangeOldNamed);
    return finish_swap(ctx, root, operation);
  }
  const auto& e = exchanged.error();
  if (e.kind() == platform::PlatformErrorKind::Unsupported) {
    KESTROM_TRY(record_strategy(ctx, operation, InstallStrategy::TwoStep));
    return install_two_step(ctx, root, operation, bundle);
  }
  return rollback_then(ctx, root, operation, text::exchange_failed(e.message()),
                       library_error_from_platform(e));
}

Result<void, LibraryError> install_per_file(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& operation, InstallBundle& bundle) {
  // The bytes are written one by one from memory: loaded (and proven) before anything of this
  // strategy is recorded or done.
  KESTROM_TRY_ASSIGN(const contracts::Bundle* bytes, bundle.bytes(ctx));
  KESTROM_TRY(record_strategy(ctx, operation, InstallStrategy::PerFilePrepare));

  std::optional<LibraryError> copy_error;
  std::optional<std::string> copy_digest;
  if (auto copied = copy_folder_tree(root, operation.name, old_path(operation)); !copied) {
    copy_error = std::move(copied).error();
  } else if (auto digest = platform::destination_digest(root, old_path(operation), ctx.workers);
             !digest) {
    copy_error = library_error_from_platform(digest.error());
  } else if (*digest) {
    copy_digest = (*digest)->digest;
  }
  if (copy_error) {
    std::string detail = text::copy_prior_failed(copy_error->display());
    return rollback_then(ctx, root, operation, std::move(detail),
                         install_in_use_error(root, operation, std::move(*copy_error)));
  }
  if (copy_digest != operation.prior_digest) {
    return rollback_then(ctx, root, operation, std::string(text::kChangedWhileCopied),
                         LibraryError::conflict(std::string(text::kChangedAfterReview)));
  }
  ctx.at(install_point::kPriorCopied);

  KESTROM_TRY(record_strategy(ctx, operation, InstallStrategy::PerFile));
  auto written = write_tree_in_place(root, operation.name, operation.txn, bundle_file_list(*bytes),
                                     {}, [&] { ctx.at(install_point::kFileReplaced); });
  if (written) {
    ctx.at(install_point::kPerFileWritten);
    return install_per_file_finish(ctx, root, operation, bundle);
  }

  LibraryError stopped = install_in_use_error(root, operation, std::move(written).error());
  auto restored = restore_prior_version(root, operation);
  if (restored) {
    std::string detail = text::per_file_stopped(stopped.display());
    return rollback_then(ctx, root, operation, std::move(detail), std::move(stopped));
  }
  std::string detail =
      text::per_file_both_failed(stopped.display(), restored.error().display(),
                                 install_path_join(root.path(), old_path(operation)));
  // Nothing is removed: txn/old keeps the prior version for the person's decision.
  KESTROM_TRY(operation_phase_set(ctx.store, operation, OperationPhase::RecoveryRequired, detail));
  return unexpected(LibraryError::recovery_required(std::move(detail)));
}

Result<void, LibraryError> install_per_file_finish(InstallContext& ctx,
                                                   const platform::RootHandle& root,
                                                   InstallOperation& operation,
                                                   const InstallBundle& bundle) {
  KESTROM_TRY_ASSIGN(auto digest, platform::destination_digest(root, operation.name, ctx.workers)
                                      .transform_error(library_error_from_platform));
  if (digest && digest->digest == bundle_tree_digest(bundle)) {
    // The put-<n> temporaries left txn by renames: durable before the record says swapped.
    KESTROM_TRY(
        platform::flush_dir(root, operation.txn).transform_error(library_error_from_platform));
    // Proven by digest: recovery from here on finishes forward.
    KESTROM_TRY(operation_phase_set(ctx.store, operation, OperationPhase::Swapped,
                                    std::string(text::kReplacedFileByFile)));
    ctx.at(install_point::kSwapped);
    return {};
  }
  // Nothing is removed: the destination is neither version, and txn/old keeps the prior one.
  KESTROM_TRY(operation_phase_set(ctx.store, operation, OperationPhase::RecoveryRequired,
                                  std::string(text::kPerFileMismatch)));
  return unexpected(LibraryError::recovery_required(std::string(text::kPerFileMismatch)));
}

Result<void, LibraryError> install_rollback(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& operation, std::string detail) {
  const bool per_file_strategy = operation.strategy == InstallStrategy::PerFilePrepare ||
                                 operation.strategy == InstallStrategy::PerFile;
  bool in_place =
      operation.strategy == InstallStrategy::PerFilePrepare ||
      (operation.phase != OperationPhase::Swapping && operation.phase != OperationPhase::Swapped) ||
      !operation.prior_digest;
  if (!in_place) {
    auto digest = platform::destination_digest(root, operation.name, ctx.workers);
    in_place = digest && *digest && (*digest)->digest == *operation.prior_digest;
  }
  bool allowed = in_place;
  if (allowed && !per_file_strategy) {
    auto old = platform::entry_stat(root, old_path(operation));
    allowed = !(old && *old);
  }
  if (!allowed) {
    // Nothing is removed: the prior version may live only in txn.
    return operation_phase_set(ctx.store, operation, OperationPhase::RecoveryRequired,
                               text::not_provably_in_place(detail));
  }
  KESTROM_TRY(
      platform::remove_tree(root, operation.txn).transform_error(library_error_from_platform));
  // txn is gone for good before the record says so: a kill before the flush finds it again.
  KESTROM_TRY(platform::flush_dir(root, "").transform_error(library_error_from_platform));
  return operation_phase_set(ctx.store, operation, OperationPhase::RolledBack, std::move(detail));
}

LibraryError install_in_use_error(const platform::RootHandle& root,
                                  const InstallOperation& operation, LibraryError error) {
  if (error.kind() != LibraryErrorKind::Busy) return error;
  std::vector<std::string> paths;
  if (auto listing = platform::list_folder_tree(root, operation.name)) {
    for (const auto& entry : *listing) {
      if (entry.kind == platform::EntryKind::File)
        paths.push_back(install_path_join(operation.name, entry.path));
    }
  }
  std::string holders;
  for (const auto& holder : platform::processes_using(root, paths)) {
    if (!holders.empty()) holders += ", ";
    holders += holder;
  }
  return LibraryError::busy(text::in_use_message(install_path_join(root.path(), operation.name),
                                                 holders, error.message()));
}

PlacementClass destination_classify(platform::WorkerPool& workers, const platform::RootHandle& root,
                                    std::string_view bundle_digest,
                                    const std::optional<std::string>& prior_digest,
                                    std::string_view path) {
  auto digest = platform::destination_digest(root, path, workers);
  if (!digest) return PlacementClass::Other;
  if (!*digest) return PlacementClass::Absent;
  if ((*digest)->digest == bundle_digest) return PlacementClass::Bundle;
  if (prior_digest && (*digest)->digest == *prior_digest) return PlacementClass::Prior;
  return PlacementClass::Other;
}

}  // namespace kestrom::core::detail

#include "kestrom/core/install/strategies.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal.hpp"
#include "kestrom/core/install/support.hpp"
#include "kestrom/core/install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {
namespace {

using install_detail::from_platform;
using install_detail::join;
namespace text = install_text;

std::string new_path(const InstallOperation& op) { return join(op.txn, "new"); }
std::string old_path(const InstallOperation& op) { return join(op.txn, "old"); }

// Threads that write a staged bundle at once.
constexpr size_t kStagingWriters = 8;

// Flush the transaction folder and the root, then record "swapped".
Result<void, LibraryError> finish_swap(InstallContext& ctx, const platform::RootHandle& root,
                                       InstallOperation& op) {
  if (auto r = platform::flush_dir(root, op.txn); !r) return unexpected(from_platform(r.error()));
  if (auto r = platform::flush_dir(root, ""); !r) return unexpected(from_platform(r.error()));
  if (auto r = operation_phase_set(ctx.store, op, OperationPhase::Swapped, std::nullopt); !r) {
    return r;
  }
  ctx.at(install_point::kSwapped);
  return {};
}

Result<void, LibraryError> record_strategy(InstallContext& ctx, InstallOperation& op,
                                           InstallStrategy strategy) {
  if (auto r = install_strategy_record(ctx.store, op, strategy); !r) return r;
  ctx.at(install_point::kStrategy);
  return {};
}

// Runs the rollback step; its own failure wins over `error`.
Result<void, LibraryError> rollback_then(InstallContext& ctx, const platform::RootHandle& root,
                                         InstallOperation& op, std::string detail,
                                         LibraryError error) {
  if (auto r = install_rollback(ctx, root, op, std::move(detail)); !r) return r;
  return unexpected(std::move(error));
}

Result<void, LibraryError> install_fresh(InstallContext& ctx, const platform::RootHandle& root,
                                         InstallOperation& op) {
  auto renamed = platform::rename_entry(root, new_path(op), op.name, platform::RenameMode::Move);
  if (!renamed) {
    const auto& e = renamed.error();
    return rollback_then(ctx, root, op, std::string(text::kInstallRenameFailed) + e.message(),
                         install_in_use_error(root, op, from_platform(e)));
  }
  ctx.at(install_point::kFreshRenamed);
  return finish_swap(ctx, root, op);
}

Result<void, LibraryError> install_two_step(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& op, const contracts::Bundle& bundle) {
  auto aside = platform::rename_entry(root, op.name, old_path(op), platform::RenameMode::Move);
  if (!aside) {
    const auto& e = aside.error();
    if (e.kind() == platform::PlatformErrorKind::InUse) {
      return install_per_file(ctx, root, op, bundle);
    }
    return rollback_then(ctx, root, op, std::string(text::kMoveAsideFailed) + e.message(),
                         from_platform(e));
  }
  ctx.at(install_point::kMovedAside);

  auto placed = platform::rename_entry(root, new_path(op), op.name, platform::RenameMode::Move);
  if (placed) {
    ctx.at(install_point::kTwoStepRenamed);
    return finish_swap(ctx, root, op);
  }
  LibraryError bundle_error = from_platform(placed.error());
  auto restored = platform::rename_entry(root, old_path(op), op.name, platform::RenameMode::Move);
  if (restored) {
    return rollback_then(ctx, root, op,
                         std::string(text::kBundleRenameFailed) + bundle_error.display(),
                         std::move(bundle_error));
  }
  std::string detail = text::two_step_both_failed(
      bundle_error.display(), restored.error().message(), join(root.path(), op.txn));
  if (auto r = operation_phase_set(ctx.store, op, OperationPhase::RecoveryRequired, detail); !r) {
    return r;
  }
  return unexpected(LibraryError::recovery_required(std::move(detail)));
}

// Creates every file of the bundle under `staged`, each written create-only and flushed. A few
// threads write at once, and the files are flushed only once a batch of them is written, so the
// file system commits them together instead of one after another. The first failure in manifest
// order is the one reported.
Result<void, LibraryError> write_staged_files(const platform::RootHandle& root,
                                              const std::string& staged,
                                              const contracts::Bundle& bundle) {
  const auto& entries = bundle.manifest().files();
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& entry : entries) paths.push_back(join(staged, entry.path));
  std::vector<platform::NewFile> files;
  files.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    files.push_back({paths[i], bundle.file_bytes()[i], entries[i].executable});
  }
  if (auto written = platform::write_new_files(root, files, kStagingWriters); !written) {
    return unexpected(from_platform(written.error().error));
  }
  return {};
}

}  // namespace

std::string bundle_tree_digest(const contracts::Bundle& bundle) {
  // The real mode bit is part of a folder's digest here, so it is part of the bundle's too.
  return platform::manifest_tree_digest(bundle.manifest().files(),
                                        platform::ExecutableBits::Counted);
}

Result<void, LibraryError> install_verify_staged(const platform::RootHandle& root,
                                                 const InstallOperation& operation,
                                                 const contracts::Bundle& bundle) {
  const std::string staged = new_path(operation);
  if (auto r = platform::create_dir(root, operation.txn); !r) {
    return unexpected(from_platform(r.error()));
  }
  if (auto r = platform::create_dir(root, staged); !r) return unexpected(from_platform(r.error()));

  std::set<std::string> folders;
  const auto& entries = bundle.manifest().files();
  for (const auto& entry : entries) {
    for (size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      std::string prefix = entry.path.substr(0, slash);
      if (folders.insert(prefix).second) {
        if (auto r = platform::create_dir(root, join(staged, prefix)); !r) {
          return unexpected(from_platform(r.error()));
        }
      }
    }
  }
  if (auto r = write_staged_files(root, staged, bundle); !r) return r;
  // Each folder before its parent: descending byte order puts "a/b" before "a".
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto r = platform::flush_dir(root, join(staged, *it)); !r) {
      return unexpected(from_platform(r.error()));
    }
  }
  for (std::string_view folder :
       {std::string_view(staged), std::string_view(operation.txn), std::string_view()}) {
    if (auto r = platform::flush_dir(root, folder); !r) return unexpected(from_platform(r.error()));
  }

  auto digest = platform::destination_digest(root, staged);
  if (!digest) return unexpected(from_platform(digest.error()));
  if (!*digest) return unexpected(LibraryError::internal(std::string(text::kStagingDisappeared)));
  if ((*digest)->digest != bundle_tree_digest(bundle)) {
    return unexpected(LibraryError::internal(std::string(text::kStagedMismatch)));
  }
  return {};
}

Result<void, LibraryError> install_strategy_choose(InstallContext& ctx,
                                                   const platform::RootHandle& root,
                                                   InstallOperation& operation,
                                                   const contracts::Bundle& bundle) {
  if (!operation.prior_digest) {
    if (auto r = record_strategy(ctx, operation, InstallStrategy::Fresh); !r) return r;
    return install_fresh(ctx, root, operation);
  }
  if (auto r = record_strategy(ctx, operation, InstallStrategy::Exchange); !r) return r;
  auto exchanged = platform::rename_entry(root, new_path(operation), operation.name,
                                          platform::RenameMode::Exchange);
  if (exchanged) {
    // The destination holds the bundle; txn/new now holds the prior version.
    ctx.at(install_point::kExchanged);
    if (auto r = platform::rename_entry(root, new_path(operation), old_path(operation),
                                        platform::RenameMode::Move);
        !r) {
      return unexpected(from_platform(r.error()));
    }
    ctx.at(install_point::kExchangeOldNamed);
    return finish_swap(ctx, root, operation);
  }
  const auto& e = exchanged.error();
  if (e.kind() == platform::PlatformErrorKind::Unsupported) {
    if (auto r = record_strategy(ctx, operation, InstallStrategy::TwoStep); !r) return r;
    return install_two_step(ctx, root, operation, bundle);
  }
  return rollback_then(ctx, root, operation, std::string(text::kExchangeFailed) + e.message(),
                       from_platform(e));
}

Result<void, LibraryError> install_per_file(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& operation,
                                            const contracts::Bundle& bundle) {
  if (auto r = record_strategy(ctx, operation, InstallStrategy::PerFilePrepare); !r) return r;

  std::optional<LibraryError> copy_error;
  std::optional<std::string> copy_digest;
  if (auto copied = copy_folder_tree(root, operation.name, old_path(operation)); !copied) {
    copy_error = std::move(copied).error();
  } else if (auto digest = platform::destination_digest(root, old_path(operation)); !digest) {
    copy_error = from_platform(digest.error());
  } else if (*digest) {
    copy_digest = (*digest)->digest;
  }
  if (copy_error) {
    return rollback_then(ctx, root, operation,
                         std::string(text::kCopyPriorFailed) + copy_error->display(),
                         install_in_use_error(root, operation, std::move(*copy_error)));
  }
  if (copy_digest != operation.prior_digest) {
    return rollback_then(ctx, root, operation, std::string(text::kChangedWhileCopied),
                         LibraryError::conflict(std::string(text::kChangedAfterReview)));
  }
  ctx.at(install_point::kPriorCopied);

  if (auto r = record_strategy(ctx, operation, InstallStrategy::PerFile); !r) return r;
  auto written = write_tree_in_place(root, operation.name, operation.txn, bundle_file_list(bundle),
                                     [&] { ctx.at(install_point::kFileReplaced); });
  if (written) {
    ctx.at(install_point::kPerFileWritten);
    return install_per_file_finish(ctx, root, operation, bundle);
  }

  LibraryError stopped = install_in_use_error(root, operation, std::move(written).error());
  auto restored = restore_prior_version(root, operation);
  if (restored) {
    return rollback_then(ctx, root, operation,
                         std::string(text::kPerFileStopped) + stopped.display(),
                         std::move(stopped));
  }
  std::string detail = text::per_file_both_failed(stopped.display(), restored.error().display(),
                                                  join(root.path(), old_path(operation)));
  if (auto r = operation_phase_set(ctx.store, operation, OperationPhase::RecoveryRequired, detail);
      !r) {
    return r;
  }
  return unexpected(LibraryError::recovery_required(std::move(detail)));
}

Result<void, LibraryError> install_per_file_finish(InstallContext& ctx,
                                                   const platform::RootHandle& root,
                                                   InstallOperation& operation,
                                                   const contracts::Bundle& bundle) {
  auto digest = platform::destination_digest(root, operation.name);
  if (!digest) return unexpected(from_platform(digest.error()));
  if (*digest && (*digest)->digest == bundle_tree_digest(bundle)) {
    if (auto r = platform::flush_dir(root, operation.txn); !r) {
      return unexpected(from_platform(r.error()));
    }
    if (auto r = operation_phase_set(ctx.store, operation, OperationPhase::Swapped,
                                     std::string(text::kReplacedFileByFile));
        !r) {
      return r;
    }
    ctx.at(install_point::kSwapped);
    return {};
  }
  if (auto r = operation_phase_set(ctx.store, operation, OperationPhase::RecoveryRequired,
                                   std::string(text::kPerFileMismatch));
      !r) {
    return r;
  }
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
    auto digest = platform::destination_digest(root, operation.name);
    in_place = digest && *digest && (*digest)->digest == *operation.prior_digest;
  }
  bool allowed = in_place;
  if (allowed && !per_file_strategy) {
    auto old = platform::entry_stat(root, old_path(operation));
    allowed = !(old && *old);
  }
  if (!allowed) {
    return operation_phase_set(ctx.store, operation, OperationPhase::RecoveryRequired,
                               detail + std::string(text::kNotProvable));
  }
  if (auto r = platform::remove_tree(root, operation.txn); !r) {
    return unexpected(from_platform(r.error()));
  }
  if (auto r = platform::flush_dir(root, ""); !r) return unexpected(from_platform(r.error()));
  return operation_phase_set(ctx.store, operation, OperationPhase::RolledBack, std::move(detail));
}

LibraryError install_in_use_error(const platform::RootHandle& root,
                                  const InstallOperation& operation, LibraryError error) {
  if (error.kind() != LibraryErrorKind::Busy) return error;
  std::vector<std::string> paths;
  if (auto listing = platform::list_folder_tree(root, operation.name)) {
    for (const auto& entry : *listing) {
      if (entry.kind == platform::EntryKind::File)
        paths.push_back(join(operation.name, entry.path));
    }
  }
  std::string holders;
  for (const auto& holder : platform::processes_using(root, paths)) {
    if (!holders.empty()) holders += ", ";
    holders += holder;
  }
  return LibraryError::busy(
      text::in_use_message(join(root.path(), operation.name), holders, error.message()));
}

PlacementClass destination_classify(const platform::RootHandle& root,
                                    std::string_view bundle_digest,
                                    const std::optional<std::string>& prior_digest,
                                    std::string_view path) {
  auto digest = platform::destination_digest(root, path);
  if (!digest) return PlacementClass::Other;
  if (!*digest) return PlacementClass::Absent;
  if ((*digest)->digest == bundle_digest) return PlacementClass::Bundle;
  if (prior_digest && (*digest)->digest == *prior_digest) return PlacementClass::Prior;
  return PlacementClass::Other;
}

}  // namespace kestrom::core

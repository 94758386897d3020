// The last stages of an install, and the engine's trash; the durability order they follow is
// stated at the top of operation.hpp (steps 6, 7 and 9).
#include "install/finish.hpp"

#include "install/paths.hpp"
#include "install/texts.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {
namespace {

struct LocationRow {
  std::string location;
};
inline constexpr auto kLocationRow =
    sql_row_shape<LocationRow>(sql_column("location", &LocationRow::location));

// Stage 1: put the prior version in its preserved place and record where it lies.
Result<std::optional<std::string>, LibraryError> retain_prior(InstallContext& ctx,
                                                              const platform::RootHandle& root,
                                                              InstallOperation& op) {
  if (!op.prior_digest) {
    // Nothing to keep: the record alone moves the operation on.
    KESTROM_TRY(operation_phase_set(ctx.store, op, OperationPhase::Retained, std::nullopt));
    ctx.at(install_point::kRetained);
    return std::optional<std::string>{};
  }
  const std::string& expected = *op.prior_digest;
  const std::string kept = retained_folder(op.op_id);
  std::string location;

  KESTROM_TRY_ASSIGN(auto preserved, platform::destination_digest(ctx.state_root, kept, ctx.workers)
                                         .transform_error(library_error_from_platform));
  if (preserved && preserved->digest == expected) {
    location = install_path_join(ctx.state_root.path(), kept);  // moved before; no row yet
  } else {
    const std::string old = install_path_join(op.txn, "old");
    KESTROM_TRY_ASSIGN(auto staged_old, platform::destination_digest(root, old, ctx.workers)
                                            .transform_error(library_error_from_platform));
    if (!staged_old || staged_old->digest != expected) {
      return unexpected(LibraryError::internal(std::string(install_texts::kPriorNotWhereExpected)));
    }
    KESTROM_TRY(platform::root_verify(root).transform_error(library_error_from_platform));
    auto moved = platform::move_entry(root, old, ctx.state_root, kept);
    if (!moved) {
      if (moved.error().kind() != platform::PlatformErrorKind::CrossVolume) {
        return unexpected(
            LibraryError::internal(install_texts::retaining_prior_failed(moved.error().message())));
      }
      // Another volume: the prior version stays in txn/old, which is then kept.
      location = install_path_join(root.path(), old);
    } else {
      ctx.at(install_point::kPriorMoved);
      // The prior version's new name is durable before the row names it.
      KESTROM_TRY(platform::flush_dir(ctx.state_root, "recovery")
                      .transform_error(library_error_from_platform));
      // And its old name is gone for good, so recovery never finds it twice.
      KESTROM_TRY(platform::flush_dir(root, op.txn).transform_error(library_error_from_platform));
      location = install_path_join(ctx.state_root.path(), kept);
    }
  }

  // The row and "retained" commit together: the location is never recorded without the phase.
  KESTROM_TRY(
      ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        KESTROM_TRY(ctx.store.execute(
            "INSERT OR REPLACE INTO retained (op_id, location, digest, retained_at) "
            "VALUES (?1, ?2, ?3, ?4)",
            {op.op_id, location, expected, ctx.store.now_seconds()}));
        return operation_phase_write(ctx.store, op.op_id, OperationPhase::Retained, std::nullopt);
      }));
  op.phase = OperationPhase::Retained;
  ctx.at(install_point::kRetained);
  return std::optional<std::string>(location);
}

Result<std::optional<std::string>, LibraryError> stored_location(StateStore& store,
                                                                 std::string_view op_id) {
  KESTROM_TRY_ASSIGN(
      auto row, sql_row_query(store, kLocationRow, "SELECT location FROM retained WHERE op_id = ?1",
                              {SqlValue(op_id)}));
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(row->location));
}

}  // namespace

std::string retained_folder(std::string_view op_id) { return "recovery/" + std::string(op_id); }

std::string trash_entry(std::string_view op_id) { return install_path_join(kTrashFolder, op_id); }

namespace {
constexpr std::string_view kEmptyTxnPrefix = "empty-";
constexpr std::string_view kTreeAheadPrefix = "ahead-";
}  // namespace

std::string trash_tree_ahead_entry(std::string_view id) {
  return install_path_join(kTrashFolder, std::string(kTreeAheadPrefix) + std::string(id));
}

std::string trash_empty_txn_entry(std::string_view op_id) {
  return install_path_join(kTrashFolder, std::string(kEmptyTxnPrefix) + std::string(op_id));
}

Result<TxnCleared, LibraryError> txn_clear_unflushed(const platform::RootHandle& state_root,
                                                     const platform::RootHandle& root,
                                                     const InstallOperation& op, TxnHolds holds) {
  KESTROM_TRY_ASSIGN(
      auto there, platform::entry_stat(root, op.txn).transform_error(library_error_from_platform));
  if (!there) return TxnCleared::Absent;
  auto moved = platform::move_entry(
      root, op.txn, state_root,
      holds == TxnHolds::Nothing ? trash_empty_txn_entry(op.op_id) : trash_entry(op.op_id));
  if (moved) return TxnCleared::Trashed;
  const platform::PlatformError& e = moved.error();
  // Another volume, a trash folder missing, or an entry of that name left there by an earlier
  // attempt: the removal in place is the way that needs none of them.
  const bool trash_unusable = e.kind() == platform::PlatformErrorKind::CrossVolume ||
                              e.cause().is_not_found() || e.cause().is_already_exists();
  if (!trash_unusable) return unexpected(library_error_from_platform(e));
  KESTROM_TRY(platform::remove_tree(root, op.txn).transform_error(library_error_from_platform));
  return TxnCleared::RemovedInPlace;
}

namespace {

void trash_entries_remove(const platform::RootHandle& state_root,
                          const std::vector<platform::ListEntry>& entries) {
  for (const platform::ListEntry& entry : entries) {
    // Failures are left for the next start: nothing recorded depends on the trash being empty.
    (void)platform::remove_tree(state_root, install_path_join(kTrashFolder, entry.name));
  }
}

}  // namespace

void install_trash_empty(const platform::RootHandle& state_root) {
  auto listed = platform::list_dir(state_root, kTrashFolder);
  if (!listed) return;  // no trash: nothing was put there
  trash_entries_remove(state_root, *listed);
}

TrashEmptying::TrashEmptying(const platform::RootHandle& state_root, std::size_t reusable) {
  auto listed = platform::list_dir(state_root, kTrashFolder);
  if (!listed || listed->empty()) return;
  // Only a folder this engine put there empty, by its name; the trash lies in the state
  // directory, which only the user can enter.
  std::erase_if(*listed, [&](const platform::ListEntry& entry) {
    // A tree written ahead may belong to an install about to take it in; after a crash the
    // start's emptying (install_trash_empty) removes it.
    if (entry.name.starts_with(kTreeAheadPrefix)) return true;
    const bool kept = reusable_.size() < reusable && entry.kind == platform::EntryKind::Directory &&
                      entry.name.starts_with(kEmptyTxnPrefix);
    if (kept) reusable_.push_back(install_path_join(kTrashFolder, entry.name));
    return kept;
  });
  if (listed->empty()) return;
  thread_ = std::thread(
      [&state_root, entries = std::move(*listed)] { trash_entries_remove(state_root, entries); });
}

TrashEmptying::~TrashEmptying() {
  if (thread_.joinable()) thread_.join();
}

Result<InstallOutcome, LibraryError> install_finish(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    InstallOperation& op,
                                                    const contracts::ValidatedManifest& manifest) {
  std::optional<std::string> location;
  const bool was_swapped = op.phase == OperationPhase::Swapped;
  const bool clears_txn = was_swapped || op.phase == OperationPhase::Retained;

  if (was_swapped) {
    KESTROM_TRY_ASSIGN(location, retain_prior(ctx, root, op));
  } else {
    KESTROM_TRY_ASSIGN(location, stored_location(ctx.store, op.op_id));
  }

  if (clears_txn) {
    // Keep the transaction folder while it still holds the prior version.
    const bool txn_holds_prior = location && install_path_within(*location, root.path());
    if (!txn_holds_prior) {
      KESTROM_TRY_ASSIGN(const TxnCleared cleared,
                         txn_clear_unflushed(ctx.state_root, root, op, TxnHolds::MaybeEntries));
      if (cleared == TxnCleared::Trashed) {
        // Its name in the trash is durable before its name in the root goes, so a crash never
        // leaves the folder without a name (which the file system check would put outside our
        // folders).
        KESTROM_TRY(platform::flush_dir(ctx.state_root, kTrashFolder)
                        .transform_error(library_error_from_platform));
      }
      // txn is gone for good before "complete" says the install left nothing behind.
      KESTROM_TRY(platform::flush_dir(root, "").transform_error(library_error_from_platform));
      ctx.at(install_point::kTxnCleared);
    }
  }

  KESTROM_TRY_ASSIGN(auto root_id, ctx.neighbours.root_bind(root, std::nullopt));
  // The skill row, the applied review and "complete" commit together.
  KESTROM_TRY(
      ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        KESTROM_TRY(ctx.neighbours.skill_record_installed(ctx.store, root, root_id, op.name,
                                                          manifest, op.bundle_hash));
        KESTROM_TRY(ctx.store.execute("UPDATE reviews SET state = 'applied' WHERE review_id = ?1",
                                      {op.review_id}));
        return operation_phase_write(ctx.store, op.op_id, OperationPhase::Complete, std::nullopt);
      }));
  op.phase = OperationPhase::Complete;
  return InstallOutcome{op.op_id, install_path_join(root.path(), op.name), op.bundle_hash,
                        std::move(location)};
}

}  // namespace kestrom::core::detail

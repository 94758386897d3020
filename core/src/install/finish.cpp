#include "kestrom/core/install/finish.hpp"

#include "internal.hpp"
#include "kestrom/core/install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {
namespace {

using install_detail::from_platform;
using install_detail::join;

// Stage 1: put the prior version in its preserved place and record where it lies.
Result<std::optional<std::string>, LibraryError> retain_prior(InstallContext& ctx,
                                                              const platform::RootHandle& root,
                                                              InstallOperation& op) {
  if (!op.prior_digest) {
    if (auto r = operation_phase_set(ctx.store, op, OperationPhase::Retained, std::nullopt); !r) {
      return unexpected(std::move(r).error());
    }
    ctx.at(install_point::kRetained);
    return std::optional<std::string>{};
  }
  const std::string& expected = *op.prior_digest;
  const std::string kept = retained_folder(op.op_id);
  std::string location;

  auto preserved = platform::destination_digest(ctx.state_root, kept);
  if (!preserved) return unexpected(from_platform(preserved.error()));
  if (*preserved && (*preserved)->digest == expected) {
    location = join(ctx.state_root.path(), kept);  // moved before; the row was not written
  } else {
    const std::string old = join(op.txn, "old");
    auto staged_old = platform::destination_digest(root, old);
    if (!staged_old) return unexpected(from_platform(staged_old.error()));
    if (!*staged_old || (*staged_old)->digest != expected) {
      return unexpected(LibraryError::internal(std::string(install_text::kPriorNotWhereExpected)));
    }
    if (auto r = platform::root_verify(root); !r) return unexpected(from_platform(r.error()));
    auto moved = platform::move_entry(root, old, ctx.state_root, kept);
    if (!moved) {
      if (moved.error().kind() != platform::PlatformErrorKind::CrossVolume) {
        return unexpected(LibraryError::internal(std::string(install_text::kRetainingPrior) +
                                                 moved.error().message()));
      }
      location = join(root.path(), old);  // another volume: the prior version stays in txn/old
    } else {
      ctx.at(install_point::kPriorMoved);
      if (auto r = platform::flush_dir(ctx.state_root, "recovery"); !r) {
        return unexpected(from_platform(r.error()));
      }
      if (auto r = platform::flush_dir(root, op.txn); !r) {
        return unexpected(from_platform(r.error()));
      }
      location = join(ctx.state_root.path(), kept);
    }
  }

  auto recorded =
      ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        auto row = ctx.store.execute(
            "INSERT OR REPLACE INTO retained (op_id, location, digest, retained_at) "
            "VALUES (?1, ?2, ?3, ?4)",
            {op.op_id, location, expected, ctx.store.now_seconds()});
        if (!row) return row;
        return operation_phase_write(ctx.store, op.op_id, OperationPhase::Retained, std::nullopt);
      });
  if (!recorded) return unexpected(std::move(recorded).error());
  op.phase = OperationPhase::Retained;
  ctx.at(install_point::kRetained);
  return std::optional<std::string>(location);
}

Result<std::optional<std::string>, LibraryError> stored_location(StateStore& store,
                                                                 std::string_view op_id) {
  auto row = store.query_row("SELECT location FROM retained WHERE op_id = ?1", {op_id});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  auto text = (*row)->text(0);
  if (!text) return unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::string retained_folder(std::string_view op_id) { return "recovery/" + std::string(op_id); }

Result<InstallOutcome, LibraryError> install_finish(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    InstallOperation& op,
                                                    const contracts::Bundle& bundle) {
  std::optional<std::string> location;
  bool location_known = false;
  const bool was_swapped = op.phase == OperationPhase::Swapped;
  const bool clears_txn = was_swapped || op.phase == OperationPhase::Retained;

  if (was_swapped) {
    auto retained = retain_prior(ctx, root, op);
    if (!retained) return unexpected(std::move(retained).error());
    location = std::move(*retained);
    location_known = true;
  }
  if (!location_known) {
    auto stored = stored_location(ctx.store, op.op_id);
    if (!stored) return unexpected(std::move(stored).error());
    location = std::move(*stored);
  }

  if (clears_txn) {
    // Keep the transaction folder while it still holds the prior version.
    const bool txn_holds_prior = location && install_detail::path_within(*location, root.path());
    if (!txn_holds_prior) {
      if (auto r = platform::remove_tree(root, op.txn); !r) {
        return unexpected(from_platform(r.error()));
      }
      if (auto r = platform::flush_dir(root, ""); !r) return unexpected(from_platform(r.error()));
      ctx.at(install_point::kTxnCleared);
    }
  }

  auto root_id = ctx.neighbours.root_bind(root, std::nullopt);
  if (!root_id) return unexpected(std::move(root_id).error());
  auto completed =
      ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        if (auto r = ctx.neighbours.skill_record_installed(ctx.store, root, *root_id, op.name,
                                                           bundle, op.bundle_hash);
            !r) {
          return r;
        }
        if (auto r = ctx.store.execute("UPDATE reviews SET state = 'applied' WHERE review_id = ?1",
                                       {op.review_id});
            !r) {
          return r;
        }
        return operation_phase_write(ctx.store, op.op_id, OperationPhase::Complete, std::nullopt);
      });
  if (!completed) return unexpected(std::move(completed).error());
  op.phase = OperationPhase::Complete;
  return InstallOutcome{op.op_id, join(root.path(), op.name), op.bundle_hash, std::move(location)};
}

}  // namespace kestrom::core

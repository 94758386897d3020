#include "kestrom/core/install/recovery.hpp"

#include <limits.h>
#include <stdlib.h>

#include "internal.hpp"
#include "kestrom/core/install/finish.hpp"
#include "kestrom/core/install/guards.hpp"
#include "kestrom/core/install/operation.hpp"
#include "kestrom/core/install/recovery_plan.hpp"
#include "kestrom/core/install/strategies.hpp"
#include "kestrom/core/install/support.hpp"
#include "kestrom/core/install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {
namespace {

using install_detail::from_platform;
using install_detail::join;
namespace text = install_text;

using Outcome = Result<std::string, LibraryError>;

Result<void, LibraryError> set_phase(InstallContext& ctx, InstallOperation& op,
                                     OperationPhase phase, std::string_view detail) {
  return operation_phase_set(ctx.store, op, phase, std::string(detail));
}

// Records "swapped" unless the operation already stands there, then finishes it.
Outcome finish_from(InstallContext& ctx, const platform::RootHandle& root, InstallOperation& op,
                    const contracts::Bundle& bundle, std::string_view swap_detail,
                    std::string_view outcome) {
  if (op.phase != OperationPhase::Swapped) {
    if (auto r = set_phase(ctx, op, OperationPhase::Swapped, swap_detail); !r) {
      return unexpected(std::move(r).error());
    }
  }
  if (auto r = install_finish(ctx, root, op, bundle); !r) return unexpected(std::move(r).error());
  return std::string(outcome);
}

Result<void, LibraryError> rename_in_root(const platform::RootHandle& root, const std::string& from,
                                          const std::string& to) {
  if (auto r = platform::rename_entry(root, from, to, platform::RenameMode::Move); !r) {
    return unexpected(from_platform(r.error()));
  }
  return {};
}

Outcome recorded(InstallContext& ctx, InstallOperation& op, std::string detail) {
  if (auto r = set_phase(ctx, op, OperationPhase::RecoveryRequired, detail); !r) {
    return unexpected(std::move(r).error());
  }
  return detail;
}

Outcome rolled_back(InstallContext& ctx, const platform::RootHandle& root, InstallOperation& op,
                    std::string_view detail, std::string_view outcome) {
  if (auto r = install_rollback(ctx, root, op, std::string(detail)); !r) {
    return unexpected(std::move(r).error());
  }
  return std::string(outcome);
}

// Steps 3 to 6 for one operation; any error is recorded by the caller.
Outcome settle(InstallContext& ctx, InstallOperation& op) {
  auto root = platform::root_open(op.root_path);
  if (!root) return unexpected(from_platform(root.error()));
  if (!path_identity_matches(root->identity(), op.root_identity)) {
    return unexpected(LibraryError::conflict(std::string(text::kRootReplaced)));
  }
  auto bundle = ctx.neighbours.snapshot_load(op.bundle_hash);
  if (!bundle) return unexpected(std::move(bundle).error());
  const std::string bundle_digest = bundle_tree_digest(*bundle);

  if (op.phase == OperationPhase::Intent || op.phase == OperationPhase::Staged ||
      op.strategy == InstallStrategy::PerFilePrepare) {
    return rolled_back(ctx, *root, op, text::kInterruptedBeforeChange, text::kOutcomeUntouched);
  }
  if (op.phase == OperationPhase::Retained) {
    if (auto r = install_finish(ctx, *root, op, *bundle); !r) {
      return unexpected(std::move(r).error());
    }
    return std::string(text::kOutcomeCleanup);
  }

  const std::string new_dir = join(op.txn, "new");
  const std::string old_dir = join(op.txn, "old");
  RecoveryFacts facts;
  facts.has_prior = op.prior_digest.has_value();
  facts.prior_equals_bundle = facts.has_prior && *op.prior_digest == bundle_digest;
  facts.strategy = op.strategy;
  if (facts.has_prior) {
    auto kept = platform::destination_digest(ctx.state_root, retained_folder(op.op_id));
    if (!kept) return unexpected(from_platform(kept.error()));
    facts.retained_proves_prior = *kept && (*kept)->digest == *op.prior_digest;
  }
  facts.destination = destination_classify(*root, bundle_digest, op.prior_digest, op.name);
  facts.staged_new = destination_classify(*root, bundle_digest, op.prior_digest, new_dir);
  facts.staged_old = destination_classify(*root, bundle_digest, op.prior_digest, old_dir);

  const std::string txn_absolute = join(root->path(), op.txn);
  auto neither = [&] {
    return recorded(ctx, op, std::string(text::kNeitherPrefix) + txn_absolute);
  };
  auto edited = [&] {
    return finish_from(ctx, *root, op, *bundle, text::kEditedSince, text::kOutcomeEdited);
  };

  switch (recovery_decide(facts)) {
    case RecoveryAction::FinishRename: {
      if (auto r = rename_in_root(*root, new_dir, op.name); !r)
        return unexpected(std::move(r).error());
      if (auto r = platform::flush_dir(*root, ""); !r) return unexpected(from_platform(r.error()));
      if (auto r = set_phase(ctx, op, OperationPhase::Swapped, text::kCompletedRename); !r) {
        return unexpected(std::move(r).error());
      }
      if (auto r = install_finish(ctx, *root, op, *bundle); !r) {
        return unexpected(std::move(r).error());
      }
      return std::string(text::kOutcomeFinishedRename);
    }
    case RecoveryAction::RollbackNothingInstalled:
      return rolled_back(ctx, *root, op, text::kNothingInstalled, text::kOutcomeStillAbsent);
    case RecoveryAction::RestorePrior: {
      if (auto r = rename_in_root(*root, old_dir, op.name); !r)
        return unexpected(std::move(r).error());
      if (auto r = platform::flush_dir(*root, ""); !r) return unexpected(from_platform(r.error()));
      return rolled_back(ctx, *root, op, text::kRestoredPrior, text::kOutcomeRestored);
    }
    case RecoveryAction::MoveNewToOldThenForward:
      if (auto r = rename_in_root(*root, new_dir, old_dir); !r)
        return unexpected(std::move(r).error());
      [[fallthrough]];
    case RecoveryAction::Forward:
      return finish_from(ctx, *root, op, *bundle, text::kRecoveredAfterSwap, text::kOutcomeForward);
    case RecoveryAction::BundleWithoutPrior:
      return recorded(ctx, op, std::string(text::kBundleNoPrior));
    case RecoveryAction::RollbackUntouched:
      return rolled_back(ctx, *root, op, text::kInterruptedBeforeChange, text::kOutcomeUntouched);
    case RecoveryAction::PerFileCheck: {
      auto known = destination_holds_known_versions(*root, op, *bundle);
      if (!known) return unexpected(std::move(known).error());
      if (!*known) {
        return recorded(ctx, op,
                        std::string(text::kPerFileChangedPrefix) + join(root->path(), old_dir));
      }
      if (auto r = write_tree_in_place(*root, op.name, op.txn, bundle_file_list(*bundle)); !r) {
        return unexpected(std::move(r).error());
      }
      if (auto r = install_per_file_finish(ctx, *root, op, *bundle); !r) {
        return unexpected(std::move(r).error());
      }
      if (auto r = install_finish(ctx, *root, op, *bundle); !r) {
        return unexpected(std::move(r).error());
      }
      return std::string(text::kOutcomeResumedPerFile);
    }
    case RecoveryAction::MoveNewToOldThenEdited:
      if (auto r = rename_in_root(*root, new_dir, old_dir); !r)
        return unexpected(std::move(r).error());
      return edited();
    case RecoveryAction::Edited:
      return edited();
    case RecoveryAction::EditedIfTxnExists: {
      auto exists = platform::entry_stat(*root, op.txn);
      if (!exists) return unexpected(from_platform(exists.error()));
      return *exists ? edited() : neither();
    }
    case RecoveryAction::Cancel: {
      if (auto r = platform::remove_tree(*root, op.txn); !r)
        return unexpected(from_platform(r.error()));
      if (auto r = platform::flush_dir(*root, ""); !r) return unexpected(from_platform(r.error()));
      if (auto r = set_phase(ctx, op, OperationPhase::RolledBack, text::kInterruptedBeforeChange);
          !r) {
        return unexpected(std::move(r).error());
      }
      return std::string(text::kOutcomeCancelled);
    }
    case RecoveryAction::Neither:
      break;
  }
  return neither();
}

// The given path with its parent folder made canonical.
std::string canonical_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  char buffer[PATH_MAX];
  if (::realpath(parent.c_str(), buffer) == nullptr) return p;
  return join(buffer, p.substr(slash + 1));
}

}  // namespace

Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(InstallContext& ctx) {
  auto ops = operations_select(ctx.store, OperationFilter::Unsettled);
  if (!ops) return unexpected(std::move(ops).error());
  std::vector<InstallRecoveryOutcome> outcomes;
  for (auto& op : *ops) {
    const OperationPhase before = op.phase;
    if (before == OperationPhase::RecoveryRequired) {
      auto last = last_phase_before_recovery(ctx.store, op.op_id);
      if (!last) return unexpected(std::move(last).error());
      if (!*last) continue;
      op.phase = **last;
    }
    auto settled = settle(ctx, op);
    std::string detail;
    if (settled) {
      detail = std::move(*settled);
    } else {
      detail = std::string(text::kCouldNotProve) + settled.error().display();
      if (auto r = set_phase(ctx, op, OperationPhase::RecoveryRequired, detail); !r) {
        return unexpected(std::move(r).error());
      }
    }
    if (before == OperationPhase::RecoveryRequired &&
        op.phase == OperationPhase::RecoveryRequired) {
      continue;  // still waiting for a person; said before
    }
    outcomes.push_back({op.op_id, before, op.phase, std::move(detail)});
  }
  return outcomes;
}

Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(InstallContext& ctx,
                                                                  const std::string& id,
                                                                  const std::string& path) {
  const std::string wanted = canonical_parent(path);
  if (auto journal = ctx.neighbours.journal_keep_current(id, wanted); !journal) {
    return unexpected(std::move(journal).error());
  } else if (*journal) {
    return std::move(**journal);
  }

  auto waiting = operations_select(ctx.store, OperationFilter::RecoveryRequired);
  if (!waiting) return unexpected(std::move(waiting).error());
  const InstallOperation* found = nullptr;
  for (const auto& op : *waiting) {
    if (op.op_id == id) found = &op;
  }
  if (!found) {
    return unexpected(LibraryError::input(std::string(text::kNoInterruptedChange) + id));
  }
  if (wanted != join(found->root_path, found->name)) {
    return unexpected(LibraryError::input(std::string(text::kNothingChangedBecause) + wanted +
                                          std::string(text::kNotWaitingFolder)));
  }

  if (auto r = install_recover(ctx); !r) return unexpected(std::move(r).error());
  auto again = operations_select(ctx.store, OperationFilter::RecoveryRequired);
  if (!again) return unexpected(std::move(again).error());
  std::optional<InstallOperation> op;
  for (auto& o : *again) {
    if (o.op_id == id) op = std::move(o);
  }
  if (!op) return std::vector<KeptItem>{};

  auto root = platform::root_open(op->root_path);
  if (!root) return unexpected(from_platform(root.error()));
  if (!path_identity_matches(root->identity(), op->root_identity)) {
    return unexpected(LibraryError::conflict(std::string(text::kNothingChangedBecause) +
                                             op->root_path +
                                             std::string(text::kRootReplacedSinceStart)));
  }
  if (auto r = platform::root_verify(*root); !r) return unexpected(from_platform(r.error()));

  const std::string kept = retained_folder(op->op_id);
  const std::string kept_absolute = join(ctx.state_root.path(), kept);
  const std::string txn_absolute = join(root->path(), op->txn);
  auto txn_entry = platform::entry_stat(*root, op->txn);
  if (!txn_entry) return unexpected(from_platform(txn_entry.error()));
  auto kept_entry = platform::entry_stat(ctx.state_root, kept);
  if (!kept_entry) return unexpected(from_platform(kept_entry.error()));

  std::optional<std::string> location;
  if (*txn_entry && *kept_entry) {
    return unexpected(LibraryError::internal(std::string(text::kCopiesAlreadySaved) +
                                             kept_absolute +
                                             std::string(text::kMoreStillInFolder)));
  }
  if (*txn_entry) {
    auto moved = platform::move_entry(*root, op->txn, ctx.state_root, kept);
    if (moved) {
      if (auto r = platform::flush_dir(ctx.state_root, "recovery"); !r) {
        return unexpected(from_platform(r.error()));
      }
      if (auto r = platform::flush_dir(*root, ""); !r) return unexpected(from_platform(r.error()));
      location = kept_absolute;
    } else if (moved.error().kind() == platform::PlatformErrorKind::CrossVolume) {
      location = txn_absolute;
    } else {
      return unexpected(from_platform(moved.error()));
    }
  } else if (*kept_entry) {
    location = kept_absolute;
  }

  bool matches = false;
  std::optional<contracts::Bundle> bundle;
  if (auto loaded = ctx.neighbours.snapshot_load(op->bundle_hash)) {
    bundle = std::move(*loaded);
    auto digest = platform::destination_digest(*root, op->name);
    matches = digest && *digest && (*digest)->digest == bundle_tree_digest(*bundle);
  }
  auto root_id = ctx.neighbours.root_bind(*root, std::nullopt);
  if (!root_id) return unexpected(std::move(root_id).error());

  std::vector<KeptItem> items;
  auto written =
      ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        if (location) {
          auto row = ctx.store.execute(
              "INSERT INTO retained (op_id, location, digest, retained_at) "
              "SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM retained WHERE op_id = ?1)",
              {op->op_id, *location, op->prior_digest.value_or("-"), ctx.store.now_seconds()});
          if (!row) return row;
          items.push_back({txn_absolute, *location, true});
        }
        if (matches) {
          if (auto r = ctx.neighbours.skill_record_installed(ctx.store, *root, *root_id, op->name,
                                                             *bundle, op->bundle_hash);
              !r) {
            return r;
          }
          if (auto r = ctx.store.execute(
                  "UPDATE reviews SET state = 'applied' WHERE review_id = ?1", {op->review_id});
              !r) {
            return r;
          }
          return operation_phase_write(ctx.store, op->op_id, OperationPhase::Complete,
                                       text::outcome_text_install_complete(location));
        }
        return operation_phase_write(ctx.store, op->op_id, OperationPhase::RolledBack,
                                     text::outcome_text_nothing_installed(location));
      });
  if (!written) return unexpected(std::move(written).error());
  return items;
}

}  // namespace kestrom::core

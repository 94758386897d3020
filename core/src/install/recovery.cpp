/*
 * Settles interrupted installs by comparing what each row records with the tree digests of what
 * lies on disk. Control runs from install_recover through install_operations_settle into settle,
 * which measures the places a version can lie, asks recovery_decide for an action and carries it
 * out. The phase in the operation's row links the runs: a run that stops halfway is taken up by
 * the next one from that phase and the folders as they then stand. The later half serves a person
 * who keeps the present folder: recovery_keep_current runs recovery once more, moves the other
 * copies aside, and then records their place and the final phase in one transaction.
 */
#include "install/recovery.hpp"

#include "install/finish.hpp"
#include "install/guards.hpp"
#include "install/operation.hpp"
#include "install/paths.hpp"
#include "install/recovery_plan.hpp"
#include "install/strategies.hpp"
#include "install/support.hpp"
#include "install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {
namespace {

namespace text = install_texts;

using Outcome = Result<std::string, LibraryError>;

Result<void, LibraryError> set_phase(InstallContext& ctx, InstallOperation& op,
                                     OperationPhase phase, std::string_view detail) {
  return operation_phase_set(ctx.store, op, phase, std::string(detail));
}

// Records "swapped" unless the operation already stands there, then finishes it.
Outcome finish_from(InstallContext& ctx, const platform::RootHandle& root, InstallOperation& op,
                    const contracts::ValidatedManifest& manifest, std::string_view swap_detail,
                    std::string_view outcome) {
  // An earlier run may have recorded Swapped and stopped before the finish. Such an operation goes
  // straight to install_finish, with no second Swapped record.
  if (op.phase != OperationPhase::Swapped) {
    KESTROM_TRY(set_phase(ctx, op, OperationPhase::Swapped, swap_detail));
  }
  KESTROM_TRY(install_finish(ctx, root, op, manifest));
  return std::string(outcome);
}

// A rename within the destination root, made durable before the phase that follows it.
Result<void, LibraryError> rename_in_root_flushed(const platform::RootHandle& root,
                                                  const std::string& from, const std::string& to) {
  // The flush must follow the rename and precede the caller's phase record. Otherwise a power loss
  // could keep the record and lose the rename it speaks of.
  KESTROM_TRY(platform::rename_entry(root, from, to, platform::RenameMode::Move)
                  .transform_error(library_error_from_platform));
  return platform::flush_dir(root, "").transform_error(library_error_from_platform);
}

// Waiting for a person is a normal result here, not an error: the detail is both stored and
// returned. Only a failure to write the phase comes back as an error.
Outcome recorded(InstallContext& ctx, InstallOperation& op, std::string detail) {
  // Nothing is removed: a person decides.
  KESTROM_TRY(set_phase(ctx, op, OperationPhase::RecoveryRequired, detail));
  return detail;
}

Outcome rolled_back(InstallContext& ctx, const platform::RootHandle& root, InstallOperation& op,
                    std::string_view detail, std::string_view outcome) {
  KESTROM_TRY(install_rollback(ctx, root, op, std::string(detail)));
  return std::string(outcome);
}

// Which version each place holds, by tree digest.
Result<RecoveryFacts, LibraryError> recovery_facts_measure(InstallContext& ctx,
                                                           const platform::RootHandle& root,
                                                           const InstallOperation& op,
                                                           std::string_view bundle_digest) {
  RecoveryFacts facts;
  facts.has_prior = op.prior_digest.has_value();
  // When both versions are the same tree, a copy of the prior version is classified as Bundle,
  // because that digest is compared first. This flag lets proves_prior accept it: with prior and
  // bundle both "d1", a txn/old that reads Bundle still proves the prior version.
  facts.prior_equals_bundle = facts.has_prior && *op.prior_digest == bundle_digest;
  facts.strategy = op.strategy;
  // Only the intent of a fresh placement gets this far, since recovery_start sends every other
  // Intent to the rollback.
  if (op.phase == OperationPhase::Intent) facts.recorded = RecoveryFacts::Recorded::FreshIntent;
  if (facts.has_prior) {
    // The retained copy lies under the state root, not the destination root. An absent folder
    // leaves the flag false, while a failed measurement ends settle with an error.
    KESTROM_TRY_ASSIGN(auto kept, platform::destination_digest(
                                      ctx.state_root, retained_folder(op.op_id), ctx.workers)
                                      .transform_error(library_error_from_platform));
    facts.retained_proves_prior = kept && kept->digest == *op.prior_digest;
  }
  facts.destination =
      destination_classify(ctx.workers, root, bundle_digest, op.prior_digest, op.name);
  facts.staged_new = destination_classify(ctx.workers, root, bundle_digest, op.prior_digest,
                                          install_path_join(op.txn, "new"));
  facts.staged_old = destination_classify(ctx.workers, root, bundle_digest, op.prior_digest,
                                          install_path_join(op.txn, "old"));
  return facts;
}

// Steps 3 to 6 for one operation; any error is recorded by the caller.
Outcome settle(InstallContext& ctx, InstallOperation& op) {
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(op.root_path).transform_error(library_error_from_platform));
  // The recorded path may by now lead to a different folder. The identity is compared before
  // anything below it is measured, renamed or removed.
  if (!path_identity_matches(root.identity(), op.root_identity)) {
    return unexpected(LibraryError::conflict(std::string(text::kRootReplaced)));
  }
  // Loaded before the start is chosen, so a snapshot that cannot be loaded leaves even an
  // untouched operation waiting for a person.
  KESTROM_TRY_ASSIGN(auto bundle, ctx.neighbours.snapshot_load(op.bundle_hash));
  const std::string bundle_digest = bundle_tree_digest(bundle);

  // Two of the starts settle the operation without measuring a tree. Only DecideByDigests goes on,
  // for example an Exchange that stopped in Swapping, where the phase alone cannot tell whether
  // the swap took place.
  switch (recovery_start(op.phase, op.strategy)) {
    case RecoveryStart::RollBackUntouched:
      return rolled_back(ctx, root, op, text::kInterruptedBeforeChange, text::kOutcomeUntouched);
    case RecoveryStart::FinishCleanup:
      KESTROM_TRY(install_finish(ctx, root, op, bundle.manifest()));
      return std::string(text::kOutcomeCleanup);
    case RecoveryStart::DecideByDigests:
      break;
  }

  const std::string new_dir = install_path_join(op.txn, "new");
  const std::string old_dir = install_path_join(op.txn, "old");
  // All places are measured before the first change, and the one action chosen below rests on
  // these facts alone.
  KESTROM_TRY_ASSIGN(const RecoveryFacts facts,
                     recovery_facts_measure(ctx, root, op, bundle_digest));

  const std::string txn_absolute = install_path_join(root.path(), op.txn);
  auto neither = [&] { return recorded(ctx, op, text::neither_version(txn_absolute)); };
  auto edited = [&] {
    return finish_from(ctx, root, op, bundle.manifest(), text::kEditedSince, text::kOutcomeEdited);
  };

  // Example: an exchange stops right after the swap, before the prior version is retained. The
  // destination reads Bundle, txn/new reads Prior and txn/old is Absent, so the action is
  // MoveNewToOldThenForward.
  switch (recovery_decide(facts)) {
    case RecoveryAction::FinishRename:
      // The destination is absent and txn/new holds the whole bundle. If the run stops after this
      // rename, the next one finds the bundle at the destination and takes Forward.
      KESTROM_TRY(rename_in_root_flushed(root, new_dir, op.name));
      // The bundle is in place under its name: recovery from here on finishes forward.
      KESTROM_TRY(set_phase(ctx, op, OperationPhase::Swapped, text::kCompletedRename));
      KESTROM_TRY(install_finish(ctx, root, op, bundle.manifest()));
      return std::string(text::kOutcomeFinishedRename);
    case RecoveryAction::RollbackNothingInstalled:
      return rolled_back(ctx, root, op, text::kNothingInstalled, text::kOutcomeStillAbsent);
    case RecoveryAction::RestorePrior:
      // The prior version returns to its name before the rollback is recorded. If the run stops in
      // between and the two versions differ, the next one reads Prior at the destination and takes
      // RollbackUntouched.
      KESTROM_TRY(rename_in_root_flushed(root, old_dir, op.name));
      return rolled_back(ctx, root, op, text::kRestoredPrior, text::kOutcomeRestored);
    case RecoveryAction::MoveNewToOldThenForward:
      // After an exchange the prior version lies in txn/new. Once it is renamed, a repeated run
      // finds it in txn/old and takes Forward directly, so stopping here does no harm to the
      // decision.
      KESTROM_TRY(platform::rename_entry(root, new_dir, old_dir, platform::RenameMode::Move)
                      .transform_error(library_error_from_platform));
      [[fallthrough]];
    case RecoveryAction::Forward:
      return finish_from(ctx, root, op, bundle.manifest(), text::kRecoveredAfterSwap,
                         text::kOutcomeForward);
    case RecoveryAction::BundleWithoutPrior:
      // The bundle is in place, but no copy proves the prior version. The finish is not run,
      // because it would clear txn while the prior version is still unaccounted for.
      return recorded(ctx, op, std::string(text::kBundleNoPrior));
    case RecoveryAction::RollbackUntouched:
      return rolled_back(ctx, root, op, text::kInterruptedBeforeChange, text::kOutcomeUntouched);
    case RecoveryAction::PerFileCheck: {
      // A half-rewritten folder matches neither digest: with one of three files replaced, the tree
      // is neither the prior version nor the bundle. The contents are therefore checked against
      // the known versions, and a folder that fails the check is not overwritten.
      KESTROM_TRY_ASSIGN(const bool known, destination_holds_known_versions(root, op, bundle));
      if (!known) {
        return recorded(ctx, op, text::per_file_changed(install_path_join(root.path(), old_dir)));
      }
      // The complete file list of the bundle is handed over, not just a remainder, so no record of
      // how far the earlier run came is needed.
      KESTROM_TRY(write_tree_in_place(root, op.name, op.txn, bundle_file_list(bundle), {}));
      KESTROM_TRY(install_per_file_finish(ctx, root, op, InstallBundle(bundle)));
      KESTROM_TRY(install_finish(ctx, root, op, bundle.manifest()));
      return std::string(text::kOutcomeResumedPerFile);
    }
    case RecoveryAction::MoveNewToOldThenEdited:
      // As in the forward case, the prior version goes to txn/old first. A repeated run then sees
      // txn/new absent and txn/old proving the prior version, which is the Edited row.
      KESTROM_TRY(platform::rename_entry(root, new_dir, old_dir, platform::RenameMode::Move)
                      .transform_error(library_error_from_platform));
      return edited();
    case RecoveryAction::Edited:
      return edited();
    case RecoveryAction::EditedIfTxnExists: {
      // There is no prior version here, and both txn/new and txn/old are absent. The txn folder
      // itself is the only sign left that the bundle was moved out of it to the destination, so
      // without it nothing is proven.
      KESTROM_TRY_ASSIGN(
          auto exists,
          platform::entry_stat(root, op.txn).transform_error(library_error_from_platform));
      return exists ? edited() : neither();
    }
    // Only txn is removed. The folder at the destination matches neither version and stays as it
    // is.
    case RecoveryAction::Cancel:
      KESTROM_TRY(platform::remove_tree(root, op.txn).transform_error(library_error_from_platform));
      // txn is gone for good before the record says the install was cancelled.
      KESTROM_TRY(platform::flush_dir(root, "").transform_error(library_error_from_platform));
      KESTROM_TRY(set_phase(ctx, op, OperationPhase::RolledBack, text::kInterruptedBeforeChange));
      return std::string(text::kOutcomeCancelled);
    case RecoveryAction::Neither:
      break;
  }
  return neither();
}

// The given path with its parent folder made canonical (the form a root's path has), so it
// compares with the recorded destination; unchanged when the parent cannot be opened.
std::string canonical_parent(const std::string& path) {
  // Only the parent is resolved; the last component is kept as given. Trailing slashes go first,
  // so "/srv/skills/foo//" is split into "/srv/skills" and "foo".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  // For "/foo" the slash is at 0 and the text before it is empty, so the parent is spelled out as
  // "/".
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  auto opened = platform::root_open(parent);
  if (!opened) return p;
  return install_path_join(opened->path(), p.substr(slash + 1));
}

}  // namespace

Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(InstallContext& ctx) {
  KESTROM_TRY_ASSIGN(auto outcomes, install_operations_settle(ctx));
  // Reached only when settling returned no error; a store failure above leaves the trash as it is.
  install_trash_empty(ctx.state_root);
  return outcomes;
}

// An error from settle becomes a recorded state of that one operation, so one broken install does
// not hold up the others. A store failure does end the loop, and the outcomes gathered so far are
// not returned.
Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_operations_settle(
    InstallContext& ctx) {
  KESTROM_TRY_ASSIGN(auto ops, operations_select(ctx.store, OperationFilter::Unsettled));
  std::vector<InstallRecoveryOutcome> outcomes;
  for (auto& op : ops) {
    // Kept apart because op.phase is replaced below and changes again while the operation is
    // settled.
    const OperationPhase before = op.phase;
    if (before == OperationPhase::RecoveryRequired) {
      // A waiting operation is tried again from the last phase it really reached. RecoveryRequired
      // itself would mostly lead to DecideByDigests, whereas an operation last at Staged has to be
      // rolled back untouched.
      KESTROM_TRY_ASSIGN(auto last, last_phase_before_recovery(ctx.store, op.op_id));
      if (!last) continue;
      op.phase = *last;
    }
    auto settled = settle(ctx, op);
    std::string detail;
    if (settled) {
      detail = std::move(*settled);
    } else {
      detail = text::could_not_prove(settled.error().display());
      KESTROM_TRY(set_phase(ctx, op, OperationPhase::RecoveryRequired, detail));
    }
    // An operation that waited before and still waits is left out of the outcomes. One that waited
    // and is now settled is reported, with RecoveryRequired as its earlier phase.
    if (before == OperationPhase::RecoveryRequired &&
        op.phase == OperationPhase::RecoveryRequired) {
      continue;  // still waiting for a person; said before
    }
    outcomes.push_back({op.op_id, before, op.phase, std::move(detail)});
  }
  return outcomes;
}

KeptCopies kept_copies_classify(bool transaction_folder_exists, bool retained_folder_exists) {
  if (transaction_folder_exists && retained_folder_exists) return KeptCopies::InBoth;
  if (transaction_folder_exists) return KeptCopies::InTransactionFolder;
  if (retained_folder_exists) return KeptCopies::InRetainedFolder;
  return KeptCopies::None;
}

KeepCurrentSettlement keep_current_settlement(bool folder_matches_bundle,
                                              const std::optional<std::string>& location) {
  if (folder_matches_bundle) {
    return {OperationPhase::Complete, true, text::outcome_text_install_complete(location)};
  }
  return {OperationPhase::RolledBack, false, text::outcome_text_nothing_installed(location)};
}

// The returned pointer refers to an element of `waiting`, so the vector must outlive the match and
// stay unchanged. An unknown id leaves the pointer null and path_matches false.
WaitingOperationMatch waiting_operation_find(const std::vector<InstallOperation>& waiting,
                                             std::string_view id, std::string_view path) {
  WaitingOperationMatch match;
  for (const auto& op : waiting) {
    if (op.op_id == id) match.operation = &op;
  }
  // The paths are compared as text, which is why the caller passes one with a canonical parent.
  // Root "/srv/skills" and name "foo" match only "/srv/skills/foo".
  match.path_matches = match.operation &&
                       path == install_path_join(match.operation->root_path, match.operation->name);
  return match;
}

namespace {

// The operation `id` once recovery has run again, if it still waits for a person.
Result<std::optional<InstallOperation>, LibraryError> still_waiting_after_recovery(
    InstallContext& ctx, const std::string& id) {
  KESTROM_TRY(install_recover(ctx));
  // Read again because recovery may have settled the operation, which makes any list taken earlier
  // stale.
  KESTROM_TRY_ASSIGN(auto again, operations_select(ctx.store, OperationFilter::RecoveryRequired));
  for (auto& op : again) {
    if (op.op_id == id) return std::optional<InstallOperation>(std::move(op));
  }
  return std::optional<InstallOperation>();
}

// The operation's root, refused when it is no longer the folder the install started in.
Result<platform::RootHandle, LibraryError> keep_current_root_open(const InstallOperation& op) {
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(op.root_path).transform_error(library_error_from_platform));
  if (!path_identity_matches(root.identity(), op.root_identity)) {
    return unexpected(LibraryError::conflict(text::root_replaced_since_start(op.root_path)));
  }
  KESTROM_TRY(platform::root_verify(root).transform_error(library_error_from_platform));
  return root;
}

// Moves the transaction folder (every other copy of the install) to the retained folder; the
// location of the copies afterwards, none when there are none.
Result<std::optional<std::string>, LibraryError> keep_current_put_copies_aside(
    InstallContext& ctx, const platform::RootHandle& root, const InstallOperation& op) {
  const std::string kept = retained_folder(op.op_id);
  const std::string kept_absolute = install_path_join(ctx.state_root.path(), kept);
  KESTROM_TRY_ASSIGN(
      auto txn_entry,
      platform::entry_stat(root, op.txn).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(
      auto kept_entry,
      platform::entry_stat(ctx.state_root, kept).transform_error(library_error_from_platform));
  switch (kept_copies_classify(txn_entry.has_value(), kept_entry.has_value())) {
    case KeptCopies::InBoth:
      // With copies in both places, moving txn would collide with the retained folder, so nothing
      // is moved.
      return unexpected(LibraryError::internal(text::copies_already_saved(kept_absolute)));
    case KeptCopies::InRetainedFolder:
      // An earlier call may have moved the copies and stopped before settling. Their place is
      // simply reported again, so the call can be repeated.
      return std::optional<std::string>(kept_absolute);
    case KeptCopies::None:
      return std::optional<std::string>();
    case KeptCopies::InTransactionFolder:
      break;
  }
  auto moved = platform::move_entry(root, op.txn, ctx.state_root, kept);
  if (!moved) {
    if (moved.error().kind() != platform::PlatformErrorKind::CrossVolume) {
      return unexpected(library_error_from_platform(moved.error()));
    }
    // Another volume: the copies stay where they are, and that place is recorded.
    return std::optional<std::string>(install_path_join(root.path(), op.txn));
  }
  // The copies' new name is durable before the retained row names it.
  KESTROM_TRY(
      platform::flush_dir(ctx.state_root, "recovery").transform_error(library_error_from_platform));
  // And txn is gone from the root for good, so no later recovery looks at it again.
  KESTROM_TRY(platform::flush_dir(root, "").transform_error(library_error_from_platform));
  return std::optional<std::string>(kept_absolute);
}

// Records where the copies lie and settles the operation, in one transaction.
Result<std::vector<KeptItem>, LibraryError> keep_current_settle(
    InstallContext& ctx, const platform::RootHandle& root, const InstallOperation& op,
    const std::optional<std::string>& location) {
  std::optional<contracts::Bundle> bundle;
  bool matches = false;
  // A snapshot that cannot be loaded is not an error here. The match stays false and the operation
  // is settled as rolled back, with the copies still recorded.
  if (auto loaded = ctx.neighbours.snapshot_load(op.bundle_hash)) {
    bundle = std::move(*loaded);
    auto digest = platform::destination_digest(root, op.name, ctx.workers);
    // The checks go layer by layer: the measurement succeeded, a folder exists, and its digest
    // equals the bundle's. A failure at any layer counts as no match.
    matches = digest && *digest && (*digest)->digest == bundle_tree_digest(*bundle);
  }
  const KeepCurrentSettlement settlement = keep_current_settlement(matches, location);
  KESTROM_TRY_ASSIGN(auto root_id, ctx.neighbours.root_bind(root, std::nullopt));
  const std::string txn_absolute = install_path_join(root.path(), op.txn);

  std::vector<KeptItem> items;
  // The retained row, the installed skill, the review and the phase commit together, so the
  // operation cannot read as settled while the place of its copies is unrecorded.
  KESTROM_TRY(
      ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        if (location) {
          // A row already present for this operation is kept, which makes a repeat harmless. An
          // install without a prior version stores "-" as its digest.
          KESTROM_TRY(ctx.store.execute(
              "INSERT INTO retained (op_id, location, digest, retained_at) "
              "SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM retained WHERE op_id = ?1)",
              {op.op_id, *location, op.prior_digest.value_or("-"), ctx.store.now_seconds()}));
          // When the copies had to stay on their own volume, both paths in this item are the same.
          items.push_back({txn_absolute, *location, true});
        }
        if (settlement.records_installed_skill) {
          // The bundle is present whenever this branch runs: the flag is set only on a digest
          // match, and that needs a loaded snapshot.
          KESTROM_TRY(ctx.neighbours.skill_record_installed(ctx.store, root, root_id, op.name,
                                                            bundle->manifest(), op.bundle_hash));
          KESTROM_TRY(ctx.store.execute("UPDATE reviews SET state = 'applied' WHERE review_id = ?1",
                                        {op.review_id}));
        }
        return operation_phase_write(ctx.store, op.op_id, settlement.phase, settlement.detail);
      }));
  return items;
}

}  // namespace

Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(InstallContext& ctx,
                                                                  const std::string& id,
                                                                  const std::string& path) {
  const std::string wanted = canonical_parent(path);
  // File journals are asked first; an answer from them ends the call before any install is looked
  // at.
  KESTROM_TRY_ASSIGN(auto journal, ctx.neighbours.journal_keep_current(id, wanted));
  if (journal) return std::move(*journal);

  KESTROM_TRY_ASSIGN(auto waiting, operations_select(ctx.store, OperationFilter::RecoveryRequired));
  const WaitingOperationMatch match = waiting_operation_find(waiting, id, wanted);
  if (!match.operation) return unexpected(LibraryError::input(text::no_interrupted_change(id)));
  // Both the id and the folder are checked before recovery runs again, so a mistyped path does not
  // set it off.
  if (!match.path_matches) {
    return unexpected(LibraryError::input(text::not_the_waiting_folder(wanted)));
  }

  KESTROM_TRY_ASSIGN(auto op, still_waiting_after_recovery(ctx, id));
  if (!op) return std::vector<KeptItem>{};  // recovery settled it meanwhile
  KESTROM_TRY_ASSIGN(auto root, keep_current_root_open(*op));
  // The copies are moved before the row is settled, because the settlement records where they
  // ended up. A stop in between leaves the operation waiting.
  KESTROM_TRY_ASSIGN(auto location, keep_current_put_copies_aside(ctx, root, *op));
  return keep_current_settle(ctx, root, *op, location);
}

}  // namespace kestrom::core::detail

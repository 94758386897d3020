// The decision table of install recovery: given which version each place holds (by tree
// digest), what may be done without losing either version. Pure, so every row is tested.
#pragma once

#include <optional>

#include "install/phase.hpp"

namespace kestrom::core::detail {
// What a folder under the destination root holds. The bundle digest is compared first, so a
// folder that matches both the bundle and the prior version reads Bundle.
enum class PlacementClass { Absent, Bundle, Prior, Other };

struct RecoveryFacts {
  PlacementClass destination = PlacementClass::Absent;  // D
  PlacementClass staged_new = PlacementClass::Absent;   // N: txn/new
  PlacementClass staged_old = PlacementClass::Absent;   // O: txn/old
  bool has_prior = false;                               // P
  bool prior_equals_bundle = false;                     // Same
  bool retained_proves_prior = false;                   // R (only ever true with P)
  std::optional<InstallStrategy> strategy;
  // What the row recorded before the destination could change.
  enum class Recorded {
    Swapping,     // "swapping" or later: the staged tree was whole and durable when it was written
    FreshIntent,  // only the "intent" of a fresh placement: staging may have stopped anywhere
                  // or its flush failed, and the bundle may already be in place
  };
  Recorded recorded = Recorded::Swapping;
};

enum class RecoveryAction {
  FinishRename,              // rename txn/new onto the destination, then finish
  RollbackNothingInstalled,  // rollback step: nothing was installed
  RestorePrior,              // rename txn/old back onto the destination, then roll back
  Forward,                   // the bundle is in place and the prior version is proven
  MoveNewToOldThenForward,   // txn/new holds the prior version: rename it to txn/old first
  BundleWithoutPrior,        // record recovery_required; nothing removed
  RollbackUntouched,         // the destination still holds the prior version
  PerFileCheck,              // decide by per_file_consistent: resume, or per-file changed
  MoveNewToOldThenEdited,    // txn/new holds the prior version; the destination was edited
  Edited,                    // the bundle went in and was edited since
  EditedIfTxnExists,         // Edited when an entry exists at txn, else Neither
  Cancel,                    // nothing of the bundle reached the destination; remove txn
  Neither,                   // record recovery_required; keep every version
};

// True when `place` proves the prior version: it holds it, or it holds the bundle and the
// bundle is the prior version.
constexpr bool proves_prior(PlacementClass place, bool prior_equals_bundle) {
  return place == PlacementClass::Prior || (place == PlacementClass::Bundle && prior_equals_bundle);
}

// What recovery does with an operation before any digest is taken, by its recorded phase (the
// latest other than "recovery_required") and strategy. A member of an install batch over a prior
// version is decided by the same rows as a single apply: its record passes through the same
// phases, its strategy recorded in the "swapping" commit. A member with no prior version goes
// from "intent" (written with the strategy "fresh") to "swapped", "retained" and "complete" in
// one commit, so its "intent" is decided by digests; an "intent" without a strategy (a single
// apply's, or a batch's written by an older build) is rolled back untouched.
enum class RecoveryStart {
  RollBackUntouched,  // the destination was not changed yet: the rollback step
  FinishCleanup,      // the prior version is kept and recorded: install_finish clears txn
  DecideByDigests,    // the destination may have changed: recovery_decide on measured facts
};
RecoveryStart recovery_start(OperationPhase phase, const std::optional<InstallStrategy>& strategy);

// The table for operations that reached "swapping" or later, and for fresh placements recorded
// only by their "intent" (RecoveryFacts::Recorded::FreshIntent). First matching row wins.
RecoveryAction recovery_decide(const RecoveryFacts& facts);

}  // namespace kestrom::core::detail

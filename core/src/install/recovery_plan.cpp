#include "install/recovery_plan.hpp"

namespace kestrom::core::detail {

namespace {

// A fresh placement whose row says "intent": the destination held nothing when it was reviewed
// and checked, so a bundle there is the rename of txn/new, made only after the batch's flush of
// it succeeded, and anything else is the person's.
RecoveryAction fresh_intent_decide(const RecoveryFacts& f) {
  using P = PlacementClass;
  using A = RecoveryAction;
  // A fresh placement never makes txn/old: a row with a prior version or an old copy is not one
  // this table knows, and every version is kept for a person.
  if (f.has_prior || f.staged_old != P::Absent) return A::Neither;
  switch (f.destination) {
    case P::Bundle:
      return A::Forward;
    case P::Absent:
      // Nothing was installed, even with txn/new whole: no record proves the batch's flush of it
      // succeeded, and a flush after a failed one may succeed with the bytes lost. The
      // placement is made again.
      return A::RollbackNothingInstalled;
    case P::Prior:
    case P::Other:
      // A folder that appeared at the destination is not ours: it is left as it is, and only
      // txn, which holds nothing but our copy, is removed.
      return A::Cancel;
  }
  return A::Neither;
}

}  // namespace

RecoveryStart recovery_start(OperationPhase phase, const std::optional<InstallStrategy>& strategy) {
  if (phase == OperationPhase::Intent && strategy == InstallStrategy::Fresh) {
    return RecoveryStart::DecideByDigests;
  }
  if (phase == OperationPhase::Intent || phase == OperationPhase::Staged ||
      strategy == InstallStrategy::PerFilePrepare) {
    return RecoveryStart::RollBackUntouched;
  }
  if (phase == OperationPhase::Retained) return RecoveryStart::FinishCleanup;
  return RecoveryStart::DecideByDigests;
}

RecoveryAction recovery_decide(const RecoveryFacts& f) {
  using P = PlacementClass;
  using A = RecoveryAction;
  if (f.recorded == RecoveryFacts::Recorded::FreshIntent) return fresh_intent_decide(f);
  const bool old_proves = proves_prior(f.staged_old, f.prior_equals_bundle);
  const bool new_proves = proves_prior(f.staged_new, f.prior_equals_bundle);
  // R only means something when there is a prior version.
  const bool retained = f.has_prior && f.retained_proves_prior;

  switch (f.destination) {
    case P::Absent:
      if (!f.has_prior) {
        return f.staged_new == P::Bundle ? A::FinishRename : A::RollbackNothingInstalled;
      }
      if (old_proves) return f.staged_new == P::Bundle ? A::FinishRename : A::RestorePrior;
      return A::Neither;

    case P::Bundle:
      if (!f.has_prior || retained || old_proves) return A::Forward;
      if (f.staged_old == P::Absent && new_proves) return A::MoveNewToOldThenForward;
      return A::BundleWithoutPrior;

    case P::Prior:
      return A::RollbackUntouched;

    case P::Other:
      if (f.strategy == InstallStrategy::PerFile) {
        return f.staged_old == P::Prior ? A::PerFileCheck : A::Neither;
      }
      if (f.has_prior) {
        if (f.staged_old == P::Absent) {
          if (new_proves) return A::MoveNewToOldThenEdited;
          if (f.staged_new == P::Absent) return retained ? A::Edited : A::Neither;
          if (f.staged_new == P::Bundle) return retained ? A::Neither : A::Cancel;
          return A::Neither;
        }
        if (f.staged_new == P::Absent && old_proves) return A::Edited;
        return A::Neither;
      }
      if (f.staged_new == P::Bundle && f.staged_old == P::Absent) return A::Cancel;
      if (f.staged_new == P::Absent && f.staged_old == P::Absent) return A::EditedIfTxnExists;
      return A::Neither;
  }
  return A::Neither;
}

}  // namespace kestrom::core::detail

// InstallOperation: the durable record of one apply of an install review. Every phase change is
// written, with its event row, before the work it announces goes on, so an interrupted install
// can be finished or undone from the record alone.
//
// Durability order of one apply (each phase record is its own committed transaction; a flush
// named before a record completes before the record is written):
//  1. "intent" (install_intent_record, from review_apply): before any entry is made under the
//     destination root, so recovery knows which transaction folder may exist.
//  2. install_stage_and_verify writes txn/new, then flushes every staged file, every staged
//     folder, txn/new, txn and the root in one batch (before "staged" recovery removes txn
//     whatever of it survived, so no flush of the batch needs another first); only then
//     review_apply records "staged".
//  3. "swapping" (review_apply), after the root and destination were checked again: from here
//     on the destination may change, and recovery decides by tree digests. The strategy it
//     takes ("fresh", or "exchange" over a prior version) commits in the same transaction.
//  4. Each strategy is recorded before it touches anything: the first with "swapping", and one
//     handed over to (two-step, per-file) by install_strategy_record.
//  5. The fresh, exchange and two-step renames are followed by flushes of txn and the root (one
//     batch: until "swapped" recovery decides by the digests it finds), then "swapped"
//     (finish_swap in strategies.cpp). The per-file rewrite flushes every folder it
//     wrote, the destination last, and txn, then install_per_file_finish records "swapped" once
//     the destination's digest is the bundle's.
//  6. install_finish moves txn/old to recovery/<op>, flushes "recovery" and txn, then records the
//     retained row and "retained" in one transaction.
//  7. install_finish renames txn into the engine's trash ("trash/<op>", in the state directory;
//     removed in place when the trash lies on another volume), flushes "trash" and then the
//     root (the folder is never without a name, and is gone from the root before "complete"),
//     then records the skill, the applied review and "complete" in one transaction.
//  8. install_rollback removes txn and flushes the root before it records "rolled_back"; when the
//     prior version is not provably in place it removes nothing and records
//     "recovery_required".
//  9. The trash is emptied beside a later apply (what it held when that apply began, but for the
//     empty txns a batch of installs takes back as its own: core/src/install/batch.cpp) and by
//     every start (install_recover), with no flush and no record: nothing depends on its being
//     empty, and whatever a crash leaves there is the next start's to remove. Recovery never looks
//     in it: an operation not yet "complete" finds its txn in the root or absent, never in the
//     trash.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/phase.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

struct InstallOperation {
  std::string op_id;
  std::string review_id;
  std::string root_path;
  std::string root_identity;
  std::string name;
  std::string bundle_hash;
  std::optional<std::string> prior_digest;
  std::optional<std::string> prior_identity;
  std::string txn;  // ".kestrom-txn-" + op_id, a sibling of the destination
  OperationPhase phase = OperationPhase::Intent;
  std::optional<InstallStrategy> strategy;
};

// The fixed conditions operations are selected by; never text from outside.
enum class OperationFilter { Unsettled, RecoveryRequired };

// ".kestrom-txn-" followed by the op id.
std::string transaction_folder_name(std::string_view op_id);

// Stores a new operation in "intent" with its event seq 0, in one transaction. The row keeps the
// operation's strategy when it is already set: an install batch sets "fresh" for a member with
// no prior version, whose next record is its last (batch.cpp), and recovery then decides it by
// digests; an "intent" row without a strategy is rolled back untouched.
Result<void, LibraryError> install_intent_record(StateStore& store, InstallOperation& operation);

// install_intent_record of several operations in one transaction: one commit for a batch.
Result<void, LibraryError> install_intents_record(StateStore& store,
                                                  std::span<InstallOperation* const> operations);
// The same records written inside the caller's open transaction, which commits them.
Result<void, LibraryError> install_intents_write(StateStore& store,
                                                 std::span<InstallOperation* const> operations);

// For each operation, in one transaction: every phase of `phases` in order (each with its
// event), then, when a strategy is given, the strategy each takes ("fresh" for an operation
// without a prior version, else `strategy`) with its event. The phases a batch passes through
// together are thus one commit instead of one each. Sets the in-memory phases after the commit.
Result<void, LibraryError> operation_phases_set(StateStore& store,
                                                std::span<InstallOperation* const> operations,
                                                std::span<const OperationPhase> phases,
                                                const std::optional<InstallStrategy>& strategy);

// operation_phases_set's rows and events inside the caller's transaction, so that records of
// several steps can share its commit; the in-memory phases are left for operation_phases_note.
Result<void, LibraryError> operation_phases_write(StateStore& store,
                                                  std::span<InstallOperation* const> operations,
                                                  std::span<const OperationPhase> phases,
                                                  const std::optional<InstallStrategy>& strategy);
// The in-memory phases (and strategies) that operation_phases_write stored, once its transaction
// has committed.
void operation_phases_note(std::span<InstallOperation* const> operations,
                           std::span<const OperationPhase> phases,
                           const std::optional<InstallStrategy>& strategy);

// Inside the caller's transaction: the row's phase, detail (kept when none is given) and time,
// and one appended event. Does not commit.
Result<void, LibraryError> operation_phase_write(StateStore& store, std::string_view op_id,
                                                 OperationPhase phase,
                                                 const std::optional<std::string>& detail);

// Records a phase change in its own transaction, then sets the in-memory phase. Recording
// "recovery_required" again with the same detail writes nothing.
Result<void, LibraryError> operation_phase_set(StateStore& store, InstallOperation& operation,
                                               OperationPhase phase,
                                               std::optional<std::string> detail);

// Records how the destination is changed: the strategy column and an event "strategy <name>"
// with the phase unchanged.
Result<void, LibraryError> install_strategy_record(StateStore& store, InstallOperation& operation,
                                                   InstallStrategy strategy);

// Ordered by created_at, then op_id.
Result<std::vector<InstallOperation>, LibraryError> operations_select(StateStore& store,
                                                                      OperationFilter filter);

// The newest phase an operation reached other than "recovery_required"; none without one.
Result<std::optional<OperationPhase>, LibraryError> last_phase_before_recovery(
    StateStore& store, std::string_view op_id);

}  // namespace kestrom::core::detail

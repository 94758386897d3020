// InstallOperation: the durable record of one apply of an install review. Every phase change is
// written, with its event row, before the work it announces goes on, so an interrupted install
// can be finished or undone from the record alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install/phase.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class StateStore;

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

struct OperationSummary {
  std::string op_id;
  std::string review_id;
  std::string destination;  // root path joined with the name
  std::string bundle_hash;
  OperationPhase phase = OperationPhase::Intent;
  std::optional<std::string> detail;
};

// The fixed conditions operations are selected by; never text from outside.
enum class OperationFilter { Unsettled, RecoveryRequired };

// IncompatibleState "unknown phase {}" for any text that is not one of the eight.
Result<OperationPhase, LibraryError> operation_phase_parse(std::string_view text);

// ".kestrom-txn-" followed by the op id.
std::string transaction_folder_name(std::string_view op_id);

// Stores a new operation in "intent" with its event seq 0, in one transaction.
Result<void, LibraryError> install_intent_record(StateStore& store, InstallOperation& operation);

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
Result<std::vector<OperationSummary>, LibraryError> operations_list(StateStore& store);

// RecoveryRequired "operations need attention before new changes: " and the unsettled op ids,
// oldest first; succeeds when every operation is complete or rolled back.
Result<void, LibraryError> operations_require_settled(StateStore& store);

// The newest phase an operation reached other than "recovery_required"; none without one.
Result<std::optional<OperationPhase>, LibraryError> last_phase_before_recovery(
    StateStore& store, std::string_view op_id);

}  // namespace kestrom::core

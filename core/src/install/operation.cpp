// The operation rows and their event rows; the durability order they record is stated at the top
// of operation.hpp.
#include "install/operation.hpp"

#include "install/texts.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {
namespace detail {
namespace {

// The stored form of an operation row, before its texts are read as phase and strategy.
struct OperationRow {
  std::string op_id;
  std::string review_id;
  std::string root_path;
  std::string root_identity;
  std::string name;
  std::string bundle_hash;
  // Null when the destination held no prior version; operation_phases_write and
  // operation_phases_note then take "fresh" whatever strategy they were given.
  std::optional<std::string> prior_digest;
  std::optional<std::string> prior_identity;
  // Absent where it is the operation's own transaction folder (`transaction_folder_name`).
  std::optional<std::string> txn;
  std::string phase;
  // Null until a strategy is recorded; operation_from_row keeps that apart from a text it does not
  // know, which is an error.
  std::optional<std::string> strategy;
};
// One list both names the columns of the SELECT (through sql_columns_text in operations_select)
// and says which member each one fills, so a column added here reaches the query too.
inline constexpr auto kOperationRow = sql_row_shape<OperationRow>(
    sql_column("op_id", &OperationRow::op_id), sql_column("review_id", &OperationRow::review_id),
    sql_column("root_path", &OperationRow::root_path),
    sql_column("root_identity", &OperationRow::root_identity),
    sql_column("name", &OperationRow::name), sql_column("bundle_hash", &OperationRow::bundle_hash),
    sql_column("prior_digest", &OperationRow::prior_digest),
    sql_column("prior_identity", &OperationRow::prior_identity),
    sql_column("txn", &OperationRow::txn), sql_column("phase", &OperationRow::phase),
    sql_column("strategy", &OperationRow::strategy));

// What operations_list reads. It leaves out the strategy column, so a strategy text this build
// does not know fails operations_select but not the listing.
struct SummaryRow {
  std::string op_id;
  std::string review_id;
  std::string root_path;
  std::string name;
  std::string bundle_hash;
  std::string phase;
  std::optional<std::string> detail;
};
inline constexpr auto kSummaryRow = sql_row_shape<SummaryRow>(
    sql_column("op_id", &SummaryRow::op_id), sql_column("review_id", &SummaryRow::review_id),
    sql_column("root_path", &SummaryRow::root_path), sql_column("name", &SummaryRow::name),
    sql_column("bundle_hash", &SummaryRow::bundle_hash), sql_column("phase", &SummaryRow::phase),
    sql_column("detail", &SummaryRow::detail));

// The stored phase and detail that operation_phase_set compares with a new "recovery_required"
// before it writes.
struct PhaseDetailRow {
  std::string phase;
  std::optional<std::string> detail;
};
inline constexpr auto kPhaseDetailRow = sql_row_shape<PhaseDetailRow>(
    sql_column("phase", &PhaseDetailRow::phase), sql_column("detail", &PhaseDetailRow::detail));

struct PhaseRow {
  std::string phase;
};
inline constexpr auto kPhaseRow = sql_row_shape<PhaseRow>(sql_column("phase", &PhaseRow::phase));

// Each text ends in a space because operations_select appends "ORDER BY" straight after it. A
// "recovery_required" row matches both filters, since it is neither complete nor rolled back.
std::string_view filter_condition(OperationFilter filter) {
  switch (filter) {
    case OperationFilter::Unsettled:
      return "WHERE phase NOT IN ('complete', 'rolled_back') ";
    case OperationFilter::RecoveryRequired:
      return "WHERE phase = 'recovery_required' ";
  }
  // Reached only by a value outside the enum; the condition then selects no row instead of every
  // row.
  return "WHERE 0 ";
}

// Turns the stored texts into enums and fills in the folder name where the column is null. A phase
// or strategy text without an enum value gives an incompatible_state error, so no caller acts on a
// guessed state.
Result<InstallOperation, LibraryError> operation_from_row(OperationRow row) {
  KESTROM_TRY_ASSIGN(const OperationPhase phase, operation_phase_from_text(row.phase));
  // Has to come before the initializer below, which moves op_id away: a null txn with op_id "7"
  // gives ".kestrom-txn-7" here, but would be built from a moved-from string afterwards.
  std::string txn = row.txn ? std::move(*row.txn) : transaction_folder_name(row.op_id);
  InstallOperation op{std::move(row.op_id),
                      std::move(row.review_id),
                      std::move(row.root_path),
                      std::move(row.root_identity),
                      std::move(row.name),
                      std::move(row.bundle_hash),
                      std::move(row.prior_digest),
                      std::move(row.prior_identity),
                      std::move(txn),
                      phase,
                      std::nullopt};
  if (row.strategy) {
    op.strategy = strategy_from_text(*row.strategy);
    if (!op.strategy) {
      return unexpected(
          LibraryError::incompatible_state(install_texts::unknown_strategy(*row.strategy)));
    }
  }
  return op;
}

}  // namespace

std::string transaction_folder_name(std::string_view op_id) {
  return std::string(install_texts::kTxnPrefix) + std::string(op_id);
}

namespace {

// Inside the caller's transaction: the operation's row in "intent", with the strategy it is
// already known to take (none for a single apply), and its event seq 0. The transaction folder
// is stored only where it is not the one the id names: every commit of an install batch
// rewrites the pages of the batch's rows, and the name is a sixth of a row.
Result<void, LibraryError> operation_intent_write(StateStore& store,
                                                  const InstallOperation& operation,
                                                  std::int64_t now) {
  // The bound text points into the constant table of phase.cpp, so it outlives the insert. With no
  // strategy set, the column is stored as null.
  std::optional<std::string_view> strategy;
  if (operation.strategy) strategy = strategy_text(*operation.strategy);
  std::optional<std::string> txn;
  if (operation.txn != transaction_folder_name(operation.op_id)) txn = operation.txn;
  // The phase is the literal 'intent', whatever operation.phase holds, and ?11 gives the row the
  // same created and updated time.
  KESTROM_TRY(
      store.execute("INSERT INTO operations (op_id, review_id, root_path, root_identity, "
                    "name, bundle_hash, "
                    "prior_digest, prior_identity, txn, phase, strategy, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'intent', ?10, ?11, ?11)",
                    {operation.op_id, operation.review_id, operation.root_path,
                     operation.root_identity, operation.name, operation.bundle_hash,
                     operation.prior_digest, operation.prior_identity, txn, strategy, now}));
  // The ordinal is not among the inserted columns above, so it is looked up by op_id; the
  // operation's row must therefore be written first.
  return store.execute(
      "INSERT INTO operation_events (op_ordinal, seq, phase, detail, at) "
      "VALUES ((SELECT ordinal FROM operations WHERE op_id = ?1), 0, 'intent', NULL, ?2)",
      {operation.op_id, now});
}

}  // namespace

Result<void, LibraryError> install_intent_record(StateStore& store, InstallOperation& operation) {
  const std::int64_t now = store.now_seconds();
  KESTROM_TRY(store.with_transaction(
      TransactionMode::Deferred, [&] { return operation_intent_write(store, operation, now); }));
  // Set only once the transaction has succeeded; on an error the operation in memory stays as it
  // was.
  operation.phase = OperationPhase::Intent;
  return {};
}

Result<void, LibraryError> install_intents_write(StateStore& store,
                                                 std::span<InstallOperation* const> operations) {
  // One time for the whole batch, so its rows tie on created_at and the queries below order them
  // by op_id.
  const std::int64_t now = store.now_seconds();
  for (InstallOperation* operation : operations) {
    KESTROM_TRY(operation_intent_write(store, *operation, now));
    operation->phase = OperationPhase::Intent;
  }
  return {};
}

Result<void, LibraryError> install_intents_record(StateStore& store,
                                                  std::span<InstallOperation* const> operations) {
  // Nothing to record, so no transaction is opened.
  if (operations.empty()) return {};
  KESTROM_TRY(store.with_transaction(TransactionMode::Deferred,
                                     [&] { return install_intents_write(store, operations); }));
  return {};
}

// With phases {Staged, Swapping} and Exchange, an operation that has a prior version and only its
// intent event (seq 0) gains seq 1 "staged", seq 2 "swapping" and seq 3 "swapping" again, carrying
// the strategy text. `phases` must not be empty when a strategy is given, because its last element
// is read. The first failure returns at once and leaves the undoing to the caller's transaction.
Result<void, LibraryError> operation_phases_write(StateStore& store,
                                                  std::span<InstallOperation* const> operations,
                                                  std::span<const OperationPhase> phases,
                                                  const std::optional<InstallStrategy>& strategy) {
  for (const InstallOperation* operation : operations) {
    for (const OperationPhase phase : phases) {
      KESTROM_TRY(operation_phase_write(store, operation->op_id, phase, std::nullopt));
    }
    if (!strategy) continue;
    // The strategy each operation takes: "fresh" without a prior version, else the one given.
    const InstallStrategy taken = operation->prior_digest ? *strategy : InstallStrategy::Fresh;
    KESTROM_TRY(store.execute("UPDATE operations SET strategy = ?2 WHERE op_id = ?1",
                              {operation->op_id, strategy_text(taken)}));
    // Repeats the last phase, so the row's phase stays put while the event and the row's detail
    // take the strategy text.
    KESTROM_TRY(operation_phase_write(store, operation->op_id, phases.back(),
                                      install_texts::strategy_event(strategy_text(taken))));
  }
  return {};
}

// Must choose the strategy by the same rule as operation_phases_write, or memory and row would
// disagree. `phases` must hold at least one phase if there are operations.
void operation_phases_note(std::span<InstallOperation* const> operations,
                           std::span<const OperationPhase> phases,
                           const std::optional<InstallStrategy>& strategy) {
  for (InstallOperation* operation : operations) {
    operation->phase = phases.back();
    if (strategy)
      operation->strategy = operation->prior_digest ? *strategy : InstallStrategy::Fresh;
  }
}

Result<void, LibraryError> operation_phases_set(StateStore& store,
                                                std::span<InstallOperation* const> operations,
                                                std::span<const OperationPhase> phases,
                                                const std::optional<InstallStrategy>& strategy) {
  if (operations.empty()) return {};
  KESTROM_TRY(store.with_transaction(TransactionMode::Deferred, [&] {
    return operation_phases_write(store, operations, phases, strategy);
  }));
  // Runs after the commit, so a failed transaction leaves every operation's phase and strategy in
  // memory unchanged.
  operation_phases_note(operations, phases, strategy);
  return {};
}

// Row and event are two statements, so they stay in step only if the caller's transaction covers
// both. The event's seq is one above the operation's highest: after 0, 1, 2 it is 3, and with no
// event yet COALESCE turns the missing maximum into -1, giving 0.
Result<void, LibraryError> operation_phase_write(StateStore& store, std::string_view op_id,
                                                 OperationPhase phase,
                                                 const std::optional<std::string>& detail) {
  const std::int64_t now = store.now_seconds();
  const SqlValue id(op_id);
  const SqlValue text(phase_text(phase));
  const SqlValue note(detail);
  // A null detail leaves the row's earlier text in place, while the event below stores the null
  // itself. A row can thus still show a strategy text after later phases whose events have no
  // detail.
  KESTROM_TRY(store.execute(
      "UPDATE operations SET phase = ?2, detail = COALESCE(?3, detail), updated_at = ?4 "
      "WHERE op_id = ?1",
      {id, text, note, now}));
  // The events are keyed by their operation's ordinal: an operation that has no row gives none,
  // and the key refuses the insert.
  return store.execute(
      "INSERT INTO operation_events (op_ordinal, seq, phase, detail, at)\n"
      "SELECT o.ordinal, COALESCE(MAX(e.seq), -1) + 1, ?2, ?3, ?4\n"
      "  FROM (SELECT (SELECT ordinal FROM operations WHERE op_id = ?1) AS ordinal) o\n"
      "  LEFT JOIN operation_events e ON e.op_ordinal = o.ordinal",
      {id, text, note, now});
}

Result<void, LibraryError> operation_phase_set(StateStore& store, InstallOperation& operation,
                                               OperationPhase phase,
                                               std::optional<std::string> detail) {
  // Only "recovery_required" is checked for a repeat; any other phase appends an event each time
  // it is set.
  if (phase == OperationPhase::RecoveryRequired) {
    KESTROM_TRY_ASSIGN(
        auto stored,
        sql_row_query(store, kPhaseDetailRow,
                      "SELECT phase, detail FROM operations WHERE op_id = ?1", {operation.op_id}));
    // Said before in the same words: a second event would only repeat it.
    if (stored && stored->phase == phase_text(phase) && stored->detail == detail) {
      // The row already says this, but the operation in memory may still hold an earlier phase.
      operation.phase = phase;
      return {};
    }
  }
  KESTROM_TRY(store.with_transaction(TransactionMode::Deferred, [&] {
    return operation_phase_write(store, operation.op_id, phase, detail);
  }));
  operation.phase = phase;
  return {};
}

Result<void, LibraryError> install_strategy_record(StateStore& store, InstallOperation& operation,
                                                   InstallStrategy strategy) {
  const std::string detail = install_texts::strategy_event(strategy_text(strategy));
  // The column and its event share one transaction, so a stored strategy is never without the
  // event that announces it.
  KESTROM_TRY(
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        KESTROM_TRY(store.execute("UPDATE operations SET strategy = ?2 WHERE op_id = ?1",
                                  {operation.op_id, strategy_text(strategy)}));
        // Writes the phase held in memory, which must match the row's: a stale value here would
        // move the stored phase as well as log the event.
        return operation_phase_write(store, operation.op_id, operation.phase, detail);
      }));
  operation.strategy = strategy;
  return {};
}

// All or nothing: a single row that operation_from_row refuses fails the whole call, and no
// partial list is returned.
Result<std::vector<InstallOperation>, LibraryError> operations_select(StateStore& store,
                                                                      OperationFilter filter) {
  const std::string sql = "SELECT " + sql_columns_text(kOperationRow) + " FROM operations " +
                          std::string(filter_condition(filter)) + "ORDER BY created_at, op_id";
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kOperationRow, sql));
  std::vector<InstallOperation> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    KESTROM_TRY_ASSIGN(auto op, operation_from_row(std::move(row)));
    out.push_back(std::move(op));
  }
  return out;
}

// Walks the events from the newest back. For intent, staged, recovery_required, recovery_required
// it gives "staged". The row itself cannot answer this, since its phase is overwritten by each
// change.
Result<std::optional<OperationPhase>, LibraryError> last_phase_before_recovery(
    StateStore& store, std::string_view op_id) {
  KESTROM_TRY_ASSIGN(
      auto row,
      sql_row_query(store, kPhaseRow,
                    "SELECT phase FROM operation_events\n"
                    " WHERE op_ordinal = (SELECT ordinal FROM operations WHERE op_id = ?1)\n"
                    "   AND phase <> 'recovery_required'\n"
                    "ORDER BY seq DESC LIMIT 1",
                    {SqlValue(op_id)}));
  // Also the answer for an unknown op_id: the inner SELECT is then null, and comparing with null
  // matches no event.
  if (!row) return std::optional<OperationPhase>{};
  KESTROM_TRY_ASSIGN(const OperationPhase phase, operation_phase_from_text(row->phase));
  return std::optional<OperationPhase>(phase);
}

}  // namespace detail

// Lists settled operations as well as open ones. An unknown phase text in one row fails the whole
// list.
Result<std::vector<OperationSummary>, LibraryError> operations_list(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, detail::kSummaryRow,
                                               "SELECT " + sql_columns_text(detail::kSummaryRow) +
                                                   " FROM operations ORDER BY created_at, op_id"));
  std::vector<OperationSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    KESTROM_TRY_ASSIGN(const OperationPhase phase, detail::operation_phase_from_text(row.phase));
    out.push_back({std::move(row.op_id), std::move(row.review_id), row.root_path + "/" + row.name,
                   std::move(row.bundle_hash), phase, std::move(row.detail)});
  }
  return out;
}

// Gives recovery_required, naming every open operation, until each one is "complete" or
// "rolled_back". A row whose phase text is unknown also passes the Unsettled filter, but fails
// while being read, so the caller gets incompatible_state instead.
Result<void, LibraryError> operations_require_settled(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto unsettled,
                     detail::operations_select(store, detail::OperationFilter::Unsettled));
  if (unsettled.empty()) return {};
  std::string ids;
  for (const auto& op : unsettled) {
    // Separator goes before every id but the first: "a, b".
    if (!ids.empty()) ids += ", ";
    ids += op.op_id;
  }
  return unexpected(LibraryError::recovery_required(install_texts::operations_need_attention(ids)));
}

}  // namespace kestrom::core

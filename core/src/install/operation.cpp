#include "kestrom/core/install/operation.hpp"

#include "kestrom/core/install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {
namespace {

constexpr std::string_view kSelectColumns =
    "SELECT op_id, review_id, root_path, root_identity, name, bundle_hash, prior_digest, "
    "prior_identity, txn, phase, strategy FROM operations ";

std::string_view filter_condition(OperationFilter filter) {
  switch (filter) {
    case OperationFilter::Unsettled:
      return "WHERE phase NOT IN ('complete', 'rolled_back') ";
    case OperationFilter::RecoveryRequired:
      return "WHERE phase = 'recovery_required' ";
  }
  return "WHERE 0 ";
}

Result<InstallOperation, LibraryError> operation_from_row(const SqlRow& row) {
  InstallOperation op;
  auto text = [&](std::size_t i, std::string& out) -> Result<void, LibraryError> {
    auto v = row.text(i);
    if (!v) return unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
  };
  auto optional = [&](std::size_t i,
                      std::optional<std::string>& out) -> Result<void, LibraryError> {
    auto v = row.optional_text(i);
    if (!v) return unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
  };
  std::string phase;
  std::optional<std::string> strategy;
  for (auto r :
       {text(0, op.op_id), text(1, op.review_id), text(2, op.root_path), text(3, op.root_identity),
        text(4, op.name), text(5, op.bundle_hash), optional(6, op.prior_digest),
        optional(7, op.prior_identity), text(8, op.txn), text(9, phase), optional(10, strategy)}) {
    if (!r) return unexpected(std::move(r).error());
  }
  auto parsed = operation_phase_parse(phase);
  if (!parsed) return unexpected(std::move(parsed).error());
  op.phase = *parsed;
  if (strategy) {
    op.strategy = strategy_from_text(*strategy);
    if (!op.strategy) {
      return unexpected(LibraryError::incompatible_state("unknown strategy " + *strategy));
    }
  }
  return op;
}

}  // namespace

Result<OperationPhase, LibraryError> operation_phase_parse(std::string_view text) {
  if (auto phase = phase_from_text_opt(text)) return *phase;
  return unexpected(LibraryError::incompatible_state("unknown phase " + std::string(text)));
}

std::string transaction_folder_name(std::string_view op_id) {
  return std::string(install_text::kTxnPrefix) + std::string(op_id);
}

Result<void, LibraryError> install_intent_record(StateStore& store, InstallOperation& operation) {
  const std::int64_t now = store.now_seconds();
  auto written =
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        auto row = store.execute(
            "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, "
            "bundle_hash, "
            "prior_digest, prior_identity, txn, phase, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'intent', ?10, ?10)",
            {operation.op_id, operation.review_id, operation.root_path, operation.root_identity,
             operation.name, operation.bundle_hash, operation.prior_digest,
             operation.prior_identity, operation.txn, now});
        if (!row) return row;
        return store.execute(
            "INSERT INTO operation_events (op_id, seq, phase, detail, at) "
            "VALUES (?1, 0, 'intent', NULL, ?2)",
            {operation.op_id, now});
      });
  if (!written) return written;
  operation.phase = OperationPhase::Intent;
  return {};
}

Result<void, LibraryError> operation_phase_write(StateStore& store, std::string_view op_id,
                                                 OperationPhase phase,
                                                 const std::optional<std::string>& detail) {
  const std::int64_t now = store.now_seconds();
  const SqlValue id(op_id);
  const SqlValue text(phase_text(phase));
  const SqlValue note(detail);
  auto updated = store.execute(
      "UPDATE operations SET phase = ?2, detail = COALESCE(?3, detail), updated_at = ?4 "
      "WHERE op_id = ?1",
      {id, text, note, now});
  if (!updated) return updated;
  return store.execute(
      "INSERT INTO operation_events (op_id, seq, phase, detail, at)\n"
      "SELECT ?1, COALESCE(MAX(seq), -1) + 1, ?2, ?3, ?4 FROM operation_events WHERE op_id = ?1",
      {id, text, note, now});
}

Result<void, LibraryError> operation_phase_set(StateStore& store, InstallOperation& operation,
                                               OperationPhase phase,
                                               std::optional<std::string> detail) {
  if (phase == OperationPhase::RecoveryRequired) {
    auto row =
        store.query_row("SELECT phase, detail FROM operations WHERE op_id = ?1", {operation.op_id});
    if (!row) return unexpected(std::move(row).error());
    if (*row) {
      auto stored_phase = (*row)->text(0);
      auto stored_detail = (*row)->optional_text(1);
      if (!stored_phase) return unexpected(std::move(stored_phase).error());
      if (!stored_detail) return unexpected(std::move(stored_detail).error());
      if (*stored_phase == phase_text(phase) && *stored_detail == detail) {
        operation.phase = phase;
        return {};
      }
    }
  }
  auto written = store.with_transaction(TransactionMode::Deferred, [&] {
    return operation_phase_write(store, operation.op_id, phase, detail);
  });
  if (!written) return written;
  operation.phase = phase;
  return {};
}

Result<void, LibraryError> install_strategy_record(StateStore& store, InstallOperation& operation,
                                                   InstallStrategy strategy) {
  const std::string detail =
      std::string(install_text::kStrategyPrefix) + std::string(strategy_text(strategy));
  auto written =
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        auto set = store.execute("UPDATE operations SET strategy = ?2 WHERE op_id = ?1",
                                 {operation.op_id, strategy_text(strategy)});
        if (!set) return set;
        return operation_phase_write(store, operation.op_id, operation.phase, detail);
      });
  if (!written) return written;
  operation.strategy = strategy;
  return {};
}

Result<std::vector<InstallOperation>, LibraryError> operations_select(StateStore& store,
                                                                      OperationFilter filter) {
  std::string sql(kSelectColumns);
  sql += filter_condition(filter);
  sql += "ORDER BY created_at, op_id";
  auto rows = store.query_rows(sql);
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<InstallOperation> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto op = operation_from_row(row);
    if (!op) return unexpected(std::move(op).error());
    out.push_back(std::move(*op));
  }
  return out;
}

Result<std::vector<OperationSummary>, LibraryError> operations_list(StateStore& store) {
  auto rows = store.query_rows(
      "SELECT op_id, review_id, root_path, name, bundle_hash, phase, detail FROM operations "
      "ORDER BY created_at, op_id");
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<OperationSummary> out;
  for (const auto& row : *rows) {
    OperationSummary s;
    auto id = row.text(0), review = row.text(1), root = row.text(2), name = row.text(3),
         hash = row.text(4), phase = row.text(5);
    auto detail = row.optional_text(6);
    for (auto* r : {&id, &review, &root, &name, &hash, &phase}) {
      if (!*r) return unexpected(r->error());
    }
    if (!detail) return unexpected(std::move(detail).error());
    auto parsed = operation_phase_parse(*phase);
    if (!parsed) return unexpected(std::move(parsed).error());
    s.op_id = std::move(*id);
    s.review_id = std::move(*review);
    s.destination = *root + "/" + *name;
    s.bundle_hash = std::move(*hash);
    s.phase = *parsed;
    s.detail = std::move(*detail);
    out.push_back(std::move(s));
  }
  return out;
}

Result<void, LibraryError> operations_require_settled(StateStore& store) {
  auto unsettled = operations_select(store, OperationFilter::Unsettled);
  if (!unsettled) return unexpected(std::move(unsettled).error());
  if (unsettled->empty()) return {};
  std::string ids;
  for (const auto& op : *unsettled) {
    if (!ids.empty()) ids += ", ";
    ids += op.op_id;
  }
  return unexpected(
      LibraryError::recovery_required(std::string(install_text::kOperationsNeedAttention) + ids));
}

Result<std::optional<OperationPhase>, LibraryError> last_phase_before_recovery(
    StateStore& store, std::string_view op_id) {
  auto row = store.query_row(
      "SELECT phase FROM operation_events WHERE op_id = ?1 AND phase <> 'recovery_required'\n"
      "ORDER BY seq DESC LIMIT 1",
      {op_id});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<OperationPhase>{};
  auto text = (*row)->text(0);
  if (!text) return unexpected(std::move(text).error());
  auto phase = operation_phase_parse(*text);
  if (!phase) return unexpected(std::move(phase).error());
  return std::optional<OperationPhase>(*phase);
}

}  // namespace kestrom::core

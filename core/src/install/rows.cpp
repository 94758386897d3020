// The install engine's reads that other areas call: open reviews and unfinished operations.
#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::core::install_rows {

// COUNT(*) without GROUP BY yields one row even when nothing matches, so "no open review" is a 0
// in column 0, not an empty optional.
Result<std::optional<SqlRow>, LibraryError> reviews_open_count_read(StateStore& store,
                                                                    std::string_view root_path,
                                                                    std::string_view name) {
  return store.query_row(
      "SELECT COUNT(*) FROM reviews WHERE root_path = ?1 AND name = ?2 AND state = 'open'",
      {SqlValue(root_path), SqlValue(name)});
}

// Pending means every phase but the two final ones, so an operation stopped at 'recovery_required'
// still counts here.
Result<std::optional<SqlRow>, LibraryError> operations_pending_count_read(
    StateStore& store, std::string_view root_path, std::string_view name) {
  return store.query_row(
      "SELECT COUNT(*) FROM operations WHERE root_path = ?1 AND name = ?2 AND phase NOT IN "
      "('complete', 'rolled_back')",
      {SqlValue(root_path), SqlValue(name)});
}

Result<std::optional<SqlRow>, LibraryError> review_state_read(StateStore& store,
                                                              std::string_view review_id) {
  return store.query_row("SELECT state FROM reviews WHERE review_id = ?1", {SqlValue(review_id)});
}

Result<std::vector<SqlRow>, LibraryError> review_operation_phases_read(StateStore& store,
                                                                       std::string_view review_id) {
  return store.query_rows("SELECT phase FROM operations WHERE review_id = ?1",
                          {SqlValue(review_id)});
}

// Column 0 is the op_id and column 1 the location. The join drops rows whose operation is in any
// other phase: one at 'swapped' is not returned even if its digest matches.
Result<std::vector<SqlRow>, LibraryError> retained_complete_by_digest_read(
    StateStore& store, std::string_view digest) {
  return store.query_rows(
      "SELECT r.op_id, r.location FROM retained r JOIN operations o ON o.op_id = r.op_id\n"
      "WHERE r.digest = ?1 AND o.phase = 'complete'",
      {SqlValue(digest)});
}

// Removes the record only; nothing on disk at its location is touched here.
Result<void, LibraryError> retained_row_delete(StateStore& store, std::string_view op_id) {
  return store.execute("DELETE FROM retained WHERE op_id = ?1", {SqlValue(op_id)});
}

}  // namespace kestrom::core::install_rows

namespace kestrom::core {

// Only the review's own state can give Applied; its operations are read when that state is
// something else or the review has no row, which is not an error.
Result<ReviewProgress, LibraryError> review_status_read(EngineState& engine,
                                                        std::string_view review_id) {
  KESTROM_TRY_ASSIGN(auto review, install_rows::review_state_read(engine.store(), review_id));
  if (review) {
    KESTROM_TRY_ASSIGN(std::string state, review->text(0));
    if (state == "applied") return ReviewProgress::Applied;
  }
  KESTROM_TRY_ASSIGN(auto rows,
                     install_rows::review_operation_phases_read(engine.store(), review_id));
  bool unsettled = false;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string phase, row.text(0));
    // Outranks the other phases whatever the row order: 'swapped' followed by 'recovery_required'
    // gives RecoveryRequired, not Unsettled.
    if (phase == "recovery_required") return ReviewProgress::RecoveryRequired;
    // Sticky across rows: 'swapped' then 'rolled_back' stays unsettled.
    unsettled = unsettled || (phase != "complete" && phase != "rolled_back");
  }
  // With no operations the loop never runs, so the answer is NotApplied.
  return unsettled ? ReviewProgress::Unsettled : ReviewProgress::NotApplied;
}

}  // namespace kestrom::core

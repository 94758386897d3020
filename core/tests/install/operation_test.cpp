// The operation record: phases, events, strategies and the queries over them.
#include <gtest/gtest.h>

#include "install_fixture.hpp"
#include "kestrom/core/snapshots.hpp"

namespace kestrom::core::install_test {
namespace {

// Drives the operation record through an Engine opened on state_dir and checks what comes back,
// partly through the query functions and partly by SQL on the operations and operation_events
// tables. A test first calls make_operation, which records an intent, then usually moves the
// operation on with operation_phase_set and compares the events, the selected operations or the
// error texts. The events helper flattens one operation's rows into strings, so a whole history
// can be compared at once. Some tests also edit rows directly with SQL to reach states the record
// functions do not write here.
class OperationTest : public InstallTest {
 protected:
  // An operation row needs a review and a snapshot to refer to.
  InstallOperation make_operation(Engine& engine, const std::string& id) {
    // Operations made here share the kNew bundle, so a test that makes several relies on
    // snapshot_store accepting a bundle it was already given.
    auto bundle = make_bundle(kNew);
    snapshot_store(engine.state, bundle).value();
    const std::string hash = contracts::manifest_digest(bundle.manifest());
    // The id serves as review_id here and as op_id below, so one string ties the two rows together
    // and operations within a test need different ids.
    engine.state.store()
        .execute(
            "INSERT INTO reviews (review_id, bundle_hash, root_path, root_identity, name, "
            "created_at, expires_at, state) VALUES (?1, ?2, '/r', '-', 'demo', 0, 3600, 'open')",
            {id, hash})
        .value();
    InstallOperation op;
    op.op_id = id;
    op.review_id = id;
    op.root_path = "/r";
    op.root_identity = "-";
    op.name = "demo";
    op.bundle_hash = hash;
    // This is the name derived from the id, the case in which the row is expected to hold NULL.
    op.txn = transaction_folder_name(id);
    // Also writes the event "0 intent", which is why the first phase a test sets gets seq 1.
    install_intent_record(engine.state.store(), op).value();
    return op;
  }

  std::vector<std::string> events(Engine& engine, const std::string& id) {
    // Events refer to their operation by ordinal, so the id is translated first. An id without a
    // row makes the subquery NULL, which matches nothing, and the result is empty.
    auto rows = engine.state.store().query_rows(
        "SELECT seq, phase, detail FROM operation_events WHERE op_ordinal = (SELECT ordinal FROM "
        "operations WHERE op_id = ?1) ORDER BY seq",
        {id});
    std::vector<std::string> out;
    for (const auto& row : rows.value()) {
      // The detail may be NULL, and then the trailing part is left off: "1 staged" against "2
      // staged strategy exchange".
      auto detail = row.optional_text(2).value();
      out.push_back(std::to_string(row.integer(0).value()) + " " + row.text(1).value() +
                    (detail ? " " + *detail : ""));
    }
    return out;
  }
};

TEST_F(OperationTest, PhasesEventsAndRepeatedRecoveryRequired) {
  Engine engine(state_dir);
  auto op = make_operation(engine, "op-a");
  auto& store = engine.state.store();
  operation_phase_set(store, op, OperationPhase::Staged, std::nullopt).value();
  // Recording a strategy leaves the phase alone but adds an event of its own, under the current
  // phase.
  install_strategy_record(store, op, InstallStrategy::Exchange).value();
  operation_phase_set(store, op, OperationPhase::RecoveryRequired, std::string("x")).value();
  // Same phase and same detail as the event before, so nothing is added and no seq is used up: x,
  // x, y gives seq 3 for x and 4 for y.
  operation_phase_set(store, op, OperationPhase::RecoveryRequired, std::string("x")).value();
  operation_phase_set(store, op, OperationPhase::RecoveryRequired, std::string("y")).value();
  operation_phase_set(store, op, OperationPhase::Swapped, std::nullopt).value();
  EXPECT_EQ(
      events(engine, "op-a"),
      (std::vector<std::string>{"0 intent", "1 staged", "2 staged strategy exchange",
                                "3 recovery_required x", "4 recovery_required y", "5 swapped"}));
  // A phase without a detail keeps the row's detail.
  auto listed = operations_list(store).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].detail, "y");
  EXPECT_EQ(listed[0].destination, "/r/demo");
  // The newest event is swapped, written after the recovery_required ones, so the answer is not
  // the earlier staged.
  EXPECT_EQ(last_phase_before_recovery(store, "op-a").value(), OperationPhase::Swapped);
  auto selected = operations_select(store, OperationFilter::Unsettled).value();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].strategy, InstallStrategy::Exchange);
}

// The transaction folder the id names is left out of the row and read back as that name; any
// other folder (a row an older program wrote with its own) is kept as it is.
TEST_F(OperationTest, TheTransactionFolderIsStoredOnlyWhereTheIdDoesNotNameIt) {
  Engine engine(state_dir);
  auto& store = engine.state.store();
  make_operation(engine, "op-a");
  make_operation(engine, "op-b");
  // Written past the record functions, to get a row whose folder differs from the one its id
  // names.
  store.execute("UPDATE operations SET txn = '.elsewhere' WHERE op_id = 'op-b'").value();
  auto stored = store.query_rows("SELECT txn IS NULL FROM operations ORDER BY op_id").value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].integer(0).value(), 1);
  auto selected = operations_select(store, OperationFilter::Unsettled).value();
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].txn, transaction_folder_name("op-a"));
  EXPECT_EQ(selected[1].txn, ".elsewhere");
}

TEST_F(OperationTest, SelectOrderSettledAndUnknownPhase) {
  contracts::ManualClock clock(1'000'000);  // every operation in the same second
  Engine engine(state_dir, &clock);
  auto& store = engine.state.store();
  // Created in the order b, a, c, so the expected a before b cannot come from insertion order.
  auto b = make_operation(engine, "op-b");
  auto a = make_operation(engine, "op-a");
  auto c = make_operation(engine, "op-c");
  // Complete is settled and drops op-c from the selection, while recovery_required still counts as
  // unsettled.
  operation_phase_set(store, c, OperationPhase::Complete, std::nullopt).value();
  operation_phase_set(store, a, OperationPhase::RecoveryRequired, std::string("why")).value();
  auto unsettled = operations_select(store, OperationFilter::Unsettled).value();
  ASSERT_EQ(unsettled.size(), 2u);
  EXPECT_EQ(unsettled[0].op_id, "op-a");  // same second: by id
  EXPECT_EQ(unsettled[1].op_id, "op-b");
  EXPECT_EQ(operations_select(store, OperationFilter::RecoveryRequired)->size(), 1u);
  EXPECT_EQ(operations_require_settled(store).error().display(),
            "recovery required: operations need attention before new changes: op-a, op-b");

  // The phase text is case-sensitive, so this row can no longer be read. The whole listing fails
  // rather than leaving the row out.
  store.execute("UPDATE operations SET phase = 'Complete' WHERE op_id = 'op-b'").value();
  auto listed = operations_list(store);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "incompatible state: unknown phase Complete");
  // The unsettled query fails too, so an unknown phase is not quietly taken for a settled one.
  EXPECT_FALSE(operations_select(store, OperationFilter::Unsettled));
}

// Interleaved operations keep their own events and seqs, each operation's events together in
// the order the operations began; a phase of an operation that has no row records nothing.
TEST_F(OperationTest, EventsOfInterleavedOperationsAndOfAnOperationWithoutARow) {
  Engine engine(state_dir);
  auto& store = engine.state.store();
  auto b = make_operation(engine, "op-b");
  auto a = make_operation(engine, "op-a");
  operation_phase_set(store, a, OperationPhase::Staged, std::nullopt).value();
  operation_phase_set(store, b, OperationPhase::Staged, std::nullopt).value();
  operation_phase_set(store, a, OperationPhase::Swapped, std::nullopt).value();
  EXPECT_EQ(events(engine, "op-a"),
            (std::vector<std::string>{"0 intent", "1 staged", "2 swapped"}));
  EXPECT_EQ(events(engine, "op-b"), (std::vector<std::string>{"0 intent", "1 staged"}));
  // There is no ORDER BY, so the expectation rests on rows being read in key order, ordinal then
  // seq. op-b began first and leads, although the phases were written alternately.
  auto in_key_order = store
                          .query_rows(
                              "SELECT (SELECT op_id FROM operations WHERE ordinal = e.op_ordinal), "
                              "e.seq FROM operation_events e")
                          .value();
  std::vector<std::string> order;
  for (const auto& row : in_key_order) {
    order.push_back(row.text(0).value() + " " + std::to_string(row.integer(1).value()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"op-b 0", "op-b 1", "op-a 0", "op-a 1", "op-a 2"}));
  EXPECT_EQ(last_phase_before_recovery(store, "op-b").value(), OperationPhase::Staged);

  EXPECT_FALSE(operation_phase_write(store, "op-none", OperationPhase::Staged, std::nullopt));
  // Three events of op-a and two of op-b: the refused write left none behind.
  EXPECT_EQ((*store.query_row("SELECT COUNT(*) FROM operation_events"))->integer(0).value(), 5);
}

}  // namespace
}  // namespace kestrom::core::install_test

#include "journal/operations_guard.hpp"

#include <array>
#include <string>

#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

namespace {

constexpr std::array<std::string_view, 8> kPhases = {"intent",      "staged",           "swapping",
                                                     "swapped",     "retained",         "complete",
                                                     "rolled_back", "recovery_required"};

}  // namespace

// Reads the rows of `operations` until the install engine's own guard is on main.
Result<void, LibraryError> journal_operations_require_settled(StateStore& store) {
  auto rows = store.query_rows(
      "SELECT op_id, phase FROM operations WHERE phase NOT IN ('complete', 'rolled_back') "
      "ORDER BY created_at, op_id");
  if (!rows) return unexpected(std::move(rows).error());
  std::string ids;
  for (const auto& row : *rows) {
    auto id = row.text(0);
    if (!id) return unexpected(std::move(id).error());
    auto phase = row.text(1);
    if (!phase) return unexpected(std::move(phase).error());
    bool known = false;
    for (auto p : kPhases) known = known || (p == *phase);
    if (!known) return unexpected(LibraryError::incompatible_state("unknown phase " + *phase));
    if (!ids.empty()) ids += ", ";
    ids += *id;
  }
  if (ids.empty()) return {};
  return unexpected(
      LibraryError::recovery_required("operations need attention before new changes: " + ids));
}

}  // namespace kestrom::core

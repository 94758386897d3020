#include "journal/operations_guard.hpp"

#include <string>

#include "kestrom/core/install/operation.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

// The install engine's unsettled operations, oldest first; an unknown phase text fails there.
Result<void, LibraryError> journal_operations_require_settled(StateStore& store) {
  auto unsettled = operations_select(store, OperationFilter::Unsettled);
  if (!unsettled) return unexpected(std::move(unsettled).error());
  if (unsettled->empty()) return {};
  std::string ids;
  for (const auto& operation : *unsettled) {
    if (!ids.empty()) ids += ", ";
    ids += operation.op_id;
  }
  return unexpected(
      LibraryError::recovery_required("operations need attention before new changes: " + ids));
}

}  // namespace kestrom::core

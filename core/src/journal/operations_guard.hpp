// The install half of the settle guard: no library change starts while an install operation is
// unsettled.
#pragma once

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class StateStore;

Result<void, LibraryError> journal_operations_require_settled(StateStore& store);

}  // namespace kestrom::core

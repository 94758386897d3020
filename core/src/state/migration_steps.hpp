// The data steps that carry older records into newer tables during a migration.
#pragma once

#include <cstdint>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {
class StateStore;
}

namespace kestrom::core::detail {

// Runs the data step of `version`, if it has one, inside the migration's transaction.
Result<void, LibraryError> migrate_data(StateStore& store, std::int64_t version);

}  // namespace kestrom::core::detail

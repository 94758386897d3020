/*
 * Reaches the engine's store and directory for the journal code, through nothing but the class's
 * own accessors.
 */
#include "journal/engine_access.hpp"

#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::core::detail {

StateStore& journal_store(EngineState& engine) { return engine.store(); }

std::filesystem::path journal_state_dir(const EngineState& engine) { return engine.path(); }

}  // namespace kestrom::core::detail

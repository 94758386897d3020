// What the journals use of the engine state: its store and its directory.
#pragma once

#include <filesystem>

namespace kestrom::core {
class EngineState;
class StateStore;
}  // namespace kestrom::core

namespace kestrom::core::detail {

StateStore& journal_store(EngineState& engine);
std::filesystem::path journal_state_dir(const EngineState& engine);

}  // namespace kestrom::core::detail

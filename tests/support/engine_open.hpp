// Opening an engine state directory in a test. A test cannot go on without its engine, so a
// failure prints the reason and ends the program; the clock is the test's own when it gives one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::testing {

inline core::EngineState engine_open_or_abort(const std::filesystem::path& state_dir,
                                              const contracts::Clock* clock = nullptr) {
  core::EngineOpenOptions options;
  options.clock = clock;
  auto engine = core::engine_state_open(state_dir, options);
  if (!engine) {
    std::fprintf(stderr, "engine open failed: %s\n", engine.error().display().c_str());
    std::abort();
  }
  return std::move(*engine);
}

}  // namespace kestrom::testing

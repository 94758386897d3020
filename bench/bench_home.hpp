// What the benchmarks that build a person's home share: the home with its engine state, removed
// when the program ends, and a file writer.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::bench {

// A home folder below `base`, with the engine state opened on it (closed before the removal).
struct BenchHome {
  std::filesystem::path base;
  std::filesystem::path home;
  std::optional<core::EngineState> state;
  ~BenchHome() {
    state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
};

// Writes `bytes` to `path`, its folders made first.
inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kestrom::bench

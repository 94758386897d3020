// An install context over an opened engine: the state directory opened as a root, and the
// snapshot store, library roots, skill records and journals as neighbours.
#pragma once

#include <memory>

#include "install/context.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

class InstallSession {
 public:
  static Result<std::unique_ptr<InstallSession>, LibraryError> open(EngineState& engine);
  ~InstallSession();
  InstallContext& context() { return *context_; }

 private:
  InstallSession() = default;
  // Declared first so it outlives the neighbours and the context that use it.
  std::unique_ptr<platform::WorkerPool> workers_;
  std::unique_ptr<InstallNeighbours> neighbours_;
  std::unique_ptr<InstallContext> context_;
};

}  // namespace kestrom::core::detail

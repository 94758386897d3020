// The install engine's operations on an opened EngineState, with the real neighbours.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install/context.hpp"
#include "kestrom/core/install/finish.hpp"
#include "kestrom/core/install/recovery.hpp"
#include "kestrom/core/install/review.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;

// An install context over an opened engine: the state directory opened as a root, and the
// snapshot store, library roots, skill records and journals as neighbours.
class InstallSession {
 public:
  static Result<std::unique_ptr<InstallSession>, LibraryError> open(EngineState& engine);
  ~InstallSession();
  InstallContext& context() { return *context_; }

 private:
  InstallSession() = default;
  std::unique_ptr<InstallNeighbours> neighbours_;
  std::unique_ptr<InstallContext> context_;
};

Result<InstallReview, LibraryError> review_create_for_root_kind(
    EngineState& engine, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind);
Result<InstallReview, LibraryError> review_create(EngineState& engine, const ReviewSource& source,
                                                  const std::string& destination_root,
                                                  const std::optional<std::string>& name);
Result<InstallOutcome, LibraryError> review_apply(EngineState& engine,
                                                  const std::string& review_id);
Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(EngineState& engine);
Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(EngineState& engine,
                                                                  const std::string& id,
                                                                  const std::string& path);

}  // namespace kestrom::core

// Settling interrupted installs from what is on disk, and the person's way out of a state that
// recovery refused to guess.
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install/context.hpp"
#include "kestrom/core/install/phase.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

struct InstallRecoveryOutcome {
  std::string operation_id;
  OperationPhase from = OperationPhase::Intent;
  OperationPhase to = OperationPhase::Intent;
  std::string detail;
};

// Settles every unsettled operation, oldest first: finishes it forward, rolls it back, or, when
// tree digests prove nothing, records "recovery_required" and removes nothing.
Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(InstallContext& ctx);

// Keeps what is at `path` now for the interrupted install (or file journal) `id`, puts every
// other copy aside and settles the change. Never changes the destination folder.
Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(InstallContext& ctx,
                                                                  const std::string& id,
                                                                  const std::string& path);

}  // namespace kestrom::core

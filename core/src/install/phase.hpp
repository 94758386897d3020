// The strategies of an install operation and the stored texts of phases and strategies.
#pragma once

#include <optional>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// Exact, case-sensitive match of one of the eight stored texts; any other text is
// IncompatibleState "unknown phase {}".
Result<OperationPhase, LibraryError> operation_phase_from_text(std::string_view text);

// How the destination is changed; stored in `operations.strategy`.
enum class InstallStrategy {
  Fresh,           // no prior version: rename the staged folder into place
  Exchange,        // atomic swap of the staged folder and the destination
  TwoStep,         // move the destination aside, then rename the staged folder into place
  PerFilePrepare,  // the destination is held open: copy it aside first
  PerFile,         // rewrite the held destination file by file
};

std::string_view strategy_text(InstallStrategy strategy);
std::optional<InstallStrategy> strategy_from_text(std::string_view text);

}  // namespace kestrom::core::detail

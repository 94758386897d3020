// The phases and strategies of an install operation, with their stored texts.
#pragma once

#include <optional>
#include <string_view>

namespace kestrom::core {

// In order of a run that goes to its end: intent, staged, swapping, swapped, retained, complete.
// rolled_back and recovery_required end a run that did not.
enum class OperationPhase {
  Intent,
  Staged,
  Swapping,
  Swapped,
  Retained,
  Complete,
  RolledBack,
  RecoveryRequired,
};

// The text stored in `operations.phase` and `operation_events.phase`.
std::string_view phase_text(OperationPhase phase);

// Exact, case-sensitive match of one of the eight stored texts.
std::optional<OperationPhase> phase_from_text_opt(std::string_view text);

// Settled operations no longer hold back new library changes.
constexpr bool phase_is_settled(OperationPhase phase) {
  return phase == OperationPhase::Complete || phase == OperationPhase::RolledBack;
}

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

}  // namespace kestrom::core

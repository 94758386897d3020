#include "kestrom/core/install/phase.hpp"

#include <array>
#include <utility>

namespace kestrom::core {
namespace {

constexpr std::array<std::pair<OperationPhase, std::string_view>, 8> kPhases{{
    {OperationPhase::Intent, "intent"},
    {OperationPhase::Staged, "staged"},
    {OperationPhase::Swapping, "swapping"},
    {OperationPhase::Swapped, "swapped"},
    {OperationPhase::Retained, "retained"},
    {OperationPhase::Complete, "complete"},
    {OperationPhase::RolledBack, "rolled_back"},
    {OperationPhase::RecoveryRequired, "recovery_required"},
}};

constexpr std::array<std::pair<InstallStrategy, std::string_view>, 5> kStrategies{{
    {InstallStrategy::Fresh, "fresh"},
    {InstallStrategy::Exchange, "exchange"},
    {InstallStrategy::TwoStep, "two_step"},
    {InstallStrategy::PerFilePrepare, "per_file_prepare"},
    {InstallStrategy::PerFile, "per_file"},
}};

}  // namespace

std::string_view phase_text(OperationPhase phase) {
  for (const auto& [p, text] : kPhases) {
    if (p == phase) return text;
  }
  return "recovery_required";
}

std::optional<OperationPhase> phase_from_text_opt(std::string_view text) {
  for (const auto& [p, t] : kPhases) {
    if (t == text) return p;
  }
  return std::nullopt;
}

std::string_view strategy_text(InstallStrategy strategy) {
  for (const auto& [s, text] : kStrategies) {
    if (s == strategy) return text;
  }
  return "fresh";
}

std::optional<InstallStrategy> strategy_from_text(std::string_view text) {
  for (const auto& [s, t] : kStrategies) {
    if (t == text) return s;
  }
  return std::nullopt;
}

}  // namespace kestrom::core

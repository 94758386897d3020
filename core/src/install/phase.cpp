/*
 * Maps phases and strategies to the texts stored in the database and back. Each enum has one
 * table: writing indexes it by the enum's value, reading searches it for the text. The
 * compile-time checks on size and order are what make the indexing valid. The SQL in operation.cpp
 * spells some of these phase texts out, so a text changed here must change there too.
 */
#include "install/phase.hpp"

#include <array>
#include <utility>

#include "install/texts.hpp"

namespace kestrom::core {
namespace {

// Each table is indexed by its enum, so its rows must stand in enum order.
template <typename Table>
constexpr bool texts_in_enum_order(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Compares each row's enum value with its position, so two swapped rows stop the build instead
    // of storing the wrong text.
    if (static_cast<std::size_t>(table[i].first) != i) return false;
  }
  return true;
}

// Sized by deduction: a phase or strategy added to its enum without a text here fails the
// static_asserts below.
constexpr std::array kPhases{
    std::pair{OperationPhase::Intent, std::string_view("intent")},
    std::pair{OperationPhase::Staged, std::string_view("staged")},
    std::pair{OperationPhase::Swapping, std::string_view("swapping")},
    std::pair{OperationPhase::Swapped, std::string_view("swapped")},
    std::pair{OperationPhase::Retained, std::string_view("retained")},
    std::pair{OperationPhase::Complete, std::string_view("complete")},
    std::pair{OperationPhase::RolledBack, std::string_view("rolled_back")},
    std::pair{OperationPhase::RecoveryRequired, std::string_view("recovery_required")},
};
// Eight rows, so RecoveryRequired must have the value 7 and stay the last phase.
static_assert(kPhases.size() == static_cast<std::size_t>(OperationPhase::RecoveryRequired) + 1);
static_assert(texts_in_enum_order(kPhases));

constexpr std::array kStrategies{
    std::pair{detail::InstallStrategy::Fresh, std::string_view("fresh")},
    std::pair{detail::InstallStrategy::Exchange, std::string_view("exchange")},
    std::pair{detail::InstallStrategy::TwoStep, std::string_view("two_step")},
    std::pair{detail::InstallStrategy::PerFilePrepare, std::string_view("per_file_prepare")},
    std::pair{detail::InstallStrategy::PerFile, std::string_view("per_file")},
};
static_assert(kStrategies.size() == static_cast<std::size_t>(detail::InstallStrategy::PerFile) + 1);
static_assert(texts_in_enum_order(kStrategies));

}  // namespace

// The index is not range-checked; `phase` must be one of the enum's named values.
std::string_view phase_text(OperationPhase phase) {
  return kPhases[static_cast<std::size_t>(phase)].second;
}

namespace detail {

Result<OperationPhase, LibraryError> operation_phase_from_text(std::string_view text) {
  for (const auto& [phase, stored] : kPhases) {
    if (stored == text) return phase;
  }
  return unexpected(LibraryError::incompatible_state(install_texts::unknown_phase(text)));
}

std::string_view strategy_text(InstallStrategy strategy) {
  return kStrategies[static_cast<std::size_t>(strategy)].second;
}

// Unlike the phase lookup, leaves the error to the caller: operation_from_row turns none into
// incompatible_state.
std::optional<InstallStrategy> strategy_from_text(std::string_view text) {
  for (const auto& [strategy, stored] : kStrategies) {
    if (stored == text) return strategy;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace kestrom::core

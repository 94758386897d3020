// The sync engine's rule over the library setup's planned actions. Kept apart from sync.hpp
// because it needs the stored setup records.
#pragma once

#include <span>

#include "kestrom/contracts/stored/setup.hpp"

namespace kestrom::core {

// Whether an equal action is already in the plan (same form, same paths and switches).
bool setup_action_planned(const contracts::SetupAction& action,
                          std::span<const contracts::SetupAction> planned);

}  // namespace kestrom::core

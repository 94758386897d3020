// The file-journal half of keeping the current state after an interrupted change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// None when no stored journal has the id; else the journal's kept items after the resolution.
Result<std::optional<std::vector<KeptItem>>, LibraryError> journal_keep_current_at(
    EngineState& engine, const std::string& id, const std::string& path);

}  // namespace kestrom::core::detail

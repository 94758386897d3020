// Value rules shared by the checks of the stored and group records.
#pragma once

#include <cstdint>

namespace kestrom::contracts::detail {

// Versions, generations and membership versions: 1 to 2,147,483,647 wherever they are checked.
bool stored_version_in_range(std::int64_t value);

}  // namespace kestrom::contracts::detail

// The empty marker `onboarding.pending` in the profile folder: guided setup was started on this
// profile and has not finished, so the next bare `kestrom` offers it again.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// Makes the profile folder (0700, with its missing parents) and the marker in it, leaving a
// marker that is already there as it is; gives the marker's path.
Result<std::string, core::LibraryError> onboarding_pending_mark(const CommandLine& line);
// Removes the marker; one that is not there is no failure.
Result<void, core::LibraryError> onboarding_pending_clear(std::string_view marker_path);

}  // namespace kestrom::cli

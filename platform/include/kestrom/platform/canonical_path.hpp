// The canonical form of a path: absolute, every link resolved, through the file system.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// Fails with the operating system's cause, for example when the path does not exist.
Result<std::string, Cause> canonical_path_of(std::string_view path);

}  // namespace kestrom::platform

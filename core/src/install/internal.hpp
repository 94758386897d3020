// Helpers shared by the install engine's translation units.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core::install_detail {

// The core's conversion of a platform failure (in use becomes Busy, and so on).
LibraryError from_platform(const platform::PlatformError& error);

// "a" + "/" + "b", with exactly one '/' between the parts.
std::string join(std::string_view a, std::string_view b);

// Component-wise: `inner` equals `outer` or lies below it.
bool path_within(std::string_view inner, std::string_view outer);

}  // namespace kestrom::core::install_detail

// Relative and absolute path texts as the install engine joins and compares them.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::detail {

// "a" + "/" + "b", with exactly one '/' between the parts.
std::string install_path_join(std::string_view a, std::string_view b);

// Component-wise: `inner` equals `outer` or lies below it.
bool install_path_within(std::string_view inner, std::string_view outer);

}  // namespace kestrom::core::detail

// Relative and absolute path texts as the install engine joins and compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/manifest.hpp"

namespace kestrom::core::detail {

// "a" + "/" + "b", with exactly one '/' between the parts.
std::string install_path_join(std::string_view a, std::string_view b);

// Component-wise: `inner` equals `outer` or lies below it.
bool install_path_within(std::string_view inner, std::string_view outer);

// Every folder on the paths of a manifest's files, each once, in the order the paths first reach
// it, so a folder comes before the folders inside it: "a", "a/b" for "a/b/c".
std::vector<std::string> install_manifest_folders(const std::vector<contracts::WireEntry>& files);

}  // namespace kestrom::core::detail

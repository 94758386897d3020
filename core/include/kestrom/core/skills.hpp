// Skill management: the names of skills, the paths, folders and witnesses the library code
// compares and scans, and the records of skills and their metadata.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// ---- paths and comparisons -----------------------------------------------------------------

// The canonical form of the path's longest existing part followed by the names that do not exist
// yet, in path order; the path unchanged when no ancestor resolves. Never fails.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);

// The canonical path, or the path itself when it cannot be canonicalized.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

// Equality of path components: repeated separators and "." do not matter, ".." and names compare
// exactly.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the leading components of `path` equal the components of `prefix` (equal counts).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace kestrom::core

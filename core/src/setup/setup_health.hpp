// The tree witness and the shared library scan that the setup health, its repair and its apply
// share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core::detail {

// The most entries one witness describes.
inline constexpr std::size_t kSetupWitnessBudget = 200'000;

// SHA-256 of a description of the tree at the path, links not followed, three folder levels
// entered; "missing" described for an absent path. Unsupported past the entry budget.
Result<std::string, LibraryError> setup_tree_witness(const std::filesystem::path& path);

// The skill folders below the shared library, links followed only into the personal store.
std::vector<FoundSkillFolder> library_skills_scan(const std::filesystem::path& shared,
                                                  const std::filesystem::path& store_canonical);

}  // namespace kestrom::core::detail

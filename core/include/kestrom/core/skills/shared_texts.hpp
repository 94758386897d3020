// The texts of skill management that other areas give for the same refusal: an agent switch of a
// skill outside the library or of an inactive one, a skill whose record is gone.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::skills_texts {

inline constexpr std::string_view kMoveIntoSharedLibrary =
    "move this skill into the shared library first; independent agent folders are not removed by "
    "availability controls";
inline constexpr std::string_view kActivateBeforeSwitching =
    "activate this skill before changing individual agent switches";
// "unknown skill {id}; refresh the library"
std::string unknown_skill(std::string_view local_id);

}  // namespace kestrom::core::skills_texts

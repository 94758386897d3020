// Every fixed text of the groups area.
#pragma once

#include <string_view>

namespace kestrom::core::groups_texts {

// ---- stopping and including followed groups
inline constexpr std::string_view kInvalidGroupOrSkill = "invalid group or skill";
inline constexpr std::string_view kGroupNotFollowed = "this account does not follow the group";
inline constexpr std::string_view kWholeGroupStopped =
    "this whole group is stopped on this computer; sync the group here again first";

}  // namespace kestrom::core::groups_texts

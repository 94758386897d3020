// Fixed texts of the host's group skill change methods.
#pragma once

#include <string_view>

namespace kestrom::host::group_change_texts {

// These codes go in the error's code field and the longer texts below in its message. The change
// arms and the history arms share them, so an edit here alters the answers of both.
inline constexpr std::string_view kConfirmationRequiredCode = "confirmation_required";
inline constexpr std::string_view kUnsupportedCode = "unsupported";
inline constexpr std::string_view kInvalidInputCode = "invalid_input";
inline constexpr std::string_view kGroupsNotAvailable =
    "following groups is not available on this service yet";
// A confirmation text names the key that its arm checks. Renaming a key means changing the text
// and the confirmation_check call together.
inline constexpr std::string_view kConfirmDelete =
    "this deletes the skill for everyone in the group; confirm with affectsGroup";
inline constexpr std::string_view kConfirmNewVersion =
    "this creates a new version for everyone in the group; confirm with affectsGroup";
inline constexpr std::string_view kConfirmPermanent =
    "this removes the version for good and it cannot be restored; confirm with permanent";
inline constexpr std::string_view kExpectedVisibilityRequired = "expectedVisibility is required";
// The two choices are also spelled out in expected_visibility_param and have to match it.
inline constexpr std::string_view kExpectedVisibilityChoices =
    "expectedVisibility must be public or private";
inline constexpr std::string_view kExpectedRevisionRequired = "expectedRevisionId is required";
// Also the answer for a negative or non-numeric version, and for an audience that is not an
// object.
inline constexpr std::string_view kAudienceVersionRequired = "audience.groupVersion is required";
inline constexpr std::string_view kAudienceVisibilityRequired = "audience.visibility is required";

}  // namespace kestrom::host::group_change_texts

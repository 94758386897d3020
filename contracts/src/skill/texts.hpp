// The fixed texts of the skill record checks.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrom::contracts::skill_texts {

// A view, so a caller that returns an error string must copy it.
inline constexpr std::string_view kAccountNotUuid = "account and device must be UUIDs";

// The metadata refusals: "metadata: " and what is wrong.
inline std::string metadata_names_invalid(std::size_t max_name, std::size_t max_description) {
  // Both limits are passed in, so the message follows the values the check really used.
  return fmt::format(
      "metadata: display name is 1\xe2\x80\x93{max_name} characters and description at most "
      "{max_description}",
      fmt::arg("max_name", max_name), fmt::arg("max_description", max_description));
}
// One text serves several provenance fields and does not say which one failed.
inline std::string metadata_provenance_too_long() { return "metadata: provenance field length"; }
inline std::string metadata_copied_from_invalid() { return "metadata: copiedFromSkillId"; }
inline std::string metadata_source_without_scheme() { return "metadata: sourceUrl needs a scheme"; }

inline std::string skill_not_personal(std::string_view skill_id) {
  // The id is quoted as received and may itself be the malformed part, so it need not look like a
  // UUID.
  return fmt::format("skill {skill_id} is not a valid personal skill",
                     fmt::arg("skill_id", skill_id));
}

}  // namespace kestrom::contracts::skill_texts

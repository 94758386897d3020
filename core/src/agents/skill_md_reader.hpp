// The front matter of a SKILL.md as the agents' discovery reads it: skill management's
// `skill_md_parse`, of which only the name and description are kept.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

struct SkillMdFrontMatter {
  std::string name;
  std::string description;
};

namespace detail {
Result<SkillMdFrontMatter, LibraryError> skill_md_front_matter(std::string_view text);
}  // namespace detail

}  // namespace kestrom::core

// The front matter of a SKILL.md as skill management's `skill_md_parse` reads it. The agents'
// discovery code needs only the name and description; the parser is installed by skill
// management (until it is, every SKILL.md reads as one whose front matter does not parse).
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

namespace detail {
// Parses with the installed parser; Input "no SKILL.md parser" when none is installed.
Result<SkillMdFrontMatter, LibraryError> skill_md_front_matter(std::string_view text);
}  // namespace detail

}  // namespace kestrom::core

#include "agents/skill_md_reader.hpp"

#include "kestrom/core/skills.hpp"

namespace kestrom::core::detail {

Result<SkillMdFrontMatter, LibraryError> skill_md_front_matter(std::string_view text) {
  return skill_md_parse(text).transform([](SkillMdParts parts) {
    return SkillMdFrontMatter{std::move(parts.name), std::move(parts.description)};
  });
}

}  // namespace kestrom::core::detail

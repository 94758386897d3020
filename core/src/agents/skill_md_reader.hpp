// The front matter of a SKILL.md as the agents' discovery reads it: skill management's
// `skill_md_parse`, of which only the name and description are kept.
#pragma once

#include <memory>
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

// While it lives, each SKILL.md text read on this thread is parsed once: a listing's walk and
// Pi's discovery both read every skill's front matter. Looked up by the whole text, so an edited
// file is parsed again. Scopes nest; an inner one shares the outer one's memory.
class SkillMdParseMemo {
 public:
  SkillMdParseMemo();
  ~SkillMdParseMemo();
  SkillMdParseMemo(const SkillMdParseMemo&) = delete;
  SkillMdParseMemo& operator=(const SkillMdParseMemo&) = delete;

  struct Memory;

 private:
  std::unique_ptr<Memory> owned_;  // empty in a nested scope
};

}  // namespace kestrom::core

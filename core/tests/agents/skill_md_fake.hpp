// A stand-in for skill management's SKILL.md parser: front matter between "---" lines with
// non-empty `name:` and `description:` lines.
#pragma once

#include <sstream>

#include "agents/skill_md_reader.hpp"

namespace kestrom::core::testing {

// Reads the text line by line and returns the name and description once the closing line is met;
// FakeSkillMdParser keeps this function installed as the parser for its own lifetime.
inline Result<SkillMdFrontMatter, LibraryError> fake_skill_md_parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != "---") return unexpected(LibraryError::input("no front"));
  SkillMdFrontMatter out;
  while (std::getline(in, line)) {
    if (line == "---") {
      // An empty field ends in the same error as a missing closing line.
      if (out.name.empty() || out.description.empty()) break;
      return out;
    }
    if (line.starts_with("name: ")) out.name = line.substr(6);
    if (line.starts_with("description: ")) out.description = line.substr(13);
  }
  return unexpected(LibraryError::input("bad front"));
}

// The destructor installs null, not the earlier parser, so two of these must not overlap.
struct FakeSkillMdParser {
  FakeSkillMdParser() { skill_md_parser_install(&fake_skill_md_parse); }
  ~FakeSkillMdParser() { skill_md_parser_install(nullptr); }
};

}  // namespace kestrom::core::testing

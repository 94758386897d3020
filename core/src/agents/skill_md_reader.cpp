#include "agents/skill_md_reader.hpp"

#include <atomic>

#include "agents/editor_texts.hpp"

namespace kestrom::core {

namespace {
std::atomic<SkillMdParseFn> installed{nullptr};
}  // namespace

void skill_md_parser_install(SkillMdParseFn parse) { installed.store(parse); }

namespace detail {

Result<SkillMdFrontMatter, LibraryError> skill_md_front_matter(std::string_view text) {
  const SkillMdParseFn parse = installed.load();
  if (parse == nullptr)
    return unexpected(LibraryError::input(std::string(agent_editor_texts::kNoSkillMdParser)));
  return parse(text);
}

}  // namespace detail
}  // namespace kestrom::core

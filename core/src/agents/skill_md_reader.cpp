#include "agents/skill_md_reader.hpp"

#include <unordered_map>

#include "kestrom/core/skills.hpp"

namespace kestrom::core {

struct SkillMdParseMemo::Memory {
  std::unordered_map<std::string, Result<SkillMdFrontMatter, LibraryError>> parsed;
};

namespace {
thread_local SkillMdParseMemo::Memory* active_skill_md_parses = nullptr;
}  // namespace

SkillMdParseMemo::SkillMdParseMemo() {
  if (active_skill_md_parses != nullptr) return;
  owned_ = std::make_unique<Memory>();
  active_skill_md_parses = owned_.get();
}

SkillMdParseMemo::~SkillMdParseMemo() {
  if (owned_ != nullptr) active_skill_md_parses = nullptr;
}

namespace detail {

Result<SkillMdFrontMatter, LibraryError> skill_md_front_matter(std::string_view text) {
  const auto parse = [&]() {
    return skill_md_parse(text).transform([](SkillMdParts parts) {
      return SkillMdFrontMatter{std::move(parts.name), std::move(parts.description)};
    });
  };
  if (active_skill_md_parses == nullptr) return parse();
  auto& parsed = active_skill_md_parses->parsed;
  if (const auto found = parsed.find(std::string(text)); found != parsed.end()) {
    return found->second;
  }
  return parsed.emplace(std::string(text), parse()).first->second;
}

}  // namespace detail

}  // namespace kestrom::core

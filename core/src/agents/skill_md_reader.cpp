#include "kestrom/core/agents/skill_md_reader.hpp"

#include <unordered_map>

#include "kestrom/contracts/text_hash.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core {

// Looked up by the text as a view: a file asked about again costs no copy of its text.
struct SkillMdParseMemo::Memory {
  std::unordered_map<std::string, Result<SkillMdFront, LibraryError>, contracts::TextHash,
                     std::equal_to<>>
      parsed;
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

Result<SkillMdFront, LibraryError> skill_md_front_matter(std::string_view text) {
  if (active_skill_md_parses == nullptr) return skill_md_front_parse(text);
  auto& parsed = active_skill_md_parses->parsed;
  if (const auto found = parsed.find(text); found != parsed.end()) return found->second;
  return parsed.emplace(std::string(text), skill_md_front_parse(text)).first->second;
}

}  // namespace detail

}  // namespace kestrom::core

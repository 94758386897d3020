// The front matter of a SKILL.md as the agents' discovery reads it: skill management's
// `skill_md_front_parse`, remembered by text while a parse memo is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core {

namespace detail {
Result<SkillMdFront, LibraryError> skill_md_front_matter(std::string_view text);
}  // namespace detail

// A SKILL.md read whole (at most a mebibyte): the SHA-256 of its bytes and their front matter
// (none when it does not parse).
struct SkillMdBytesRead {
  std::string sha256;
  std::optional<SkillMdFront> front;
};
// Reads kept by their resolved paths: Pi's discovery reads the shared library's SKILL.md files
// on a listing's helper thread, and the listing takes them instead of reading them again.
using SkillMdBytesReads = std::unordered_map<std::string, SkillMdBytesRead>;
// A SKILL.md is read no further than this.
inline constexpr std::uint64_t kSkillMdMaxBytes = 1'048'576;

// The summary skill_description_summary_of_bytes gives of `skill_md` when its bytes are those
// `read` was made of.
struct DiscoveredSkillSummary;
DiscoveredSkillSummary skill_description_summary_of_read(const std::filesystem::path& skill_md,
                                                         SkillMdBytesRead read);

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

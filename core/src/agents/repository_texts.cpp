// The refusal and conflict text of repository-synced skills.
#include "kestrom/core/agents/repository_texts.hpp"

#include "agents/texts.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::core {

namespace texts = agents_texts;

// The comparison is exact, so any kind other than "github" gets the general wording. Both labels
// fit after "synced from": "synced from GitHub" or "synced from its repository".
std::string repository_source_label(const contracts::SourceLink& source) {
  return std::string(source.kind == texts::kGitHubProvider ? texts::kGitHubLabel
                                                           : texts::kItsRepositoryLabel);
}

LibraryError synced_skill_refusal(const contracts::SourceLink& source) {
  return LibraryError::refused(
      refusal::kSyncedSkill,
      texts::synced_skill_refused(repository_source_label(source), product::kServiceWebAddress));
}

// Produces text only for a mapping in conflict whose cloud skill is in the library and has a
// source link. Nullopt therefore means there is no repository-specific message, not that the skill
// has no conflict.
std::optional<std::string> synced_skill_conflict_text(
    const contracts::SkillState& mapping, std::span<const contracts::CloudSkill> library) {
  if (mapping.status != contracts::SkillStatus::Conflict || library.empty()) return std::nullopt;
  for (const contracts::CloudSkill& item : library) {
    if (item.skill_id != mapping.cloud_id) continue;
    // Only the first item with the id counts.
    if (!item.link) return std::nullopt;
    return texts::synced_skill_conflict(item.metadata.display_name,
                                        repository_source_label(*item.link));
  }
  return std::nullopt;
}

}  // namespace kestrom::core

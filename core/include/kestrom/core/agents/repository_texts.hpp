// The texts of a skill synced from a repository: local edits are not sent to the account, and
// the refusal and the synced skill's conflict text say so.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "kestrom/contracts/source_link.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// "GitHub" for the provider kind exactly "github", else "its repository".
std::string repository_source_label(const contracts::SourceLink& source);

// Refused "synced_skill": change it in its repository, or move it to the hosted service.
LibraryError synced_skill_refusal(const contracts::SourceLink& source);

// The failureDetail of a synced skill in conflict whose account skill comes from a repository;
// none otherwise.
std::optional<std::string> synced_skill_conflict_text(
    const contracts::SkillState& mapping, std::span<const contracts::CloudSkill> library);

}  // namespace kestrom::core

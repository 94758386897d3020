// What only the library setup calls of itself: the link checks beneath its repairs and group
// links. The other areas and the host call setup.hpp and its sub-headers.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/names.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/setup/discovery_census.hpp"
#include "kestrom/core/setup/group_folders.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/setup/link_plan.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/setup/skill_move.hpp"

namespace kestrom::core {

// The agents' folders below the home folder that setup links skills into.
inline constexpr std::string_view kSharedRelative = agents_texts::kSharedLibrary;
inline constexpr std::string_view kClaudeRelative = agents_texts::kClaudeSkills;

// The agent `id` is switched on in `choices`.
inline bool chosen_on(const AgentChoices& choices, std::string_view id) {
  auto found = choices.find(std::string(id));
  return found != choices.end() && found->second;
}

// Unsupported when the entry's metadata cannot be read for a reason other than absence.
Result<void, LibraryError> link_inspect_check(const std::filesystem::path& path);
// link_inspect_check, then whether anything is at the path (a final link counts as itself), both
// from the one look at the entry.
Result<bool, LibraryError> link_inspected_presence(const std::filesystem::path& path);

// The entry at the planned link's path is a link that leads to the planned target, directly or
// through one of the accepted links.
bool existing_link_reaches(const contracts::AgentLink& planned,
                           std::span<const contracts::AgentLink> accepted);

}  // namespace kestrom::core

// Agent settings across a move inside the shared library: Claude keys its overrides by the
// skill's name and Pi names skills by path, so both would silently stop applying. The documents
// returned here are written by the move's own journal.
#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/agents/pi.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using Path = std::filesystem::path;

Result<std::optional<AgentSettingsFile>, LibraryError> pi_move_carry_over(
    const Path& home, const Path& old_skill, const Path& new_skill,
    const std::vector<Path>& extra_folders) {
  KESTROM_TRY_ASSIGN(const PiDiscovery before, pi_discovery_read(home));
  KESTROM_TRY_ASSIGN(const std::string state, pi_skill_state(before, old_skill));
  if (state == texts::kStateUnknown) {
    return unexpected(LibraryError::unsupported(std::string(texts::kPiMoveUnknown)));
  }
  // Without an entry of its own, Pi finds the skill at its new place by the same rules.
  if (!pi_skill_has_entry(before, old_skill)) return std::optional<AgentSettingsFile>{};
  KESTROM_TRY_ASSIGN(PiDiscovery again, pi_discovery_read(home));
  KESTROM_TRY_ASSIGN(
      AgentSettingsFile edit,
      pi_availability_set(std::move(again), new_skill,
                          state == texts::kStateOn ? AgentSwitch::On : AgentSwitch::Off,
                          extra_folders));
  return std::optional<AgentSettingsFile>{std::move(edit)};
}

Result<std::vector<AgentSettingsFile>, LibraryError> library_destination_check(
    const Path& home, const Path& source, const Path& destination, std::string_view old_name,
    std::string_view new_name, std::span<const Path> extra_folders) {
  if (!in_shared_library(home, source)) return std::vector<AgentSettingsFile>{};
  if (!in_shared_library(home, destination)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kDestinationOutsideLibrary)));
  }
  std::vector<AgentSettingsFile> out;
  for (const AgentDescriptor* agent : agent_table()) {
    KESTROM_TRY_ASSIGN(
        std::vector<AgentSettingsFile> documents,
        agent->move_carry_over(home, source, destination, old_name, new_name, extra_folders));
    for (AgentSettingsFile& document : documents) out.push_back(std::move(document));
  }
  return out;
}

namespace detail {

Result<std::vector<AgentSettingsFile>, LibraryError> ClaudeAgent::move_carry_over(
    const Path& home, const Path&, const Path&, std::string_view old_name,
    std::string_view new_name, std::span<const Path>) const {
  return claude_override_carry(home, old_name, new_name);
}

Result<std::vector<AgentSettingsFile>, LibraryError> PiAgent::move_carry_over(
    const Path& home, const Path& old_folder, const Path& new_folder, std::string_view,
    std::string_view, std::span<const Path> extra_folders) const {
  KESTROM_TRY_ASSIGN(const Path old_relative, shared_library_relative(home, old_folder));
  KESTROM_TRY_ASSIGN(const Path new_relative, shared_library_relative(home, new_folder));
  // Both are named on the shared library as it is spelled under home, as Pi's settings name it.
  const Path library = shared_library_folder(home);
  KESTROM_TRY_ASSIGN(
      std::optional<AgentSettingsFile> document,
      pi_move_carry_over(home, library / old_relative / "SKILL.md",
                         library / new_relative / "SKILL.md",
                         std::vector<Path>(extra_folders.begin(), extra_folders.end())));
  std::vector<AgentSettingsFile> out;
  if (document) out.push_back(std::move(*document));
  return out;
}

}  // namespace detail

}  // namespace kestrom::core

// The census of a fresh inventory listing (kept apart: it is the only part that lists).
#include "kestrom/core/setup/discovery_census.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {

Result<LibraryDiscovery, LibraryError> library_discovery(EngineState& engine,
                                                         const std::filesystem::path& home) {
  KESTROM_TRY_ASSIGN(auto inventory, managed_skills_list(engine, home));
  return agent_roots_list(home, inventory.skills, inventory.warnings);
}

}  // namespace kestrom::core

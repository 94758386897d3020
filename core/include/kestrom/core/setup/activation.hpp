// Activating and deactivating a personal store skill on this computer, and materializing store
// skills into ordinary shared-library skills. Only links the system recorded as its own are ever
// removed or re-pointed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;

// ---- activation ----------------------------------------------------------------------------

enum class SkillActivity { Inactive, Active };

// A store skill is linked for its agents ("Activate skill") or its recorded links are taken away
// ("Deactivate skill"); a shared-library skill is already active and cannot be deactivated here;
// any other skill is refused.
Result<void, LibraryError> skill_active_set(EngineState& engine, const std::filesystem::path& home,
                                            std::string_view local_id, SkillActivity wanted);

// ---- materialization ------------------------------------------------------------------------

struct MaterializedSkill {
  std::string id;
  std::string name;
  std::filesystem::path folder;
  friend bool operator==(const MaterializedSkill&, const MaterializedSkill&) = default;
};

struct SkippedSkill {
  std::string id;
  std::string name;
  // The failure's display text.
  std::string reason;
  friend bool operator==(const SkippedSkill&, const SkippedSkill&) = default;
};

struct MaterializeReport {
  std::vector<MaterializedSkill> materialized;
  std::vector<SkippedSkill> skipped;
  // Store skills left in the store because they are inactive.
  std::uint64_t inactive_remaining = 0;
  friend bool operator==(const MaterializeReport&, const MaterializeReport&) = default;
};

// Moves one active store skill into the shared library under its install name, re-points its
// links and rewrites every row that names its old place; returns the new folder.
Result<std::filesystem::path, LibraryError> store_skill_materialize(
    EngineState& engine, const std::filesystem::path& home, std::string_view local_id);

// store_skill_materialize for every active store skill, each its own journal: one failure is
// reported in `skipped` and never stops the others.
Result<MaterializeReport, LibraryError> personal_store_materialize(
    EngineState& engine, const std::filesystem::path& home);

}  // namespace kestrom::core

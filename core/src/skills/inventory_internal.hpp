// The machinery of the managed-skill inventory: the map its sightings merge into, the group
// placements it reads, and the per-agent availability of one record.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/availability_report.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core::detail {

// Canonical skill folder → the position of its record in `skills`; ordered by components, the
// order of the first pass. The folders are kept as text: a path object keeps a list of its
// components beside its text, and a listing holds every record's folder at once. The records
// stand in one vector from the start, reserved for every sighting, so that none is moved into
// another vector while the first one is still whole: the listing held every record twice there.
struct InventoryMap {
  using Records = std::map<std::string, std::size_t, PathComponentsLess>;
  Records records;
  std::vector<ManagedSkill> skills;
  // While every folder recorded is a resolved path's text (absolute and plain, so that two such
  // texts name the same components exactly when they are equal), each is found by its text:
  // every sighting of a listing is looked up, and most are of a folder recorded already.
  std::unordered_map<std::string_view, Records::iterator> by_text;
  bool all_resolved = true;

  std::size_t size() const { return records.size(); }
  Records::iterator begin() { return records.begin(); }
  Records::iterator end() { return records.end(); }
};

// Where a sighting of a skill folder puts its record: the resolved SKILL.md (the joined path when
// that does not resolve) and the canonical folder, its parent, as their texts: a listing holds a
// place for every sighting at once.
struct SightingPlace {
  std::string skill_file;
  std::string canonical;
  bool resolved = false;
};
SightingPlace sighting_place(const std::filesystem::path& folder);

// Records one sighting of a skill folder seen at `location` through a root of `kind`; null
// (and a warning) when its SKILL.md does not read. The first sighting gives the record its
// fields; a later one adds its location and may only raise "none" to another kind.
ManagedSkill* inventory_entry_add(const std::filesystem::path& folder,
                                  const std::filesystem::path& location, std::string_view kind,
                                  InventoryMap& inventory, std::vector<std::string>& warnings);
// The same for a sighting whose place is found and whose SKILL.md's summary `read` holds (none:
// read here); a record made from it takes the texts of both, leaving them moved from.
ManagedSkill* inventory_entry_add(SightingPlace& place, std::string_view location,
                                  std::string_view kind, InventoryMap& inventory,
                                  std::vector<std::string>& warnings,
                                  Result<DiscoveredSkillSummary, LibraryError>* read);

struct GroupPlacement {
  std::string group_id;
  bool inactive = false;
};
// Placement path → its group, over every active follow placement; a later row of one path wins.
using GroupPlacementMap = std::map<std::filesystem::path, GroupPlacement, PathComponentsLess>;
Result<GroupPlacementMap, LibraryError> group_placements_read(EngineState& engine);

// {"kind":"group","groupId":...,"skillId":<folder name>} and the inactive flag, when the folder's
// parent is a group placement.
std::optional<std::pair<contracts::json::Value, bool>> group_placement_source(
    const GroupPlacementMap& placements, const std::filesystem::path& folder);

// The members of a record that the plugin availability report reads and writes.
AvailabilityEntry availability_entry_of(const ManagedSkill& record);

// The folder lies strictly inside the canonical form of `claude_skills`; false when that does not
// canonicalize.
bool claude_skills_contains(const std::filesystem::path& claude_skills,
                            const std::filesystem::path& folder);

// The walk of `root` reaches `folder`.
bool skill_root_contains(const SkillRoot& root, const std::filesystem::path& folder);

}  // namespace kestrom::core::detail

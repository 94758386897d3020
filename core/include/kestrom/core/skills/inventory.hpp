// The managed-skill inventory: which skills lie on this computer, where, who manages them and
// which agents see them. One record per canonical skill folder, however many links reach it.
//
// Listing is not read-only: a folder that no skill row records yet is adopted on the way, so a
// listing may write rows.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/optional_apart.hpp"

namespace kestrom::core {

class EngineState;

// Orders paths by their components, so "a/b" sorts beside "a" and not after "a-b"; a text is
// taken as the path it names.
struct PathComponentsLess {
  bool operator()(std::string_view a, std::string_view b) const;
  template <typename P>
  requires std::same_as<P, std::filesystem::path>
  bool operator()(const P& a, const P& b) const {
    return (*this)(std::string_view(a.native()), std::string_view(b.native()));
  }
};

// The scopes a skill is listed under. Every listed skill has the one scope "User", so a record
// keeps them as bits over one table of names rather than as a set of texts: a set's node was
// about a tenth of a listed record. The names come out in byte order, as a set of texts gives.
enum class ListingScope : std::uint8_t { User };

class ListingScopes {
 public:
  void insert(ListingScope scope) { bits_ |= bit(scope); }
  bool contains(ListingScope scope) const { return (bits_ & bit(scope)) != 0; }
  bool empty() const { return bits_ == 0; }
  // The names of the scopes held, in byte order.
  std::vector<std::string> names() const;
  friend bool operator==(const ListingScopes&, const ListingScopes&) = default;

 private:
  static std::uint8_t bit(ListingScope scope) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(scope));
  }
  std::uint8_t bits_ = 0;
};

// One skill as the inventory reports it. The members are in the order the host writes them,
// but for the one-byte members, kept together at the end so they share one word; the host
// writes keys in byte order, and absent optionals leave their key out.
struct ManagedSkill {
  std::string id;                       // the local id, or "path:" + folder
  std::optional<std::string> local_id;  // only for unmanaged skills whose identity was found
  // Paths as their text: a path object keeps a list of its components beside it, several times
  // the text's size, and a listing holds every record at once.
  std::string folder;      // canonical; the key of the merge
  std::string skill_file;  // canonical SKILL.md (the joined path when that fails)
  std::string revision;    // SHA-256 of the SKILL.md bytes, lower-case hex
  std::optional<std::string> content_hash;
  std::string name;
  std::string summary;
  std::set<std::string> agents;
  AgentAvailabilities agent_availability;
  std::string managed = "none";                  // "none", "builtin", "plugin", "collection", ...
  OptionalApart<contracts::json::Value> plugin;  // plugin skills only
  std::set<std::string> browsing_sources;
  std::set<std::string, PathComponentsLess> locations;
  std::uint64_t modified = 0;            // SKILL.md mtime in Unix milliseconds; 0 when unknown
  std::string availability = "unknown";  // "available", "disabled", "unknown", plugin states
  std::string status_detail;
  std::vector<std::string> warnings;
  std::optional<std::string> cloud_skill_id;
  OptionalApart<contracts::json::Value> source;  // installed, imported and group skills
  std::optional<std::string> install_name;
  ListingScopes scopes;  // always {"User"}
  bool active = true;
  bool can_toggle_active = false;
};

// A listing: the records sorted by name, and the problems that belong to no single record.
struct ManagedSkillInventory {
  std::vector<ManagedSkill> skills;
  std::vector<std::string> warnings;
};

// One folder the listing walks.
struct SkillRoot {
  std::filesystem::path path;
  std::string label;                // becomes a `browsingSources` entry
  std::vector<std::string> agents;  // agent ids that read this folder
  std::string kind = "none";        // the `managed` value of skills found here
  friend bool operator==(const SkillRoot&, const SkillRoot&) = default;
};

// Where one skill lies and who manages it, found without a full listing where possible.
struct SkillLocation {
  std::string id;
  std::filesystem::path folder;
  std::string managed;
  friend bool operator==(const SkillLocation&, const SkillLocation&) = default;
};

// Whether a personal skill counts as active here, and the entries that stand where its links
// belong.
struct LinkCheck {
  bool active = false;
  std::vector<std::string> problems;
  friend bool operator==(const LinkCheck&, const LinkCheck&) = default;
};

// The record as the host sends it: a JSON object with keys in byte order.
contracts::json::Value managed_skill_json(const ManagedSkill& skill);

// The whole listing. A failing state-database read ends it; unreadable SKILL.md files and
// partition documents only add warnings. The database's pages it read are let go by the time it
// returns, so a caller holding the listing does not hold them too.
Result<ManagedSkillInventory, LibraryError> managed_skills_list(EngineState& engine,
                                                                const std::filesystem::path& home);

// The first listed record whose id equals `id` byte for byte; Input "no skill {id}; refresh the
// library" when none does. A whole listing, unless a ManagedSkillLookupsFromOneListing scope of
// the same engine and home is open on this thread and has listed already.
Result<ManagedSkill, LibraryError> managed_skill_get(EngineState& engine,
                                                     const std::filesystem::path& home,
                                                     std::string_view id);

// While one is open on this thread, managed_skill_get of its engine and home answers every lookup
// from one listing, made by the first of them, instead of listing for each: for a request that
// looks one skill up several times (its identity, then the switch it asks for) before it writes
// anything. A lookup that must see what the request wrote is made once it has closed. A scope
// opened inside another leaves the outer one in charge.
//
// Opened with a record known to be current (one the caller proved no change has reached since it
// was listed), a lookup of that record's id answers it without listing at all.
class ManagedSkillLookupsFromOneListing {
 public:
  ManagedSkillLookupsFromOneListing(EngineState& engine, const std::filesystem::path& home);
  ManagedSkillLookupsFromOneListing(EngineState& engine, const std::filesystem::path& home,
                                    ManagedSkill known_current);
  ~ManagedSkillLookupsFromOneListing();
  ManagedSkillLookupsFromOneListing(const ManagedSkillLookupsFromOneListing&) = delete;
  ManagedSkillLookupsFromOneListing& operator=(const ManagedSkillLookupsFromOneListing&) = delete;

  // The listing of this scope, made at the first call; a failed listing is not kept.
  Result<const ManagedSkillInventory*, LibraryError> listing();
  bool serves(const EngineState& engine, const std::filesystem::path& home) const;
  // The record known current when its id is `id`.
  const ManagedSkill* known_current(std::string_view id) const;

 private:
  EngineState& engine_;
  std::filesystem::path home_;
  std::optional<ManagedSkill> known_current_;
  std::optional<ManagedSkillInventory> listing_;
  ManagedSkillLookupsFromOneListing* outer_;
};

// The entry of a personal skill as a listing gives it right after a switch of one agent for it,
// built without a listing from its entry listed just before the switch and the agent's file read
// again for it alone; none when only a listing can tell, and the caller lists then. A Codex
// switch writes config.toml and the skill's agent choices, and of what an entry shows only its
// Codex availability, agents and overall availability follow from those. The other agents'
// switches move links or change what the listing's shared reads (Pi's discovery) hold: none.
std::optional<ManagedSkill> managed_skill_after_agent_switch(const std::filesystem::path& home,
                                                             const ManagedSkill& before,
                                                             std::string_view agent_id);

// One skill's folder and management kind; answers from the folder, the roots and the builtin
// test when they settle it, and falls back to the listing otherwise. `id` is a local id or
// "path:" + folder.
Result<SkillLocation, LibraryError> skill_location_resolve(EngineState& engine,
                                                           const std::filesystem::path& home,
                                                           std::string_view id);

// The folders the library watcher observes.
Result<std::vector<std::filesystem::path>, LibraryError> agent_watch_paths(
    EngineState& engine, const std::filesystem::path& home);

// The local id whose partition mapping key is `cloud_skill_id` (the first in byte order).
Result<std::optional<std::string>, LibraryError> local_id_for_cloud_skill(
    EngineState& engine, std::string_view cloud_skill_id);

// local id → mapping key, over every stored partition document (unreadable ones skipped).
Result<std::map<std::string, std::string>, LibraryError> partition_local_mappings(
    EngineState& engine);

Result<std::vector<SkillRoot>, LibraryError> skill_roots_collect(EngineState& engine,
                                                                 const std::filesystem::path& home);

// The `source` of a record, summarised from the stored source of its metadata.
contracts::json::Value skill_source_summary(const contracts::json::Value& stored_source);

// The `plugin` of a record whose SKILL.md lies in an agent's plugin cache.
std::optional<contracts::json::Value> plugin_descriptor_json(const ManagedSkill& record);

// The record updated after its SKILL.md changed, or none when the caller must list again (the
// file moved, no longer reads, or its display name changed).
std::optional<ManagedSkill> inventory_entry_refresh(const ManagedSkill& record);

// (folder, label) pairs of an agent's packages as roots of kind "plugin" with no agents.
std::vector<SkillRoot> package_skill_roots(
    const std::vector<std::pair<std::filesystem::path, std::string>>& folders);

// Whether the personal skill is active here and which of its link places another entry holds.
LinkCheck personal_skill_link_check(const std::filesystem::path& home, const ManagedSkill& entry,
                                    const contracts::SkillMeta& meta,
                                    const std::optional<std::vector<contracts::AgentLink>>& links);

}  // namespace kestrom::core

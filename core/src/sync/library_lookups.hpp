// The local lookups sync runs before it reads, uploads, replaces or places a skill: where a
// mapped skill lives, whether its binding still names the same folder on disk, its folder as a
// bundle, and how far an install review has got. Only sync_review_create writes anything.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

class EngineState;
struct SyncContext;

// The binding of a recorded skill: its id, its root's path and its folder name. LocalConflict
// "unknown local skill {id}" without a record.
Result<contracts::LocalBinding, SyncError> skill_location_by_local_id(EngineState& engine,
                                                                      std::string_view local_id);

// The local id recorded for the folder `name` of the root (exact text comparison), or none.
Result<std::optional<std::string>, LibraryError> skill_local_id_by_path(
    EngineState& engine, const std::filesystem::path& root, std::string_view name);

// Opens an approved library root that is still the folder it was approved as, and that neither
// holds nor lies in the engine state directory.
Result<platform::RootHandle, SyncError> library_root_check(EngineState& engine,
                                                           const std::filesystem::path& root);

// The opened root of the binding, once the record still names the bound folder and that folder
// is still the one recorded: RecoveryRequired "the mapped skill moved; approve its new location"
// or "the mapped folder was replaced or removed" otherwise.
Result<platform::RootHandle, SyncError> mapped_skill_resolve(
    EngineState& engine, const contracts::LocalBinding& binding);

// Whether the bound folder is, or lies inside, a git checkout; false when it is gone.
Result<bool, SyncError> mapped_skill_scan(EngineState& engine,
                                          const contracts::LocalBinding& binding);

// What the state records of a mapped skill's place.
struct MappedPlace {
  std::string root_path;
  std::string root_identity;
  std::string name;
  std::string skill_identity;
};

// The recorded places of every skill, read with one statement for a pass over many mapped
// skills; the pass reads them once, before it looks at any folder.
struct RecordedPlaces {
  std::map<std::string, MappedPlace, std::less<>> by_local_id;
};
Result<RecordedPlaces, SyncError> recorded_places_read(EngineState& engine);

// The approved roots of one pass over many mapped skills, each opened and checked
// (library_root_check) once in the pass instead of once for each skill, and the places the pass
// read at its start when it took them (a pass that changes no skill's row), instead of one read
// for each skill.
struct CheckedRoots {
  std::map<std::string, platform::RootHandle, std::less<>> opened;
  std::optional<RecordedPlaces> places;
};

// The approved root at `root_path` from (or checked into) the pass's roots (library_root_check).
Result<const platform::RootHandle*, SyncError> checked_root(EngineState& engine,
                                                            CheckedRoots& roots,
                                                            const std::string& root_path);
// mapped_skill_resolve with the root from (or checked into) the pass's roots.
Result<const platform::RootHandle*, SyncError> mapped_skill_resolve(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding);
// The recorded place of the bound folder and its root from (or checked into) the pass's roots,
// without a look at the folder itself.
Result<std::pair<const platform::RootHandle*, MappedPlace>, SyncError> mapped_place_and_root(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding);
// mapped_skill_resolve that gives the recorded place too: one lookup for a caller that needs the
// checked folder and its place.
Result<std::pair<const platform::RootHandle*, MappedPlace>, SyncError>
mapped_skill_resolve_with_place(EngineState& engine, CheckedRoots& roots,
                                const contracts::LocalBinding& binding);

// A folder just placed with the bundle of `digest`, bound as `binding`.
struct PlacedFolder {
  contracts::LocalBinding binding;
  std::string digest;
};
// Records the stats of folders just placed with the digests they were placed with, as the
// reconcile records those of a folder it read: the next reconcile takes each without reading it
// while its stats stay. Only a folder whose every file was written more than two ticks of the
// file system's clock before `visible_from_ns`, the moment before the placements' renames, is
// recorded: its files are written only in staging, where nothing else changes them, and a change
// made once the folder is in place shows in its stats, so the stats taken now are those of the
// bytes placed.
void placed_folders_stats_record(SyncContext& context, std::span<const PlacedFolder> placed,
                                 std::int64_t visible_from_ns);

struct MappedSkillRead {
  contracts::Bundle bundle;
  std::vector<std::string> directories;  // below the folder, "/"-separated, sorted by bytes
  // The read ahead has already resolved the binding again after reading.
  bool resolved_after_read = false;
};

// The bound folder as a bundle, resolved before and again after reading, so a folder replaced or
// moved meanwhile is refused. UnsupportedEntry for an entry sync cannot carry, InvalidBundle
// (the core error's text) for any other read failure.
Result<MappedSkillRead, SyncError> mapped_skill_read(EngineState& engine,
                                                     const contracts::LocalBinding& binding);
// The same with the root taken from (or checked into) the pass's roots.
Result<MappedSkillRead, SyncError> mapped_skill_read(EngineState& engine, CheckedRoots& roots,
                                                     const contracts::LocalBinding& binding);
// The first half of mapped_skill_read for many bindings of one pass, in two steps so that the
// calling thread can do other work while other threads read: mapped_skills_read_prepare, on the
// calling thread, takes each binding's place and checks its root (every use of the state
// database), then read_one, on any thread, reads each folder and checks that the folder it read
// is the recorded one (a failed read is checked by name). The reads come back
// in the order asked, none for a binding that did not resolve. Where the pass took its places at
// its start the resolution after reading is done too; each read still goes through
// mapped_skill_read_finish, which resolves again where it was not.
class MappedSkillsReadAhead {
 public:
  std::size_t size() const { return items_.size(); }
  // Touches neither the state database nor the pass's roots; distinct items may run at once.
  void read_one(std::size_t k);
  std::vector<std::optional<Result<MappedSkillRead, SyncError>>> taken() &&;

 private:
  friend MappedSkillsReadAhead mapped_skills_read_prepare(
      EngineState& engine, CheckedRoots& roots, std::span<const contracts::LocalBinding> bindings);
  struct Item {
    std::size_t binding;
    const platform::RootHandle* root;
    MappedPlace place;
    Result<std::vector<SkillFileRecord>, LibraryError> records = std::vector<SkillFileRecord>{};
  };
  std::vector<Item> items_;
  bool resolves_after_read_ = false;
  std::vector<std::optional<Result<MappedSkillRead, SyncError>>> out_;
};
MappedSkillsReadAhead mapped_skills_read_prepare(EngineState& engine, CheckedRoots& roots,
                                                 std::span<const contracts::LocalBinding> bindings);
// The resolution after reading, for a read of MappedSkillsReadAhead.
Result<MappedSkillRead, SyncError> mapped_skill_read_finish(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding,
    Result<MappedSkillRead, SyncError> read);
Result<contracts::Bundle, SyncError> mapped_skill_manifest(EngineState& engine,
                                                           const contracts::LocalBinding& binding);

// The install review that places a received bundle at root/name.
Result<InstallReview, LibraryError> sync_review_create(EngineState& engine,
                                                       const contracts::Bundle& bundle,
                                                       const std::string& root,
                                                       const std::string& name);

}  // namespace kestrom::core

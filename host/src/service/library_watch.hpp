// The library watcher: the host's versioned copy of the managed-skills inventory (the snapshot),
// the plan of what the file-system watcher observes, the watcher thread that batches what it
// hears and rescans, and the listing that brings the snapshot up to date in the same step.
//
// Lock order: the engine lock (taken by admit_work or the dispatcher) before `state_lock`;
// `watcher_lock` before `state_lock`. Nothing takes `watcher_lock` while holding `state_lock`.
// The file-system callback and the rescan requests take only `state_lock`; plans are applied and
// events published with no lock of the watch held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/platform/file_watch.hpp"

namespace kestrom::host {

class ListingEntryForm;

using WatchPathSet = std::set<std::filesystem::path, core::PathComponentsLess>;

// ---- the snapshot and its change payloads -------------------------------------------------

// The SHA-256 of an entry's compact JSON text: equal digests, equal entries.
using EntryDigest = std::array<std::uint8_t, 32>;

// What a record holds that few others do, kept apart so the rest pay nothing for it.
struct SnapshotRecordRare {
  std::optional<std::string> local_id;                // when it is not the id
  std::optional<std::string> skill_file;              // when it is not the folder's SKILL.md
  std::optional<std::vector<std::string>> locations;  // when they are not the folder alone
  std::vector<std::string> warnings;
  std::optional<std::string> cloud_skill_id;
  std::optional<contracts::json::Value> source;
  std::optional<std::string> install_name;
  friend bool operator==(const SnapshotRecordRare&, const SnapshotRecordRare&) = default;
};

// One record of the snapshot in little memory: its own texts, paths as their native text, and
// the position of what it shares with other records. A whole record (core::ManagedSkill, a path
// and a tree node per part) cost about 2.8 KB; this, about a fifth.
struct SnapshotRecord {
  std::string id;
  std::string folder;
  std::string revision;
  std::string name;
  std::string summary;
  std::optional<std::string> content_hash;
  std::uint64_t modified = 0;
  std::uint32_t shared = 0;                        // in LibrarySnapshot::shared
  bool local_id_is_id = false;                     // as for every managed skill
  std::shared_ptr<const SnapshotRecordRare> rare;  // none when it would be empty
};

struct LibrarySnapshot {
  // The records, each with the position of its shared part: most skills carry the same agents,
  // availabilities (the same texts for every agent), scopes, sources and states, so each
  // distinct combination is kept once in `shared`, as a record holding those members alone.
  // Whole records come from snapshot_record and snapshot_records.
  std::vector<SnapshotRecord> skills;
  std::vector<core::ManagedSkill> shared;
  // The digest of each record's listing entry, in the same order: all that diffs compare. The
  // entries are built again for each listing; kept, they would cost more than the records.
  std::vector<EntryDigest> entry_digests;
  std::vector<std::string> warnings;
  std::uint64_t version = 0;
};

struct SnapshotDiff {
  std::vector<contracts::json::Value> added;
  std::vector<contracts::json::Value> updated;
  std::vector<std::string> removed;
  bool resync = false;
};

// A payload's items are cut at this estimate; no payload may reach the text limit.
inline constexpr std::size_t kPayloadItemBytes = 262'144;
inline constexpr std::size_t kPayloadTextLimit = 1'047'553;

// A snapshot, or a rescan's diff, with the listing's entries of the snapshot's records as the
// read built them, so a listing that follows need not build them again.
struct SnapshotMade {
  LibrarySnapshot snapshot;
  contracts::json::Value::Array entries;
};
struct SnapshotRescan {
  SnapshotDiff diff;
  contracts::json::Value::Array entries;
};

EntryDigest entry_digest(const contracts::json::Value& entry);
core::ManagedSkill snapshot_record(const LibrarySnapshot& snapshot, std::size_t position);
std::vector<core::ManagedSkill> snapshot_records(const LibrarySnapshot& snapshot);
// The snapshot keeps `records`, each part they share once.
void snapshot_records_keep(LibrarySnapshot& snapshot, std::vector<core::ManagedSkill> records);
// `form`, when given, makes each entry what a listing keeps as soon as it is made (the diff and
// the digests still see it whole); without one the entries stay whole.
// The snapshot of an inventory, with the entries of its records; version 0.
Result<SnapshotMade, HostError> library_snapshot_of(core::ManagedSkillInventory inventory,
                                                    ListingEntryForm* form = nullptr);
// Reads the whole inventory again and compares it by skill id; the snapshot then holds it.
Result<SnapshotRescan, HostError> snapshot_rescan_full(LibrarySnapshot& snapshot,
                                                       core::EngineState& engine,
                                                       const std::filesystem::path& home,
                                                       ListingEntryForm* form = nullptr);
// The listing's entries of the snapshot's records, in its order.
Result<contracts::json::Value::Array, HostError> snapshot_entries(const LibrarySnapshot& snapshot,
                                                                  ListingEntryForm* form = nullptr);
// Reads again only the skills whose SKILL.md changed; none when the change needs a full rescan.
std::optional<SnapshotDiff> snapshot_update_incremental(LibrarySnapshot& snapshot,
                                                        const WatchPathSet& changed);
// The library.changed payloads of a diff, numbered from the snapshot's version, which grows by
// one per payload.
std::vector<contracts::json::Value> snapshot_diff_events(LibrarySnapshot& snapshot,
                                                         const SnapshotDiff& diff);
// {"previous":v,"resync":true,"version":v+1}; the snapshot's version becomes v + 1.
std::vector<contracts::json::Value> library_resync_event(std::uint64_t version,
                                                         LibrarySnapshot& snapshot);

// ---- the watch plan -----------------------------------------------------------------------

struct WatchPlan {
  WatchPathSet recursive_roots;
  WatchPathSet non_recursive_folders;
  WatchPathSet interest_paths;
  friend bool operator==(const WatchPlan&, const WatchPlan&) = default;
};

// Whether `path` starts with `folder`, component by component (a path lies inside itself).
bool watch_path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// The canonical form, also when the last components do not exist yet.
std::filesystem::path watch_path_canonical(const std::filesystem::path& path);
// The nearest existing ancestor folder of `path` when it lies inside `home` (or is `home`).
std::optional<std::filesystem::path> nearest_watchable_ancestor(const std::filesystem::path& home,
                                                                const std::filesystem::path& path);
// `skill_folders`: the folders of the managed skill records, as recorded.
WatchPlan watch_plan_build(const std::filesystem::path& home,
                           const std::vector<std::filesystem::path>& agent_paths,
                           const std::vector<std::filesystem::path>& settings_files,
                           const std::vector<std::filesystem::path>& skill_folders);
// The folders of the snapshot's records, for a plan.
std::vector<std::filesystem::path> snapshot_skill_folders(const LibrarySnapshot& snapshot);

// ---- the watcher ----------------------------------------------------------------------------

enum class WatchModeKind { NotStarted, Watching, Periodic };
struct WatchMode {
  WatchModeKind kind = WatchModeKind::NotStarted;
  std::string reason;  // of Periodic
};

// The watcher's time: both clocks and its one wait, injected so the timing rules are tested.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void wait_for(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                        std::chrono::steady_clock::duration timeout) const = 0;
};
const WatchClock& watch_system_clock();

// Where the watcher's plans come from: the agents' folders and settings files.
struct WatchSources {
  std::function<Result<std::vector<std::filesystem::path>, core::LibraryError>(
      core::EngineState&, const std::filesystem::path&)>
      agent_watch_paths;
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> settings_files;
};
WatchSources watch_sources_of_agents();

using FileWatcherFactory =
    std::function<Result<std::unique_ptr<platform::FileWatcher>, platform::FileWatchError>(
        platform::FileWatchCallback)>;

struct LibraryWatchOptions {
  const WatchClock* clock = &watch_system_clock();
  FileWatcherFactory watcher_factory = platform::file_watcher_create;
  WatchSources sources = watch_sources_of_agents();
  // One whole diagnostic line ("host {pid}: ..."); standard error by default.
  std::function<void(const std::string&)> log;
};

class LibraryWatch : public std::enable_shared_from_this<LibraryWatch> {
 public:
  explicit LibraryWatch(LibraryWatchOptions options = {});

  struct State {
    std::optional<LibrarySnapshot> snapshot;
    WatchMode mode;
    std::optional<std::chrono::steady_clock::time_point> first_pending;
    std::optional<std::chrono::steady_clock::time_point> last_request;
    WatchPathSet changed_paths;
    WatchPathSet recursive_roots;
    WatchPathSet non_recursive_folders;
    WatchPathSet interest_paths;
    bool full_rescan_needed = false;
    bool resync_needed = false;
    bool plan_refresh_needed = false;
    // The snapshot's records were read on a connection's thread: the watcher copies them.
    bool records_rehome_needed = false;
    // A plan built by a listing, for the watcher's loop to apply after the listing answered.
    std::optional<WatchPlan> plan_pending;
  };

  std::mutex state_lock;
  State state;

  std::mutex watcher_lock;
  std::unique_ptr<platform::FileWatcher> watcher;
  std::map<std::filesystem::path, platform::WatchDepth, core::PathComponentsLess> watched;

  std::condition_variable wakeup;
  // The watcher's loop runs: a listing leaves its plan to the loop instead of placing the
  // watches before it answers.
  std::atomic<bool> loop_places_plans{false};

  const WatchClock& clock;
  const FileWatcherFactory watcher_factory;
  const WatchSources sources;
  void log(std::string_view message) const;

 private:
  std::function<void(const std::string&)> log_;
};

// The host's one watch, made at its first use.
std::shared_ptr<LibraryWatch> library_watch_of(HostState& host);

// The time left before pending changes are due for a scan, under the state lock.
std::optional<std::chrono::steady_clock::duration> debounce_remaining(
    const LibraryWatch::State& state, std::chrono::steady_clock::time_point now);

struct WatchScan {
  std::vector<contracts::json::Value> payloads;
  std::optional<WatchPlan> plan;
};
// One scan pass, inside admitted work.
WatchScan library_watch_scan(LibraryWatch& watch, bool periodic_due, core::EngineState& engine,
                             const std::filesystem::path& home);

// When the read that a plan serves happened: before its watches exist, what changed in a newly
// watched folder meanwhile was heard by nobody, and a full rescan follows the placement.
enum class PlanRead { AfterWatches, BeforeWatches };
// Makes the file-system watcher observe the plan, or falls back to periodic listing for good.
void watch_plan_apply(LibraryWatch& watch, const WatchPlan& plan,
                      PlanRead read = PlanRead::AfterWatches);
// The file-system watcher's callback.
void watch_event_handle(const std::weak_ptr<LibraryWatch>& watch,
                        const platform::FileWatchMessage& message);
// A full rescan soon (after library work that may have changed folders); nothing before the
// first listing.
void library_watch_request_rescan(LibraryWatch& watch);
// {"detail","state","version"}: the "libraryWatch" member of the status snapshot.
contracts::json::Value library_watcher_state_json(LibraryWatch& watch);

// Runs until `hooks.stop_requested()`.
void library_watcher_loop(LibraryWatch& watch, HostEngineHooks& hooks);

// ---- the listing --------------------------------------------------------------------------

// The listing's answer and the payloads to publish, which are published even when the answer is
// a failure: the snapshot's version already counts them.
struct LibraryChanges {
  Result<contracts::json::Value, HostError> result;
  std::vector<contracts::json::Value> payloads;
};
// `form` makes each entry of the answer what the caller keeps of it, as it is made.
LibraryChanges handle_library_changes(LibraryWatch& watch, core::EngineState& engine,
                                      const std::filesystem::path& home, bool include_discovery,
                                      bool force_full, ListingEntryForm* form = nullptr);

}  // namespace kestrom::host

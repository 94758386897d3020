// The library watcher: the host's versioned copy of the managed-skills inventory (the snapshot),
// the plan of what the file-system watcher observes, the watcher thread that batches what it
// hears and rescans, and the listing that brings the snapshot up to date in the same step.
//
// Lock order: the engine lock (taken by admit_work or the dispatcher) before `state_lock`;
// `watcher_lock` before `state_lock`, `state_lock` before `snapshot_lock`. Nothing takes
// `watcher_lock` while holding `state_lock`, and nothing takes another lock of the watch while
// holding `snapshot_lock` shared.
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
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/platform/file_watch.hpp"
#include "service/listing_entry_text.hpp"

namespace kestrom::host {

class ListingEntryForm;
struct ListingEntryOptions;

using WatchPathSet = std::set<std::filesystem::path, core::PathComponentsLess>;

// ---- the snapshot and its change payloads -------------------------------------------------

// What a record holds that few others do, kept apart so the rest pay nothing for it.
struct SnapshotRecordRare {
  std::optional<std::string> local_id;                // when it is not the id
  std::optional<std::string> skill_file;              // when it is not the folder's SKILL.md
  std::optional<std::vector<std::string>> locations;  // when they are not the folder alone
  std::vector<std::string> warnings;
  std::optional<std::string> cloud_skill_id;
  core::OptionalApart<contracts::json::Value> source;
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
  // The digest behind its entry's "fingerprint", made when the record was kept: none when its
  // paths are not text.
  std::optional<EntryDigest> fingerprint;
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

core::ManagedSkill snapshot_record(const LibrarySnapshot& snapshot, std::size_t position);
std::vector<core::ManagedSkill> snapshot_records(const LibrarySnapshot& snapshot);
// The snapshot keeps `records`, each part they share once.
void snapshot_records_keep(LibrarySnapshot& snapshot, std::vector<core::ManagedSkill> records);
// `form`, when given, makes each entry what a listing keeps as soon as it is made (the diff and
// the digests still see it whole); without one the entries stay whole.
// The snapshot of an inventory, with the entries of its records; version 0.
Result<SnapshotMade, HostError> library_snapshot_of(core::ManagedSkillInventory inventory,
                                                    ListingEntryForm* form = nullptr);
// The listing's entries of the records at `positions`, in that order.
Result<contracts::json::Value::Array, HostError> snapshot_entries_at(
    const LibrarySnapshot& snapshot, const std::vector<std::size_t>& positions,
    ListingEntryForm* form = nullptr);
// Reads the whole inventory again and compares it by skill id; the snapshot then holds it.
Result<SnapshotRescan, HostError> snapshot_rescan_full(LibrarySnapshot& snapshot,
                                                       core::EngineState& engine,
                                                       const std::filesystem::path& home,
                                                       ListingEntryForm* form = nullptr);
// The listing's entries of the snapshot's records, in its order.
Result<contracts::json::Value::Array, HostError> snapshot_entries(const LibrarySnapshot& snapshot,
                                                                  ListingEntryForm* form = nullptr);
// The snapshot's record of `record.id` replaced by it, as a read that found it would leave it,
// and the diff of that one record; none (the snapshot unchanged) unless exactly one record has
// that id.
std::optional<SnapshotDiff> snapshot_record_update(LibrarySnapshot& snapshot,
                                                   core::ManagedSkill record);
// The same for several records of distinct ids, all replaced or none.
std::optional<SnapshotDiff> snapshot_records_update(LibrarySnapshot& snapshot,
                                                    std::vector<core::ManagedSkill> records);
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
// The canonical form of an entry's folder with the entry's own name: a link names itself, not
// its target (an event of a link made, re-pointed or removed concerns the link's folder).
std::filesystem::path watch_entry_canonical(const std::filesystem::path& path);
// The nearest existing ancestor folder of `path` when it lies inside `home` (or is `home`).
std::optional<std::filesystem::path> nearest_watchable_ancestor(const std::filesystem::path& home,
                                                                const std::filesystem::path& path);
// `skill_folders`: the folders of the managed skill records, as recorded.
WatchPlan watch_plan_build(const std::filesystem::path& home,
                           const std::vector<std::filesystem::path>& agent_paths,
                           const std::vector<std::filesystem::path>& settings_files,
                           std::vector<std::filesystem::path> skill_folders);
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
    // A plan was made for the snapshot and is not yet in force: folders it adds are unwatched.
    bool plan_unapplied = false;
    // The changes heard that name no path (rescans asked for, lost events, errors), counted; and
    // the files of interest changed since the last scan (beside changed_paths). From these a
    // caller that changed files itself tells whether anybody else changed anything meanwhile.
    std::uint64_t other_changes_heard = 0;
    WatchPathSet interest_changes;
    // The state database may have changed since the snapshot was last read in full (a sync run,
    // a method that announces a change): no file event tells, so the snapshot is not proven
    // current until the next full read.
    bool rows_unread = false;
    // A rescan was asked for after library work or a sync run. What it changed on disk is heard
    // like any other change; what it changed in the state database the database's write mark
    // tells: a full read is owed only when the rows moved since the snapshot's last full read.
    bool rescan_asked = false;
    // The state database's write mark right after the snapshot was last read in full; none when
    // it could not be taken.
    std::optional<core::StateWriteMark> rows_read_mark;
    // A plan built by a listing, for the watcher's loop to apply after the listing answered.
    std::optional<WatchPlan> plan_pending;
  };

  std::mutex state_lock;
  State state;
  // The snapshot's contents are read under `state_lock` or a shared hold of this lock, and are
  // changed only under `state_lock` with this lock held alone: a listing of a snapshot proven
  // current is made under a shared hold with `state_lock` released, so that the watcher's
  // events, other listings and a switch's own checks do not wait for its entries to be made.
  std::shared_mutex snapshot_lock;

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
// After work that may have changed the state database's rows and asks for no rescan: the
// snapshot is not taken as current until it is read in full again.
void library_watch_rows_changed(LibraryWatch& watch);
// A full rescan soon (after library work that may have changed folders); nothing before the
// first listing.
void library_watch_request_rescan(LibraryWatch& watch);
// How long a lookup waits for the file watcher to take in what it has queued before it lists
// instead.
inline constexpr std::chrono::milliseconds kWatchSettleLongest{2000};

// Whether the snapshot holds what a listing made now would: the watcher watches under a plan in
// force and no change it heard of waits for a scan. Under the state lock, once the file watcher
// has settled.
bool snapshot_current(const LibraryWatch::State& state);
// Whether the snapshot and the changed paths heard since it was read hold everything a listing
// made now would read: the watcher watches under a plan in force and nothing asked for a full
// read. Under the state lock, once the file watcher has settled.
bool snapshot_heard_whole(const LibraryWatch::State& state);
// Whether the rescan asked for owes a full read: the rows changed since the snapshot's last full
// read, or that cannot be told. Under the state lock, with the engine held.
bool rescan_asked_needs_full_read(const LibraryWatch::State& state, core::EngineState& engine);
// After a full read of the snapshot, with the engine held: the mark of the rows it read, and the
// rescan asked for is done.
void rows_read_mark_take(LibraryWatch::State& state, core::EngineState& engine);
// Waits until every change made before this call has reached the state; false when there is no
// file watcher or it cannot tell in time.
bool library_watch_settle(LibraryWatch& watch);

// Runs `use` on the snapshot, under a shared hold of the snapshot lock (the state lock
// released), when the snapshot is proven current: the file watcher is settled first, so every
// change made before this call has reached the state. `use` is given the count of other changes
// heard at that moment. False (and `use` not run) when that cannot be shown; the caller lists
// then.
bool with_current_snapshot(
    LibraryWatch& watch,
    const std::function<void(const LibrarySnapshot&, std::uint64_t other_changes_heard)>& use);

// The snapshot's record of the skill whose id is `id`, when the snapshot is proven current and
// holds one; none otherwise.
std::optional<core::ManagedSkill> library_watch_current_record(LibraryWatch& watch,
                                                               std::string_view id);

// A record proven current, with the count of other changes heard at that moment.
struct CurrentRecord {
  core::ManagedSkill record;
  std::uint64_t other_changes_heard = 0;
};
std::optional<CurrentRecord> library_watch_current_record_counted(LibraryWatch& watch,
                                                                  std::string_view id);

// The records of the skills whose ids are `ids` (none for an id the snapshot lacks), in that
// order, all proven current at one moment, with the count of other changes heard then; none when
// the snapshot is not proven current.
struct CurrentRecords {
  std::vector<std::optional<core::ManagedSkill>> records;
  std::uint64_t other_changes_heard = 0;
};
std::optional<CurrentRecords> library_watch_current_records_counted(
    LibraryWatch& watch, std::span<const std::string_view> ids);

// Whether the snapshot is still current and no other change was heard since `heard` was counted.
bool library_watch_still_quiet(LibraryWatch& watch, std::uint64_t heard);

// Keeps the snapshot current across a change the caller made itself to the paths `written` (as
// the watcher records them: canonical, a link by its target), starting from a moment it was current
// with `heard` other changes counted: once the file watcher has settled, when nothing but changes
// to `written` was heard since, and `verified()` (run with no lock of the watch held) confirms that
// those files hold what the change left, the snapshot takes `record` in place of its record of that
// id, forgets the changes to `written`, and the payloads of that one record are returned. None, and
// the state left as it was, otherwise: a scan then reads the change.
std::optional<std::vector<contracts::json::Value>> library_watch_keep_own_change(
    LibraryWatch& watch, std::uint64_t heard, const WatchPathSet& written,
    const std::function<bool()>& verified, core::ManagedSkill record);
// The same for a change of several records of distinct ids (switches made together), kept all or
// none.
std::optional<std::vector<contracts::json::Value>> library_watch_keep_own_changes(
    LibraryWatch& watch, std::uint64_t heard, const WatchPathSet& written,
    const std::function<bool()>& verified, std::vector<core::ManagedSkill> records);

// {"detail","state","version"}: the "libraryWatch" member of the status snapshot.
contracts::json::Value library_watcher_state_json(LibraryWatch& watch);

// Runs until `hooks.stop_requested()`.
void library_watcher_loop(LibraryWatch& watch, HostEngineHooks& hooks);

// ---- the listing --------------------------------------------------------------------------

// Whether a skill may be the one a person means by `text`: its id is the text, or its name, its
// install name or its folder's last part (split at "/" and "\\") is the text in any ASCII case.
// The command line picks among these (an id first); a listing narrowed to a name keeps them all.
bool skill_named_candidate(std::string_view text, std::string_view id, std::string_view name,
                           const std::optional<std::string>& install_name, std::string_view folder);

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
// The listing (narrowed to the candidates for `name` when one is given) from the snapshot, when
// it is proven current; none otherwise. It reads no disk and needs no engine: nothing changed
// since the snapshot was read, so nothing is announced either.
std::optional<Result<contracts::json::Value, HostError>> listing_of_current_snapshot(
    LibraryWatch& watch, const std::filesystem::path& home, std::optional<std::string_view> name,
    bool include_discovery, ListingEntryForm* form);
// The listing with `skills` narrowed to the candidates for `name`: from the snapshot when it is
// proven current, building only their entries; otherwise from a fresh full listing, which brings
// the snapshot up to date as handle_library_changes does.
// `options` are those `form` was made with.
LibraryChanges handle_library_named(LibraryWatch& watch, core::EngineState& engine,
                                    const std::filesystem::path& home, std::string_view name,
                                    bool include_discovery, ListingEntryOptions options,
                                    ListingEntryForm* form);

}  // namespace kestrom::host

// The library watcher: batches what the file-system watcher reports, rescans (incrementally when
// only known skills' SKILL.md files changed, fully otherwise, and on a period in any case) and
// hands the library.changed payloads to the host.
//
// Timing:
// 1. A batch is due once 300 ms passed without a new change, and at the latest 2 s after its
//    first change, so a burst of writes costs one scan.
// 2. A full rescan comes every 300 s (60 s in periodic mode) while a snapshot exists.
// 3. No wait is longer than 30 s and none shorter than 10 ms; an idle watcher wakes at most every
//    30 s.
// 4. Nothing is scanned while nobody subscribes to events: the batch becomes a full rescan for
//    later.
// 5. Work the engine refuses is retried as a full rescan about 5.3 s later.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/process.hpp"
#include "service/library_watch.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace fs = std::filesystem;
namespace texts = service_texts;
using contracts::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kQuiet = 300ms;
constexpr auto kLongestBatch = 2s;
constexpr auto kPeriod = 300s;
constexpr auto kPeriodicPeriod = 60s;
constexpr auto kLongestWait = 30s;
constexpr auto kShortestWait = 10ms;
constexpr auto kRefusedRetry = 5s;
constexpr auto kWallJump = 30s;

class SystemWatchClock final : public WatchClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  void wait_for(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                Clock::duration timeout) const override {
    wakeup.wait_for(lock, timeout);
  }
};

void log_to_standard_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string pid_line(std::string_view pattern, std::string_view name, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), fmt::arg("pid", platform::current_process_id()),
                     fmt::arg(name.data(), value));
}

// What a change heard concerns: the files of interest alone (their paths are kept in the state),
// or anything else.
enum class ChangeHeard : std::uint8_t { InterestFilesOnly, Other };

void mark(LibraryWatch& watch, Clock::time_point now, ChangeHeard heard = ChangeHeard::Other) {
  auto& state = watch.state;
  if (heard == ChangeHeard::Other) ++state.other_changes_heard;
  if (!state.first_pending) state.first_pending = now;
  state.last_request = now;
  watch.wakeup.notify_all();
}

bool inside_any(const fs::path& path, const WatchPathSet& folders) {
  for (const auto& folder : folders) {
    if (watch_path_inside(path, folder)) return true;
  }
  return false;
}

// The path is a path of interest, lies inside one, or is a folder that holds one.
bool touches_interest(const fs::path& path, const WatchPathSet& interest_paths) {
  for (const auto& interest : interest_paths) {
    if (watch_path_inside(interest, path) || watch_path_inside(path, interest)) return true;
  }
  return false;
}

// The failure steps of applying a plan, under watcher_lock.
void watch_fall_back_to_periodic(LibraryWatch& watch, const std::string& reason) {
  std::unique_ptr<platform::FileWatcher> ending = std::move(watch.watcher);
  watch.watched.clear();
  {
    const std::lock_guard guard(watch.state_lock);
    watch.state.recursive_roots.clear();
    watch.state.non_recursive_folders.clear();
    watch.state.interest_paths.clear();
    watch.state.mode = WatchMode{WatchModeKind::Periodic, reason};
  }
  watch.log(pid_line(texts::kWatchUnavailable, "reason", reason));
  // Ended outside the state lock: its thread may be inside the callback, waiting for that lock.
  ending.reset();
}

}  // namespace

const WatchClock& watch_system_clock() {
  static const SystemWatchClock clock;
  return clock;
}

WatchSources watch_sources_of_agents() {
  WatchSources sources;
  sources.agent_watch_paths = [](core::EngineState& engine, const fs::path& home) {
    return core::agent_watch_paths(engine, home);
  };
  sources.settings_files = [](const fs::path& home) {
    std::vector<fs::path> files;
    for (const core::AgentDescriptor* agent : core::agent_table()) {
      for (auto& file : agent->settings_files(home)) files.push_back(std::move(file));
    }
    return files;
  };
  return sources;
}

LibraryWatch::LibraryWatch(LibraryWatchOptions options)
    : clock(*options.clock),
      watcher_factory(std::move(options.watcher_factory)),
      sources(std::move(options.sources)),
      log_(options.log ? std::move(options.log) : log_to_standard_error) {}

void LibraryWatch::log(std::string_view message) const { log_(std::string(message)); }

std::shared_ptr<LibraryWatch> library_watch_of(HostState& host) {
  const std::lock_guard guard(host.library_watch_lock);
  if (!host.library_watch) host.library_watch = std::make_shared<LibraryWatch>();
  return host.library_watch;
}

std::optional<Clock::duration> debounce_remaining(const LibraryWatch::State& state,
                                                  Clock::time_point now) {
  if (!state.first_pending || !state.last_request) return std::nullopt;
  // A retry scheduled for later.
  if (*state.first_pending > now) return *state.first_pending - now + kQuiet;
  const auto quiet_left = std::max<Clock::duration>(kQuiet - (now - *state.last_request), 0s);
  const auto batch_left =
      std::max<Clock::duration>(kLongestBatch - (now - *state.first_pending), 0s);
  return std::min(quiet_left, batch_left);
}

WatchScan library_watch_scan(LibraryWatch& watch, bool periodic_due, core::EngineState& engine,
                             const fs::path& home) {
  const std::lock_guard guard(watch.state_lock);
  auto& state = watch.state;
  const bool incremental = !periodic_due && !state.full_rescan_needed && !state.resync_needed &&
                           !rescan_asked_needs_full_read(state, engine);
  state.rescan_asked = false;
  WatchPathSet changed = std::move(state.changed_paths);
  state.changed_paths.clear();
  state.interest_changes.clear();
  state.first_pending.reset();
  state.last_request.reset();
  const bool lost = state.resync_needed;
  state.full_rescan_needed = false;
  state.resync_needed = false;
  WatchScan out;
  if (!state.snapshot) return out;
  const std::lock_guard writing(watch.snapshot_lock);
  std::optional<SnapshotDiff> diff;
  if (incremental) diff = snapshot_update_incremental(*state.snapshot, changed);
  if (!diff) {
    state.plan_refresh_needed = true;
    auto full = snapshot_rescan_full(*state.snapshot, engine, home);
    if (!full) {
      watch.log(pid_line(texts::kWatchListingFailed, "error", full.error().message));
      state.full_rescan_needed = true;
      state.resync_needed = lost;
    } else {
      diff = std::move(full->diff);
      state.rows_unread = false;
      rows_read_mark_take(state, engine);
    }
  }
  if (diff) {
    if (lost) diff->resync = true;
    out.payloads = snapshot_diff_events(*state.snapshot, *diff);
  }
  if (state.plan_refresh_needed) {
    state.plan_refresh_needed = false;
    // A failure leaves the agents' folders out of this plan; the next refresh tries again.
    auto agent_paths = watch.sources.agent_watch_paths(engine, home);
    out.plan = watch_plan_build(home, agent_paths ? *agent_paths : std::vector<fs::path>{},
                                watch.sources.settings_files(home),
                                snapshot_skill_folders(*state.snapshot));
    state.plan_unapplied = true;
  }
  return out;
}

void watch_plan_apply(LibraryWatch& watch, const WatchPlan& plan, PlanRead read) {
  const std::lock_guard watcher_guard(watch.watcher_lock);
  {
    const std::lock_guard guard(watch.state_lock);
    if (watch.state.mode.kind == WatchModeKind::Periodic) return;
  }
  if (!watch.watcher) {
    std::weak_ptr<LibraryWatch> weak = watch.weak_from_this();
    auto made = watch.watcher_factory(
        [weak](const platform::FileWatchMessage& message) { watch_event_handle(weak, message); });
    if (!made) return watch_fall_back_to_periodic(watch, made.error().text);
    watch.watcher = std::move(*made);
  }
  std::map<fs::path, platform::WatchDepth, core::PathComponentsLess> wanted;
  for (const auto& root : plan.recursive_roots) wanted[root] = platform::WatchDepth::Recursive;
  for (const auto& folder : plan.non_recursive_folders) {
    wanted.emplace(folder, platform::WatchDepth::FolderOnly);
  }
  for (const auto& [path, depth] : watch.watched) {
    const auto it = wanted.find(path);
    if (it == wanted.end() || it->second != depth) (void)watch.watcher->unwatch(path.native());
  }
  for (const auto& [path, depth] : wanted) {
    const auto it = watch.watched.find(path);
    if (it != watch.watched.end() && it->second == depth) continue;
    if (auto watched = watch.watcher->watch(path.native(), depth); !watched) {
      return watch_fall_back_to_periodic(
          watch, fmt::format(fmt::runtime(texts::kWatchPathFailed), fmt::arg("path", path.string()),
                             fmt::arg("error", watched.error().text)));
    }
  }
  const std::lock_guard guard(watch.state_lock);
  // A folder watched now that was missing under the last plan may have gained entries between
  // the scan that saw it and its watch: one more full rescan reads what came in that gap. So
  // may any folder newly watched after the read its plan serves.
  bool appeared = false;
  for (const auto& [path, depth] : wanted) {
    const auto it = watch.watched.find(path);
    if (it != watch.watched.end() && it->second == depth) continue;
    appeared = appeared || read == PlanRead::BeforeWatches ||
               touches_interest(path, watch.state.interest_paths);
  }
  watch.watched = std::move(wanted);
  watch.state.recursive_roots = plan.recursive_roots;
  watch.state.non_recursive_folders = plan.non_recursive_folders;
  watch.state.interest_paths = plan.interest_paths;
  watch.state.plan_unapplied = false;
  if (appeared) {
    watch.state.full_rescan_needed = true;
    mark(watch, watch.clock.now());
  }
}

void watch_event_handle(const std::weak_ptr<LibraryWatch>& weak,
                        const platform::FileWatchMessage& message) {
  const std::shared_ptr<LibraryWatch> watch = weak.lock();
  if (!watch) return;
  if (const auto* error = std::get_if<platform::FileWatchError>(&message)) {
    watch->log(pid_line(texts::kWatchError, "error", error->text));
    const std::lock_guard guard(watch->state_lock);
    watch->state.full_rescan_needed = true;
    watch->state.resync_needed = true;
    mark(*watch, watch->clock.now());
    return;
  }
  const auto& event = std::get<platform::FileWatchEvent>(message);
  const bool access = event.kind == platform::FileWatchKind::Access;
  bool relevant = false;
  // A direct entry of a folder watched alone (the home among them) matters only by its name: it
  // is a path of interest or leads to one. Judging it so costs no file-system call, so the many
  // writes in the home that concern nobody cost only the wake-up.
  std::vector<fs::path> unsettled;
  {
    const std::lock_guard guard(watch->state_lock);
    auto& state = watch->state;
    if (event.rescan) {
      state.full_rescan_needed = true;
      state.resync_needed = true;
      relevant = true;
    }
    for (const auto& raw : access ? std::vector<std::string>{} : event.paths) {
      fs::path path(raw);
      if (path.has_parent_path() && state.non_recursive_folders.contains(path.parent_path()) &&
          !inside_any(path, state.recursive_roots)) {
        if (touches_interest(path, state.interest_paths)) {
          state.full_rescan_needed = true;
          state.interest_changes.insert(path);
          relevant = true;
        }
        continue;
      }
      // A link named as a path of interest was replaced or re-pointed: its target's canonical
      // form no longer names it.
      if (state.interest_paths.contains(path)) {
        state.full_rescan_needed = true;
        state.interest_changes.insert(path);
        relevant = true;
        continue;
      }
      unsettled.push_back(std::move(path));
    }
    if (unsettled.empty()) {
      if (relevant) {
        mark(*watch, watch->clock.now(),
             event.rescan ? ChangeHeard::Other : ChangeHeard::InterestFilesOnly);
      }
      return;
    }
  }
  // Canonical forms are found outside the lock: they ask the file system.
  for (auto& path : unsettled) path = watch_entry_canonical(path);
  const std::lock_guard guard(watch->state_lock);
  auto& state = watch->state;
  bool other = event.rescan;
  for (auto& path : unsettled) {
    if (inside_any(path, state.recursive_roots)) {
      state.changed_paths.insert(std::move(path));
      relevant = true;
    } else if (touches_interest(path, state.interest_paths)) {
      state.full_rescan_needed = true;
      state.interest_changes.insert(path);
      relevant = true;
    }
  }
  if (relevant) {
    mark(*watch, watch->clock.now(), other ? ChangeHeard::Other : ChangeHeard::InterestFilesOnly);
  }
}

void library_watch_request_rescan(LibraryWatch& watch) {
  const std::lock_guard guard(watch.state_lock);
  if (!watch.state.snapshot) return;
  watch.state.rescan_asked = true;
  mark(watch, watch.clock.now());
}

bool rescan_asked_needs_full_read(const LibraryWatch::State& state, core::EngineState& engine) {
  if (!state.rescan_asked) return false;
  if (!state.rows_read_mark) return true;
  auto now = engine.store().committed_write_mark();
  return !now || !*now || **now != *state.rows_read_mark;
}

void rows_read_mark_take(LibraryWatch::State& state, core::EngineState& engine) {
  auto mark = engine.store().committed_write_mark();
  state.rows_read_mark = mark && *mark ? std::optional(**mark) : std::nullopt;
  state.rescan_asked = false;
}

void library_watch_rows_changed(LibraryWatch& watch) {
  const std::lock_guard guard(watch.state_lock);
  watch.state.rows_unread = true;
  ++watch.state.other_changes_heard;
}

bool snapshot_heard_whole(const LibraryWatch::State& state) {
  return state.snapshot && !state.rows_unread && state.mode.kind == WatchModeKind::Watching &&
         !state.full_rescan_needed && !state.resync_needed && !state.plan_refresh_needed &&
         !state.plan_unapplied;
}

bool snapshot_current(const LibraryWatch::State& state) {
  // A rescan asked for is answered under the engine, which alone can tell whether rows changed.
  return snapshot_heard_whole(state) && !state.rescan_asked && state.changed_paths.empty() &&
         !state.first_pending;
}

bool library_watch_settle(LibraryWatch& watch) {
  const std::lock_guard watcher_guard(watch.watcher_lock);
  return watch.watcher && watch.watcher->settle(kWatchSettleLongest);
}

bool with_current_snapshot(
    LibraryWatch& watch,
    const std::function<void(const LibrarySnapshot&, std::uint64_t other_changes_heard)>& use) {
  std::shared_lock<std::shared_mutex> reading;
  std::uint64_t heard = 0;
  {
    // Held while settling so the watcher is not replaced meanwhile; its callback takes only the
    // state lock, which is not held here yet.
    const std::lock_guard watcher_guard(watch.watcher_lock);
    if (!watch.watcher || !watch.watcher->settle(kWatchSettleLongest)) return false;
    const std::lock_guard guard(watch.state_lock);
    if (!snapshot_current(watch.state)) return false;
    // Taken before the state lock goes: no change of the snapshot comes in between.
    reading = std::shared_lock(watch.snapshot_lock);
    heard = watch.state.other_changes_heard;
  }
  use(*watch.state.snapshot, heard);
  return true;
}

namespace {

// The first record of `id`, as a lookup in a listing finds it.
std::optional<core::ManagedSkill> snapshot_first_record_of(const LibrarySnapshot& snapshot,
                                                           std::string_view id) {
  for (std::size_t i = 0; i < snapshot.skills.size(); ++i) {
    if (snapshot.skills[i].id == id) return snapshot_record(snapshot, i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CurrentRecord> library_watch_current_record_counted(LibraryWatch& watch,
                                                                  std::string_view id) {
  std::optional<CurrentRecord> out;
  (void)with_current_snapshot(watch, [&](const LibrarySnapshot& snapshot, std::uint64_t heard) {
    if (auto found = snapshot_first_record_of(snapshot, id)) {
      out = CurrentRecord{std::move(*found), heard};
    }
  });
  return out;
}

std::optional<CurrentRecords> library_watch_current_records_counted(
    LibraryWatch& watch, std::span<const std::string_view> ids) {
  std::optional<CurrentRecords> out;
  (void)with_current_snapshot(watch, [&](const LibrarySnapshot& snapshot, std::uint64_t heard) {
    out = CurrentRecords{{}, heard};
    out->records.reserve(ids.size());
    for (const std::string_view id : ids) {
      out->records.push_back(snapshot_first_record_of(snapshot, id));
    }
  });
  return out;
}

std::optional<core::ManagedSkill> library_watch_current_record(LibraryWatch& watch,
                                                               std::string_view id) {
  auto current = library_watch_current_record_counted(watch, id);
  if (!current) return std::nullopt;
  return std::move(current->record);
}

bool library_watch_still_quiet(LibraryWatch& watch, std::uint64_t heard) {
  return with_current_snapshot(watch, [](const LibrarySnapshot&, std::uint64_t) {}) && [&] {
    const std::lock_guard guard(watch.state_lock);
    return snapshot_current(watch.state) && watch.state.other_changes_heard == heard;
  }();
}

namespace {

// Since the count `heard` was taken, what reached the state is the caller's own change of
// `written` alone: nothing else heard, nothing pending but the full read those files ask for.
bool own_change_alone(const LibraryWatch::State& state, std::uint64_t heard,
                      const WatchPathSet& written) {
  if (!state.snapshot || state.mode.kind != WatchModeKind::Watching) return false;
  if (state.other_changes_heard != heard || state.rows_unread || state.rescan_asked ||
      state.resync_needed || state.plan_refresh_needed || state.plan_unapplied) {
    return false;
  }
  const auto all_written = [&](const WatchPathSet& paths) {
    return std::all_of(paths.begin(), paths.end(),
                       [&](const fs::path& path) { return written.contains(path); });
  };
  return all_written(state.changed_paths) && all_written(state.interest_changes);
}

// Settles the file watcher and tells whether the caller's own change is all that was heard.
bool own_change_settled_alone(LibraryWatch& watch, std::uint64_t heard,
                              const WatchPathSet& written) {
  const std::lock_guard watcher_guard(watch.watcher_lock);
  if (!watch.watcher || !watch.watcher->settle(kWatchSettleLongest)) return false;
  const std::lock_guard guard(watch.state_lock);
  return own_change_alone(watch.state, heard, written);
}

}  // namespace

std::optional<std::vector<Value>> library_watch_keep_own_change(
    LibraryWatch& watch, std::uint64_t heard, const WatchPathSet& written,
    const std::function<bool()>& verified, core::ManagedSkill record) {
  std::vector<core::ManagedSkill> records;
  records.push_back(std::move(record));
  return library_watch_keep_own_changes(watch, heard, written, verified, std::move(records));
}

std::optional<std::vector<Value>> library_watch_keep_own_changes(
    LibraryWatch& watch, std::uint64_t heard, const WatchPathSet& written,
    const std::function<bool()>& verified, std::vector<core::ManagedSkill> records) {
  // 1. Settled: every event of the caller's writes has reached the state, and nothing else has.
  // 2. The files read back hold what the change left (anyone else writing them after the change
  //    either left the same bytes or fails this).
  // 3. Settled again: a write after that read is heard now, and the record is not kept.
  if (!own_change_settled_alone(watch, heard, written) || !verified()) return std::nullopt;
  const std::lock_guard watcher_guard(watch.watcher_lock);
  if (!watch.watcher || !watch.watcher->settle(kWatchSettleLongest)) return std::nullopt;
  const std::lock_guard guard(watch.state_lock);
  auto& state = watch.state;
  if (!own_change_alone(state, heard, written)) return std::nullopt;
  const std::lock_guard writing(watch.snapshot_lock);
  auto diff = snapshot_records_update(*state.snapshot, std::move(records));
  if (!diff) return std::nullopt;
  // What the files' events asked for is done: the records they change are read.
  state.full_rescan_needed = false;
  state.changed_paths.clear();
  state.interest_changes.clear();
  state.first_pending.reset();
  state.last_request.reset();
  return snapshot_diff_events(*state.snapshot, *diff);
}

Value library_watcher_state_json(LibraryWatch& watch) {
  const std::lock_guard guard(watch.state_lock);
  const auto& state = watch.state;
  Value out = Value::object();
  std::string_view name = texts::kWatchStateOff;
  Value detail;
  if (state.mode.kind == WatchModeKind::Watching) name = texts::kWatchStateWatching;
  if (state.mode.kind == WatchModeKind::Periodic) {
    name = texts::kWatchStatePeriodic;
    detail = Value::string(state.mode.reason);
  }
  out.set("detail", std::move(detail));
  out.set("state", Value::string(std::string(name)));
  out.set("version", state.snapshot ? Value::unsigned_integer(state.snapshot->version) : Value());
  return out;
}

void library_watcher_loop(LibraryWatch& watch, HostEngineHooks& hooks) {
  watch.loop_places_plans.store(true);
  // A plan left for the loop after it ends would never be placed: later listings place their own.
  struct LoopEnd {
    LibraryWatch& watch;
    ~LoopEnd() {
      watch.loop_places_plans.store(false);
      const std::lock_guard guard(watch.state_lock);
      if (watch.state.plan_pending) {
        watch.state.plan_pending.reset();
        watch.state.plan_refresh_needed = true;
      }
    }
  } loop_end{watch};
  const WatchClock& clock = watch.clock;
  auto previous_instant = clock.now();
  auto previous_wall = clock.wall_now();
  auto deadline = previous_instant + kPeriod;
  for (;;) {
    if (hooks.stop_requested()) return;
    std::unique_lock lock(watch.state_lock);
    auto& state = watch.state;
    const auto now = clock.now();
    const auto wall = clock.wall_now();
    const auto interval =
        state.mode.kind == WatchModeKind::Periodic ? Clock::duration(kPeriodicPeriod) : kPeriod;
    deadline = std::min(deadline, now + interval);
    // The computer slept or the clock was set ahead: what happened meanwhile is read in full.
    // (A wall clock that went back never triggers this.)
    if (wall - previous_wall > (now - previous_instant) + kWallJump && state.snapshot) {
      state.full_rescan_needed = true;
      ++state.other_changes_heard;
      if (!state.first_pending) state.first_pending = now;
      state.last_request = now;
    }
    previous_instant = now;
    previous_wall = wall;
    if (state.plan_pending) {
      // The listing that built it has answered; its read came before these watches, so the
      // placement asks for a full rescan when it watched anything new.
      const WatchPlan plan = std::move(*state.plan_pending);
      state.plan_pending.reset();
      lock.unlock();
      watch_plan_apply(watch, plan, PlanRead::BeforeWatches);
      continue;
    }
    if (state.records_rehome_needed && state.snapshot) {
      state.records_rehome_needed = false;
      // Made among a listing's temporaries, the records would keep that memory's pages from
      // going back to the system; copied here they lie together, and the pages go back.
      {
        std::vector<SnapshotRecord> records(state.snapshot->skills);
        for (auto& record : records) {
          if (record.rare) record.rare = std::make_shared<const SnapshotRecordRare>(*record.rare);
        }
        std::vector<core::ManagedSkill> shared(state.snapshot->shared);
        const std::lock_guard writing(watch.snapshot_lock);
        std::swap(records, state.snapshot->skills);
        std::swap(shared, state.snapshot->shared);
      }
      platform::memory_return_to_system();
    }
    const auto remaining = debounce_remaining(state, now);
    const bool ready = remaining && *remaining == Clock::duration::zero();
    const bool periodic_due = state.snapshot && now >= deadline;
    if (ready || periodic_due) {
      if (periodic_due) deadline = now + interval;
    } else if (!state.plan_refresh_needed) {
      Clock::duration timeout = remaining ? std::min<Clock::duration>(*remaining, kLongestWait)
                                          : Clock::duration(kLongestWait);
      if (state.snapshot) {
        timeout = std::min(timeout, std::max<Clock::duration>(deadline - now, 0s));
      }
      timeout = std::max<Clock::duration>(timeout, kShortestWait);
      clock.wait_for(watch.wakeup, lock, timeout);
      continue;
    }
    if (hooks.event_subscriber_count() == 0 && !state.plan_refresh_needed) {
      // Nobody would hear of it: the next scan, once somebody listens, reads everything.
      if (ready && (!state.changed_paths.empty() || state.resync_needed)) {
        state.full_rescan_needed = true;
      }
      state.changed_paths.clear();
      state.first_pending.reset();
      state.last_request.reset();
      continue;
    }
    lock.unlock();
    WatchScan scan;
    const bool ran = hooks.admit_work([&](HostEngine& engine, const fs::path& home) {
      if (engine.state != nullptr)
        scan = library_watch_scan(watch, periodic_due, *engine.state, home);
    });
    if (ran) {
      if (scan.plan) watch_plan_apply(watch, *scan.plan);
      if (!scan.payloads.empty()) hooks.library_changed(std::move(scan.payloads));
      continue;
    }
    lock.lock();
    state.full_rescan_needed = true;
    ++state.other_changes_heard;
    state.first_pending = clock.now() + kRefusedRetry;
    state.last_request = state.first_pending;
  }
}

}  // namespace kestrom::host

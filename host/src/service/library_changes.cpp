// library.list over the watcher's snapshot: the first listing of a host's life starts the
// watcher (mode, first plan, snapshot at version 0); each later one brings the snapshot up to
// date, incrementally when asked and possible, and returns the payloads of what changed.
//
// Order:
// 1. The state lock is held from the pending batch's take-over to the answer: no watcher scan
//    overlaps with the listing's own.
// 2. It is released before a plan is applied (watcher_lock comes first).
// 3. Payloads already counted by the snapshot's version are handed back on every path, also
//    when a later step fails, so the chain of versions that clients follow has no hole.
// 4. A watched listing settles the file watcher before it takes the pending batch: every change
//    made before the request has been heard, so the incremental answer is the full read's.
// 5. With the watcher's loop running, the listing places no watch: it leaves its plan to the
//    loop, which places it after the answer went out (thousands of watches cost a first listing
//    a fifth of its time) and then asks for a full rescan, so a change made between this read
//    and a folder's watch is still read. Without the loop, the first plan is placed before the
//    read, so that its watches hear whatever the read may miss.
#include "kestrom/core/agents.hpp"
#include "kestrom/core/setup/discovery_census.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/process.hpp"
#include "service/library_watch.hpp"
#include "service/records.hpp"

namespace kestrom::host {
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

Result<WatchPlan, HostError> plan_of_sources(LibraryWatch& watch, core::EngineState& engine,
                                             const fs::path& home,
                                             std::vector<fs::path> skill_folders) {
  auto agent_paths = watch.sources.agent_watch_paths(engine, home);
  if (!agent_paths) return unexpected(host_error_from_library(std::move(agent_paths.error())));
  return watch_plan_build(home, *agent_paths, watch.sources.settings_files(home),
                          std::move(skill_folders));
}

// `entries`: those of the snapshot's records, when the read that brought it up to date built them.
Result<Value, HostError> listing_of(const LibrarySnapshot& snapshot,
                                    std::optional<Value::Array> entries, const fs::path& home,
                                    bool include_discovery, ListingEntryForm* form) {
  if (!entries) {
    KESTROM_TRY_ASSIGN(entries, snapshot_entries(snapshot, form));
  }
  Value::Array catalog;
  for (const auto& agent : core::agent_summaries(home)) {
    catalog.push_back(agent_catalog_entry_json(agent));
  }
  Value listing = Value::object();
  listing.set("agentCatalog", Value::array(std::move(catalog)));
  if (include_discovery) {
    listing.set("discovery", core::library_discovery_json(core::agent_roots_list(
                                 home, snapshot_records(snapshot), snapshot.warnings)));
  }
  KESTROM_TRY_ASSIGN(auto home_text, path_to_json_string(home));
  listing.set("libraryHome", std::move(home_text));
  listing.set("skills", Value::array(std::move(*entries)));
  listing.set("version", Value::unsigned_integer(snapshot.version));
  Value::Array warnings;
  for (const auto& warning : snapshot.warnings) warnings.push_back(Value::string(warning));
  listing.set("warnings", Value::array(std::move(warnings)));
  return listing;
}

}  // namespace

LibraryChanges handle_library_changes(LibraryWatch& watch, core::EngineState& engine,
                                      const fs::path& home, bool include_discovery, bool force_full,
                                      ListingEntryForm* form) {
  LibraryChanges out{Value(), {}};
  bool starting = false;
  const bool loop_places = watch.loop_places_plans.load();
  {
    const std::lock_guard guard(watch.state_lock);
    if (watch.state.mode.kind == WatchModeKind::NotStarted) {
      watch.state.mode.kind = WatchModeKind::Watching;
      starting = true;
    }
  }
  if (starting && !loop_places) {
    auto plan = plan_of_sources(watch, engine, home, {});
    if (!plan) {
      out.result = unexpected(std::move(plan.error()));
      return out;
    }
    watch_plan_apply(watch, *plan);
  }

  // Settled first, so the changes made before this request are among the paths taken below.
  const bool settled = !force_full && library_watch_settle(watch);
  std::optional<std::vector<fs::path>> refresh_folders;
  {
    const std::lock_guard guard(watch.state_lock);
    auto& state = watch.state;
    // The incremental answer is the one a full read would give only when the watcher heard
    // everything since the snapshot was read.
    const bool full = force_full || !settled || !snapshot_heard_whole(state) ||
                      rescan_asked_needs_full_read(state, engine);
    state.rescan_asked = false;
    WatchPathSet changed = std::move(state.changed_paths);
    state.changed_paths.clear();
    state.interest_changes.clear();
    state.first_pending.reset();
    state.last_request.reset();
    // Every change of the snapshot below is made with the listings of a current one finished.
    const std::lock_guard writing(watch.snapshot_lock);
    std::optional<Value::Array> entries;
    auto fail = [&](HostError error) {
      // The batch taken above is read in full next time, whoever scans.
      state.full_rescan_needed = true;
      out.result = unexpected(std::move(error));
      return out;
    };
    if (!state.snapshot) {
      auto listed = core::managed_skills_list(engine, home);
      if (!listed) return fail(host_error_from_library(std::move(listed.error())));
      // The walk's memories and rows are gone, their pages not yet: given back before the
      // snapshot and the entries are made, they are not held beside them. Once in a host's life.
      platform::memory_return_to_system();
      auto made = library_snapshot_of(std::move(*listed), form);
      if (!made) return fail(std::move(made.error()));
      state.snapshot = std::move(made->snapshot);
      state.records_rehome_needed = true;
      state.rows_unread = false;
      rows_read_mark_take(state, engine);
      entries = std::move(made->entries);
      state.full_rescan_needed = false;
      state.plan_refresh_needed = true;
    } else {
      std::optional<SnapshotDiff> diff;
      if (!full) diff = snapshot_update_incremental(*state.snapshot, changed);
      if (!diff) {
        auto rescanned = snapshot_rescan_full(*state.snapshot, engine, home, form);
        if (!rescanned) return fail(std::move(rescanned.error()));
        if (full && state.resync_needed) rescanned->diff.resync = true;
        diff = std::move(rescanned->diff);
        entries = std::move(rescanned->entries);
        state.plan_refresh_needed = true;
        state.records_rehome_needed = true;
        state.rows_unread = false;
        rows_read_mark_take(state, engine);
      }
      out.payloads = snapshot_diff_events(*state.snapshot, *diff);
    }
    state.full_rescan_needed = false;
    state.resync_needed = false;
    out.result = listing_of(*state.snapshot, std::move(entries), home, include_discovery, form);
    if (state.plan_refresh_needed) {
      state.plan_refresh_needed = false;
      state.plan_unapplied = true;
      refresh_folders = snapshot_skill_folders(*state.snapshot);
    }
  }
  if (refresh_folders) {
    // The folders move into the plan: the listing's answer is held meanwhile, and the folders
    // would otherwise be held twice beside it.
    auto plan = plan_of_sources(watch, engine, home, std::move(*refresh_folders));
    if (!plan) {
      // The watcher's next pass builds the plan again.
      const std::lock_guard guard(watch.state_lock);
      watch.state.plan_refresh_needed = true;
      out.result = unexpected(std::move(plan.error()));
    } else if (loop_places) {
      const std::lock_guard guard(watch.state_lock);
      watch.state.plan_pending = std::move(*plan);
    } else {
      watch_plan_apply(watch, *plan);
    }
  }
  watch.wakeup.notify_all();
  return out;
}

namespace {

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view last_part(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
    folder.remove_suffix(1);
  }
  const std::size_t cut = folder.find_last_of("/\\");
  return cut == std::string_view::npos ? folder : folder.substr(cut + 1);
}

std::string_view text_member(const Value& entry, std::string_view key) {
  const Value* member = entry.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

}  // namespace

bool skill_named_candidate(std::string_view text, std::string_view id, std::string_view name,
                           const std::optional<std::string>& install_name,
                           std::string_view folder) {
  return id == text || ascii_case_equal(name, text) ||
         (install_name && ascii_case_equal(*install_name, text)) ||
         ascii_case_equal(last_part(folder), text);
}

std::optional<Result<Value, HostError>> listing_of_current_snapshot(
    LibraryWatch& watch, const fs::path& home, std::optional<std::string_view> name,
    bool include_discovery, ListingEntryForm* form) {
  std::optional<Result<Value, HostError>> out;
  // Proven current, the snapshot is what a fresh listing would read: only the entries asked for
  // are made, and nothing changed, so nothing is announced.
  (void)with_current_snapshot(watch, [&](const LibrarySnapshot& snapshot, std::uint64_t) {
    if (!name) {
      out = listing_of(snapshot, std::nullopt, home, include_discovery, form);
      return;
    }
    std::vector<std::size_t> positions;
    const std::optional<std::string> no_install_name;
    for (std::size_t i = 0; i < snapshot.skills.size(); ++i) {
      const SnapshotRecord& record = snapshot.skills[i];
      const auto& install_name = record.rare ? record.rare->install_name : no_install_name;
      if (skill_named_candidate(*name, record.id, record.name, install_name, record.folder)) {
        positions.push_back(i);
      }
    }
    auto entries = snapshot_entries_at(snapshot, positions, form);
    if (!entries) {
      out = unexpected(std::move(entries.error()));
      return;
    }
    out = listing_of(snapshot, std::move(*entries), home, include_discovery, form);
  });
  return out;
}

LibraryChanges handle_library_named(LibraryWatch& watch, core::EngineState& engine,
                                    const fs::path& home, std::string_view name,
                                    bool include_discovery, ListingEntryOptions options,
                                    ListingEntryForm* form) {
  LibraryChanges out{Value(), {}};
  if (auto current = listing_of_current_snapshot(watch, home, name, include_discovery, form)) {
    out.result = std::move(*current);
    return out;
  }
  // The full read's entries stay whole until the candidates are chosen from them; only those
  // then take the caller's form (its content hashes come from the whole read's names).
  ListingEntryForm whole({.duplicate_content_hashes = options.duplicate_content_hashes});
  out = handle_library_changes(watch, engine, home, include_discovery, true, &whole);
  if (!out.result) return out;
  Value* skills = out.result->find("skills");
  if (skills != nullptr && skills->is_array()) {
    Value::Array kept;
    for (Value& entry : skills->as_array()) {
      const Value* install = entry.find("installName");
      const std::optional<std::string> install_name =
          install != nullptr && install->is_string()
              ? std::optional<std::string>(std::string(install->as_string()))
              : std::nullopt;
      if (skill_named_candidate(name, text_member(entry, "id"), text_member(entry, "name"),
                                install_name, text_member(entry, "folder"))) {
        kept.push_back(form != nullptr ? form->finish(std::move(entry)) : std::move(entry));
      }
    }
    *skills = Value::array(std::move(kept));
  }
  return out;
}

}  // namespace kestrom::host

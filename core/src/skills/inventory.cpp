// The listing of managed skills and the lookups of one skill built on it.
//
// A listing runs in this order (an error of a state-database read ends it):
//   1. on a helper thread, what depends on home alone: the Codex plugin scan and the files the
//      agents' probes read, Pi's discovery among them, which reads the SKILL.md files of the
//      shared library and keeps what it read (Codex's config.toml is left to this thread, in
//      step 5); the steps below up to 5 run beside it, and with more than two cores up to 7,
//      step 7 once the helper has listed the Codex plugin skills, which it does first;
//   2. the library folders: the shared library, the personal store, every placement path;
//   3. the Claude plugin scan;
//   4. the walk of every existing root; with more than two cores, the reads of step 6, on the
//      helper threads while this thread reads the settings of step 5;
//   5. the agents' plugin settings, read once (their problems become the listing's first
//      warnings), and Codex's config.toml for its probe (from the parse the settings made), then
//      the partition mappings, the group placements and the personal agent connections, after
//      which the database's pages are let go and the free pages of every heap go back to the
//      system;
//   6. each SKILL.md found is read once, spread over a few helper threads: on two cores or
//      fewer, once the helper is done, and only the ones Pi's discovery did not read (the
//      others are taken from it); then the sightings are merged by canonical folder in walk
//      order;
//   7. the plugin skills of the Claude scan, then of the Codex scan;
//   8. once the walk's sightings and the merge's map are freed (the records put in folder
//      order) and the free pages of every heap are given back, the skill rows (their pages let go
//      as they are read), then the first pass: management kind, identity (which adopts an unmanaged
//      folder that has no row yet: a listing writes rows), provenance, personal links. The folders
//      without a row are adopted first (their files read on the helper threads, which write
//      nothing, before the rows are written on this thread), all in one transaction: their rows and
//      identity events become durable together at its one commit, or (on a crash or failed commit)
//      none of them do, and the next listing adopts them again; a folder whose adoption failed in
//      the batch, or every folder after a failed commit, is adopted on its own in this pass,
//      committing as it did alone; the database's pages and the free pages of every heap go once it
//      is done;
//   9. the agents' probes over the first-pass records;
//  10. the second pass: plugin states, per-agent availability, the overall state (each record's
//      on its own, spread over a few helper threads);
//  11. the sort by lower-cased name, then kind, keeping folder order for ties, while the helper
//      of step 1 frees the probes, the skill files it read and the parses of config.toml.
// The reads of step 5 write nothing and the merges after them only gather warnings, so reading
// them before the merges ends a listing with the same error, or gives the same records.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/agents/codex_config.hpp"
#include "kestrom/core/agents/files_read_ahead.hpp"
#include "kestrom/core/agents/names.hpp"
#include "kestrom/core/agents/pi.hpp"
#include "kestrom/core/agents/skill_md_reader.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/resolution_memo.hpp"
#include "kestrom/platform/workers.hpp"
#include "skills/inventory_internal.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace fs = std::filesystem;
using contracts::json::Value;
using detail::InventoryMap;

namespace {

SkillSourceKind source_kind_of(std::string_view kind) {
  if (kind == skill_source_kind_text(SkillSourceKind::Builtin)) return SkillSourceKind::Builtin;
  if (kind == skill_source_kind_text(SkillSourceKind::Plugin)) return SkillSourceKind::Plugin;
  return SkillSourceKind::None;
}

SkillSource source_of(const SkillRoot& root) {
  return skill_source_new(root.path, root.label, root.agents, source_kind_of(root.kind));
}

// One folder the walk of a root found, kept until the SKILL.md files of every root are read.
struct Sighting {
  detail::SightingPlace place;
  std::string reached;
  std::size_t root = 0;
  std::size_t file = 0;  // the position of its SKILL.md among the files to read
  bool agents = false;   // the walk gave the folder its root's agents
  bool label = false;    // and its root's label
};

// What the walk of one root gives every folder it finds (the same for each of them).
struct RootGiven {
  std::optional<std::vector<std::string>> agents;
  std::optional<std::string> label;
};

// What the walk of one root records: every folder it finds, in walk order, to be merged once the
// files are read, with the root's own kind (which may be one the walk does not know, such as
// "collection").
class RootSightings final : public DiscoveredSkills {
 public:
  RootSightings(std::size_t root, std::vector<Sighting>& sightings, RootGiven& given)
      : root_(root), sightings_(sightings), entry_(given) {}

  DiscoveredSkillEntry* discovered_skill_record(const fs::path& resolved, const fs::path& reached,
                                                SkillSourceKind) override {
    sightings_.push_back(Sighting{detail::sighting_place(resolved), reached.native(), root_});
    entry_.sighting = &sightings_.back();
    return &entry_;
  }

 private:
  struct Entry final : DiscoveredSkillEntry {
    explicit Entry(RootGiven& given) : given(given) {}
    RootGiven& given;
    Sighting* sighting = nullptr;  // the latest, which the walk describes at once
    void agents_add(const std::vector<std::string>& agents) override {
      if (!given.agents) given.agents = agents;
      sighting->agents = true;
    }
    void label_add(const std::string& label) override {
      if (!given.label) given.label = label;
      sighting->label = true;
    }
  };

  std::size_t root_;
  std::vector<Sighting>& sightings_;
  Entry entry_;
};

// The regular file itself, not a link to one.
bool is_plain_file(const fs::path& path) {
  auto details = platform::path_entry_details(path.native());
  return details && *details && !(*details)->symbolic_link &&
         (*details)->kind == platform::EntryKind::File;
}

Result<std::vector<fs::path>, LibraryError> placement_paths(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, library_rows::placement_paths_read(engine.store()));
  std::vector<fs::path> out;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string path, row.text(0));
    out.emplace_back(std::move(path));
  }
  return out;
}

// What the first pass leaves for the second.
struct FirstPass {
  bool personal = false;
  bool group_inactive = false;
};

void first_pass(EngineState& engine, const fs::path& home, ManagedSkill& record,
                const RecordedSkills& recorded, const std::map<std::string, std::string>& mappings,
                const detail::GroupPlacementMap& placements,
                const std::map<std::string, contracts::PersonalConnection>& connections,
                FirstPass& marks) {
  contracts::SkillMeta meta;
  if (record.managed == "none" && is_builtin_skill_folder(record.folder)) {
    record.managed = std::string(skill_source_kind_text(SkillSourceKind::Builtin));
  }
  if (record.managed == "none") {
    auto local_id = skill_record_for_folder_recorded(engine, record.folder, recorded);
    if (!local_id) {
      record.warnings.push_back(texts::identity_warning(local_id.error().display()));
    } else {
      if (auto found = mappings.find(*local_id); found != mappings.end()) {
        record.cloud_skill_id = found->second;
      }
      // An unreadable row leaves the record as if the skill had no metadata.
      if (auto read = skill_meta_read_recorded(engine.store(), recorded, *local_id)) {
        meta = std::move(*read);
      }
      record.source =
          meta.source ? std::optional(skill_source_summary(*meta.source)) : std::nullopt;
      record.id = *local_id;
      record.local_id = std::move(*local_id);
    }
  }
  if (record.managed == "collection") {
    if (auto placed = detail::group_placement_source(placements, record.folder)) {
      record.source = std::move(placed->first);
      if (placed->second) {
        record.active = false;
        marks.group_inactive = true;
      }
    }
  }
  if (record.managed != "none") return;
  if (in_personal_store(home, record.folder)) {
    record.install_name = install_name_for(meta, record.name);
    std::optional<std::vector<contracts::AgentLink>> links;
    if (record.local_id) {
      if (auto found = connections.find(*record.local_id); found != connections.end()) {
        links = found->second.links;
      }
    }
    LinkCheck check = personal_skill_link_check(home, record, meta, links);
    record.active = check.active;
    record.can_toggle_active = true;
    for (auto& problem : check.problems) record.warnings.push_back(std::move(problem));
    marks.personal = true;
  } else if (in_shared_library(home, record.folder)) {
    record.active = true;
    record.can_toggle_active = false;
  }
}

bool plugin_state(std::string_view availability) {
  return availability == "available" || availability == "enabledPlugin" ||
         availability == "configuredPlugin";
}

void plugin_status_apply(const AgentPluginState& settings, ManagedSkill& record,
                         const std::vector<AvailabilityEntry>& all,
                         const ClaudePluginIndex& claude) {
  if (record.managed != skill_source_kind_text(SkillSourceKind::Plugin)) return;
  AvailabilityEntry entry = detail::availability_entry_of(record);
  plugin_skill_availability_apply(settings, entry, all, claude);
  record.availability = std::move(entry.availability);
  record.status_detail = std::move(entry.status_detail);
  record.agents = std::move(entry.agents);
  record.plugin = std::move(entry.plugin);
  record.browsing_sources = std::move(entry.browsing_sources);
  // A skill of an agent's plugin cache is described the one way the clients read.
  if (auto descriptor = plugin_descriptor_json(record)) {
    if (const Value* label = descriptor->find("label"); label && label->is_string()) {
      record.browsing_sources = {std::string(label->as_string())};
    }
    record.plugin = std::move(descriptor);
  }
}

// The agents of an unmanaged record and its overall availability, from its agents'
// availability: an agent that is on sees it, one that is neither on nor left unconfigured does
// not, and the others keep what the walk gave. Applied again it changes nothing, as only the
// availability decides.
void unmanaged_agents_apply(ManagedSkill& record) {
  bool unknown = false;
  for (const auto& [agent, availability] : record.agent_availability) {
    if (availability.state == agents_texts::kStateOn) {
      record.agents.insert(agent);
    } else if (availability.state != agents_texts::kStateNotConfigured) {
      record.agents.erase(agent);
    }
    unknown = unknown || availability.state == agents_texts::kStateUnknown;
  }
  record.availability = unknown ? "unknown" : !record.agents.empty() ? "available" : "disabled";
}

void second_pass(const fs::path& home, ManagedSkill& record, const FirstPass& marks,
                 const AgentPluginState& settings, const std::vector<AvailabilityEntry>& all,
                 const ClaudePluginIndex& claude, const SameNameIndex& names,
                 std::span<AgentProbe> probes, AgentAvailabilityPool& availabilities) {
  plugin_status_apply(settings, record, all, claude);
  record.agent_availability =
      availabilities.keep(skill_agent_availability(home, record, names, probes));
  const std::string& kind = record.managed;
  if (kind == "plugin" && !record.plugin) {
    for (AgentProbe& pair : probes) pair.probe->annotate(record);
  }
  if (kind == "none" && marks.personal && !record.active) {
    record.agents.clear();
    record.availability = "disabled";
    record.status_detail = std::string(texts::kPersonalInactiveDetail);
  } else if (kind == "none") {
    unmanaged_agents_apply(record);
  } else if (kind == "collection" && marks.group_inactive) {
    record.active = false;
    record.can_toggle_active = false;
    record.availability = "disabled";
    record.status_detail = std::string(texts::kGroupInactiveDetail);
  } else if (kind == "collection") {
    record.active = !record.agents.empty();
    const Value* source_kind = record.source ? record.source->find("kind") : nullptr;
    const Value* group = record.source ? record.source->find("groupId") : nullptr;
    record.can_toggle_active = source_kind && source_kind->is_string() &&
                               source_kind->as_string() == "group" && group && group->is_string();
  } else {
    record.active = plugin_state(record.availability);
    record.can_toggle_active = false;
  }
}

enum class LookupBy : std::uint8_t { Path, Id };

// Files or records taken by a thread at a time, and the files that make a helper worth
// starting.
constexpr std::size_t kRun = 64;
constexpr std::size_t kFilesPerHelper = 128;

// Runs `each(i)` for every i below `count`, in runs of kRun spread over the pool's threads. Each
// run opens memories of its own, since a helper thread has none of the walk's.
template <typename Each>
std::function<void(std::size_t)> runs_of(std::size_t count, const Each& each) {
  return [count, &each](std::size_t at) {
    const platform::ResolutionMemo run_resolutions;
    const platform::FileReadMemo run_reads;
    const CodexParseMemo run_codex_parses;
    const SkillMdParseMemo run_skill_md_parses;
    const std::size_t end = std::min(count, (at + 1) * kRun);
    for (std::size_t i = at * kRun; i < end; ++i) each(i);
  };
}
template <typename Each>
void each_in_runs(platform::WorkerPool& workers, std::size_t count, const Each& each) {
  workers.run_each((count + kRun - 1) / kRun, runs_of(count, each));
}
// The same while this thread first runs `meanwhile`, which must not use the pool.
template <typename Each>
void each_in_runs_beside(platform::WorkerPool& workers, std::size_t count, const Each& each,
                         const std::function<void()>& meanwhile) {
  workers.run_each_beside((count + kRun - 1) / kRun, runs_of(count, each), meanwhile);
}

// What a listing reads on its helper thread.
struct ReadAhead {
  std::vector<CodexPluginSkill> codex;
  AgentFilesReadAhead probes;
  std::exception_ptr failure;  // raised again on the listing's own thread
};

// With cores to spare, the SKILL.md files are read on them at once, beside Pi's discovery on the
// helper; on two cores or one, the helper's reads are taken once it is done, since reading the
// files again would take the core it runs on.
bool few_cores() { return platform::worker_helpers_default() <= 1; }

// Fills `out`, calling `codex_listed` once its Codex plugin skills are listed, then `done` before
// giving back its memories.
void read_ahead(const fs::path& home, ReadAhead& out, SkillMdReadsKept kept,
                const std::function<void()>& codex_listed, const std::function<void()>& done) {
  // The memories are the thread's own: the same files read here and by the walk are read once
  // on each thread.
  const platform::ResolutionMemo resolutions;
  const platform::FileReadMemo reads;
  const CodexParseMemo codex_parses;
  const SkillMdParseMemo skill_md_parses;
  try {
    out.codex = codex_plugin_skills_list(home);
    codex_listed();
    agent_files_read_ahead(home, out.probes, kept);
  } catch (...) {
    out.failure = std::current_exception();
  }
  done();
}

// The listing's helper thread. It reads ahead, tells the listing that it is done before it gives
// back its own memories, then waits for the probes and the reads the listing hands back once done
// with them, and frees them on its own thread, where most of them were made, while the listing
// frees what it made itself. Until the read is done it shares nothing with the listing's thread
// but the Codex plugin skills, which it lists first and hands over as soon as they are listed;
// it is released and joined on every way out.
class ReadAheadHelper {
 public:
  ReadAheadHelper(const fs::path& home, SkillMdReadsKept kept)
      : thread_([this, &home, kept] {
          const auto reached = [this](bool& step) {
            {
              const std::lock_guard lock(mutex_);
              step = true;
            }
            changed_.notify_all();
          };
          read_ahead(
              home, ahead_, kept, [&] { reached(codex_listed_); }, [&] { reached(read_); });
          std::vector<AgentProbe> probes;
          SkillMdBytesReads reads;
          std::shared_ptr<void> codex_parses;
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return handed_; });
          probes = std::move(probes_);
          reads = std::move(reads_);
          codex_parses = std::move(codex_parses_);
          lock.unlock();
        }) {}

  ~ReadAheadHelper() { hand_back({}, {}, {}); }
  ReadAheadHelper(const ReadAheadHelper&) = delete;
  ReadAheadHelper& operator=(const ReadAheadHelper&) = delete;

  // The Codex plugin skills, once the helper has listed them (the helper goes on reading and
  // leaves them alone); a failure to list them is raised again here.
  const std::vector<CodexPluginSkill>& codex_plugin_skills() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return codex_listed_ || read_; });
    if (!codex_listed_) std::rethrow_exception(ahead_.failure);
    return ahead_.codex;
  }

  // What the helper read, once it is done; its failure is raised again here.
  ReadAhead& read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return read_; });
    if (ahead_.failure) std::rethrow_exception(ahead_.failure);
    return ahead_;
  }

  // The first call hands these to the helper to free; later ones have nothing to hand.
  void hand_back(std::vector<AgentProbe> probes, SkillMdBytesReads reads,
                 std::shared_ptr<void> codex_parses) {
    {
      const std::lock_guard lock(mutex_);
      if (handed_) return;
      probes_ = std::move(probes);
      reads_ = std::move(reads);
      codex_parses_ = std::move(codex_parses);
      handed_ = true;
    }
    changed_.notify_all();
  }

 private:
  ReadAhead ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool codex_listed_ = false;
  bool read_ = false;
  bool handed_ = false;
  std::vector<AgentProbe> probes_;
  SkillMdBytesReads reads_;
  std::shared_ptr<void> codex_parses_;
  std::jthread thread_;  // last: started once every member it uses is made, joined first
};

// Puts records[from[i]] at position i, in place, following each cycle of the permutation: a
// second vector of records would hold every record twice.
void records_permute(std::vector<ManagedSkill>& records, std::vector<std::size_t> from) {
  for (std::size_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    ManagedSkill held = std::move(records[start]);
    std::size_t at = start;
    while (from[at] != start) {
      const std::size_t next = from[at];
      records[at] = std::move(records[next]);
      from[at] = at;
      at = next;
    }
    records[at] = std::move(held);
    from[at] = at;
  }
}

// Frees what `held` takes. Assigning {} to a vector empties it but keeps its capacity: the
// vectors a listing is done with held their room until it returned.
template <typename Container>
void storage_release(Container& held) {
  Container().swap(held);
}

// Puts the records in the order of `keys` (each the position of the record that goes there).
void records_order_apply(std::vector<ManagedSkill>& records,
                         std::vector<std::pair<std::string, std::size_t>>& keys) {
  std::vector<std::size_t> from(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].second;
  storage_release(keys);
  records_permute(records, std::move(from));
}

}  // namespace

Result<ManagedSkillInventory, LibraryError> managed_skills_list(EngineState& engine,
                                                                const fs::path& home) {
  // Every skill is seen through several agents' folders and asked about by every probe: each
  // folder and link is examined, and each file read, once for the whole listing. The listing
  // changes no folder, link or file (adoption writes rows only).
  const platform::ResolutionMemo resolutions;
  // The listing writes none of the files it reads, here or on its helpers (which open memories
  // of their own).
  const platform::FileReadMemo reads;
  CodexParseMemo codex_parses;
  const SkillMdParseMemo skill_md_parses;
  ManagedSkillInventory result;
  std::vector<std::string>& warnings = result.warnings;
  const bool taking_pi_reads = few_cores();
  ReadAheadHelper helper(home, taking_pi_reads ? SkillMdReadsKept::On : SkillMdReadsKept::Off);

  std::vector<fs::path> library_folders{canonicalize_lenient(shared_library_folder(home)),
                                        canonicalize_lenient(personal_store_folder(home))};
  KESTROM_TRY_ASSIGN(auto placements, placement_paths(engine));
  library_folders.insert(library_folders.end(), placements.begin(), placements.end());

  const ClaudePluginIndex claude = claude_plugin_index_build(home, library_folders);
  const std::vector<fs::path> excluded(claude.skills_dir_folders.begin(),
                                       claude.skills_dir_folders.end());

  InventoryMap inventory;
  KESTROM_TRY_ASSIGN(auto roots, skill_roots_collect(engine, home));
  std::vector<Sighting> sightings;
  std::vector<RootGiven> given(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!platform::path_is_folder_following(roots[i].path.native())) continue;
    RootSightings walked(i, sightings, given[i]);
    std::unordered_set<std::string> visited;
    skill_source_walk(excluded, source_of(roots[i]), walked, visited);
  }
  // Each SKILL.md the walks found is read and examined once, its runs spread over a few helpers;
  // the sightings are then merged in walk order, as if each had been read when found.
  std::vector<const std::string*> files;
  std::vector<bool> resolved_files;  // the path is the file's resolution
  {
    std::unordered_map<std::string_view, std::size_t> positions;
    for (Sighting& sighting : sightings) {
      const std::string& file = sighting.place.skill_file;
      auto [at, added] = positions.emplace(file, files.size());
      if (added) {
        files.push_back(&file);
        resolved_files.push_back(sighting.place.resolved);
      }
      sighting.file = at->second;
    }
  }

  std::vector<Result<DiscoveredSkillSummary, LibraryError>> summaries(files.size(),
                                                                      DiscoveredSkillSummary{});
  // Sized for the files, which are about as many as the records of the second pass.
  platform::WorkerPool workers(
      std::min(platform::worker_helpers_default(), files.size() / kFilesPerHelper));
  const auto file_read = [&](std::size_t i) {
    summaries[i] = skill_description_summary_of_bytes(fs::path(*files[i]));
  };

  // The plugin settings resolve the skill files Codex's config names, which are mostly the ones
  // the walk has just resolved on this thread.
  std::vector<std::string> settings_warnings;
  std::optional<AgentPluginState> settings_read;
  // config.toml is left to this thread on any number of cores: the probe's document is made from
  // the parse the plugin settings have just made, and its paths were resolved here. A second
  // parse and resolution of the file on the helper, busy with Pi's discovery, made the listing
  // wait for them.
  std::optional<CodexConfigDocument> codex_document;
  const auto agent_settings_read = [&] {
    settings_read.emplace(agent_plugin_state_read(home, settings_warnings));
    codex_document.emplace(CodexConfigDocument::read(home));
  };
  if (taking_pi_reads) {
    agent_settings_read();
  } else {
    // The settings are read here while the helpers read the SKILL.md files; this thread then
    // takes the files still left.
    each_in_runs_beside(workers, files.size(), file_read, agent_settings_read);
  }
  const AgentPluginState& settings = *settings_read;
  KESTROM_TRY_ASSIGN(auto mappings, partition_local_mappings(engine));
  KESTROM_TRY_ASSIGN(auto groups, detail::group_placements_read(engine));
  KESTROM_TRY_ASSIGN(auto connections, personal_agent_connections_list(engine));
  // The rows are read: their pages go before the merges fill the records, and back to the
  // system, since the pages were mostly made on another thread (the host's start, its status)
  // whose heap this thread's records never reuse: left there, they stood under the records at
  // the listing's peak, some 1.8 MB of a host that lists 2,000 skills.
  engine.store().cache_release();
  platform::memory_return_to_system();

  // The sightings merged in walk order, then the plugin skills of the Claude and Codex scans.
  const auto sightings_merge = [&](const std::vector<CodexPluginSkill>& codex_plugins) {
    // Room for a record of every sighting: no record moves as the map fills, and the pages
    // past the records that come are never written.
    inventory.skills.reserve(sightings.size() + claude.skills.size() + codex_plugins.size());
    // The times come from the examinations the walk made on this thread, which a helper would
    // repeat.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (summaries[i]) summaries[i]->modified = skill_md_modified(fs::path(*files[i]));
    }
    for (Sighting& sighting : sightings) {
      ManagedSkill* record =
          detail::inventory_entry_add(sighting.place, sighting.reached, roots[sighting.root].kind,
                                      inventory, warnings, &summaries[sighting.file]);
      if (record == nullptr) continue;
      const RootGiven& root = given[sighting.root];
      if (sighting.agents) record->agents.insert(root.agents->begin(), root.agents->end());
      if (sighting.label) record->browsing_sources.insert(*root.label);
    }
    const std::string plugin_kind(skill_source_kind_text(SkillSourceKind::Plugin));
    for (const ClaudePluginSkill& skill : claude.skills) {
      ManagedSkill* record = detail::inventory_entry_add(skill.path, skill.visible_path,
                                                         plugin_kind, inventory, warnings);
      if (record != nullptr) record->agents.insert(std::string(agents_texts::kClaude));
    }

    // The settings were read first: their warnings come before the walk's.
    warnings.insert(warnings.begin(), std::make_move_iterator(settings_warnings.begin()),
                    std::make_move_iterator(settings_warnings.end()));
    for (const CodexPluginSkill& skill : codex_plugins) {
      ManagedSkill* record =
          detail::inventory_entry_add(skill.folder, skill.found, plugin_kind, inventory, warnings);
      if (record != nullptr) record->agents.insert(std::string(agents_texts::kCodex));
    }
  };
  // With cores to spare the files are read already, and the merges wait only for the Codex plugin
  // skills, which the helper lists first: they are made while it goes on with Pi's discovery.
  if (!taking_pi_reads) sightings_merge(helper.codex_plugin_skills());
  ReadAhead& ahead = helper.read();
  ahead.probes.codex.emplace(std::move(*codex_document));
  if (taking_pi_reads) {
    // Pi's discovery on the helper read the shared library's SKILL.md files from their resolved
    // paths, as the reads here would: those are taken, and only the others read.
    std::vector<std::size_t> unread;
    SkillMdBytesReads& pi_reads = ahead.probes.skill_md_reads;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto taken = resolved_files[i] ? pi_reads.find(*files[i]) : pi_reads.end();
      if (taken == pi_reads.end()) {
        unread.push_back(i);
      } else {
        summaries[i] = skill_description_summary_of_read(*files[i], std::move(taken->second));
      }
    }
    each_in_runs(workers, unread.size(), [&](std::size_t k) { file_read(unread[k]); });
    sightings_merge(ahead.codex);
  }
  // The records hold what the walk found and read: its sightings, paths and summaries go before
  // the passes add to the records.
  storage_release(files);
  storage_release(resolved_files);
  storage_release(summaries);
  storage_release(sightings);
  // The records in the map's order, where they already stand; the map's keys (a copy of every
  // folder) go before the skill rows are read beside the records.
  std::vector<ManagedSkill> records = std::move(inventory.skills);
  {
    std::vector<std::size_t> from;
    from.reserve(inventory.size());
    for (const auto& [folder, position] : inventory) from.push_back(position);
    inventory = {};
    records_permute(records, std::move(from));
  }
  // The sightings, the summaries and the map are freed: their pages go back to the system before
  // the rows are read beside the records, since what the helpers read lies in heaps that the
  // rows and the passes below, made on this thread, never reuse.
  platform::memory_return_to_system();

  // The skill rows, read once the walk's sightings are gone: a failed read ends nothing (every
  // folder is then looked up on its own, as without them), so reading them after the merges
  // rather than beside the other rows changes no listing. Their pages go once they are read.
  auto read_rows = recorded_skills_read(engine.store());
  RecordedSkills recorded = read_rows ? std::move(*read_rows) : RecordedSkills{};
  engine.store().cache_release();

  // Step 8's adoptions, made together before it: a new library's first listing commits once,
  // not once per folder.
  {
    std::vector<std::string> unmanaged;
    for (const ManagedSkill& record : records) {
      if (record.managed == "none" && !is_builtin_skill_folder(record.folder)) {
        unmanaged.push_back(record.folder);
      }
    }
    skill_folders_adopt_together(engine, unmanaged, recorded, workers);
  }
  std::vector<FirstPass> marks;
  marks.reserve(records.size());
  for (ManagedSkill& record : records) {
    FirstPass mark;
    first_pass(engine, home, record, recorded, mappings, groups, connections, mark);
    marks.push_back(mark);
  }
  // The rows the first pass read go before the second pass adds the agents' availability.
  recorded = {};
  mappings = {};
  groups = {};
  connections = {};
  // Every row the listing reads is read by now (the first pass reads rows only for folders the
  // skill rows did not hold): the database's pages go before the second pass, and with them the
  // pages of the walk's sightings and the skill rows, back to the system before the second pass
  // adds the agents' availability to every record.
  engine.store().cache_release();
  platform::memory_return_to_system();

  // The probes and the plugin report see every record as the first pass left it: the probes
  // read the records only while they are made, before the second pass changes any. Of the other
  // records, the plugin report reads only the SKILL.md paths (the cached versions of one plugin)
  // and the same-name index the folder, name, kind and active flag, which it copies from the
  // records before any changes.
  {
    // Only a plugin record's report reads the entries beside it, and of them only their SKILL.md
    // paths: a listing without plugin skills makes none, and no entry copies more than its path
    // (an entry of every record with four of its texts took more than a third of the records'
    // room).
    const std::string plugin_kind(skill_source_kind_text(SkillSourceKind::Plugin));
    std::vector<AvailabilityEntry> entries;
    if (std::any_of(records.begin(), records.end(),
                    [&](const ManagedSkill& record) { return record.managed == plugin_kind; })) {
      entries.resize(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) entries[i].skill_md = records[i].skill_file;
    }
    std::vector<AgentProbe> probes = availability_probes_make(home, records, ahead.probes);
    SameNameIndex names;
    for (const ManagedSkill& record : records) {
      same_name_index_add(names, record.name, record.folder, record.managed, record.active);
    }

    // The second pass of a record reads only what every record shares and writes only that
    // record, so runs of records go to a few helpers. A helper remembers resolutions and reads
    // for itself; the calling thread's runs answer from the memories the walk filled.
    AgentAvailabilityPool availabilities;
    each_in_runs(workers, records.size(), [&](std::size_t i) {
      second_pass(home, records[i], marks[i], settings, entries, claude, names, probes,
                  availabilities);
    });
    helper.hand_back(std::move(probes), std::move(ahead.probes.skill_md_reads),
                     codex_parses.parses_taken());
    // The entries and the name index go here, before the sort.
  }

  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < records.size(); ++i) {
    keys.emplace_back(name_compare_key(records[i].name), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return records[a.second].managed < records[b.second].managed;
  });
  records_order_apply(records, keys);
  result.skills = std::move(records);
  return result;
}

namespace {
thread_local ManagedSkillLookupsFromOneListing* open_lookups = nullptr;
}  // namespace

ManagedSkillLookupsFromOneListing::ManagedSkillLookupsFromOneListing(EngineState& engine,
                                                                     const fs::path& home)
    : engine_(engine), home_(home), outer_(open_lookups) {
  if (outer_ == nullptr) open_lookups = this;
}

ManagedSkillLookupsFromOneListing::ManagedSkillLookupsFromOneListing(EngineState& engine,
                                                                     const fs::path& home,
                                                                     ManagedSkill known_current)
    : ManagedSkillLookupsFromOneListing(engine, home) {
  known_current_.emplace(std::move(known_current));
}

const ManagedSkill* ManagedSkillLookupsFromOneListing::known_current(std::string_view id) const {
  return known_current_ && known_current_->id == id ? &*known_current_ : nullptr;
}

ManagedSkillLookupsFromOneListing::~ManagedSkillLookupsFromOneListing() {
  if (open_lookups == this) open_lookups = nullptr;
}

bool ManagedSkillLookupsFromOneListing::serves(const EngineState& engine,
                                               const fs::path& home) const {
  return &engine == &engine_ && home == home_;
}

Result<const ManagedSkillInventory*, LibraryError> ManagedSkillLookupsFromOneListing::listing() {
  if (!listing_) {
    KESTROM_TRY_ASSIGN(auto listed, managed_skills_list(engine_, home_));
    listing_.emplace(std::move(listed));
  }
  return &*listing_;
}

Result<ManagedSkill, LibraryError> managed_skill_get(EngineState& engine, const fs::path& home,
                                                     std::string_view id) {
  if (open_lookups != nullptr && open_lookups->serves(engine, home)) {
    if (const ManagedSkill* known = open_lookups->known_current(id)) return *known;
    KESTROM_TRY_ASSIGN(const ManagedSkillInventory* listed, open_lookups->listing());
    for (const ManagedSkill& skill : listed->skills) {
      if (skill.id == id) return skill;
    }
    return unexpected(LibraryError::input(texts::no_skill(id)));
  }
  KESTROM_TRY_ASSIGN(auto listed, managed_skills_list(engine, home));
  for (ManagedSkill& skill : listed.skills) {
    if (skill.id == id) return std::move(skill);
  }
  return unexpected(LibraryError::input(texts::no_skill(id)));
}

namespace {

// The listing's entry after a Claude switch of a skill of the shared library: the switch makes or
// takes away the skill's link in Claude's folder and edits settings.json, so of what an entry
// shows its link among the locations, the Claude folder's label, its Claude availability, agents
// and overall availability change. A store skill's link check adds warnings of its own, and a
// link name of several parts is walked through folders of its own, and folders Pi's settings
// name may take in Claude's: all left to a listing.
std::optional<ManagedSkill> entry_after_claude_switch(const fs::path& home,
                                                      const ManagedSkill& before) {
  if (!in_shared_library(home, before.folder) || pi_settings_may_name_skill_folders(home)) {
    return std::nullopt;
  }
  auto link_name = skill_link_name(home, before);
  if (!link_name || std::distance(link_name->begin(), link_name->end()) != 1) return std::nullopt;
  const std::vector<SkillSource> sources = agent_roots_describe(home);
  const fs::path claude_folder = home / fs::path(agents_texts::kClaudeSkills);
  const auto claude = std::find_if(sources.begin(), sources.end(),
                                   [&](const SkillSource& s) { return s.folder == claude_folder; });
  if (claude == sources.end()) return std::nullopt;
  const auto at = before.agent_availability.find(std::string(agents_texts::kClaude));
  if (at == before.agent_availability.end()) return std::nullopt;
  auto probed = claude_availability_of_entry_probed(home, before);
  if (!probed || probed->state == agents_texts::kStateNotConfigured) return std::nullopt;
  ManagedSkill after = before;
  const fs::path link = claude->folder / *link_name;
  // The walk of Claude's folder sees the skill there when that name reaches its folder, through a
  // link of its own or a Claude folder that is itself a link to the shared library.
  const bool reached = platform::path_exists(link.native()) &&
                       path_components_equal(canonicalize_lenient(link), before.folder);
  if (reached) {
    after.locations.insert(link);
    after.browsing_sources.insert(claude->label);
  } else {
    after.locations.erase(link);
    // The label stays while another location lies in a folder of the same label.
    const bool labelled_elsewhere =
        std::any_of(after.locations.begin(), after.locations.end(), [&](const fs::path& place) {
          return std::any_of(sources.begin(), sources.end(), [&](const SkillSource& s) {
            return s.label == claude->label && path_starts_with(place, s.folder);
          });
        });
    if (!labelled_elsewhere) after.browsing_sources.erase(claude->label);
  }
  // Claude's probe reads the link, so it sees the entry with its locations as they now are.
  probed = claude_availability_of_entry_probed(home, after);
  if (!probed) return std::nullopt;
  after.agent_availability.at(at->first) = std::move(*probed);
  unmanaged_agents_apply(after);
  return after;
}

// A Pi switch writes the skill's own signed entries in Pi's settings and nothing else Pi's
// discovery reads, so only the skill's Pi state changes, to what those entries give. A skill of a
// package, or one the switch could not change, is left to a listing.
std::optional<ManagedSkill> entry_after_pi_switch(const fs::path& home,
                                                  const ManagedSkill& before) {
  const auto at = before.agent_availability.find(std::string(agents_texts::kPi));
  if (at == before.agent_availability.end() || !at->second.can_change || before.plugin) {
    return std::nullopt;
  }
  auto link_name = skill_link_name(home, before);
  if (!link_name) return std::nullopt;
  auto state = pi_state_of_own_entries(home, shared_library_folder(home) / *link_name / "SKILL.md");
  if (!state) return std::nullopt;
  ManagedSkill after = before;
  after.agent_availability.at(at->first).state = std::move(*state);
  unmanaged_agents_apply(after);
  return after;
}

}  // namespace

std::optional<ManagedSkill> managed_skill_after_agent_switch(const fs::path& home,
                                                             const ManagedSkill& before,
                                                             std::string_view agent_id) {
  // An inactive store skill's record is cleared of its agents after the availability is made;
  // a switch refuses one, and its entry is left to a listing.
  if (before.managed != "none" || !before.active || !before.local_id) return std::nullopt;
  if (agent_id == agents_texts::kClaude) return entry_after_claude_switch(home, before);
  if (agent_id == agents_texts::kPi) return entry_after_pi_switch(home, before);
  if (agent_id != agents_texts::kCodex) return std::nullopt;
  auto codex = codex_availability_of_entry_probed(home, before);
  const auto at = before.agent_availability.find(std::string(agents_texts::kCodex));
  if (!codex || at == before.agent_availability.end()) return std::nullopt;
  // The codex entry is replaced in place: what the walk gave for Codex is decided by its state,
  // which is not left unconfigured for an entry managed here.
  if (codex->state == agents_texts::kStateNotConfigured) return std::nullopt;
  ManagedSkill after = before;
  after.agent_availability.at(at->first) = std::move(*codex);
  unmanaged_agents_apply(after);
  return after;
}

Result<SkillLocation, LibraryError> skill_location_resolve(EngineState& engine,
                                                           const fs::path& home,
                                                           std::string_view id) {
  const auto fallback = [&]() -> Result<SkillLocation, LibraryError> {
    KESTROM_TRY_ASSIGN(auto record, managed_skill_get(engine, home, id));
    return SkillLocation{std::move(record.id), std::move(record.folder), std::move(record.managed)};
  };
  const LookupBy by = id.starts_with(texts::kPathIdPrefix) ? LookupBy::Path : LookupBy::Id;
  fs::path folder;
  if (by == LookupBy::Path) {
    folder = fs::path(id.substr(texts::kPathIdPrefix.size()));
  } else {
    auto recorded = skill_folder_path(engine.store(), id);
    if (!recorded) return fallback();
    folder = std::move(*recorded);
  }
  // Every doubt goes to the listing: a folder reached through a link, a folder without its own
  // SKILL.md, and the places whose kind only the plugin scans can tell.
  auto canonical = platform::path_resolve(folder.native());
  if (!canonical || !path_components_equal(fs::path(*canonical), folder)) return fallback();
  if (!is_plain_file(folder / texts::kSkillMdName)) return fallback();
  if (path_starts_with(folder, canonicalize_lenient(home / agents_texts::kClaudePluginsSynced)) ||
      detail::claude_skills_contains(home / agents_texts::kClaudeSkills, folder)) {
    return fallback();
  }
  const auto answer = [&](std::string_view kind) {
    return SkillLocation{std::string(id), folder, std::string(kind)};
  };
  if (by == LookupBy::Path && codex_plugin_skill_check(home, folder)) {
    return answer(skill_source_kind_text(SkillSourceKind::Plugin));
  }
  KESTROM_TRY_ASSIGN(auto roots, skill_roots_collect(engine, home));
  const auto managing = std::find_if(roots.begin(), roots.end(), [&](const SkillRoot& root) {
    return root.kind != "none" && detail::skill_root_contains(root, folder);
  });
  if (managing != roots.end()) {
    if (by == LookupBy::Path) return answer(managing->kind);
  } else if (is_builtin_skill_folder(folder)) {
    if (by == LookupBy::Path) return answer(skill_source_kind_text(SkillSourceKind::Builtin));
  } else if (by == LookupBy::Id) {
    return answer("none");
  }
  return fallback();
}

namespace detail {

SightingPlace sighting_place(const fs::path& folder) {
  // Asked of every sighting of every skill: the SKILL.md path is joined as text, and no path
  // object is made where its text is plain.
  const std::string joined = path_text_join(folder.native(), texts::kSkillMdName);
  auto resolved = platform::path_resolve(joined);
  SightingPlace out;
  if (resolved && resolved->starts_with('/')) {
    // A resolved path is absolute and plain (no "." or "..", no repeated or trailing "/"): its
    // folder is the text before the last "/", as parent_path gives it.
    const std::size_t slash = resolved->find_last_of('/');
    out.canonical = slash == 0 ? std::string("/") : resolved->substr(0, slash);
    out.skill_file = std::move(*resolved);
  } else {
    const fs::path skill_file =
        resolved ? fs::path(std::move(*resolved)) : fs::path(folder / texts::kSkillMdName);
    out.canonical = skill_file.has_parent_path() ? skill_file.parent_path().native() : "";
    out.skill_file = skill_file.native();
  }
  out.resolved = resolved.has_value();
  return out;
}

ManagedSkill* inventory_entry_add(const fs::path& folder, const fs::path& location,
                                  std::string_view kind, InventoryMap& inventory,
                                  std::vector<std::string>& warnings) {
  SightingPlace place = sighting_place(folder);
  return inventory_entry_add(place, location.native(), kind, inventory, warnings, nullptr);
}

ManagedSkill* inventory_entry_add(SightingPlace& place, std::string_view location,
                                  std::string_view kind, InventoryMap& inventory,
                                  std::vector<std::string>& warnings,
                                  Result<DiscoveredSkillSummary, LibraryError>* read) {
  const std::string& skill_file = place.skill_file;
  const std::string& canonical = place.canonical;
  // A later sighting of a folder already recorded keeps the first one's reading; it reads the
  // file only to learn that it reads, which the first reading of the very same resolved file
  // already answers (a summary given, or the read memory).
  InventoryMap::Records& records = inventory.records;
  const bool by_text = place.resolved && inventory.all_resolved && canonical.starts_with('/');
  InventoryMap::Records::iterator found;
  bool known = false;
  if (by_text) {
    const auto at = inventory.by_text.find(canonical);
    known = at != inventory.by_text.end();
    // Not known: a walk lists the folders of a root in order, so a new one mostly goes last.
    found = known ? at->second
            : records.empty() || records.key_comp()(std::prev(records.end())->first, canonical)
                ? records.end()
                : records.lower_bound(canonical);
  } else {
    found = records.lower_bound(canonical);
    known = found != records.end() && !records.key_comp()(canonical, found->first);
  }
  const bool read_before =
      place.resolved && known && inventory.skills[found->second].skill_file == skill_file &&
      (read != nullptr || skill_description_summary_remembered(fs::path(skill_file)));
  Result<DiscoveredSkillSummary, LibraryError> own = DiscoveredSkillSummary{};
  if (!read_before && read == nullptr) own = skill_description_summary(fs::path(skill_file));
  Result<DiscoveredSkillSummary, LibraryError>& summary =
      read_before || read == nullptr ? own : *read;
  if (!summary) {
    warnings.push_back(texts::skill_file_unreadable(skill_file, summary.error().message()));
    return nullptr;
  }
  if (!known) {
    found = records.emplace_hint(found, canonical, inventory.skills.size());
    inventory.skills.emplace_back();
    if (by_text) {
      inventory.by_text.emplace(found->first, found);
    } else {
      inventory.all_resolved = false;
    }
  }
  ManagedSkill& record = inventory.skills[found->second];
  if (!known) {
    // A given summary serves this one record: every later sighting of its file finds it known.
    record.id = std::string(texts::kPathIdPrefix) + canonical;
    // The place's texts are taken, not copied: the sightings are freed only once all are merged,
    // and nothing reads a merged one's texts again (the walk's list of files, which points into
    // them, is read before the merge).
    record.folder = std::move(place.canonical);
    record.skill_file = std::move(place.skill_file);
    record.revision = std::move(summary->sha256);
    record.name = std::move(summary->name);
    record.summary = std::move(summary->description);
    record.managed = std::string(kind);
    record.modified = static_cast<std::uint64_t>(std::max<std::int64_t>(0, summary->modified));
  }
  record.locations.emplace(location);
  record.scopes.insert(ListingScope::User);
  if (kind != "none" && record.managed == "none") record.managed = std::string(kind);
  return &record;
}

Result<GroupPlacementMap, LibraryError> group_placements_read(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, library_rows::follow_placements_read(engine.store()));
  // Inactive for the placement's account, under whichever issuer it was marked.
  KESTROM_TRY_ASSIGN(const auto inactive, group_inactive_everywhere_read(engine.store()));
  GroupPlacementMap out;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string path, row.text(0));
    KESTROM_TRY_ASSIGN(std::string group, row.text(1));
    KESTROM_TRY_ASSIGN(std::string account, row.text(2));
    const bool hidden = inactive.contains({std::move(account), group});
    out[fs::path(path)] = GroupPlacement{std::move(group), hidden};
  }
  return out;
}

std::optional<std::pair<Value, bool>> group_placement_source(const GroupPlacementMap& placements,
                                                             const fs::path& folder) {
  if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  const auto found = placements.find(folder.parent_path());
  if (found == placements.end()) return std::nullopt;
  const std::string name = folder.filename().string();
  if (name.empty() || !contracts::is_valid_utf8(name)) return std::nullopt;
  Value source = Value::object();
  source.set("groupId", Value::string(found->second.group_id));
  source.set("kind", Value::string("group"));
  source.set("skillId", Value::string(name));
  return std::pair{std::move(source), found->second.inactive};
}

AvailabilityEntry availability_entry_of(const ManagedSkill& record) {
  AvailabilityEntry entry;
  entry.folder = record.folder;
  entry.skill_md = record.skill_file;
  entry.name = record.name;
  entry.managed = record.managed;
  entry.active = record.active;
  entry.agents = record.agents;
  entry.availability = record.availability;
  entry.status_detail = record.status_detail;
  entry.plugin = record.plugin.optional_copy();
  entry.browsing_sources = record.browsing_sources;
  return entry;
}

bool claude_skills_contains(const fs::path& claude_skills, const fs::path& folder) {
  auto canonical = platform::path_resolve(claude_skills.native());
  if (!canonical) return false;
  const fs::path root(*canonical);
  return path_starts_with(folder, root) && !path_components_equal(folder, root);
}

bool skill_root_contains(const SkillRoot& root, const fs::path& folder) {
  return skill_source_reaches(source_of(root), folder);
}

}  // namespace detail

}  // namespace kestrom::core

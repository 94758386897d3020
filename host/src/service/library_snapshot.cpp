// The library snapshot: full rescans compared by skill id, incremental re-reads of changed
// SKILL.md files, and the library.changed payloads that number every change in one chain.
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "service/library_watch.hpp"
#include "service/records.hpp"

namespace kestrom::host {
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

constexpr std::string_view kSkillMd = "SKILL.md";

// What a read that compares the entries sees of each one as it is made: its position, the
// digest of its whole text, and its record.
using EntrySeen = std::function<void(std::size_t, const EntryDigest&, const core::ManagedSkill&)>;

// id → position; when an id occurs twice the later record wins.
template <typename Record>
std::map<std::string_view, std::size_t> positions_by_id(const std::vector<Record>& skills) {
  std::map<std::string_view, std::size_t> out;
  for (std::size_t i = 0; i < skills.size(); ++i) out[skills[i].id] = i;
  return out;
}

std::size_t text_size(const Value& value) {
  try {
    return contracts::json::to_json(value).size();
  } catch (...) {
    return 0;
  }
}

Value resync_payload(std::uint64_t version) {
  Value payload = Value::object();
  payload.set("previous", Value::unsigned_integer(version));
  payload.set("resync", Value::boolean(true));
  payload.set("version", Value::unsigned_integer(version + 1));
  return payload;
}

struct Chunk {
  std::vector<const Value*> added;
  std::vector<const Value*> updated;
  std::vector<const std::string*> removed;
  bool empty() const { return added.empty() && updated.empty() && removed.empty(); }
};

// Added and updated entries of one payload go through the compact skill list together, so they
// share one "texts" table.
Value delta_payload(const Chunk& chunk, std::uint64_t previous) {
  Value::Array skills;
  for (const Value* entry : chunk.added) skills.push_back(*entry);
  for (const Value* entry : chunk.updated) skills.push_back(*entry);
  Value list = Value::object();
  list.set("skills", Value::array(std::move(skills)));
  skill_list_json(list);
  Value::Array& compact = list.find("skills")->as_array();
  Value::Array added(std::make_move_iterator(compact.begin()),
                     std::make_move_iterator(compact.begin() + chunk.added.size()));
  Value::Array updated(std::make_move_iterator(compact.begin() + chunk.added.size()),
                       std::make_move_iterator(compact.end()));
  Value::Array removed;
  for (const std::string* id : chunk.removed) removed.push_back(Value::string(*id));
  Value* texts = list.find("texts");
  Value payload = Value::object();
  payload.set("added", Value::array(std::move(added)));
  payload.set("previous", Value::unsigned_integer(previous));
  payload.set("removed", Value::array(std::move(removed)));
  payload.set("texts", texts != nullptr ? std::move(*texts) : Value());
  payload.set("updated", Value::array(std::move(updated)));
  payload.set("version", Value::unsigned_integer(previous + 1));
  return payload;
}

}  // namespace

namespace {

// The members a record shares with others, compared and hashed together.
bool shared_parts_equal(const core::ManagedSkill& a, const core::ManagedSkill& b) {
  return a.scopes == b.scopes && a.agents == b.agents &&
         a.agent_availability == b.agent_availability && a.managed == b.managed &&
         a.plugin == b.plugin && a.browsing_sources == b.browsing_sources &&
         a.availability == b.availability && a.status_detail == b.status_detail &&
         a.active == b.active && a.can_toggle_active == b.can_toggle_active;
}

std::size_t shared_parts_hash(const core::ManagedSkill& skill) {
  std::size_t hash = 0;
  auto mix = [&](std::string_view text) {
    hash = hash * 1'099'511'628'211u ^ std::hash<std::string_view>{}(text);
  };
  for (const auto& agent : skill.agents) mix(agent);
  for (const auto& [agent, availability] : skill.agent_availability) mix(availability.state);
  for (const auto& source : skill.browsing_sources) mix(source);
  mix(skill.managed);
  mix(skill.availability);
  mix(skill.status_detail);
  return hash ^ (skill.active ? 1u : 0u) ^ (skill.can_toggle_active ? 2u : 0u);
}

// The record's shared members, moved out; the rest is left empty.
core::ManagedSkill shared_parts_take(core::ManagedSkill& record) {
  core::ManagedSkill shared;
  shared.scopes = std::move(record.scopes);
  shared.agents = std::move(record.agents);
  shared.agent_availability = std::move(record.agent_availability);
  shared.managed = std::move(record.managed);
  shared.plugin = std::move(record.plugin);
  shared.browsing_sources = std::move(record.browsing_sources);
  shared.availability = std::move(record.availability);
  shared.status_detail = std::move(record.status_detail);
  shared.active = record.active;
  shared.can_toggle_active = record.can_toggle_active;
  return shared;
}

// Interns shared parts: each distinct one once in the snapshot.
class SharedParts {
 public:
  explicit SharedParts(LibrarySnapshot& snapshot) : snapshot_(snapshot) {
    for (std::uint32_t i = 0; i < snapshot_.shared.size(); ++i) {
      by_hash_.emplace(shared_parts_hash(snapshot_.shared[i]), i);
    }
  }
  std::uint32_t keep(core::ManagedSkill shared) {
    const std::size_t hash = shared_parts_hash(shared);
    for (auto [it, end] = by_hash_.equal_range(hash); it != end; ++it) {
      if (shared_parts_equal(snapshot_.shared[it->second], shared)) return it->second;
    }
    const auto position = static_cast<std::uint32_t>(snapshot_.shared.size());
    snapshot_.shared.push_back(std::move(shared));
    by_hash_.emplace(hash, position);
    return position;
  }

 private:
  LibrarySnapshot& snapshot_;
  std::unordered_multimap<std::size_t, std::uint32_t> by_hash_;
};

std::string skill_file_derived(const std::string& folder) {
  return core::path_text_join(folder, kSkillMd);
}

SnapshotRecord record_compact(core::ManagedSkill record, SharedParts& parts,
                              SkillEntryText& entry_text) {
  SnapshotRecord out;
  out.fingerprint = entry_text.fingerprint_of(record);
  out.shared = parts.keep(shared_parts_take(record));
  out.id = std::move(record.id);
  out.folder = std::move(record.folder);
  out.revision = std::move(record.revision);
  out.name = std::move(record.name);
  out.summary = std::move(record.summary);
  out.content_hash = std::move(record.content_hash);
  out.modified = record.modified;
  SnapshotRecordRare rare;
  if (record.local_id == out.id) {
    out.local_id_is_id = true;
  } else {
    rare.local_id = std::move(record.local_id);
  }
  if (record.skill_file != skill_file_derived(out.folder)) {
    rare.skill_file = std::move(record.skill_file);
  }
  if (record.locations.size() != 1 || *record.locations.begin() != out.folder) {
    rare.locations.emplace();
    for (const auto& location : record.locations) rare.locations->push_back(location);
  }
  rare.warnings = std::move(record.warnings);
  rare.cloud_skill_id = std::move(record.cloud_skill_id);
  rare.source = std::move(record.source);
  rare.install_name = std::move(record.install_name);
  if (rare != SnapshotRecordRare{}) {
    out.rare = std::make_shared<const SnapshotRecordRare>(std::move(rare));
  }
  return out;
}

void record_replace(LibrarySnapshot& snapshot, std::size_t position, core::ManagedSkill record) {
  SharedParts parts(snapshot);
  SkillEntryText entry_text;
  snapshot.skills[position] = record_compact(std::move(record), parts, entry_text);
  // A shared part no record uses any more stays until the next full read; there are few.
}

}  // namespace

namespace {

// The whole records of a snapshot, one after another in one record, whose shared members are
// copied only when a record's shared part is not the one it holds: neighbours mostly share one,
// and a listing makes every entry this way.
class SnapshotRecordReader {
 public:
  explicit SnapshotRecordReader(const LibrarySnapshot& snapshot) : snapshot_(snapshot) {}
  const core::ManagedSkill& at(std::size_t position);
  const std::optional<EntryDigest>& fingerprint_at(std::size_t position) const {
    return snapshot_.skills[position].fingerprint;
  }

 private:
  const LibrarySnapshot& snapshot_;
  core::ManagedSkill record_;
  std::optional<std::uint32_t> held_;
};

const core::ManagedSkill& SnapshotRecordReader::at(std::size_t position) {
  const SnapshotRecord& compact = snapshot_.skills[position];
  core::ManagedSkill& record = record_;
  if (held_ != compact.shared) {
    const core::ManagedSkill& shared = snapshot_.shared[compact.shared];
    record.scopes = shared.scopes;
    record.agents = shared.agents;
    record.agent_availability = shared.agent_availability;
    record.managed = shared.managed;
    record.plugin = shared.plugin;
    record.browsing_sources = shared.browsing_sources;
    record.availability = shared.availability;
    record.status_detail = shared.status_detail;
    record.active = shared.active;
    record.can_toggle_active = shared.can_toggle_active;
    held_ = compact.shared;
  }
  record.id = compact.id;
  record.folder = compact.folder;
  record.revision = compact.revision;
  record.name = compact.name;
  record.summary = compact.summary;
  record.content_hash = compact.content_hash;
  record.modified = compact.modified;
  const SnapshotRecordRare* rare = compact.rare.get();
  if (compact.local_id_is_id) {
    record.local_id = compact.id;
  } else {
    record.local_id = rare != nullptr ? rare->local_id : std::nullopt;
  }
  if (rare != nullptr && rare->skill_file) {
    record.skill_file = *rare->skill_file;
  } else {
    record.skill_file = skill_file_derived(compact.folder);
  }
  record.locations.clear();
  if (rare != nullptr && rare->locations) {
    for (const auto& location : *rare->locations) record.locations.emplace(location);
  } else {
    record.locations.emplace(compact.folder);
  }
  static const SnapshotRecordRare kNone;
  const SnapshotRecordRare& kept = rare != nullptr ? *rare : kNone;
  record.warnings = kept.warnings;
  record.cloud_skill_id = kept.cloud_skill_id;
  record.source = kept.source;
  record.install_name = kept.install_name;
  return record;
}

// The entry of each record at `position(i)`, made one at a time as `form` (whole entries
// without one) makes it what the listing keeps, with the fingerprint the record kept; `seen`,
// when given, sees it before the next one is made.
template <typename PositionAt>
Result<Value::Array, HostError> entries_made(SnapshotRecordReader& reader, std::size_t count,
                                             PositionAt position, ListingEntryForm* form,
                                             const EntrySeen& seen) {
  std::optional<ListingEntryForm> whole;
  if (form == nullptr) form = &whole.emplace(ListingEntryOptions{});
  Value::Array entries;
  entries.reserve(count);
  EntryDigest digest;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = position(i);
    const core::ManagedSkill& made_of = reader.at(at);
    const auto& fingerprint = reader.fingerprint_at(at);
    KESTROM_TRY_ASSIGN(auto entry, form->entry_made(made_of, seen ? &digest : nullptr,
                                                    fingerprint ? &*fingerprint : nullptr));
    if (seen) seen(i, digest, made_of);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

core::ManagedSkill snapshot_record(const LibrarySnapshot& snapshot, std::size_t position) {
  return SnapshotRecordReader(snapshot).at(position);
}

std::vector<core::ManagedSkill> snapshot_records(const LibrarySnapshot& snapshot) {
  std::vector<core::ManagedSkill> records;
  records.reserve(snapshot.skills.size());
  for (std::size_t i = 0; i < snapshot.skills.size(); ++i) {
    records.push_back(snapshot_record(snapshot, i));
  }
  return records;
}

void snapshot_records_keep(LibrarySnapshot& snapshot, std::vector<core::ManagedSkill> records) {
  snapshot.shared.clear();
  snapshot.skills.clear();
  snapshot.skills.reserve(records.size());
  SharedParts parts(snapshot);
  SkillEntryText entry_text;
  for (auto& record : records) {
    snapshot.skills.push_back(record_compact(std::move(record), parts, entry_text));
    // Each whole record goes as soon as its compact form is made.
    record = {};
  }
  snapshot.skills.shrink_to_fit();
  snapshot.shared.shrink_to_fit();
}

namespace {

// The entries of `records`, each made from its record's compact form in `kept` (whose records
// are replaced). Every record is compacted (its shared part kept once) and the whole records are
// freed before the first entry is made: the listing never holds the whole records (their vector
// alone takes about the entries' bytes) beside the entries. `seen` sees each entry at the
// position of its record in `kept.skills`, which no longer moves.
Result<Value::Array, HostError> entries_of_records_kept(std::vector<core::ManagedSkill>& records,
                                                        ListingEntryForm* form,
                                                        LibrarySnapshot& kept,
                                                        const EntrySeen& seen) {
  if (form != nullptr) form->records_seen(records);
  snapshot_records_keep(kept, std::move(records));
  records = {};
  SnapshotRecordReader reader(kept);
  return entries_made(
      reader, kept.skills.size(), [](std::size_t i) { return i; }, form, seen);
}

}  // namespace

Result<SnapshotMade, HostError> library_snapshot_of(core::ManagedSkillInventory inventory,
                                                    ListingEntryForm* form) {
  SnapshotMade made;
  std::vector<EntryDigest>& digests = made.snapshot.entry_digests;
  digests.reserve(inventory.skills.size());
  KESTROM_TRY_ASSIGN(
      made.entries,
      entries_of_records_kept(inventory.skills, form, made.snapshot,
                              [&](std::size_t, const EntryDigest& digest,
                                  const core::ManagedSkill&) { digests.push_back(digest); }));
  made.snapshot.warnings = std::move(inventory.warnings);
  return made;
}

namespace {

// Shared names are counted over the whole snapshot, as a whole listing counts them.
void snapshot_names_show_to(const LibrarySnapshot& snapshot, ListingEntryForm* form) {
  if (form == nullptr) return;
  std::vector<std::string_view> names;
  names.reserve(snapshot.skills.size());
  for (const auto& record : snapshot.skills) names.push_back(record.name);
  form->names_seen(names);
}

}  // namespace

Result<Value::Array, HostError> snapshot_entries(const LibrarySnapshot& snapshot,
                                                 ListingEntryForm* form) {
  // One whole record at a time: a copy of them all would cost more than the entries kept.
  snapshot_names_show_to(snapshot, form);
  SnapshotRecordReader reader(snapshot);
  return entries_made(
      reader, snapshot.skills.size(), [](std::size_t i) { return i; }, form, EntrySeen());
}

Result<Value::Array, HostError> snapshot_entries_at(const LibrarySnapshot& snapshot,
                                                    const std::vector<std::size_t>& positions,
                                                    ListingEntryForm* form) {
  snapshot_names_show_to(snapshot, form);
  SnapshotRecordReader reader(snapshot);
  return entries_made(
      reader, positions.size(), [&](std::size_t i) { return positions[i]; }, form, EntrySeen());
}

Result<SnapshotRescan, HostError> snapshot_rescan_full(LibrarySnapshot& snapshot,
                                                       core::EngineState& engine,
                                                       const fs::path& home,
                                                       ListingEntryForm* form) {
  auto listed = core::managed_skills_list(engine, home);
  if (!listed) return unexpected(host_error_from_library(std::move(listed.error())));
  SnapshotRescan out;
  const auto old_ids = positions_by_id(snapshot.skills);
  // When an id occurs twice the later record is the one compared.
  std::vector<bool> compared(listed->skills.size());
  for (const auto& [id, position] : positions_by_id(listed->skills)) compared[position] = true;
  std::vector<EntryDigest> digests;
  digests.reserve(listed->skills.size());
  // The records are compacted into `fresh` as their entries are made, and the ids of the diff
  // are the ones it keeps. The whole entries of what changed, by id: the diff lists them in id
  // order.
  LibrarySnapshot fresh;
  std::map<std::string_view, Value> added;
  std::map<std::string_view, Value> updated;
  // The whole entry of a record that changed is built again from its record, which the listing's
  // own entry was just written of, so it cannot fail where that one did not.
  const auto whole_entry = [](const core::ManagedSkill& record) {
    auto entry = skill_entry_with_fingerprint(record);
    return entry ? std::move(*entry) : Value();
  };
  KESTROM_TRY_ASSIGN(out.entries, entries_of_records_kept(
                                      listed->skills, form, fresh,
                                      [&](std::size_t position, const EntryDigest& digest,
                                          const core::ManagedSkill& record) {
                                        digests.push_back(digest);
                                        if (!compared[position]) return;
                                        const std::string_view id = fresh.skills[position].id;
                                        const auto old = old_ids.find(id);
                                        if (old == old_ids.end()) {
                                          added.insert_or_assign(id, whole_entry(record));
                                        } else if (snapshot.entry_digests[old->second] != digest) {
                                          updated.insert_or_assign(id, whole_entry(record));
                                        }
                                      }));
  SnapshotDiff& diff = out.diff;
  for (auto& [id, entry] : added) diff.added.push_back(std::move(entry));
  for (auto& [id, entry] : updated) diff.updated.push_back(std::move(entry));
  const auto new_ids = positions_by_id(fresh.skills);
  for (const auto& [id, position] : old_ids) {
    if (new_ids.find(id) == new_ids.end()) diff.removed.emplace_back(id);
  }
  diff.resync = snapshot.warnings != listed->warnings;
  snapshot.skills = std::move(fresh.skills);
  snapshot.shared = std::move(fresh.shared);
  snapshot.entry_digests = std::move(digests);
  snapshot.warnings = std::move(listed->warnings);
  return out;
}

std::optional<SnapshotDiff> snapshot_update_incremental(LibrarySnapshot& snapshot,
                                                        const WatchPathSet& changed) {
  // Nothing heard: the snapshot stands as it is.
  if (changed.empty()) return SnapshotDiff{};
  std::map<fs::path, std::size_t, core::PathComponentsLess> by_folder;
  for (std::size_t i = 0; i < snapshot.skills.size(); ++i) {
    by_folder[fs::path(snapshot.skills[i].folder)] = i;
  }
  std::set<std::size_t> marked;
  for (const fs::path& path : changed) {
    std::optional<std::size_t> owner;
    fs::path folder;
    for (fs::path at = path;; at = at.parent_path()) {
      if (auto it = by_folder.find(at); it != by_folder.end()) {
        owner = it->second;
        folder = it->first;
        break;
      }
      if (!at.has_relative_path() || at.parent_path() == at) break;
    }
    if (!owner) return std::nullopt;
    if (core::path_components_equal(path, folder)) return std::nullopt;
    for (const std::string_view plugin : core::skill_plugin_manifest_folders()) {
      if (watch_path_inside(path, folder / plugin)) return std::nullopt;
    }
    const SnapshotRecordRare* rare = snapshot.skills[*owner].rare.get();
    if (core::path_components_equal(path, folder / kSkillMd) ||
        (rare != nullptr && rare->skill_file &&
         core::path_components_equal(path, fs::path(*rare->skill_file)))) {
      marked.insert(*owner);
    }
  }
  std::vector<std::pair<std::size_t, core::ManagedSkill>> reread;
  for (const std::size_t position : marked) {
    auto record = core::inventory_entry_refresh(snapshot_record(snapshot, position));
    if (!record) return std::nullopt;
    reread.emplace_back(position, std::move(*record));
  }
  std::vector<Value> entries;
  for (const auto& [position, record] : reread) {
    auto entry = skill_entry_with_fingerprint(record);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  SnapshotDiff diff;
  for (std::size_t i = 0; i < reread.size(); ++i) {
    const std::size_t position = reread[i].first;
    EntryDigest digest = entry_digest(entries[i]);
    if (snapshot.entry_digests[position] != digest) diff.updated.push_back(std::move(entries[i]));
    record_replace(snapshot, position, std::move(reread[i].second));
    snapshot.entry_digests[position] = digest;
  }
  return diff;
}

std::optional<SnapshotDiff> snapshot_record_update(LibrarySnapshot& snapshot,
                                                   core::ManagedSkill record) {
  std::vector<core::ManagedSkill> records;
  records.push_back(std::move(record));
  return snapshot_records_update(snapshot, std::move(records));
}

std::optional<SnapshotDiff> snapshot_records_update(LibrarySnapshot& snapshot,
                                                    std::vector<core::ManagedSkill> records) {
  // Every record is found and made into its entry before any is replaced: the snapshot takes
  // them all or none.
  std::vector<std::size_t> positions;
  std::vector<Value> entries;
  for (const core::ManagedSkill& record : records) {
    std::optional<std::size_t> position;
    for (std::size_t i = 0; i < snapshot.skills.size(); ++i) {
      if (snapshot.skills[i].id != record.id) continue;
      // An id held twice is compared by a full read only.
      if (position) return std::nullopt;
      position = i;
    }
    if (!position || std::find(positions.begin(), positions.end(), *position) != positions.end()) {
      return std::nullopt;
    }
    auto entry = skill_entry_with_fingerprint(record);
    if (!entry) return std::nullopt;
    positions.push_back(*position);
    entries.push_back(std::move(*entry));
  }
  SnapshotDiff diff;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EntryDigest digest = entry_digest(entries[i]);
    if (snapshot.entry_digests[positions[i]] != digest)
      diff.updated.push_back(std::move(entries[i]));
    record_replace(snapshot, positions[i], std::move(records[i]));
    snapshot.entry_digests[positions[i]] = digest;
  }
  return diff;
}

std::vector<Value> library_resync_event(std::uint64_t version, LibrarySnapshot& snapshot) {
  snapshot.version = version + 1;
  std::vector<Value> out;
  out.push_back(resync_payload(version));
  return out;
}

std::vector<Value> snapshot_diff_events(LibrarySnapshot& snapshot, const SnapshotDiff& diff) {
  const std::uint64_t start = snapshot.version;
  if (diff.resync) return library_resync_event(start, snapshot);
  std::vector<Chunk> chunks(1);
  std::size_t total = 0;
  auto take = [&](std::size_t size) {
    if (total + size > kPayloadItemBytes && !chunks.back().empty()) {
      chunks.emplace_back();
      total = 0;
    }
    total += size;
  };
  for (const Value& entry : diff.added) {
    take(text_size(entry));
    chunks.back().added.push_back(&entry);
  }
  for (const Value& entry : diff.updated) {
    take(text_size(entry));
    chunks.back().updated.push_back(&entry);
  }
  for (const std::string& id : diff.removed) {
    take(id.size() + 3);
    chunks.back().removed.push_back(&id);
  }
  std::vector<Value> payloads;
  std::uint64_t version = start;
  for (const Chunk& chunk : chunks) {
    if (chunk.empty()) continue;
    Value payload = delta_payload(chunk, version);
    const std::size_t size = text_size(payload);
    // Too large to describe (or to write at all): the client lists afresh instead.
    if (size == 0 || size >= kPayloadTextLimit) return library_resync_event(start, snapshot);
    payloads.push_back(std::move(payload));
    ++version;
  }
  snapshot.version = version;
  return payloads;
}

}  // namespace kestrom::host

/*
 * Builds the JSON forms of the host's records, and packs and unpacks the compact form of a skill
 * listing. A skill record becomes a full entry with a fingerprint; compaction then drops members
 * that equal their defaults and swaps detail texts for numbers in one table kept beside the
 * entries. Completion reverses this from the same table, so both sides must agree on the set of
 * defaults and how each is derived. For a reply, ListingEntryForm needs the names first if
 * duplicate hashes are wanted, then the entries, and last the text table. Conversions that carry a
 * filesystem path can fail, since JSON text has to be valid UTF-8.
 */
#include "service/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/editor.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace fs = std::filesystem;
using contracts::json::Member;
using contracts::json::Value;

namespace {

// An absent text becomes JSON null, while an empty text stays "", so a reader can tell the two
// apart.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

// The array follows the container's own iteration order. That order reaches the fingerprint
// through the agents, so a container that iterates differently would change the hash of an
// unchanged skill.
template <typename Set>
Value string_array(const Set& items) {
  Value::Array out;
  for (const auto& item : items) out.push_back(Value::string(item));
  return Value::array(std::move(out));
}

// Stops at the first path that is not valid UTF-8 and returns its error; a shortened array is
// never returned.
Result<Value, HostError> path_array(const auto& paths) {
  Value::Array out;
  for (const auto& path : paths) {
    KESTROM_TRY_ASSIGN(auto text, path_to_json_string(path));
    out.push_back(std::move(text));
  }
  return Value::array(std::move(out));
}

// Used for both the entry and the fingerprint's input, which keeps the two in step: a member added
// to one agent's object changes both.
Value agent_availability_object(const core::ManagedSkill& skill) {
  Value out = Value::object();
  for (const auto& [agent, availability] : skill.agent_availability) {
    out.set(agent, agent_availability_json(availability));
  }
  return out;
}

// The folder text of an entry for the compaction defaults: "" when missing or not a string. A
// view into the entry, good until its members change.
std::string_view entry_folder(const Value& entry) {
  const Value* folder = entry.find("folder");
  return folder != nullptr && folder->is_string() ? folder->as_string() : std::string_view();
}

// An entry's id doubles as its local id unless it starts with "path:". Id "abc" gives the default
// "abc"; id "path:/x" gives null, as does an id that is missing or not a string.
Value local_id_default(const Value& entry) {
  const Value* id = entry.find("id");
  if (id == nullptr || !id->is_string() || id->as_string().starts_with("path:")) return Value();
  return *id;
}

// The file name rule stays in the shared append helper, so compaction and completion derive the
// same text from the same folder.
Value skill_file_default(std::string_view folder) {
  std::string file;
  skill_file_of_folder_append(file, folder);
  return Value::string(std::move(file));
}

// The default is a list holding just the entry's own folder. A skill found in a second place
// differs from it and keeps its locations member.
Value locations_default(std::string_view folder) {
  Value::Array one;
  one.push_back(Value::string(std::string(folder)));
  return Value::array(std::move(one));
}

// Erasing shifts the members behind the removed one, so pointers and views into the object must
// not be used after this call.
void remove_member(Value& object, std::string_view key) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const auto& member) { return member.name == key; });
}

// A missing member equals nothing, not even null; only a member that is present can match its
// default.
bool member_equals(const Value& object, std::string_view key, const Value& expected) {
  const Value* value = object.find(key);
  return value != nullptr && *value == expected;
}

// An interned index back to its text: "" for an index the table does not hold.
void text_expand(Value& value, const Value* texts_table) {
  // A value that is already text passes through, so completing an entry that was never compacted
  // leaves its details alone.
  if (!value.is_number()) return;
  const auto index = value.as_u64();
  // A number that does not read as an unsigned integer is no index and stays as it is.
  if (!index) return;
  if (texts_table != nullptr && texts_table->is_array() &&
      *index < texts_table->as_array().size() && texts_table->as_array()[*index].is_string()) {
    value = texts_table->as_array()[*index];
  } else {
    value = Value::string("");
  }
}

// Both the default length of a window and its upper limit: 512 KiB of raw bytes, before base64
// makes them about a third longer.
inline constexpr std::uint64_t kFileWindowBytes = 524'288;

// A non-negative JSON integer; anything else counts as not given.
std::optional<std::uint64_t> param_count(const Value& params, std::string_view key) {
  const Value* value = params.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_u64();
}

}  // namespace

// Cuts one window out of a file. For 1,000,000 bytes with offset 600,000 and no length, wanted is
// 524,288, the end is held to 1,000,000, and the reply has length 400,000, complete true and
// base64 content. The size and the caller's sha256 describe the whole file, so a client can join
// windows and check the result.
Result<Value, HostError> file_window_json(std::string_view bytes, std::string_view path,
                                          const Value& params, std::string sha256) {
  const std::uint64_t size = bytes.size();
  // An offset of the wrong type, or a negative one, reads as 0 and is not refused.
  const std::uint64_t offset = param_count(params, "offset").value_or(0);
  // A longer request is shortened to the limit without an error, so a client must go on from the
  // length in the reply and not from the one it asked for.
  const std::uint64_t wanted =
      std::min(param_count(params, "length").value_or(kFileWindowBytes), kFileWindowBytes);
  // Has to come before the arithmetic below: with an offset past the end, end - offset would wrap
  // around and substr would throw. An offset equal to the size is accepted and gives an empty,
  // complete window.
  if (offset > size) return unexpected(host_error(texts::kInvalidInput, texts::kOffsetBeyondEnd));
  const std::uint64_t end = std::min(offset + wanted, size);
  const std::string_view window = bytes.substr(offset, end - offset);
  // Tells that the window reaches the end of the file, not that it holds all of it; the last of
  // several windows is complete too.
  const bool complete = end == size;
  Value out = Value::object();
  out.set("complete", Value::boolean(complete));
  out.set("length", Value::unsigned_integer(end - offset));
  out.set("offset", Value::unsigned_integer(offset));
  out.set("path", Value::string(std::string(path)));
  out.set("sha256", Value::string(std::move(sha256)));
  out.set("size", Value::unsigned_integer(size));
  // Text is sent only when this one window is the whole file. A partial window could cut a
  // multi-byte character in half, so it goes as base64 even when the file is plain text. An empty
  // file is sent as text "".
  if (offset == 0 && complete && contracts::is_valid_utf8(window)) {
    out.set("text", Value::string(std::string(window)));
  } else {
    out.set("base64", Value::string(contracts::base64_encode(window)));
  }
  return out;
}

// Finds the file by exact comparison with the manifest's paths, then adds the executable flag to
// the common window form. The manifest's files and file_bytes are matched by index, so both must
// keep the same order.
Result<Value, HostError> bundle_file_window(const contracts::Bundle& bundle, std::string_view path,
                                            const Value& params) {
  const auto& entries = bundle.manifest().files();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].path != path) continue;
    // The hash comes from the manifest entry and is not computed again for each window.
    KESTROM_TRY_ASSIGN(auto window,
                       file_window_json(bundle.file_bytes()[i], path, params, entries[i].sha256));
    window.set("executable", Value::boolean(entries[i].executable));
    return window;
  }
  return unexpected(host_error_owned_message(
      std::string(texts::kInvalidInput),
      fmt::format(fmt::runtime(texts::kNoFileInBundle), fmt::arg("path", path))));
}

// Refuses a path whose bytes are not UTF-8. Replacing the bad bytes would give a text that no
// longer names the folder on disk.
Result<Value, HostError> path_to_json_string(const fs::path& path) {
  if (!contracts::is_valid_utf8(path.native())) {
    return unexpected(host_error(texts::kInternal, texts::kPathInvalidUtf8));
  }
  return Value::string(path.string());
}

Value agent_availability_json(const core::AgentAvailability& availability) {
  Value out = Value::object();
  out.set("canChange", Value::boolean(availability.can_change));
  out.set("detail", Value::string(availability.detail));
  out.set("state", Value::string(availability.state));
  return out;
}

// Hashes just the five members set here, so a new name, summary or revision leaves the fingerprint
// alone, while a change of folder, locations, agents or their availability alters it.
// fingerprint_of_entry_members writes the same object by hand; a member added or renamed here must
// be changed there too, or the two hashes part.
Result<std::string, HostError> agent_availability_fingerprint(const core::ManagedSkill& skill) {
  // The same JSON forms as the entry: one order of the locations for both.
  Value input = Value::object();
  input.set("active", Value::boolean(skill.active));
  input.set("agentAvailability", agent_availability_object(skill));
  input.set("agents", string_array(skill.agents));
  KESTROM_TRY_ASSIGN(auto folder, path_to_json_string(skill.folder));
  input.set("folder", std::move(folder));
  KESTROM_TRY_ASSIGN(auto locations, path_array(skill.locations));
  input.set("locations", std::move(locations));
  return contracts::sha256_hex(contracts::json::to_json(input));
}

namespace {

// agent_availability_fingerprint of the entry's skill, written from the entry's own members
// (the same values the fingerprint's object would hold, in its key order) instead of building
// them a second time: a listing asks it of every entry.
std::string fingerprint_of_entry_members(const Value& entry, bool active) {
  // In byte order, after "active", which sorts before them all. The entry must already hold every
  // one of these keys, because the result of find is dereferenced directly.
  static constexpr std::string_view kKeys[] = {"agentAvailability", "agents", "folder",
                                               "locations"};
  // The text hashed has the shape
  // {"active":true,"agentAvailability":{...},"agents":[...],"folder":"...","locations":[...]}. It
  // must match the writer's output byte for byte, so no spaces may be added.
  std::string text = active ? R"({"active":true)" : R"({"active":false)";
  for (const std::string_view key : kKeys) {
    text += ',';
    contracts::json::write_json_string(text, key);
    text += ':';
    text += contracts::json::to_json(*entry.find(key));
  }
  text += '}';
  return contracts::sha256_hex(text);
}

}  // namespace

// Makes the full entry that compaction starts from. A folder, skill file or location that is not
// UTF-8 fails the whole entry. Absent local and cloud ids, plugin and source are written as null,
// whereas contentHash and installName are left out when absent.
Result<Value, HostError> skill_entry_with_fingerprint(const core::ManagedSkill& skill) {
  Value out = Value::object();
  out.set("id", Value::string(skill.id));
  out.set("localId", optional_text(skill.local_id));
  KESTROM_TRY_ASSIGN(auto folder, path_to_json_string(skill.folder));
  out.set("folder", std::move(folder));
  KESTROM_TRY_ASSIGN(auto skill_file, path_to_json_string(skill.skill_file));
  out.set("skillFile", std::move(skill_file));
  out.set("revision", Value::string(skill.revision));
  // No member means that the record carries no hash. content_hash_set may add or replace it later,
  // when the skill shares its name with another.
  if (skill.content_hash) out.set("contentHash", Value::string(*skill.content_hash));
  out.set("name", Value::string(skill.name));
  out.set("summary", Value::string(skill.summary));
  out.set("scopes", string_array(skill.scopes.names()));
  out.set("agents", string_array(skill.agents));
  out.set("agentAvailability", agent_availability_object(skill));
  out.set("managed", Value::string(skill.managed));
  out.set("plugin", skill.plugin.value_or(Value()));
  out.set("browsingSources", string_array(skill.browsing_sources));
  KESTROM_TRY_ASSIGN(auto locations, path_array(skill.locations));
  out.set("locations", std::move(locations));
  out.set("modified", Value::integer(static_cast<std::int64_t>(skill.modified)));
  out.set("availability", Value::string(skill.availability));
  out.set("statusDetail", Value::string(skill.status_detail));
  out.set("warnings", string_array(skill.warnings));
  out.set("cloudSkillId", optional_text(skill.cloud_skill_id));
  out.set("source", skill.source.value_or(Value()));
  if (skill.install_name) out.set("installName", Value::string(*skill.install_name));
  out.set("active", Value::boolean(skill.active));
  out.set("canToggleActive", Value::boolean(skill.can_toggle_active));
  // Reads agents, agentAvailability, folder and locations back from the entry, so it must follow
  // their set calls. It must also come before compaction, which may remove locations and turns
  // details into numbers.
  std::string fingerprint = fingerprint_of_entry_members(out, skill.active);
  out.set("fingerprint", Value::string(std::move(fingerprint)));
  return out;
}

namespace {

// A string value replaced by its number in `texts`.
void text_intern(ListingTextTable& texts, Value& value) {
  // A value that is already a number is skipped, so interning an entry a second time does not
  // renumber it.
  if (!value.is_string()) return;
  value = Value::unsigned_integer(texts.number_of(value.as_string()));
}

}  // namespace

// Drops each member that ListingEntryCompleter can derive again and interns the detail texts.
// Every default removed here needs its counterpart in kDefaults of complete(); without it the
// member would be lost to the reader. Members outside that set stay, whatever their value.
void SkillListCompactor::compact(Value& entry) {
  if (!entry.is_object()) return;
  // A copy: the members removed below move the folder's text.
  const std::string folder(entry_folder(entry));
  // With id "abc", a localId of "abc" is dropped, but a localId of null is kept: completion would
  // otherwise put "abc" in its place.
  if (member_equals(entry, "localId", local_id_default(entry))) remove_member(entry, "localId");
  if (member_equals(entry, "skillFile", skill_file_default(folder))) {
    remove_member(entry, "skillFile");
  }
  if (member_equals(entry, "locations", locations_default(folder))) {
    remove_member(entry, "locations");
  }
  if (member_equals(entry, "warnings", Value::array())) remove_member(entry, "warnings");
  // Only an explicit null is dropped. Completion writes null again, so these three come back just
  // as they were.
  for (const std::string_view key : {"plugin", "cloudSkillId", "source"}) {
    if (member_equals(entry, key, Value())) remove_member(entry, key);
  }
  // The two flags have opposite defaults: active is left out when true, canToggleActive when
  // false. Swapping either one here alone would flip its meaning for the reader.
  if (member_equals(entry, "active", Value::boolean(true))) remove_member(entry, "active");
  if (member_equals(entry, "canToggleActive", Value::boolean(false))) {
    remove_member(entry, "canToggleActive");
  }
  if (Value* detail = entry.find("statusDetail")) text_intern(texts_, *detail);
  if (Value* agents = entry.find("agentAvailability"); agents != nullptr && agents->is_object()) {
    // Agent-id order, so the numbers do not depend on the order members were inserted in.
    std::map<std::string, Value*> by_agent;
    // The map holds pointers into the agents object. They stay good because the loop below changes
    // only values inside each agent's object and adds or removes no agent.
    for (auto& member : agents->as_object()) by_agent.emplace(member.name, &member.value);
    for (auto& [agent, availability] : by_agent) {
      if (!availability->is_object()) continue;
      if (Value* detail = availability->find("detail")) text_intern(texts_, *detail);
    }
  }
}

// Compacts a whole listing in place. One compactor serves all entries, so their numbers point into
// the same table, and the table is taken only after the last entry has added its texts. A listing
// object without a skills array still gets a texts member.
void skill_list_json(Value& listing) {
  if (!listing.is_object()) return;
  SkillListCompactor compactor;
  if (Value* skills = listing.find("skills"); skills != nullptr && skills->is_array()) {
    for (Value& entry : skills->as_array()) compactor.compact(entry);
  }
  listing.set("texts", compactor.texts_take());
}

// Moves the text table from the listing into the completer, so the completed listing no longer
// carries it. The copy must be made first, because kept points into the listing and removal ends
// its life.
ListingEntryCompleter::ListingEntryCompleter(Value& listing) {
  if (!listing.is_object()) return;
  if (const Value* kept = listing.find("texts")) {
    texts_ = *kept;
    remove_member(listing, "texts");
  }
}

// The reverse of SkillListCompactor::compact: expands the numbered texts, then puts back the
// members left out. An entry that is already full comes through unchanged, since its texts are
// strings and none of the defaults is missing.
void ListingEntryCompleter::complete(Value& entry) {
  if (!entry.is_object()) return;
  // Without a table, a numbered detail becomes "" and no longer shows its number.
  const Value* table = texts_ ? &*texts_ : nullptr;
  if (Value* detail = entry.find("statusDetail")) text_expand(*detail, table);
  if (Value* agents = entry.find("agentAvailability"); agents != nullptr && agents->is_object()) {
    // Each agent is reached through find, which leaves the members' order known: walking the
    // members to change them would make every later lookup of an agent (several for each
    // row the table shows) a scan.
    for (const Member& member : std::as_const(*agents).as_object()) {
      Value* availability = agents->find(member.name);
      if (availability == nullptr || !availability->is_object()) continue;
      if (Value* detail = availability->find("detail")) text_expand(*detail, table);
    }
  }
  // The members the compact form leaves out, in byte order of their names.
  enum class Default { LocalId, SkillFile, Locations, EmptyArray, Null, True, False };
  // The order matters: the merge below walks this list once and relies on ascending names. A new
  // default has to go in at its place by byte order, for example "localId" before "locations".
  static constexpr std::pair<std::string_view, Default> kDefaults[] = {
      {"active", Default::True},         {"canToggleActive", Default::False},
      {"cloudSkillId", Default::Null},   {"localId", Default::LocalId},
      {"locations", Default::Locations}, {"plugin", Default::Null},
      {"skillFile", Default::SkillFile}, {"source", Default::Null},
      {"warnings", Default::EmptyArray},
  };
  // Each default is made before any member moves: the folder's text is the entry's own.
  std::vector<Member>& missing = missing_;
  // A member reused from entry to entry, so its storage is kept and only its content is cleared.
  missing.clear();
  for (const auto& [key, kind] : kDefaults) {
    // Presence alone decides. A localId that compaction kept as null is not replaced by the id.
    if (entry.find(key) != nullptr) continue;
    Value value;
    switch (kind) {
      case Default::LocalId:
        value = local_id_default(entry);
        break;
      case Default::SkillFile:
        value = skill_file_default(entry_folder(entry));
        break;
      case Default::Locations:
        value = locations_default(entry_folder(entry));
        break;
      case Default::EmptyArray:
        value = Value::array();
        break;
      // A Value made without arguments is already null, so there is nothing to assign.
      case Default::Null:
        break;
      case Default::True:
      case Default::False:
        value = Value::boolean(kind == Default::True);
        break;
    }
    missing.push_back(Member{std::string(key), std::move(value)});
  }
  if (missing.empty()) return;
  // Merged in name order, so that the entry's members still ascend and its lookups halve.
  Value::Object& held = entry.as_object();
  Value::Object merged;
  merged.reserve(held.size() + missing.size());
  // Before each held member go the missing ones that sort ahead of it. Held id, name and missing
  // active, localId give active, id, localId, name. Equal names cannot meet, because only names
  // the entry lacks were collected. The held members must ascend already for the result to do so.
  auto next = missing.begin();
  for (Member& member : held) {
    for (; next != missing.end() && next->name < member.name; ++next) {
      merged.push_back(std::move(*next));
    }
    merged.push_back(std::move(member));
  }
  // Whatever sorts after the last held member, such as "warnings" in an entry whose last name is
  // "summary".
  for (; next != missing.end(); ++next) merged.push_back(std::move(*next));
  entry = Value::object(std::move(merged));
}

// Restores the full form that skill_list_json compacted. The text table is taken off even when the
// listing has no skills array.
void library_list_parts_merge(Value& listing) {
  if (!listing.is_object()) return;
  ListingEntryCompleter completer(listing);
  Value* skills = listing.find("skills");
  if (skills == nullptr || !skills->is_array()) return;
  for (Value& entry : skills->as_array()) completer.complete(entry);
}

namespace {

// Entries with an empty name get no key, so a group of nameless skills does not count as sharing
// one.
std::optional<std::string> duplicate_name_key(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return core::name_compare_key(name);
}

}  // namespace

// Keeps the comparison keys that occur at least twice. The keys a, b, b, b, c leave just b: the
// second b is added, and the third finds it at the back of shared_. The result stays sorted, which
// the binary search in content_hash_of needs. The keys are strings of their own, so the names'
// views may end after this.
DuplicateNames::DuplicateNames(std::span<const std::string_view> names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string_view name : names) {
    if (auto key = duplicate_name_key(name)) keys.push_back(std::move(*key));
  }
  std::sort(keys.begin(), keys.end());
  // Sorted, a shared key is one equal to the key before it; each is kept once.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] == keys[i - 1] && (shared_.empty() || shared_.back() != keys[i])) {
      shared_.push_back(keys[i]);
    }
  }
}

// The two optionals say different things. An outer none means the name is not shared and the entry
// should be left alone; an outer value holding none means it is shared but there is no digest,
// which becomes null in the entry.
std::optional<std::optional<std::string>> DuplicateNames::content_hash_of(
    std::string_view name, std::string_view folder) const {
  // No name shared: no entry's key needs making.
  if (shared_.empty()) return std::nullopt;
  const auto key = duplicate_name_key(name);
  if (!key || !std::binary_search(shared_.begin(), shared_.end(), *key)) return std::nullopt;
  return core::folder_content_digest(folder);
}

// Sets contentHash only on an entry whose name is shared, replacing one taken from the record.
// Other entries keep what they have, and an entry without a text name and folder is passed over.
void DuplicateNames::content_hash_set(Value& entry) const {
  const Value* name = entry.find("name");
  const Value* folder = entry.find("folder");
  if (name == nullptr || !name->is_string() || folder == nullptr || !folder->is_string()) return;
  if (auto hash = content_hash_of(name->as_string(), folder->as_string())) {
    entry.set("contentHash", optional_text(*hash));
  }
}

// Needs two passes over the skills: the first entry of a pair can be recognised only once the
// names of all later ones are known.
void duplicate_groups_json(Value& listing) {
  Value* skills = listing.find("skills");
  if (skills == nullptr || !skills->is_array()) return;
  std::vector<std::string_view> names;
  names.reserve(skills->as_array().size());
  for (const Value& entry : skills->as_array()) {
    if (const Value* name = entry.find("name"); name != nullptr && name->is_string()) {
      names.push_back(name->as_string());
    }
  }
  const DuplicateNames shared(names);
  for (Value& entry : skills->as_array()) shared.content_hash_set(entry);
}

// Must see the whole listing in one call and before its first entry is made: each call replaces
// the names of the one before, so feeding it in parts would miss names shared between parts.
void ListingEntryForm::records_seen(const std::vector<core::ManagedSkill>& records) {
  if (!options_.duplicate_content_hashes) return;
  std::vector<std::string_view> names;
  names.reserve(records.size());
  for (const auto& record : records) names.push_back(record.name);
  names_ = DuplicateNames(names);
}

// The same step for a caller that has the names without the records; the views need to last only
// for this call.
void ListingEntryForm::names_seen(const std::vector<std::string_view>& names) {
  if (!options_.duplicate_content_hashes) return;
  names_ = DuplicateNames(names);
}

// The hash is set first, while the entry is still an object with members. Once it has become
// number text, nothing can be added to it.
Value ListingEntryForm::finish(Value entry) {
  if (options_.duplicate_content_hashes) names_.content_hash_set(entry);
  if (!options_.compact_written) return entry;
  compactor_.compact(entry);
  // The reply's writer copies a number's text unchanged, so the entry's compact text rides in
  // one: the listing holds the bytes it sends, not a tree several times their size. Only that
  // writer reads these values. An entry that cannot be written stays a tree and fails where the
  // reply is written, as it always did.
  if (!writer_) writer_.emplace(written_);
  // The writer was made on this buffer, so the buffer is emptied in place and its text copied out
  // below.
  written_.clear();
  try {
    writer_->value(entry);
  } catch (...) {
    // Its stacks may have stopped inside the entry: the next one gets a fresh writer.
    writer_.reset();
    return entry;
  }
  return Value::number_text(std::string(written_));
}

// Two routes to one entry. Without compaction, a tree is built and passed to finish(); with it,
// the compact text is written straight from the record and no tree is made. When a digest is asked
// for, it covers the full entry in both routes, without the hash added for duplicate names.
Result<Value, HostError> ListingEntryForm::entry_made(const core::ManagedSkill& record,
                                                      EntryDigest* digest,
                                                      const EntryDigest* fingerprint) {
  if (!options_.compact_written) {
    KESTROM_TRY_ASSIGN(auto entry, skill_entry_with_fingerprint(record));
    // Taken before finish(), which may add contentHash. Otherwise the digest of an unchanged skill
    // would shift when another skill took the same name.
    if (digest != nullptr) *digest = entry_digest(entry);
    return finish(std::move(entry));
  }
  if (digest != nullptr) {
    whole_text_.clear();
    // The full text goes to a buffer of its own and serves only for the digest; the reply gets the
    // compact text written further down.
    KESTROM_TRY(entry_text_.whole_append(whole_text_, record, fingerprint));
    *digest = entry_text_digest(whole_text_);
  }
  std::optional<std::optional<std::string>> content_hash;
  if (options_.duplicate_content_hashes) {
    content_hash = names_.content_hash_of(record.name, record.folder);
  }
  written_.clear();
  // The text table is the compactor's own, so texts_set sends the numbers used here. A null hash
  // pointer stands for a name that is not shared; a pointer to an empty optional stands for a
  // shared name without a digest.
  KESTROM_TRY(entry_text_.compact_append(written_, record, compactor_.texts(),
                                         content_hash ? &*content_hash : nullptr, fingerprint));
  // The reply's writer copies a number's text unchanged: see finish().
  return Value::number_text(std::string(written_));
}

// To be called after the last entry, because it takes the table away from the compactor. Without
// compaction the details are plain texts and no member is added.
void ListingEntryForm::texts_set(Value& listing) {
  if (options_.compact_written && listing.is_object()) {
    listing.set("texts", compactor_.texts_take());
  }
}

Value agent_catalog_entry_json(const core::AgentSummary& agent) {
  Value out = Value::object();
  out.set("configured", Value::boolean(agent.configured));
  out.set("id", Value::string(agent.id));
  out.set("name", Value::string(agent.name));
  out.set("reloadHint", Value::string(agent.reload_hint));
  out.set("skillsDir", Value::string(agent.skills_dir));
  out.set("supportsGroupToggle", Value::boolean(agent.supports_group_toggle));
  return out;
}

// A location path that is not UTF-8 fails the whole reply. The overall healthy flag is worked out
// from the findings alone, so a location marked unhealthy does not by itself turn it false.
Result<Value, HostError> setup_health_reply_json(const core::SetupHealth& health) {
  Value::Array locations;
  for (const auto& location : health.locations) {
    Value item = Value::object();
    item.set("detail", Value::string(location.detail));
    item.set("healthy", Value::boolean(location.healthy));
    item.set("name", Value::string(location.name));
    KESTROM_TRY_ASSIGN(auto path, path_to_json_string(location.path));
    item.set("path", std::move(path));
    locations.push_back(std::move(item));
  }
  Value::Array findings;
  // Each finding says how it would be repaired, each step in words, so a client can show it
  // before the review.
  for (const auto& finding : health.findings) {
    findings.push_back(contracts::setup_finding_json(finding));
  }
  Value out = Value::object();
  out.set("findings", Value::array(std::move(findings)));
  out.set("healthy", Value::boolean(core::setup_healthy(health.findings)));
  out.set("locations", Value::array(std::move(locations)));
  return out;
}

// The texts are literals, so the returned view stays good. The switch has no default label, which
// lets a compiler warn about a new reason; a value outside the enum falls through to "manual".
std::string_view removal_reason_text(contracts::CleanupReason reason) {
  switch (reason) {
    case contracts::CleanupReason::Manual:
      return "manual";
    case contracts::CleanupReason::DeletedRemotely:
      return "deleted_remotely";
    case contracts::CleanupReason::DeletedFromGroup:
      return "deleted_from_group";
    case contracts::CleanupReason::RemovedFromGroup:
      return "removed_from_group";
  }
  return "manual";
}

// Here id is the local id and may be null; removedId is the one that is present for every removal.
// The folder is the recorded original path and must be UTF-8.
Result<Value, HostError> removed_skill_json(const contracts::RemovedSkill& removed) {
  Value out = Value::object();
  out.set("cloudSkillId", optional_text(removed.cloud_skill_id));
  KESTROM_TRY_ASSIGN(auto folder, path_to_json_string(removed.original));
  out.set("folder", std::move(folder));
  out.set("id", optional_text(removed.local_id));
  out.set("name", Value::string(removed.name));
  // A removal recorded without a reason was made by hand.
  out.set("reason", Value::string(std::string(removal_reason_text(
                        removed.reason.value_or(contracts::CleanupReason::Manual)))));
  out.set("removedAt", Value::integer(removed.removed_at));
  out.set("removedId", Value::string(removed.removed_id));
  return out;
}

// All five provenance members are written even when unknown, as null, so a reader finds the same
// keys each time.
Value metadata_to_json(const contracts::Metadata& metadata) {
  const auto& p = metadata.provenance;
  Value provenance = Value::object();
  provenance.set("author", optional_text(p.author));
  provenance.set("copiedFromSkillId", optional_text(p.copied_from_skill_id));
  provenance.set("license", optional_text(p.license));
  provenance.set("sourceUrl", optional_text(p.source_url));
  provenance.set("upstreamRevision", optional_text(p.upstream_revision));
  Value out = Value::object();
  out.set("description", Value::string(metadata.description));
  out.set("displayName", Value::string(metadata.display_name));
  out.set("provenance", std::move(provenance));
  return out;
}

// Unlike most optional texts here, an absent account or group id is left out and not written as
// null.
Value owner_json(const contracts::Owner& owner) {
  Value out = Value::object();
  if (owner.account_id) out.set("accountId", Value::string(*owner.account_id));
  if (owner.group_id) out.set("groupId", Value::string(*owner.group_id));
  out.set("kind", Value::string(owner.kind));
  return out;
}

// The number of steps is the number of keys the operation holds: with three keys and step 1, the
// reply says step 1 of steps 3. Metadata and bundleHash are null for an operation that carries
// none.
Value queued_operation_summary_json(const contracts::PendingOperation& operation) {
  Value expected_base = Value::object();
  expected_base.set("revisionId", optional_text(operation.base.revision_id));
  expected_base.set("version", Value::integer(operation.base.version));
  Value out = Value::object();
  out.set("blocked", optional_text(operation.blocked));
  out.set("bundleHash", optional_text(operation.bundle_hash));
  out.set("expectedBase", std::move(expected_base));
  out.set("kind", Value::string(std::string(contracts::operation_kind_text(operation.kind))));
  out.set("metadata", operation.metadata ? metadata_to_json(*operation.metadata) : Value());
  out.set("operationId", Value::string(operation.id));
  out.set("skillId", optional_text(operation.skill_id));
  out.set("step", Value::unsigned_integer(operation.step));
  out.set("steps", Value::unsigned_integer(operation.keys.size()));
  out.set("uncertain", Value::boolean(operation.uncertain));
  return out;
}

// savedAt is null when no time was recorded, so a reader does not mistake it for time 0.
Value pending_operation_entry_json(const core::SetAsideEntry& entry) {
  Value out = Value::object();
  out.set("blocked", optional_text(entry.blocked));
  out.set("displayName", optional_text(entry.display_name));
  out.set("hasBytes", Value::boolean(entry.has_bytes));
  out.set("kind", Value::string(entry.kind));
  out.set("mapped", Value::boolean(entry.mapped));
  out.set("name", optional_text(entry.name));
  out.set("operationId", Value::string(entry.operation_id));
  out.set("retained", Value::boolean(entry.retained));
  out.set("root", optional_text(entry.root));
  out.set("savedAt", entry.saved_at ? Value::integer(*entry.saved_at) : Value());
  out.set("skillId", optional_text(entry.skill_id));
  out.set("uncertain", Value::boolean(entry.uncertain));
  return out;
}

namespace {

// Keeps the order of the entries. The reset review and the pending work summary both use it, so an
// operation looks the same in either.
Value pending_operation_entries_json(const std::vector<core::SetAsideEntry>& entries) {
  Value::Array out;
  for (const auto& entry : entries) out.push_back(pending_operation_entry_json(entry));
  return Value::array(std::move(out));
}

}  // namespace

Value reset_review_json(const core::ResetReview& review) {
  Value out = Value::object();
  out.set("account", review.account ? contracts::json::to_value(*review.account) : Value());
  out.set("fingerprint", Value::string(review.fingerprint));
  out.set("keptAt", optional_text(review.kept_at));
  out.set("setAside", pending_operation_entries_json(review.set_aside));
  return out;
}

// Mixes plain counts with three lists that name the items. keptAt is a text here, while in the
// reset review it can be null.
Value pending_work_summary_json(const core::ResetBlockers& blockers) {
  Value::Array skills;
  for (const auto& skill : blockers.skills) {
    Value item = Value::object();
    item.set("displayName", optional_text(skill.display_name));
    item.set("skillId", Value::string(skill.skill_id));
    item.set("status", Value::string(skill.status));
    skills.push_back(std::move(item));
  }
  Value out = Value::object();
  out.set("agentLinks", Value::unsigned_integer(blockers.agent_links));
  out.set("followedGroups", Value::unsigned_integer(blockers.followed_groups));
  out.set("groupOperations", Value::unsigned_integer(blockers.group_operations));
  out.set("groupPlacements", Value::unsigned_integer(blockers.group_placements));
  out.set("groupTransfers", Value::unsigned_integer(blockers.group_transfers));
  out.set("hostedOperations", Value::unsigned_integer(blockers.hosted_operations));
  out.set("interruptedChanges", Value::unsigned_integer(blockers.interrupted_changes));
  out.set("keptAt", Value::string(blockers.kept_at));
  out.set("operations", pending_operation_entries_json(blockers.operations));
  out.set("other", optional_text(blockers.other));
  out.set("pendingShares", Value::unsigned_integer(blockers.pending_shares));
  out.set("removedSkills", Value::unsigned_integer(blockers.removed_skills));
  out.set("setAside", pending_operation_entries_json(blockers.set_aside));
  out.set("skills", Value::array(std::move(skills)));
  return out;
}

}  // namespace kestrom::host

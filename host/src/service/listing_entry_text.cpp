/*
 * Writes a skill record as JSON text straight into a caller's string, whole or compact, and
 * digests such text with SHA-256. Both forms go through one append, which refuses a record whose
 * paths are not UTF-8, refreshes the cached member texts and then emits the members in a fixed
 * order. The fingerprint is hashed from the same cached texts, so those must be brought up to the
 * record before either is written. Compact entries replace detail texts by numbers from a table
 * the caller passes in, so entries and table belong together until the table is taken.
 */
#include "service/listing_entry_text.hpp"

#include <charconv>
#include <functional>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;
using contracts::json::write_json_string;

EntryDigest entry_digest(const Value& entry) {
  // The text is built before update runs, so a throw leaves the digest untouched, as if for empty
  // text.
  contracts::Sha256 digest;
  try {
    digest.update(contracts::json::to_json(entry));
  } catch (...) {
    // An entry that cannot be written digests as no text; the listing refuses it anyway.
  }
  return digest.finish_bytes();
}

EntryDigest entry_text_digest(std::string_view text) {
  contracts::Sha256 digest;
  digest.update(text);
  return digest.finish_bytes();
}

// Folder "a/b" and folder "a/b/" both give "a/b/SKILL.md"; an empty folder gives plain "SKILL.md".
void skill_file_of_folder_append(std::string& out, std::string_view folder) {
  out += folder;
  if (!folder.empty() && folder.back() != '/') out.push_back('/');
  out += "SKILL.md";
}

// Hashes stored strings and views alike through string_view, so a lookup needs no temporary
// string.
std::size_t ListingTextTable::TextHash::operator()(std::string_view text) const {
  return std::hash<std::string_view>{}(text);
}

std::size_t ListingTextTable::number_of(std::string_view text) {
  if (const auto found = index_.find(text); found != index_.end()) return found->second;
  // The size before the push is the new text's index, which keeps index_ and texts_ in step. On an
  // empty table "x", "y", "x" give 0, 1, 0.
  const std::size_t number = texts_.size();
  index_.emplace(std::string(text), number);
  texts_.push_back(Value::string(std::string(text)));
  return number;
}

Value ListingTextTable::take() {
  // Both halves are emptied together; an index entry left behind would hand out a number that the
  // next table does not have.
  index_.clear();
  return Value::array(std::exchange(texts_, {}));
}

namespace {

// The members of one object, each written as `"name":` after the comma or brace before it.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) {}
  // A name that needs no escape, as the entry's own are.
  std::string& key(std::string_view name) {
    // The first member opens the object and later ones put a comma. The returned string is the
    // output itself, so the caller must append exactly one value before asking for the next key.
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
    return out_;
  }
  // Any text as a name, such as an agent's id.
  std::string& key_escaped(std::string_view name) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    write_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  // The opening brace comes only with a first member, so an object without members gets both
  // braces here.
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void boolean_append(std::string& out, bool value) { out += value ? "true" : "false"; }

template <typename Integer>
void integer_append(std::string& out, Integer value) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room and its
  // error code is not consulted.
  std::array<char, 24> digits;
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

void optional_text_append(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_json_string(out, *text);
  } else {
    out += "null";
  }
}

template <typename Texts>
void string_array_append(std::string& out, const Texts& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, item);
  }
  out.push_back(']');
}

// A member that holds a free value, null when it has none.
void optional_value_append(std::string& out, const core::OptionalApart<Value>& value) {
  if (value) {
    out += contracts::json::to_json(*value);
  } else {
    out += "null";
  }
}

// No value and a held null are both written as null, so the compact form may leave out either.
bool optional_value_is_null(const core::OptionalApart<Value>& value) {
  return !value || value->is_null();
}

// The local id the compact form leaves out: the id itself, or none for a skill known by path.
bool local_id_is_the_default(const core::ManagedSkill& skill) {
  // Id "path:/x" with no local id and id "abc" with local id "abc" are defaults. Id "abc" with no
  // local id is not, so its null is written out.
  if (skill.id.starts_with("path:")) return !skill.local_id;
  return skill.local_id && *skill.local_id == skill.id;
}

bool paths_are_text(const core::ManagedSkill& skill) {
  if (!contracts::is_valid_utf8(skill.folder) || !contracts::is_valid_utf8(skill.skill_file)) {
    return false;
  }
  for (const auto& location : skill.locations) {
    if (!contracts::is_valid_utf8(location)) return false;
  }
  return true;
}

}  // namespace

void SkillEntryText::shared_texts_update(const core::ManagedSkill& skill) {
  // This asks whether the map is shared with the remembered one, while the three members below are
  // compared by value.
  if (!availability_of_ || !skill.agent_availability.shares_map_with(*availability_of_)) {
    availability_.clear();
    ObjectText agents(availability_);
    for (const auto& [agent, availability] : skill.agent_availability) {
      // The key is appended to availability_ and the same string is returned, so the lines below
      // continue this agent's object.
      agents.key_escaped(agent) += R"({"canChange":)";
      boolean_append(availability_, availability.can_change);
      availability_ += R"(,"detail":)";
      write_json_string(availability_, availability.detail);
      availability_ += R"(,"state":)";
      write_json_string(availability_, availability.state);
      availability_.push_back('}');
    }
    agents.close();
    availability_of_ = skill.agent_availability;
  }
  if (!agents_of_ || *agents_of_ != skill.agents) {
    agents_.clear();
    string_array_append(agents_, skill.agents);
    agents_of_ = skill.agents;
  }
  if (!scopes_of_ || *scopes_of_ != skill.scopes) {
    scopes_.clear();
    string_array_append(scopes_, skill.scopes.names());
    scopes_of_ = skill.scopes;
  }
  if (!sources_of_ || *sources_of_ != skill.browsing_sources) {
    sources_.clear();
    string_array_append(sources_, skill.browsing_sources);
    sources_of_ = skill.browsing_sources;
  }
}

void SkillEntryText::record_texts_update(const core::ManagedSkill& skill) {
  shared_texts_update(skill);
  // Folder and locations are written anew for each record, with no check against the previous one.
  folder_.clear();
  write_json_string(folder_, skill.folder);
  locations_.clear();
  string_array_append(locations_, skill.locations);
}

namespace {

// What the fingerprint digests: agent_availability_fingerprint's object, written from the texts
// the entry writes too.
void fingerprint_input_write(std::string& out, bool active, std::string_view availability,
                             std::string_view agents, std::string_view folder,
                             std::string_view locations) {
  // Assignment drops the previous record's input. The names stay in byte order,
  // "agentAvailability" before "agents" because 'A' sorts before 's'; changing order or spelling
  // changes every fingerprint.
  out = active ? R"({"active":true)" : R"({"active":false)";
  out += R"(,"agentAvailability":)";
  out += availability;
  out += R"(,"agents":)";
  out += agents;
  out += R"(,"folder":)";
  out += folder;
  out += R"(,"locations":)";
  out += locations;
  out.push_back('}');
}

}  // namespace

std::optional<EntryDigest> SkillEntryText::fingerprint_of(const core::ManagedSkill& skill) {
  if (!paths_are_text(skill)) return std::nullopt;
  record_texts_update(skill);
  fingerprint_input_write(fingerprint_input_, skill.active, availability_, agents_, folder_,
                          locations_);
  return entry_text_digest(fingerprint_input_);
}

Result<void, HostError> SkillEntryText::whole_append(std::string& out,
                                                     const core::ManagedSkill& skill,
                                                     const EntryDigest* fingerprint) {
  // The whole form never touches the table, hence the null. A null content hash pointer means the
  // record's own hash is used.
  return append(out, skill, Form::Whole, nullptr, nullptr, fingerprint);
}

Result<void, HostError> SkillEntryText::compact_append(
    std::string& out, const core::ManagedSkill& skill, ListingTextTable& texts,
    const std::optional<std::string>* content_hash, const EntryDigest* fingerprint) {
  return append(out, skill, Form::Compact, &texts, content_hash, fingerprint);
}

// The members in byte order of their names, as the writer puts a free object's. The compact
// form leaves out those equal to their defaults and writes detail texts as their numbers in the
// listing's table, the entry's status detail numbered before its agents' details.
Result<void, HostError> SkillEntryText::append(std::string& out, const core::ManagedSkill& skill,
                                               Form form, ListingTextTable* texts,
                                               const std::optional<std::string>* content_hash,
                                               const EntryDigest* fingerprint) {
  // Checked before anything is written or numbered, so a refusal leaves both the output and the
  // table as they were.
  if (!paths_are_text(skill))
    return unexpected(host_error(texts::kInternal, texts::kPathInvalidUtf8));
  const bool compact = form == Form::Compact;
  // Needed even when a fingerprint is given, since the entry itself copies these texts.
  record_texts_update(skill);
  // Declared out here because fingerprint may point to it until the member is written further
  // down.
  EntryDigest digest;
  if (fingerprint == nullptr) {
    // Uses the availability with its full detail texts in both forms, so a compact entry carries
    // the same fingerprint as the whole one, whatever numbers the table gives.
    fingerprint_input_write(fingerprint_input_, skill.active, availability_, agents_, folder_,
                            locations_);
    digest = entry_text_digest(fingerprint_input_);
    fingerprint = &digest;
  }
  // Numbered here although written near the end. On an empty table, status "Ready" and agents'
  // details "Ready" and "Missing" get 0, 0 and 1.
  const std::size_t status_number = compact ? texts->number_of(skill.status_detail) : 0;

  ObjectText entry(out);
  if (!compact || !skill.active) boolean_append(entry.key("active"), skill.active);
  if (!compact) {
    entry.key("agentAvailability") += availability_;
  } else {
    // The nested writer appends to the same string, so it must be closed before the outer object
    // takes its next key.
    ObjectText agents(entry.key("agentAvailability"));
    for (const auto& [agent, availability] : skill.agent_availability) {
      agents.key_escaped(agent) += R"({"canChange":)";
      boolean_append(out, availability.can_change);
      out += R"(,"detail":)";
      integer_append(out, texts->number_of(availability.detail));
      out += R"(,"state":)";
      write_json_string(out, availability.state);
      out.push_back('}');
    }
    agents.close();
  }
  entry.key("agents") += agents_;
  write_json_string(entry.key("availability"), skill.availability);
  entry.key("browsingSources") += sources_;
  // The default here is false, whereas "active" above is left out when true.
  if (!compact || skill.can_toggle_active) {
    boolean_append(entry.key("canToggleActive"), skill.can_toggle_active);
  }
  if (!compact || skill.cloud_skill_id) {
    optional_text_append(entry.key("cloudSkillId"), skill.cloud_skill_id);
  }
  // Three cases: a pointer to a text writes that text, a pointer to an empty optional writes null,
  // and no pointer falls back to the record's hash. In the last case a record without a hash gets
  // no member, even in the whole form.
  if (content_hash != nullptr) {
    optional_text_append(entry.key("contentHash"), *content_hash);
  } else if (skill.content_hash) {
    write_json_string(entry.key("contentHash"), *skill.content_hash);
  }
  write_json_string(entry.key("fingerprint"), contracts::sha256_hex_of_digest(*fingerprint));
  entry.key("folder") += folder_;
  write_json_string(entry.key("id"), skill.id);
  if (skill.install_name) write_json_string(entry.key("installName"), *skill.install_name);
  if (!compact || !local_id_is_the_default(skill)) {
    optional_text_append(entry.key("localId"), skill.local_id);
  }
  // Left out only when the folder is the sole location. The size test comes first, so begin() is
  // never dereferenced on an empty set.
  if (!compact || skill.locations.size() != 1 || *skill.locations.begin() != skill.folder) {
    entry.key("locations") += locations_;
  }
  write_json_string(entry.key("managed"), skill.managed);
  integer_append(entry.key("modified"), static_cast<std::int64_t>(skill.modified));
  write_json_string(entry.key("name"), skill.name);
  if (!compact || !optional_value_is_null(skill.plugin)) {
    optional_value_append(entry.key("plugin"), skill.plugin);
  }
  write_json_string(entry.key("revision"), skill.revision);
  entry.key("scopes") += scopes_;
  // Stays empty in the whole form, where the test below writes the path without comparing. In the
  // compact form, folder "a/b" with file "a/b/SKILL.md" drops the member, and any other spelling
  // keeps it.
  skill_file_default_.clear();
  if (compact) skill_file_of_folder_append(skill_file_default_, skill.folder);
  if (!compact || skill.skill_file != skill_file_default_) {
    write_json_string(entry.key("skillFile"), skill.skill_file);
  }
  if (!compact || !optional_value_is_null(skill.source)) {
    optional_value_append(entry.key("source"), skill.source);
  }
  if (compact) {
    integer_append(entry.key("statusDetail"), status_number);
  } else {
    write_json_string(entry.key("statusDetail"), skill.status_detail);
  }
  write_json_string(entry.key("summary"), skill.summary);
  if (!compact || !skill.warnings.empty())
    string_array_append(entry.key("warnings"), skill.warnings);
  entry.close();
  return {};
}

}  // namespace kestrom::host

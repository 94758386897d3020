// The inventory's roots, its mappings to hosted skills, the summaries it attaches to a record, the
// link check of personal skills and the JSON form of a record.
#include <algorithm>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/inventory_internal.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Each element is converted through an explicit std::string, so ranges of strings and of string
// views both work here, while path_array binds its elements as strings already. An empty range
// gives an empty array.
Value string_array(const auto& texts) {
  Value out = Value::array();
  for (const auto& text : texts) out.as_array().push_back(Value::string(std::string(text)));
  return out;
}

Value path_array(const auto& paths) {
  Value out = Value::array();
  for (const std::string& path : paths) out.as_array().push_back(Value::string(path));
  return out;
}

Value availability_json(const AgentAvailability& availability) {
  Value out = Value::object();
  out.set("canChange", Value::boolean(availability.can_change));
  out.set("detail", Value::string(availability.detail));
  out.set("state", Value::string(availability.state));
  return out;
}

// Something stands at `path` (not followed) that is not a link leading to `folder`.
bool occupied_by_other(const fs::path& path, const fs::path& folder) {
  auto details = platform::path_entry_details(path.native());
  // A path whose entry cannot be examined is treated like one where nothing stands: neither is
  // reported as occupied.
  if (!details || !*details) return false;
  // A link is judged by where it leads, any other entry by its mere presence: a real directory at
  // `path` counts as another entry even when it is `folder` itself.
  return !(*details)->symbolic_link || !link_resolves_to(path, folder);
}

}  // namespace

std::vector<std::string> ListingScopes::names() const {
  // In byte order of the names, which is the order the JSON form lists them in.
  static constexpr std::pair<ListingScope, std::string_view> kNames[] = {
      {ListingScope::User, texts::kUserScope},
  };
  std::vector<std::string> out;
  for (const auto& [scope, name] : kNames) {
    // A scope is named only through its row in kNames; one without a row is left out with no
    // error.
    if (contains(scope)) out.emplace_back(name);
  }
  return out;
}

// Keys are set in byte order of their names, and a new one belongs at its sorted place. An
// optional field without a value has its key left out instead of written as null. `plugin` and
// `source` are JSON values already and go in as they stand.
Value managed_skill_json(const ManagedSkill& skill) {
  Value agents = Value::object();
  for (const auto& [agent, availability] : skill.agent_availability) {
    agents.set(agent, availability_json(availability));
  }
  Value out = Value::object();
  out.set("active", Value::boolean(skill.active));
  out.set("agentAvailability", std::move(agents));
  out.set("agents", string_array(skill.agents));
  out.set("availability", Value::string(skill.availability));
  out.set("browsingSources", string_array(skill.browsing_sources));
  out.set("canToggleActive", Value::boolean(skill.can_toggle_active));
  if (skill.cloud_skill_id) out.set("cloudSkillId", Value::string(*skill.cloud_skill_id));
  if (skill.content_hash) out.set("contentHash", Value::string(*skill.content_hash));
  out.set("folder", Value::string(skill.folder));
  out.set("id", Value::string(skill.id));
  if (skill.install_name) out.set("installName", Value::string(*skill.install_name));
  if (skill.local_id) out.set("localId", Value::string(*skill.local_id));
  out.set("locations", path_array(skill.locations));
  out.set("managed", Value::string(skill.managed));
  out.set("modified", Value::unsigned_integer(skill.modified));
  out.set("name", Value::string(skill.name));
  if (skill.plugin) out.set("plugin", *skill.plugin);
  out.set("revision", Value::string(skill.revision));
  out.set("scopes", string_array(skill.scopes.names()));
  out.set("skillFile", Value::string(skill.skill_file));
  if (skill.source) out.set("source", *skill.source);
  out.set("statusDetail", Value::string(skill.status_detail));
  out.set("summary", Value::string(skill.summary));
  out.set("warnings", string_array(skill.warnings));
  return out;
}

// The result runs in a fixed order: the agents' own roots, then the package roots of each agent in
// table order, then the group placements. Nothing is deduplicated here. When the placement rows do
// not read, the whole call fails and the roots gathered so far are dropped.
Result<std::vector<SkillRoot>, LibraryError> skill_roots_collect(EngineState& engine,
                                                                 const fs::path& home) {
  std::vector<SkillRoot> roots;
  for (SkillSource& source : agent_roots_describe(home)) {
    roots.push_back({std::move(source.folder), std::move(source.label), std::move(source.agents),
                     std::string(skill_source_kind_text(source.kind))});
  }
  for (const AgentDescriptor* agent : agent_table()) {
    std::vector<std::pair<fs::path, std::string>> folders;
    for (SkillSource& source : agent->package_sources(home)) {
      folders.emplace_back(std::move(source.folder), std::move(source.label));
    }
    // Package roots carry an empty agent list, although they were found through an agent's
    // descriptor; the label and the plugin kind are all that mark them.
    for (SkillRoot& root : package_skill_roots(folders)) roots.push_back(std::move(root));
  }
  KESTROM_TRY_ASSIGN(auto rows, library_rows::placement_activity_read(engine.store()));
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string path, row.text(0));
    KESTROM_TRY_ASSIGN(std::int64_t active, row.integer(1));
    // An activity of exactly 1 makes the root a "collection"; any other number, such as 0 or 2,
    // makes it "none", the kind that a later sighting of the same skill can still raise.
    roots.push_back({fs::path(std::move(path)),
                     std::string(texts::kGroupSkillLabel),
                     {},
                     active == 1 ? "collection" : "none"});
  }
  return roots;
}

std::vector<SkillRoot> package_skill_roots(
    const std::vector<std::pair<fs::path, std::string>>& folders) {
  std::vector<SkillRoot> roots;
  roots.reserve(folders.size());
  for (const auto& [folder, label] : folders) {
    roots.push_back(
        {folder, label, {}, std::string(skill_source_kind_text(SkillSourceKind::Plugin))});
  }
  return roots;
}

// Every root comes first, then each agent's plugin folders. A folder named by both appears twice,
// and no path is checked for existence here, so a caller has to cope with both.
Result<std::vector<fs::path>, LibraryError> agent_watch_paths(EngineState& engine,
                                                              const fs::path& home) {
  KESTROM_TRY_ASSIGN(auto roots, skill_roots_collect(engine, home));
  std::vector<fs::path> paths;
  for (SkillRoot& root : roots) paths.push_back(std::move(root.path));
  for (const AgentDescriptor* agent : agent_table()) {
    for (fs::path& folder : agent->plugin_folders(home)) paths.push_back(std::move(folder));
  }
  return paths;
}

// Turns the stored mappings around: they are keyed by cloud skill id, the result by local id. A
// document {"mappings":{"c1":{"local":{"localId":"a"}}}} gives "a" → "c1". A row that cannot be
// read fails the call, unlike a document that does not parse.
Result<std::map<std::string, std::string>, LibraryError> partition_local_mappings(
    EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, sync_rows::partition_document_rows_read(engine.store()));
  std::map<std::string, std::string> out;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string bytes, row.blob(0));
    // A document that does not read is skipped: the listing does not depend on sync state.
    auto document = contracts::json::value_from_json(bytes);
    if (!document) continue;
    const Value* mappings = document->find("mappings");
    if (mappings == nullptr || !mappings->is_object()) continue;
    // Pointers are sorted so that the parsed document stays as it is; they hold only while
    // `document` lives, which is this pass of the loop.
    std::vector<const contracts::json::Member*> members;
    for (const auto& member : mappings->as_object()) members.push_back(&member);
    // Sorting makes the outcome independent of member order, because the assignment below lets the
    // last one win: if "c2" and "c1" both name local id "a", "a" ends at "c2" whichever was
    // written first. Between documents, the later row wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const auto* member : members) {
      const Value* local = member->value.find("local");
      const Value* local_id = local != nullptr ? local->find("localId") : nullptr;
      if (local_id == nullptr || !local_id->is_string()) continue;
      out[std::string(local_id->as_string())] = member->name;
    }
  }
  return out;
}

// Searches the mapping by value, in order of local id, so when "a" and "b" both map to "c1" the
// answer is "a". No match is a success holding an empty optional; an error means the rows did not
// read. Each call reads and parses all the documents again.
Result<std::optional<std::string>, LibraryError> local_id_for_cloud_skill(
    EngineState& engine, std::string_view cloud_skill_id) {
  KESTROM_TRY_ASSIGN(auto mappings, partition_local_mappings(engine));
  for (const auto& [local_id, key] : mappings) {
    if (key == cloud_skill_id) return std::optional<std::string>(local_id);
  }
  return std::optional<std::string>();
}

// The kind follows from which keys are present, tested in order of precedence. With string values,
// {"groupId":"g","repository":"r"} is "group"; with a number as groupId the same object is
// "github", since that key must hold text. An object with none of these keys is "folder".
Value skill_source_summary(const Value& stored) {
  const auto text_at = [&](std::string_view key) {
    const Value* value = stored.find(key);
    return value != nullptr && value->is_string();
  };
  std::string_view kind = "folder";
  // Presence alone decides here, whatever type the value has, and it outranks the other keys.
  if (stored.find("duplicateOf") != nullptr) {
    kind = "duplicate";
  } else if (text_at("groupId")) {
    kind = "group";
  } else if (text_at("publicationId")) {
    kind = "hosted";
  } else if (text_at("repository")) {
    kind = "github";
  }
  Value out = Value::object();
  out.set("kind", Value::string(std::string(kind)));
  for (std::string_view key : texts::kSourceSummaryKeys) {
    const Value* value = stored.find(key);
    if (value != nullptr && !value->is_null()) out.set(std::string(key), *value);
  }
  return out;
}

// Works from the path of the skill file alone and gives nothing when that path has no plugin cache
// origin. A plugin "notes" in cache group "market" gets the id "notes@market". The version key is
// set even when no version is known, unlike the optional keys of managed_skill_json.
std::optional<Value> plugin_descriptor_json(const ManagedSkill& record) {
  const auto origin = plugin_cache_origin(record.skill_file);
  if (!origin) return std::nullopt;
  // Every agent other than "claude" is labelled Codex, so a further agent needs its own case here;
  // the "agent" key keeps the raw name either way.
  const std::string_view agent_label = origin->agent == "claude" ? "Claude" : "Codex";
  Value out = Value::object();
  out.set("id", Value::string(origin->plugin + "@" + origin->cache_group));
  out.set("name", Value::string(origin->plugin));
  out.set("agent", Value::string(origin->agent));
  out.set("provider", Value::string(origin->cache_group));
  out.set("version", origin->version ? Value::string(*origin->version) : Value());
  out.set("label",
          Value::string(texts::plugin_label(origin->plugin, agent_label, origin->cache_group)));
  return out;
}

// Rereads one record without a new listing. An empty result means the record can no longer be
// updated in place: SKILL.md does not resolve, resolves to another file, does not read, or has
// another name. Locations, availability and the other fields are carried over unchecked.
std::optional<ManagedSkill> inventory_entry_refresh(const ManagedSkill& record) {
  auto canonical = platform::path_resolve(path_text_join(record.folder, texts::kSkillMdName));
  if (!canonical || !path_components_equal(fs::path(*canonical), record.skill_file)) {
    return std::nullopt;
  }
  auto summary = skill_description_summary(record.skill_file);
  // Another display name may make this another skill for the agents: the caller lists again.
  if (!summary || summary->name != record.name) return std::nullopt;
  ManagedSkill refreshed = record;
  refreshed.revision = std::move(summary->sha256);
  refreshed.summary = std::move(summary->description);
  // A negative time is raised to 0 before the cast; -5 would otherwise wrap to
  // 18446744073709551611.
  refreshed.modified = static_cast<std::uint64_t>(std::max<std::int64_t>(0, summary->modified));
  // The old hash was taken before this reread and nothing here computes a new one, so it is
  // dropped and managed_skill_json leaves its key out.
  refreshed.content_hash.reset();
  return refreshed;
}

LinkCheck personal_skill_link_check(const fs::path& home, const ManagedSkill& entry,
                                    const contracts::SkillMeta& meta,
                                    const std::optional<std::vector<contracts::AgentLink>>& links) {
  LinkCheck check;
  // A skill switched off is expected to have no links, so the default result is returned and no
  // path is examined.
  if (meta.active == false) return check;
  // Reached from another place than the store folder itself: its link in the shared library,
  // or an agent's.
  check.active =
      std::any_of(entry.locations.begin(), entry.locations.end(),
                  [&](const fs::path& p) { return !path_components_equal(p, entry.folder); });
  // Occupied link places are reported even when the skill is active through another location.
  if (links) {
    for (const contracts::AgentLink& link : *links) {
      if (occupied_by_other(link.link, entry.folder)) {
        check.problems.push_back(texts::entry_occupies(link.link.string(), entry.name));
      }
    }
    // When agent links are listed, their places are the ones that matter and the shared library is
    // not examined. It is looked at below only for an inactive skill whose list is missing or
    // empty, to find what stands where its link would go.
    if (!links->empty() && !check.active) return check;
  }
  if (!check.active) {
    const fs::path shared = shared_library_folder(home) / install_name_for(meta, entry.name);
    if (occupied_by_other(shared, entry.folder)) {
      check.problems.push_back(texts::entry_occupies(shared.string(), entry.name));
    }
  }
  return check;
}

}  // namespace kestrom::core

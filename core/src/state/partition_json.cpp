/*
 * Picks single fields out of a stored partition document and leaves the rest unchecked. The two
 * list readers parse the text, go down to one object and walk its members in name order, skipping
 * a member without the expected shape, so only text that does not parse becomes an error. The
 * schema reader answers with nothing instead of an error.
 */
#include "state/partition_json.hpp"

#include <algorithm>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "state/texts.hpp"

namespace kestrom::core::detail {
namespace {

namespace json = contracts::json;

// One JSON value, whitespace around it allowed; anything else ends the migration.
Result<json::Value, LibraryError> parse_document(std::string_view document) {
  auto value = json::value_from_json(document);
  if (!value) return unexpected(sync_state_read_error(value.error().display()));
  return std::move(*value);
}

// The members of an object in ascending byte order of their names.
std::vector<const json::Member*> members_by_key(const json::Value& object) {
  // Pointers into `object`, valid only while the parsed value lives. Callers check `is_object`
  // first. Order is by byte, so "B" comes before "a" and "a10" before "a2".
  std::vector<const json::Member*> members;
  for (const json::Member& member : object.as_object()) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
  return members;
}

}  // namespace

LibraryError sync_state_read_error(std::string_view reader_text) {
  return LibraryError::recovery_required(state_texts::sync_state_unreadable(reader_text));
}

Result<std::vector<ExcludedMapping>, LibraryError> partition_excluded_mappings(
    std::string_view document) {
  KESTROM_TRY_ASSIGN(const json::Value parsed, parse_document(document));
  std::vector<ExcludedMapping> excluded;
  const json::Value* mappings = parsed.find("mappings");
  // A document without mappings is normal and gives an empty list, not an error.
  if (mappings == nullptr || !mappings->is_object()) return excluded;
  for (const json::Member* member : members_by_key(*mappings)) {
    const json::Value* status = member->value.find("status");
    const json::Value* enabled = member->value.find("enabled");
    // A missing `enabled` is not taken as false: the member is skipped.
    if (status == nullptr || !status->is_string() || enabled == nullptr || !enabled->is_bool() ||
        enabled->as_bool()) {
      continue;
    }
    if (status->as_string() == "stopped") {
      excluded.push_back({member->name, "stopped"});
    } else if (status->as_string() == "removedLocally") {
      // Renamed because the `reason` column accepts only 'stopped' and 'removed'. Other statuses
      // add nothing. Both reasons are literals, so the view in the result outlives `parsed`.
      excluded.push_back({member->name, "removed"});
    }
  }
  return excluded;
}

Result<std::vector<GroupAgentChoice>, LibraryError> partition_group_agent_choices(
    std::string_view document) {
  KESTROM_TRY_ASSIGN(const json::Value parsed, parse_document(document));
  std::vector<GroupAgentChoice> choices;
  const json::Value* follows = parsed.find("follows");
  const json::Value* groups = follows != nullptr ? follows->find("groups") : nullptr;
  if (groups == nullptr || !groups->is_object()) return choices;
  for (const json::Member* member : members_by_key(*groups)) {
    const json::Value* agents = member->value.find("agents");
    const json::Value* claude = agents != nullptr ? agents->find("claude") : nullptr;
    const json::Value* codex = agents != nullptr ? agents->find("codex") : nullptr;
    // Both answers are needed, as both columns are NOT NULL: a group with only `"claude": true`
    // gives no row.
    if (claude == nullptr || !claude->is_bool() || codex == nullptr || !codex->is_bool()) continue;
    choices.push_back({member->name, claude->as_bool(), codex->as_bool()});
  }
  return choices;
}

std::optional<std::int64_t> partition_schema_number(std::string_view document) {
  // Parsed directly, not through `parse_document`, since a failure here is an answer and not a
  // RecoveryRequired error.
  auto parsed = json::value_from_json(document);
  if (!parsed) return std::nullopt;
  const json::Value* schema = parsed->find("schema");
  if (schema == nullptr || !schema->is_number()) return std::nullopt;
  return schema->as_i64();
}

}  // namespace kestrom::core::detail

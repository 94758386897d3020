/*
 * Turns the management records into JSON text and back, and builds a few derived values from them.
 * Records whose text can carry file paths go through one UTF-8 check after they are written, so
 * their writers return a Result, while the skill metadata writer returns a plain string. Reading
 * goes straight to the json templates.
 */
#include "kestrom/contracts/stored/management.hpp"

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

// Entries already present keep their value, since try_emplace does nothing for a key that exists.
// An agent passed in as true stays true, and keys outside kPerSkillAgents are kept too.
GroupAgentChoices group_agent_choices_rebuilt(std::map<std::string, bool> entries) {
  // A missing entry is off, for the two main agents and for every other per-skill agent alike.
  for (std::string_view agent : kPerSkillAgents) entries.try_emplace(std::string(agent), false);
  return GroupAgentChoices{std::move(entries)};
}

// The same text that detail::text_with_utf8_paths gives as its error, so a failure reads alike
// whichever writer reports it.
std::string_view path_not_utf8_message() { return stored_texts::kPathNotUtf8; }

namespace detail {
Result<std::string, std::string> text_with_utf8_paths(std::string text) {
  // The record's own texts are UTF-8 already, so a fault here comes from a path's bytes.
  if (!is_valid_utf8(text)) return unexpected(std::string(stored_texts::kPathNotUtf8));
  return text;
}
}  // namespace detail

std::string skill_meta_to_json(const SkillMeta& meta) { return json::to_json(meta); }
Result<SkillMeta, json::ReadError> skill_meta_from_json(std::string_view text) {
  return json::from_json<SkillMeta>(text);
}

Result<std::string, std::string> personal_connection_to_json(const PersonalConnection& record) {
  return detail::text_with_utf8_paths(json::to_json(record));
}
Result<PersonalConnection, json::ReadError> personal_connection_from_json(std::string_view text) {
  return json::from_json<PersonalConnection>(text);
}

Result<std::string, std::string> owned_connection_to_json(const OwnedConnection& record) {
  return detail::text_with_utf8_paths(json::to_json(record));
}
Result<OwnedConnection, json::ReadError> owned_connection_from_json(std::string_view text) {
  return json::from_json<OwnedConnection>(text);
}

Result<std::string, std::string> group_restore_to_json(const GroupRestore& record) {
  return detail::text_with_utf8_paths(json::to_json(record));
}
Result<GroupRestore, json::ReadError> group_restore_from_json(std::string_view text) {
  return json::from_json<GroupRestore>(text);
}

// Builds a JSON array in a fixed order: account, device, placement key. Both ids are written as
// JSON strings, so a comma or quote inside an id can't be taken for a separator. Changing the
// order or spacing changes the text for the same owner.
std::string owned_connection_owner(std::string_view account_id, std::string_view device_id,
                                   const PlacementKey& key) {
  std::string out = "[";
  json::write_json_string(out, account_id);
  out += ',';
  json::write_json_string(out, device_id);
  out += ',';
  // Appends to the text begun above, so it must run between the last comma and the closing
  // bracket.
  placement_key_to_json(key, out);
  out += ']';
  return out;
}

json::Value connection_to_value(const Connection& connection) { return json::to_value(connection); }
json::Value agents_to_value(const Agents& agents) { return json::to_value(agents); }

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(SkillMeta);
KESTROM_JSON_INSTANTIATE_RECORD(PersonalConnection);
KESTROM_JSON_INSTANTIATE_RECORD(OwnedConnection);
KESTROM_JSON_INSTANTIATE_RECORD(GroupRestore);

}  // namespace kestrom::contracts::json

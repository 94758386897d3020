/*
 * Reads agent records and editor authority through the shared json templates. Agents can start
 * from text or a parsed value, while EditorAuthority has only the value form, so its caller parses
 * first.
 */
#include "kestrom/contracts/wire/agents.hpp"

namespace kestrom::contracts {

Result<EditorAuthority, json::ReadError> editor_authority_from_value(const json::Value& value) {
  return json::from_value<EditorAuthority>(value);
}
Result<Agents, json::ReadError> agents_from_value(const json::Value& value) {
  return json::from_value<Agents>(value);
}
Result<Agents, json::ReadError> agents_from_json(std::string_view text) {
  return json::from_json<Agents>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(EditorAuthority);
KESTROM_JSON_INSTANTIATE_RECORD(Agents);

}  // namespace kestrom::contracts::json

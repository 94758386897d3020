/*
 * Reads the local collection and the subscription, link, Codex and connection records from JSON
 * text. All five readers take the same path through json::from_json and differ only in the record
 * type, which selects how members are read. None takes a parsed value.
 */
#include "kestrom/contracts/wire/local_collection.hpp"

namespace kestrom::contracts {

Result<Subscription, json::ReadError> subscription_from_json(std::string_view text) {
  return json::from_json<Subscription>(text);
}
Result<AgentLink, json::ReadError> agent_link_from_json(std::string_view text) {
  return json::from_json<AgentLink>(text);
}
Result<CodexOff, json::ReadError> codex_off_from_json(std::string_view text) {
  return json::from_json<CodexOff>(text);
}
Result<Connection, json::ReadError> connection_from_json(std::string_view text) {
  return json::from_json<Connection>(text);
}
Result<LocalCollection, json::ReadError> local_collection_from_json(std::string_view text) {
  return json::from_json<LocalCollection>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Subscription);
KESTROM_JSON_INSTANTIATE_RECORD(AgentLink);
KESTROM_JSON_INSTANTIATE_RECORD(CodexOff);
KESTROM_JSON_INSTANTIATE_RECORD(Connection);
KESTROM_JSON_INSTANTIATE_RECORD(LocalCollection);

}  // namespace kestrom::contracts::json

/*
 * Reads a Conflict from text or a parsed value, and a list of them from a parsed value. The list
 * shares the single record's codec line below and has none of its own.
 */
#include "kestrom/contracts/wire/conflict.hpp"

namespace kestrom::contracts {

Result<Conflict, json::ReadError> conflict_from_json(std::string_view text) {
  return json::from_json<Conflict>(text);
}
Result<Conflict, json::ReadError> conflict_from_value(const json::Value& value) {
  return json::from_value<Conflict>(value);
}
Result<std::vector<Conflict>, json::ReadError> conflict_list_from_value(const json::Value& array) {
  return json::from_value<std::vector<Conflict>>(array);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Conflict);

}  // namespace kestrom::contracts::json

/*
 * Reads a single Event or a whole Changes record from JSON text; either way a failed read comes
 * back as a json::ReadError.
 */
#include "kestrom/contracts/wire/changes.hpp"

namespace kestrom::contracts {

Result<Event, json::ReadError> event_from_json(std::string_view text) {
  return json::from_json<Event>(text);
}
Result<Changes, json::ReadError> changes_from_json(std::string_view text) {
  return json::from_json<Changes>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Event);
KESTROM_JSON_INSTANTIATE_RECORD(Changes);

}  // namespace kestrom::contracts::json

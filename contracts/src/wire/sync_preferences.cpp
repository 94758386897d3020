/*
 * Forwards the JSON text of the sync preferences, and of the response type beside them, to the
 * shared json template, and names both types to the record instantiation macro in the json
 * namespace.
 */
#include "kestrom/contracts/wire/sync_preferences.hpp"

namespace kestrom::contracts {

Result<SyncPreferences, json::ReadError> sync_preferences_from_json(std::string_view text) {
  return json::from_json<SyncPreferences>(text);
}
Result<SyncPreferencesResponse, json::ReadError> sync_preferences_response_from_json(
    std::string_view text) {
  return json::from_json<SyncPreferencesResponse>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(SyncPreferences);
KESTROM_JSON_INSTANTIATE_RECORD(SyncPreferencesResponse);

}  // namespace kestrom::contracts::json

/*
 * Reads owned entries and pending placements from JSON text. Each reader returns either the full
 * record or a json::ReadError, and neither changes any state.
 */
#include "kestrom/contracts/wire/placement.hpp"

namespace kestrom::contracts {

Result<OwnedEntry, json::ReadError> owned_entry_from_json(std::string_view text) {
  return json::from_json<OwnedEntry>(text);
}
Result<PendingPlacement, json::ReadError> pending_placement_from_json(std::string_view text) {
  return json::from_json<PendingPlacement>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(OwnedEntry);
KESTROM_JSON_INSTANTIATE_RECORD(PendingPlacement);

}  // namespace kestrom::contracts::json

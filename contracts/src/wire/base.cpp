/*
 * Reads Base and PlacementKey from JSON text, and writes a PlacementKey back out as JSON.
 */
#include "kestrom/contracts/wire/base.hpp"

namespace kestrom::contracts {

Result<Base, json::ReadError> base_from_json(std::string_view text) {
  return json::from_json<Base>(text);
}

Result<PlacementKey, json::ReadError> placement_key_from_json(std::string_view text) {
  return json::from_json<PlacementKey>(text);
}

// Writes through the record's own codec into a string the caller owns, with no json::Value built
// in between.
void placement_key_to_json(const PlacementKey& key, std::string& out) {
  json::Writer w(out);
  json::Codec<PlacementKey>::write(w, key);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Base);
KESTROM_JSON_INSTANTIATE_RECORD(PlacementKey);

}  // namespace kestrom::contracts::json

/*
 * Reads pages of several item types through one template, and reads and writes the cutoff map.
 */
#include "kestrom/contracts/wire/page.hpp"

namespace kestrom::contracts {

// The body lives in this source file, so other files can link only to the item types instantiated
// below. A new item type needs its own line there.
template <PageItem Item>
Result<Wire<Item>, json::ReadError> wire_from_value(const json::Value& value) {
  return json::from_value<Wire<Item>>(value);
}

template Result<Wire<json::Value>, json::ReadError> wire_from_value<json::Value>(
    const json::Value&);
template Result<Wire<CloudSkill>, json::ReadError> wire_from_value<CloudSkill>(const json::Value&);
template Result<Wire<Conflict>, json::ReadError> wire_from_value<Conflict>(const json::Value&);
template Result<Wire<Revision>, json::ReadError> wire_from_value<Revision>(const json::Value&);
template Result<Wire<GroupRevision>, json::ReadError> wire_from_value<GroupRevision>(
    const json::Value&);

Result<CutoffMap, json::ReadError> cutoff_record_from_value(const json::Value& value) {
  return json::from_value<CutoffMap>(value);
}

// Going through to_value matters: writing the map directly would not give the sorting described
// below.
std::string cutoff_map_to_json(const CutoffMap& map) {
  // The value form holds every object's members sorted by name, which is the stored order.
  return json::to_json(json::to_value(map));
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(CutoffRecord);

}  // namespace kestrom::contracts::json

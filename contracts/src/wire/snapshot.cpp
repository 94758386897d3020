/*
 * Reads a Snapshot from JSON text through the shared json template and names the type to the
 * record instantiation macro.
 */
#include "kestrom/contracts/wire/snapshot.hpp"

namespace kestrom::contracts {

Result<Snapshot, json::ReadError> snapshot_from_json(std::string_view text) {
  return json::from_json<Snapshot>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Snapshot);

}  // namespace kestrom::contracts::json

#include "kestrom/contracts/wire/snapshot.hpp"

namespace kestrom::contracts {

Result<Snapshot, json::ReadError> snapshot_from_json(std::string_view text) {
  return json::from_json<Snapshot>(text);
}

}  // namespace kestrom::contracts

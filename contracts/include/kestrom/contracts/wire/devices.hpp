// The projection of the service's device list entries onto the members the engine shows.
#pragma once

#include <vector>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::contracts {

// One entry per input value, in order, each an object of exactly the eight members "deviceId",
// "name", "lastSeenAt", "status", "clientId", "platform", "role" and "capabilities": a copy of the
// device object's value, or null where the member is absent or the item is not an object.
// Never fails; the input is left unchanged.
std::vector<json::Value> device_entries_project(const std::vector<json::Value>& items);

}  // namespace kestrom::contracts

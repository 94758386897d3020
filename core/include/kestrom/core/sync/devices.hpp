// The account's other computers: listed, revoked (their access ends) or deleted (removed from the
// account). This computer is never revoked or deleted here: signing out disconnects it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

enum class DeviceAction : std::uint8_t { Revoke, Delete };

// One page of GET "/devices": {"items": device objects of exactly eight members, "nextCursor":
// as received}. Protocol "invalid device cursor" for a bad cursor, before any request.
Result<contracts::json::Value, SyncError> devices_page_fetch(
    SyncContext& context, const std::optional<std::string>& cursor);

// Revokes or deletes another device with an Idempotency-Key kept in the partition until the
// service answers for good.
Result<contracts::json::Value, SyncError> device_action(SyncContext& context,
                                                        std::string_view device_id,
                                                        DeviceAction action);
// The reply reduced to the device object.
Result<contracts::json::Value, SyncError> device_revoke(SyncContext& context,
                                                        std::string_view device_id);
// The reply as received.
Result<contracts::json::Value, SyncError> device_delete(SyncContext& context,
                                                        std::string_view device_id);

}  // namespace kestrom::core

// What the files of the publishing area share and no other area calls.
#pragma once

#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The member, or null when absent (an absent key counts as null wherever records are compared).
const contracts::json::Value& member_or_null(const contracts::json::Value& value,
                                             std::string_view name);
// The stored request body as JSON; a text that does not parse reads as null.
contracts::json::Value stored_body_value(const contracts::HostedOperation& operation);
// An answer body through the bounded strict gate of hosted answers; Protocol with its text.
Result<contracts::json::Value, SyncError> answer_decode(std::string_view body);
// The body of a review says, with JSON true, that the person may redistribute the skill.
bool review_body_confirms_rights(const contracts::json::Value& body);

}  // namespace kestrom::core

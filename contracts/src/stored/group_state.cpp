/*
 * Decodes the stored group state, group operations and retained share requests, each from JSON
 * text or from a parsed value.
 */
#include "kestrom/contracts/stored/group_state.hpp"

namespace kestrom::contracts {

// Reader errors go back to the caller as a ReadError, with no default state put in place of one
// that cannot be read.
Result<GroupState, json::ReadError> group_state_from_json(std::string_view text) {
  return json::from_json<GroupState>(text);
}
// Takes a value that is already parsed, which spares a second parse when the state sits inside a
// larger document.
Result<GroupState, json::ReadError> group_state_from_value(const json::Value& value) {
  return json::from_value<GroupState>(value);
}
// Decodes one operation by itself, apart from the whole state.
Result<GroupOperation, json::ReadError> group_operation_from_json(std::string_view text) {
  return json::from_json<GroupOperation>(text);
}
Result<GroupOperation, json::ReadError> group_operation_from_value(const json::Value& value) {
  return json::from_value<GroupOperation>(value);
}
Result<RetainedShareRequest, json::ReadError> retained_share_request_from_json(
    std::string_view text) {
  return json::from_json<RetainedShareRequest>(text);
}
Result<RetainedShareRequest, json::ReadError> retained_share_request_from_value(
    const json::Value& value) {
  return json::from_value<RetainedShareRequest>(value);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(GroupOperation);
KESTROM_JSON_INSTANTIATE_RECORD(RetainedShareRequest);
KESTROM_JSON_INSTANTIATE_RECORD(GroupState);

}  // namespace kestrom::contracts::json

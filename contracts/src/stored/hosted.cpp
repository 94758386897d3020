/*
 * Reads six stored record types, each either from JSON text or from an already parsed json::Value.
 * Every function only fixes the type argument of a shared json template and hands back its Result,
 * which holds the record or a json::ReadError. No state is kept between calls, so they can run in
 * any order.
 */
#include "kestrom/contracts/stored/hosted.hpp"

namespace kestrom::contracts {

// Nothing is checked before or after json::from_json, so its error reaches the caller unchanged;
// the text is only viewed and must outlive the call.
Result<HostedState, json::ReadError> hosted_state_from_json(std::string_view text) {
  return json::from_json<HostedState>(text);
}
Result<HostedState, json::ReadError> hosted_state_from_value(const json::Value& value) {
  return json::from_value<HostedState>(value);
}
Result<HostedOperation, json::ReadError> hosted_operation_from_json(std::string_view text) {
  return json::from_json<HostedOperation>(text);
}
Result<HostedOperation, json::ReadError> hosted_operation_from_value(const json::Value& value) {
  return json::from_value<HostedOperation>(value);
}
Result<Reconciliation, json::ReadError> reconciliation_from_json(std::string_view text) {
  return json::from_json<Reconciliation>(text);
}
Result<Reconciliation, json::ReadError> reconciliation_from_value(const json::Value& value) {
  return json::from_value<Reconciliation>(value);
}
Result<Reported, json::ReadError> reported_from_json(std::string_view text) {
  return json::from_json<Reported>(text);
}
Result<Reported, json::ReadError> reported_from_value(const json::Value& value) {
  return json::from_value<Reported>(value);
}
Result<ReceiveIssue, json::ReadError> receive_issue_from_json(std::string_view text) {
  return json::from_json<ReceiveIssue>(text);
}
Result<ReceiveIssue, json::ReadError> receive_issue_from_value(const json::Value& value) {
  return json::from_value<ReceiveIssue>(value);
}
Result<RemovalState, json::ReadError> removal_state_from_json(std::string_view text) {
  return json::from_json<RemovalState>(text);
}
Result<RemovalState, json::ReadError> removal_state_from_value(const json::Value& value) {
  return json::from_value<RemovalState>(value);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// These lines sit in kestrom::contracts::json, apart from the functions, and name the same six
// types that the functions read.
KESTROM_JSON_INSTANTIATE_RECORD(Reconciliation);
KESTROM_JSON_INSTANTIATE_RECORD(HostedOperation);
KESTROM_JSON_INSTANTIATE_RECORD(HostedState);
KESTROM_JSON_INSTANTIATE_RECORD(Reported);
KESTROM_JSON_INSTANTIATE_RECORD(ReceiveIssue);
KESTROM_JSON_INSTANTIATE_RECORD(RemovalState);

}  // namespace kestrom::contracts::json

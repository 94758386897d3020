/*
 * Reads error replies from JSON text, either as a bare RemoteError or as an ErrorEnvelope. The
 * caller picks the form; neither reader falls back to the other.
 */
#include "kestrom/contracts/wire/remote_error.hpp"

namespace kestrom::contracts {

Result<RemoteError, json::ReadError> remote_error_from_json(std::string_view text) {
  return json::from_json<RemoteError>(text);
}
Result<ErrorEnvelope, json::ReadError> error_envelope_from_json(std::string_view text) {
  return json::from_json<ErrorEnvelope>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(RemoteError);
KESTROM_JSON_INSTANTIATE_RECORD(ErrorEnvelope);

}  // namespace kestrom::contracts::json

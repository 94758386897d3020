/*
 * Reads provenance, metadata and owner records, each from JSON text or from a parsed value. The
 * value forms let a caller that has already parsed a larger document read a part of it without
 * turning it back into text. Both forms report failure as a json::ReadError.
 */
#include "kestrom/contracts/wire/metadata.hpp"

namespace kestrom::contracts {

Result<Provenance, json::ReadError> provenance_from_json(std::string_view text) {
  return json::from_json<Provenance>(text);
}
Result<Provenance, json::ReadError> provenance_from_value(const json::Value& value) {
  return json::from_value<Provenance>(value);
}
Result<Metadata, json::ReadError> metadata_from_json(std::string_view text) {
  return json::from_json<Metadata>(text);
}
Result<Metadata, json::ReadError> metadata_from_value(const json::Value& value) {
  return json::from_value<Metadata>(value);
}
Result<Owner, json::ReadError> owner_from_json(std::string_view text) {
  return json::from_json<Owner>(text);
}
Result<Owner, json::ReadError> owner_from_value(const json::Value& value) {
  return json::from_value<Owner>(value);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Provenance);
KESTROM_JSON_INSTANTIATE_RECORD(Metadata);
KESTROM_JSON_INSTANTIATE_RECORD(Owner);

}  // namespace kestrom::contracts::json

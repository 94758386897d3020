/*
 * Reads an Upload from JSON text or from an already parsed value through the shared json
 * templates, and names it to the record instantiation macro.
 */
#include "kestrom/contracts/wire/upload.hpp"

namespace kestrom::contracts {

Result<Upload, json::ReadError> upload_from_json(std::string_view text) {
  return json::from_json<Upload>(text);
}
Result<Upload, json::ReadError> upload_from_value(const json::Value& value) {
  return json::from_value<Upload>(value);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Upload);

}  // namespace kestrom::contracts::json

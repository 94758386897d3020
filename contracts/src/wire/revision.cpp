/*
 * Forwards three ways of reading a Revision (JSON text, an already parsed value, and a parsed
 * array of them) to the shared json templates, and names Revision to the record instantiation
 * macro.
 */
#include "kestrom/contracts/wire/revision.hpp"

namespace kestrom::contracts {

Result<Revision, json::ReadError> revision_from_json(std::string_view text) {
  return json::from_json<Revision>(text);
}
Result<Revision, json::ReadError> revision_from_value(const json::Value& value) {
  return json::from_value<Revision>(value);
}
Result<std::vector<Revision>, json::ReadError> revision_list_from_value(const json::Value& array) {
  return json::from_value<std::vector<Revision>>(array);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Revision);

}  // namespace kestrom::contracts::json

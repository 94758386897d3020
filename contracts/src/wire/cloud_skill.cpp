/*
 * Reads cloud skills, alone or as a list, and Accepted replies through the shared json templates.
 * Lists are read only from a parsed value.
 */
#include "kestrom/contracts/wire/cloud_skill.hpp"

namespace kestrom::contracts {

Result<CloudSkill, json::ReadError> cloud_skill_from_json(std::string_view text) {
  return json::from_json<CloudSkill>(text);
}
Result<CloudSkill, json::ReadError> cloud_skill_from_value(const json::Value& value) {
  return json::from_value<CloudSkill>(value);
}
// Asks for a vector of CloudSkill directly, so the result is one list or one error, never both.
Result<std::vector<CloudSkill>, json::ReadError> cloud_skill_list_from_value(
    const json::Value& array) {
  return json::from_value<std::vector<CloudSkill>>(array);
}
Result<Accepted, json::ReadError> accepted_from_json(std::string_view text) {
  return json::from_json<Accepted>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(CloudSkill);
KESTROM_JSON_INSTANTIATE_RECORD(Accepted);

}  // namespace kestrom::contracts::json

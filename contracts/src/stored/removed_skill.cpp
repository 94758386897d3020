/*
 * Writes a RemovedSkill as JSON text, passed through text_with_utf8_paths so that failure comes
 * back as a string, and reads it back with a ReadError on failure.
 */
#include "kestrom/contracts/stored/removed_skill.hpp"

namespace kestrom::contracts {

Result<std::string, std::string> removed_skill_to_json(const RemovedSkill& record) {
  return detail::text_with_utf8_paths(json::to_json(record));
}
Result<RemovedSkill, json::ReadError> removed_skill_from_json(std::string_view text) {
  return json::from_json<RemovedSkill>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(RemovedSkill);

}  // namespace kestrom::contracts::json

/*
 * Turns stored JSON into the skill state record and the binding, pending and conflict records
 * beside it. Each record has two readers, one for raw text and one for an already parsed
 * json::Value. Both hand the work to the shared json templates and pass a json::ReadError back
 * unchanged. The one function that changes state is the merged conflict counter.
 */
#include "kestrom/contracts/stored/skill_state.hpp"

#include <limits>

namespace kestrom::contracts {

Result<SkillState, json::ReadError> skill_state_from_json(std::string_view text) {
  return json::from_json<SkillState>(text);
}
Result<SkillState, json::ReadError> skill_state_from_value(const json::Value& value) {
  return json::from_value<SkillState>(value);
}
Result<LocalBinding, json::ReadError> local_binding_from_json(std::string_view text) {
  return json::from_json<LocalBinding>(text);
}
Result<LocalBinding, json::ReadError> local_binding_from_value(const json::Value& value) {
  return json::from_value<LocalBinding>(value);
}
Result<PendingApply, json::ReadError> pending_apply_from_json(std::string_view text) {
  return json::from_json<PendingApply>(text);
}
Result<PendingApply, json::ReadError> pending_apply_from_value(const json::Value& value) {
  return json::from_value<PendingApply>(value);
}
Result<PendingMerge, json::ReadError> pending_merge_from_json(std::string_view text) {
  return json::from_json<PendingMerge>(text);
}
Result<PendingMerge, json::ReadError> pending_merge_from_value(const json::Value& value) {
  return json::from_value<PendingMerge>(value);
}
Result<KeptConflict, json::ReadError> kept_conflict_from_json(std::string_view text) {
  return json::from_json<KeptConflict>(text);
}
Result<KeptConflict, json::ReadError> kept_conflict_from_value(const json::Value& value) {
  return json::from_value<KeptConflict>(value);
}
// The function name says candidate, but the record it reads is SupersededConflict, and the value
// form below does the same.
Result<SupersededConflict, json::ReadError> conflict_candidate_from_json(std::string_view text) {
  return json::from_json<SupersededConflict>(text);
}
Result<SupersededConflict, json::ReadError> conflict_candidate_from_value(
    const json::Value& value) {
  return json::from_value<SupersededConflict>(value);
}

// Saturating count: at 4294967295 the state is left alone, since one more unsigned increment would
// wrap to 0 and make many merges look like none.
void merged_conflicts_count_one(SkillState& state) {
  if (state.merged_conflicts < std::numeric_limits<std::uint32_t>::max()) {
    ++state.merged_conflicts;
  }
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// Each record type read above has one line here, so a new record needs its own line beside its
// readers.
KESTROM_JSON_INSTANTIATE_RECORD(LocalBinding);
KESTROM_JSON_INSTANTIATE_RECORD(SupersededConflict);
KESTROM_JSON_INSTANTIATE_RECORD(KeptConflict);
KESTROM_JSON_INSTANTIATE_RECORD(PendingMerge);
KESTROM_JSON_INSTANTIATE_RECORD(PendingApply);
KESTROM_JSON_INSTANTIATE_RECORD(SkillState);

}  // namespace kestrom::contracts::json

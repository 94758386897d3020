/*
 * Reads transfer records and move results from JSON, names a local transfer's state, and checks
 * the fields of a SkillTransfer. No reader here calls skill_transfer_check, so a successful read
 * speaks for the JSON shape and the check is a separate step for the caller.
 */
#include "kestrom/contracts/stored/transfers.hpp"

#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/validators.hpp"
#include "stored/checks.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

Result<SkillTransfer, json::ReadError> skill_transfer_from_json(std::string_view text) {
  return json::from_json<SkillTransfer>(text);
}
Result<SkillTransfer, json::ReadError> skill_transfer_from_value(const json::Value& value) {
  return json::from_value<SkillTransfer>(value);
}
Result<SkillTransferPage, json::ReadError> skill_transfer_page_from_json(std::string_view text) {
  return json::from_json<SkillTransferPage>(text);
}
Result<GroupMoveResult, json::ReadError> group_move_result_from_json(std::string_view text) {
  return json::from_json<GroupMoveResult>(text);
}
Result<LocalTransfer, json::ReadError> local_transfer_from_json(std::string_view text) {
  return json::from_json<LocalTransfer>(text);
}
Result<LocalTransfer, json::ReadError> local_transfer_from_value(const json::Value& value) {
  return json::from_value<LocalTransfer>(value);
}

// Takes the text from the JSON codec, so there is no second table of state names here to keep in
// step with it.
std::string_view local_transfer_state_text(LocalTransferState state) {
  return json::Codec<LocalTransferState>::text_of(state);
}

// All fields must pass together, and any failure gives the same short message without naming the
// field. The group skill and source skill ids must differ, so a transfer can't point a skill at
// itself. transferred_at need only be non-empty; its format isn't examined.
Result<void, std::string> skill_transfer_check(const SkillTransfer& t) {
  const bool valid =
      is_uuid(t.operation_id) && is_canonical_positive_integer(t.sequence) && is_uuid(t.group_id) &&
      is_uuid(t.group_skill_id) && t.group_skill_id != t.source_skill_id &&
      is_uuid(t.group_revision_id) && is_uuid(t.source_skill_id) && is_uuid(t.source_revision_id) &&
      detail::stored_version_in_range(t.source_version) && is_bundle_hash(t.bundle_hash) &&
      is_install_name(t.install_name) && !t.transferred_at.empty();
  if (!valid) return unexpected(std::string(stored_texts::kSkillTransfer));
  return {};
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// SkillTransferPage and GroupMoveResult have only text readers above, yet they need their lines
// here as much as the others.
KESTROM_JSON_INSTANTIATE_RECORD(SkillTransfer);
KESTROM_JSON_INSTANTIATE_RECORD(SkillTransferPage);
KESTROM_JSON_INSTANTIATE_RECORD(GroupMoveResult);
KESTROM_JSON_INSTANTIATE_RECORD(LocalTransfer);

}  // namespace kestrom::contracts::json

/*
 * Decodes the stored follow state and its parts from JSON text or from an already parsed value,
 * and picks the texts shown for a write's fate. The decoders hand the reader's result back
 * unchanged, errors included. The text functions return views of fixed texts, except the one that
 * fills in a program name and a write id.
 */
#include "kestrom/contracts/stored/follow_state.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/product.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

Result<PendingGroupApply, json::ReadError> pending_group_apply_from_json(std::string_view text) {
  return json::from_json<PendingGroupApply>(text);
}
Result<PendingGroupApply, json::ReadError> pending_group_apply_from_value(
    const json::Value& value) {
  return json::from_value<PendingGroupApply>(value);
}
Result<PendingGroupMerge, json::ReadError> pending_group_merge_from_json(std::string_view text) {
  return json::from_json<PendingGroupMerge>(text);
}
Result<PendingGroupMerge, json::ReadError> pending_group_merge_from_value(
    const json::Value& value) {
  return json::from_value<PendingGroupMerge>(value);
}
Result<GroupSkill, json::ReadError> group_skill_from_json(std::string_view text) {
  return json::from_json<GroupSkill>(text);
}
Result<GroupSkill, json::ReadError> group_skill_from_value(const json::Value& value) {
  return json::from_value<GroupSkill>(value);
}
Result<FollowedGroup, json::ReadError> followed_group_from_json(std::string_view text) {
  return json::from_json<FollowedGroup>(text);
}
Result<FollowedGroup, json::ReadError> followed_group_from_value(const json::Value& value) {
  return json::from_value<FollowedGroup>(value);
}
// follow_state_bounds_check is not called here, so a caller that depends on its limits has to run
// it on the decoded state.
Result<FollowState, json::ReadError> follow_state_from_json(std::string_view text) {
  return json::from_json<FollowState>(text);
}
Result<FollowState, json::ReadError> follow_state_from_value(const json::Value& value) {
  return json::from_value<FollowState>(value);
}
Result<ManifestView, json::ReadError> manifest_view_from_json(std::string_view text) {
  return json::from_json<ManifestView>(text);
}
Result<ManifestView, json::ReadError> manifest_view_from_value(const json::Value& value) {
  return json::from_value<ManifestView>(value);
}

// Uses the codec's own table, so the text matches the one the JSON codec holds for this status.
std::string_view group_skill_status_text(GroupSkillStatus status) {
  return json::Codec<GroupSkillStatus>::text_of(status);
}

// Maps a refusal code to its explanation by exact match. A code not listed, the empty one
// included, gets the general text, so the caller always has something to show.
std::string_view group_refusal_detail(std::string_view code) {
  if (code == "forbidden") return stored_texts::kRefusedForbidden;
  if (code == "not_found") return stored_texts::kRefusedNotFound;
  if (code == "content_removed") return stored_texts::kRefusedContentRemoved;
  if (code == "authority_changed") return stored_texts::kRefusedAuthorityChanged;
  return stored_texts::kRefusedOther;
}

// The result is a new string that does not depend on write_id afterwards.
std::string group_unverified_detail(std::string_view write_id) {
  // The template is wrapped in fmt::runtime, so its placeholders are checked only when this runs:
  // they must be named program and id, or fmt throws.
  return fmt::format(fmt::runtime(stored_texts::kWriteUnverified),
                     fmt::arg("program", product::kName), fmt::arg("id", write_id));
}

std::string_view group_retained_detail() { return stored_texts::kWriteRetained; }

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(PendingGroupMerge);
KESTROM_JSON_INSTANTIATE_RECORD(PendingGroupApply);
KESTROM_JSON_INSTANTIATE_RECORD(GroupSkill);
KESTROM_JSON_INSTANTIATE_RECORD(FollowedGroup);
KESTROM_JSON_INSTANTIATE_RECORD(FollowState);
KESTROM_JSON_INSTANTIATE_RECORD(ManifestView);

}  // namespace kestrom::contracts::json

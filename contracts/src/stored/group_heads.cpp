/*
 * Decodes group heads and decides whether a group's head list can be accepted. A list passes
 * through a size limit, strict decoding, rules for the list as a whole, and then rules for each
 * head and between heads; the first failure ends the work. Single heads and revisions have their
 * own checks, which test plain values before metadata. The name and hash rules here also serve the
 * follow state and write checks.
 */
#include "kestrom/contracts/stored/group_heads.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/contracts/validators.hpp"
#include "stored/checks.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

Result<GroupHeadList, json::ReadError> group_head_list_from_json(std::string_view text) {
  return json::from_json<GroupHeadList>(text);
}
Result<GroupHead, json::ReadError> group_head_from_json(std::string_view text) {
  return json::from_json<GroupHead>(text);
}
Result<GroupAccepted, json::ReadError> group_accepted_from_json(std::string_view text) {
  return json::from_json<GroupAccepted>(text);
}

// Accepts 1 to 64 bytes of lowercase letters and digits in pieces joined by single hyphens. "a-b"
// passes; "-a", "a--b" and "a-" fail.
bool is_install_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // True while the current piece has no character yet. It starts true to refuse a leading hyphen,
  // and the final test uses it to refuse a trailing one.
  bool piece_empty = true;
  for (const char c : text) {
    if (c == '-') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

// Exactly 64 lowercase hexadecimal digits. Uppercase is refused, so two valid hashes can be
// compared as plain text.
bool is_bundle_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

constexpr std::int64_t kHeadMaxFiles = 256;
constexpr std::int64_t kHeadMaxBytes = 16'777'216;
constexpr std::size_t kHeadListMaxHeads = 256;

// A head needs at least one file but may total zero bytes. Deleted heads pass here; the list
// decoder is what refuses them.
bool group_head_values_valid(const GroupHead& head) {
  return is_uuid(head.skill_id) && is_install_name(head.install_name) &&
         detail::stored_version_in_range(head.version) && is_uuid(head.current_revision_id) &&
         is_bundle_hash(head.bundle_hash) && head.file_count >= 1 &&
         head.file_count <= kHeadMaxFiles && head.total_bytes >= 0 &&
         head.total_bytes <= kHeadMaxBytes && (head.state == "active" || head.state == "deleted") &&
         is_sequence_text(head.head_sequence);
}

// The revision must belong to the expected skill. Base, restored-from and editor may be absent,
// but an id that is present must be a UUID.
bool group_revision_values_valid(const GroupRevision& revision,
                                 std::string_view expected_skill_id) {
  const auto uuid_or_absent = [](const std::optional<std::string>& id) {
    return !id || is_uuid(*id);
  };
  return revision.skill_id == expected_skill_id && is_uuid(revision.revision_id) &&
         uuid_or_absent(revision.base_revision_id) &&
         uuid_or_absent(revision.restored_from_revision_id) &&
         is_bundle_hash(revision.bundle_hash) &&
         (revision.state == "accepted" || revision.state == "conflict") &&
         (!revision.editor || is_uuid(revision.editor->account_id));
}

// A viewer may have no role, no follow, or neither. A role and a membership version must come
// together, as in the follow summaries.
bool viewer_valid(const Viewer& viewer) {
  if (viewer.role && !group_role_known(*viewer.role)) return false;
  if (viewer.role.has_value() != viewer.membership_version.has_value()) return false;
  if (viewer.membership_version && !detail::stored_version_in_range(*viewer.membership_version)) {
    return false;
  }
  return !viewer.follow || (detail::stored_version_in_range(viewer.follow->version) &&
                            detail::stored_version_in_range(viewer.follow->generation));
}

// Rules that need no look at the individual heads. An absent viewer is fine, but an incomplete
// list never is.
bool head_list_rules_hold(const GroupHeadList& list, std::string_view requested_group_id) {
  if (list.viewer && !viewer_valid(*list.viewer)) return false;
  if (!list.complete) return false;
  // The group is kept as a JSON value, so its id is looked up by name and its type tested before
  // it is read as text.
  const json::Value* group_id = list.group.find("groupId");
  if (group_id == nullptr || !group_id->is_string() ||
      group_id->as_string() != requested_group_id) {
    return false;
  }
  return is_sequence_text(list.head_sequence) && list.skills.size() <= kHeadListMaxHeads &&
         list.removed_revisions >= 0 &&
         list.removed_revisions <= std::numeric_limits<std::int32_t>::max();
}

std::string head_list_refusal() { return std::string(stored_texts::kGroupHeadList); }

}  // namespace

// Value errors name the skill, while a metadata error is passed on as metadata_validate worded it.
// Metadata is not looked at until the values hold.
Result<void, std::string> group_head_check(const GroupHead& head) {
  if (!group_head_values_valid(head)) {
    return unexpected(
        fmt::format(fmt::runtime(stored_texts::kGroupHead), fmt::arg("skill_id", head.skill_id)));
  }
  return metadata_validate(head.metadata);
}

Result<void, std::string> group_revision_check(const GroupRevision& revision,
                                               std::string_view expected_skill_id) {
  if (!group_revision_values_valid(revision, expected_skill_id)) {
    return unexpected(std::string(stored_texts::kGroupRevision));
  }
  return metadata_validate(revision.metadata);
}

// Returns the list only if every head passed; a single bad head refuses the whole list, so no
// partial result reaches the caller.
Result<GroupHeadList, std::string> group_head_list_decode(std::string_view body,
                                                          std::string_view requested_group_id) {
  // The bound holds for the body as received, before the gate's own larger bound.
  if (body.size() > kGroupHeadListMaxBytes) {
    return unexpected(std::string(stored_texts::kGroupHeadListTooLarge));
  }
  KESTROM_TRY_ASSIGN(GroupHeadList list, json::decode_response<GroupHeadList>(body));
  if (!head_list_rules_hold(list, requested_group_id)) return unexpected(head_list_refusal());
  // Skill ids and install names must each be unique. The sets hold views into list.skills, so the
  // list must not be changed or moved while they are used.
  std::set<std::string_view> skill_ids;
  std::set<std::string_view> install_names;
  for (const GroupHead& head : list.skills) {
    KESTROM_TRY(group_head_check(head));
    // Only active heads belong in a list, and none may have a sequence above the list's own. With
    // a list sequence of "7", a head at "7" passes and one at "8" is refused.
    if (head.state != "active" || !skill_ids.insert(head.skill_id).second ||
        !install_names.insert(head.install_name).second ||
        sequence_text_greater(head.head_sequence, list.head_sequence)) {
      return unexpected(head_list_refusal());
    }
  }
  return list;
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(ViewerFollow);
KESTROM_JSON_INSTANTIATE_RECORD(Viewer);
KESTROM_JSON_INSTANTIATE_RECORD(GroupHeadList);
KESTROM_JSON_INSTANTIATE_RECORD(GroupAccepted);

}  // namespace kestrom::contracts::json

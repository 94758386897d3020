/*
 * Creates, decodes and checks the writes a client queues for a group, with the conflicts and lost
 * saves that go with them. A write's kind decides which fields it must have and which it must not,
 * and the check compares the typed fields with the JSON body so that the two cannot disagree. The
 * editor authority in the body is the link between them: conflicts carried by a write must have
 * the same one. The remaining functions read the authority and revision id back out of a body.
 */
#include "kestrom/contracts/stored/group_writes.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/validators.hpp"
#include "stored/checks.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

Result<EditorAuthority, json::ReadError> editor_authority_from_json(std::string_view text) {
  return json::from_json<EditorAuthority>(text);
}
Result<GroupConflict, json::ReadError> group_conflict_from_json(std::string_view text) {
  return json::from_json<GroupConflict>(text);
}
Result<GroupConflict, json::ReadError> group_conflict_from_value(const json::Value& value) {
  return json::from_value<GroupConflict>(value);
}
Result<LostSave, json::ReadError> lost_save_from_json(std::string_view text) {
  return json::from_json<LostSave>(text);
}
Result<LostSave, json::ReadError> lost_save_from_value(const json::Value& value) {
  return json::from_value<LostSave>(value);
}
Result<GroupWrite, json::ReadError> group_write_from_json(std::string_view text) {
  return json::from_json<GroupWrite>(text);
}
Result<GroupWrite, json::ReadError> group_write_from_value(const json::Value& value) {
  return json::from_value<GroupWrite>(value);
}
Result<RetainedGroupWrite, json::ReadError> retained_group_write_from_json(std::string_view text) {
  return json::from_json<RetainedGroupWrite>(text);
}
Result<RetainedGroupWrite, json::ReadError> retained_group_write_from_value(
    const json::Value& value) {
  return json::from_value<RetainedGroupWrite>(value);
}

std::string_view follow_operation_kind_text(FollowOperationKind kind) {
  return json::Codec<FollowOperationKind>::text_of(kind);
}

// Builds a follow request with a single key that is also the write's id. The arguments are not
// checked here; group_write_check refuses ids that are not UUIDs.
GroupWrite follow_write_new(std::string key, std::string group_id, std::int64_t expected_version) {
  GroupWrite write;
  // Copied here because key is moved into the key list at the end; swapping the two would leave
  // the id unspecified.
  write.id = key;
  write.kind = FollowOperationKind::Follow;
  write.group_id = std::move(group_id);
  write.body = json::Value::object({
      json::Member{"consent", json::Value::boolean(true)},
      json::Member{"expectedVersion", json::Value::integer(expected_version)},
  });
  write.keys.push_back(std::move(key));
  return write;
}

namespace {

constexpr std::size_t kSaveMaxSupersedes = 5;

// Stricter than the body's rule: here the follow generation must be present. Since a conflict's
// authority must equal the body's, a write that carries conflicts needs a generation in its body
// too.
bool authority_valid_for_conflict(const EditorAuthority& a) {
  return detail::stored_version_in_range(a.membership_version) && a.follow_generation &&
         detail::stored_version_in_range(*a.follow_generation);
}

bool is_audience(std::string_view text) { return text == "private" || text == "public"; }

// The body's "authority" when it is an object of exactly the two members with values a group
// write may carry; none otherwise.
std::optional<EditorAuthority> body_authority(const json::Value& body) {
  const json::Value* member = body.find("authority");
  // A size of two with both names found leaves no room for a further member.
  if (member == nullptr || !member->is_object() || member->as_object().size() != 2 ||
      member->find("membershipVersion") == nullptr || member->find("followGeneration") == nullptr) {
    return std::nullopt;
  }
  auto authority = editor_authority_from_value(*member);
  if (!authority || !detail::stored_version_in_range(authority->membership_version)) {
    return std::nullopt;
  }
  // An authority without a generation is still accepted; only a present one has its range tested.
  if (authority->follow_generation &&
      !detail::stored_version_in_range(*authority->follow_generation)) {
    return std::nullopt;
  }
  return *authority;
}

// A missing member or one that is not a string counts as a mismatch, not as an error.
bool member_text_is(const json::Value& object, std::string_view key, std::string_view text) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == text;
}

// Applies a text rule such as is_uuid to a member, and fails if the member is missing or is not a
// string.
bool member_text_passes(const json::Value& object, std::string_view key,
                        bool (*rule)(std::string_view)) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && rule(member->as_string());
}

// The rules run in a fixed order, and later ones rely on earlier ones, as when the skill id is
// read without a further test. The answer is only yes or no; group_write_check adds the message.
bool group_write_valid(const GroupWrite& w) {
  using Kind = FollowOperationKind;
  const bool membership_kind = w.kind == Kind::Follow || w.kind == Kind::Unfollow;
  // 1, 2: ids, and a skill exactly for the kinds that act on one.
  if (!is_uuid(w.id) || !is_uuid(w.group_id)) return false;
  // Equality means a mismatch here: a follow with a skill id is refused, and so is a save without
  // one.
  if (w.skill_id.has_value() == membership_kind) return false;
  if (w.skill_id && !is_uuid(*w.skill_id)) return false;
  // 3, 4: one key per request; a save sends its files between two requests.
  for (const std::string& key : w.keys) {
    if (!is_uuid(key)) return false;
  }
  if (w.kind == Kind::Save ? (w.keys.size() <= 2 || !w.bundle_hash) : w.keys.size() != 1) {
    return false;
  }
  // The step is an index into the keys. For a write with one key only step 0 passes.
  if (w.step >= w.keys.size()) return false;
  // 5, 6, 7: the hash, an object body, and the authority of every edit.
  if (w.bundle_hash && !is_bundle_hash(*w.bundle_hash)) return false;
  if (!w.body.is_object()) return false;
  const std::optional<EditorAuthority> authority = body_authority(w.body);
  // The same pattern as for the skill id: every kind except follow and unfollow needs a valid
  // authority in its body.
  if (authority.has_value() == membership_kind) return false;
  // 8: restores and resolves name the visibility they expect, until they are settled.
  if (w.kind == Kind::Restore || w.kind == Kind::Resolve) {
    const json::Value* visibility = w.body.find("expectedVisibility");
    const bool absent = visibility == nullptr || visibility->is_null();
    // Without an outcome a missing or null visibility is refused; with one it is accepted. A
    // visibility that is present must be "private" or "public" in both cases.
    if (absent ? !w.outcome : !member_text_passes(w.body, "expectedVisibility", is_audience)) {
      return false;
    }
  }
  // 9: moves and copies name the skill and its source.
  if (w.kind == Kind::Move || w.kind == Kind::Copy) {
    // The skill id can be read directly, because the earlier test refused any move or copy without
    // one.
    if (!member_text_is(w.body, "skillId", *w.skill_id)) return false;
    const json::Value* source = w.body.find("source");
    if (source == nullptr || !source->is_object() ||
        !member_text_passes(*source, "skillId", is_uuid) ||
        !member_text_passes(*source, "bundleHash", is_bundle_hash)) {
      return false;
    }
  }
  // 10, 11: only a write waiting for review is blocked; only a save has an audience.
  if (w.blocked && !is_open_review_block({.has_outcome = w.outcome.has_value(),
                                          .uncertain = w.uncertain,
                                          .blocked = *w.blocked})) {
    return false;
  }
  // A save may leave the audience out, but one that is present must be a known word.
  if (w.audience && (w.kind != Kind::Save || !is_audience(*w.audience))) return false;
  // 12: the conflicts a write carries.
  const std::size_t most = w.kind == Kind::Save ? kSaveMaxSupersedes : 1;
  // Saves and discards are the only kinds that may carry conflicts: a save from none to five, a
  // discard exactly one.
  if (w.kind != Kind::Save && w.kind != Kind::Discard && !w.supersedes.empty()) return false;
  if (w.supersedes.size() > most) return false;
  if (w.kind == Kind::Discard && w.supersedes.size() != 1) return false;
  for (const GroupConflict& conflict : w.supersedes) {
    // Compared with the authority read from the body, so a conflict recorded under another
    // membership version or follow generation refuses the write.
    if (!group_conflict_valid(conflict) || conflict.authority != authority) return false;
  }
  if (w.kind == Kind::Discard) {
    // front() is valid because a discard without exactly one conflict has already been refused.
    // The body must name that same conflict and expect it to be unresolved.
    const GroupConflict& conflict = w.supersedes.front();
    if (!member_text_is(w.body, "conflictId", conflict.conflict_id) ||
        !member_text_is(w.body, "expectedStatus", "unresolved")) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The candidate revision and both hashes are required, so a conflict always names its two sides.
bool group_conflict_valid(const GroupConflict& conflict) {
  return is_uuid(conflict.conflict_id) && is_uuid(conflict.candidate_revision_id) &&
         is_bundle_hash(conflict.candidate_hash) && is_bundle_hash(conflict.base_hash) &&
         authority_valid_for_conflict(conflict.authority);
}

// The lost save's own conflict and those it carried must share one authority. Up to five may be
// carried, the same limit a save has, and none is also valid.
bool lost_save_valid(const LostSave& lost) {
  if (!group_conflict_valid(lost.conflict) || !is_audience(lost.audience)) return false;
  if (lost.carried.size() > kSaveMaxSupersedes) return false;
  for (const GroupConflict& carried : lost.carried) {
    if (!group_conflict_valid(carried) || carried.authority != lost.conflict.authority) {
      return false;
    }
  }
  return true;
}

// The message names the write by its id, which may itself be the malformed part.
Result<void, std::string> group_write_check(const GroupWrite& write) {
  if (!group_write_valid(write)) {
    return unexpected(
        fmt::format(fmt::runtime(stored_texts::kGroupWriteUnreadable), fmt::arg("id", write.id)));
  }
  return {};
}

// More lenient than the check's own reading: it tests neither ranges nor extra members here, and
// returns none if the member is missing or cannot be decoded. Run group_write_check first where
// the values must be in range.
std::optional<EditorAuthority> group_write_authority(const GroupWrite& write) {
  const json::Value* member = write.body.find("authority");
  if (member == nullptr) return std::nullopt;
  auto authority = editor_authority_from_value(*member);
  if (!authority) return std::nullopt;
  return *authority;
}

json::Value editor_authority_to_json(const EditorAuthority& authority) {
  return json::to_value(authority);
}

// Finds the id of the revision a write creates, whose member name depends on the kind. The text is
// returned as it stands, without a UUID test.
std::optional<std::string> group_write_revision_id(const GroupWrite& write) {
  using Kind = FollowOperationKind;
  std::string_view key;
  switch (write.kind) {
    case Kind::Restore:
    case Kind::Resolve:
      key = "newRevisionId";
      break;
    case Kind::Save:
    case Kind::Move:
    case Kind::Copy:
      key = "revisionId";
      break;
    // Follow, unfollow and discard have no such revision, so their bodies are not searched.
    default:
      return std::nullopt;
  }
  const json::Value* member = write.body.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  // Copied into a string of its own, so the result does not depend on the write's lifetime.
  return std::string(member->as_string());
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(GroupConflict);
KESTROM_JSON_INSTANTIATE_RECORD(LostSave);
KESTROM_JSON_INSTANTIATE_RECORD(GroupWrite);
KESTROM_JSON_INSTANTIATE_RECORD(RetainedGroupWrite);

}  // namespace kestrom::contracts::json

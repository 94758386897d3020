// The fake's group skill history and transfers: a restore makes the next version from an earlier
// revision's content, a delete ends the skill for everyone, a revision is removed for good, and a
// personal skill is moved (the account's skill deleted, a transfer listed) or copied into a group
// as its version 1. Only an owner or publisher of the group may do any of them, and every change
// checks the expected base as the real service does.
#include <algorithm>
#include <utility>

#include "fake_service.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

namespace {

// Reads a text member leniently: a null object, a value that is not an object, a missing member
// and a member of another type all give an empty text, so callers compare or validate the result.
std::string history_text(const json::Value* object, std::string_view name) {
  const json::Value* value =
      object != nullptr && object->is_object() ? object->find(name) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// Callers may compare the result directly with a number: an empty optional never equals one, so a
// missing version counts as a mismatch.
std::optional<std::int64_t> history_integer(const json::Value* object, std::string_view name) {
  const json::Value* value =
      object != nullptr && object->is_object() ? object->find(name) : nullptr;
  return value != nullptr ? value->as_i64() : std::nullopt;
}

// Thirty days in seconds, 2,592,000: how far ahead restore_until is set for a personal skill that
// was moved into a group.
constexpr std::int64_t kMovedSkillRestoreSeconds = 30 * 24 * 3600;

// Sequences are decimal texts, so they are parsed, raised by one and written back: an empty text
// counts as 0 and gives 1, and 9 gives 10. std::stoll throws on a text that does not start with a
// number.
std::string history_sequence_next(const std::string& sequence) {
  return std::to_string(std::stoll(sequence.empty() ? "0" : sequence) + 1);
}

}  // namespace

// The editing handlers here run this check first and go on when the result is empty. It demands an
// entry in both groups_ and group_heads_, which lets those handlers use at() on either map
// afterwards without a throw. A non-member and a member with another role get the same 403.
std::optional<FakeResponse> FakeService::group_editor_refusal(Caller caller,
                                                              const std::string& group_id) {
  const auto group = groups_.find(group_id);
  if (group == groups_.end() || !group_heads_.count(group_id)) {
    return error(404, "not_found", "no such group");
  }
  const auto member = group->second.members.find(caller.account->account_id);
  if (member == group->second.members.end() ||
      (member->second.first != "owner" && member->second.first != "publisher")) {
    return error(403, "forbidden", "only the group's editors can change its skills");
  }
  return std::nullopt;
}

// Version and revision of the expected base against the head; a mismatch is revision_conflict.
std::optional<FakeResponse> FakeService::group_base_refusal(const contracts::GroupHead& head,
                                                            const json::Value& body) {
  // Version and revision must both match and the head must be active. Against a head at version 5,
  // a body naming version 4 is refused, and so is a change to a deleted skill, even with its exact
  // version and revision.
  const json::Value* base = body.find("expectedBase");
  const auto version = history_integer(base, "version");
  if (!version || *version != head.version ||
      history_text(base, "revisionId") != head.current_revision_id || head.state != "active") {
    return error(409, "revision_conflict", "the group skill changed first");
  }
  return std::nullopt;
}

// The checks go from caller to body, skill, base and visibility, and nothing is changed until
// group_revision_as_new_head has accepted both revision ids. A refused restore therefore leaves
// the head and the sequence as they were.
FakeResponse FakeService::group_skill_restore(const FakeRequest& request, Caller caller,
                                              const std::string& group_id,
                                              const std::string& skill_id) {
  if (auto refused = group_editor_refusal(caller, group_id)) return *refused;
  auto body = json::value_from_json(request.body);
  if (!body || !body->is_object()) return error(400, "invalid_request", "a restore needs a body");
  contracts::GroupHeadList& heads = group_heads_.at(group_id);
  const auto head = std::find_if(heads.skills.begin(), heads.skills.end(),
                                 [&](const auto& h) { return h.skill_id == skill_id; });
  if (head == heads.skills.end()) return error(404, "not_found", "no such group skill");
  if (auto refused = group_base_refusal(*head, *body)) return *refused;
  // The caller must name the visibility it expects, and a difference from the group's current one
  // stops the restore even when the base matches.
  if (history_text(&*body, "expectedVisibility") != groups_.at(group_id).visibility) {
    return error(409, "visibility_changed", "the group's visibility changed");
  }
  return group_revision_as_new_head(group_id, skill_id, *head,
                                    history_text(&*body, "fromRevisionId"),
                                    history_text(&*body, "newRevisionId"));
}

// A restore and a resolve: the group's next version holds the bytes of revision `from`, as
// revision `fresh`, restored from it.
FakeResponse FakeService::group_revision_as_new_head(const std::string& group_id,
                                                     const std::string& skill_id,
                                                     contracts::GroupHead& head,
                                                     const std::string& from,
                                                     const std::string& fresh) {
  // The head passed in must be an element of this same list: it is changed in place, and the
  // list's own sequence is raised with it.
  contracts::GroupHeadList& heads = group_heads_.at(group_id);
  const auto source = group_revisions_.find(group_id + "/" + skill_id + "/" + from);
  if (source == group_revisions_.end()) return error(404, "not_found", "no such revision");
  // A reused id would make one key stand for two contents, so an id already stored under this
  // skill is refused along with a malformed one.
  if (!contracts::is_uuid(fresh) ||
      group_revisions_.count(group_id + "/" + skill_id + "/" + fresh)) {
    return error(400, "invalid_request", "newRevisionId must be a new UUID");
  }
  StoredGroupRevision copy = source->second;
  group_revision_store(group_id + "/" + skill_id + "/" + fresh, copy);
  contracts::GroupRevision revision;
  revision.revision_id = fresh;
  revision.skill_id = skill_id;
  // Must be read before current_revision_id is overwritten below, or the new revision would name
  // itself as its base.
  revision.base_revision_id = head.current_revision_id;
  revision.bundle_hash = contracts::manifest_digest(copy.manifest);
  revision.created_at = now_text();
  // The metadata comes from the current head, not from the earlier revision: only the files go
  // back.
  revision.metadata = head.metadata;
  revision.state = "accepted";
  revision.restored_from_revision_id = from;
  // The sequence belongs to the whole group, the version to the skill. With the group at sequence
  // 12 and this head at version 3, the list and the head both end at sequence 13 and the head at
  // version 4.
  heads.head_sequence = history_sequence_next(heads.head_sequence);
  head.version += 1;
  head.current_revision_id = fresh;
  head.bundle_hash = revision.bundle_hash;
  head.file_count = static_cast<std::int64_t>(copy.files.size());
  std::int64_t total = 0;
  for (const std::string& file : copy.files) total += static_cast<std::int64_t>(file.size());
  head.total_bytes = total;
  head.head_sequence = heads.head_sequence;
  head.updated_at = revision.created_at;
  return json_answer(200, json::to_json(contracts::GroupAccepted{head, revision}));
}

// An editor settles an unresolved conflict with its candidate: the candidate's bytes become the
// group's next version, and the conflict is resolved.
FakeResponse FakeService::group_skill_resolve(const FakeRequest& request, Caller caller,
                                              const std::string& group_id,
                                              const std::string& skill_id) {
  // Makes the same checks as a restore, then takes the source revision from the conflict instead
  // of the body. The expected base is the head as it is now, not the base the refused save started
  // from.
  if (auto refused = group_editor_refusal(caller, group_id)) return *refused;
  auto body = json::value_from_json(request.body);
  if (!body || !body->is_object()) return error(400, "invalid_request", "a resolve needs a body");
  contracts::GroupHead* head = group_head_find(group_id, skill_id);
  if (head == nullptr) return error(404, "not_found", "no such group skill");
  if (auto refused = group_base_refusal(*head, *body)) return *refused;
  if (history_text(&*body, "expectedVisibility") != groups_.at(group_id).visibility) {
    return error(409, "visibility_changed", "the group's visibility changed");
  }
  auto& conflicts = group_conflicts_[group_id + "/" + skill_id];
  const std::string conflict_id = history_text(&*body, "conflictId");
  const auto conflict = std::find_if(conflicts.begin(), conflicts.end(),
                                     [&](const auto& c) { return c.conflict_id == conflict_id; });
  if (conflict == conflicts.end()) return error(404, "not_found", "no such conflict");
  if (conflict->status != "unresolved") return error(409, "conflict", "the conflict changed");
  // The candidate can be found because group_save_finalize stores the uploaded files before it
  // compares the base. The new version keeps the head's metadata, not what the save had sent.
  FakeResponse answer =
      group_revision_as_new_head(group_id, skill_id, *head, conflict->candidate_revision_id,
                                 history_text(&*body, "newRevisionId"));
  // A refused newRevisionId or a removed candidate leaves the conflict unresolved, so the editor
  // can try again or discard it.
  if (answer.status == 200) conflict->status = "resolved";
  return answer;
}

// The head stays in the list with state deleted, and the stored revisions are not touched. Because
// the entry remains, group_transfer refuses the same skill id later.
FakeResponse FakeService::group_skill_delete(const FakeRequest& request, Caller caller,
                                             const std::string& group_id,
                                             const std::string& skill_id) {
  if (auto refused = group_editor_refusal(caller, group_id)) return *refused;
  auto body = json::value_from_json(request.body);
  if (!body || !body->is_object()) return error(400, "invalid_request", "a delete needs a body");
  contracts::GroupHeadList& heads = group_heads_.at(group_id);
  const auto head = std::find_if(heads.skills.begin(), heads.skills.end(),
                                 [&](const auto& h) { return h.skill_id == skill_id; });
  if (head == heads.skills.end()) return error(404, "not_found", "no such group skill");
  if (auto refused = group_base_refusal(*head, *body)) return *refused;
  heads.head_sequence = history_sequence_next(heads.head_sequence);
  head->version += 1;
  head->state = "deleted";
  head->head_sequence = heads.head_sequence;
  head->updated_at = now_text();
  return json_answer(200, json::to_json(*head));
}

// No expected base is checked, and the head and the sequence are left alone; only the stored
// content goes, with a record of it kept in group_removed_.
FakeResponse FakeService::group_revision_remove(const FakeRequest& request, Caller caller,
                                                const std::string& group_id,
                                                const std::string& skill_id,
                                                const std::string& revision_id) {
  if (auto refused = group_editor_refusal(caller, group_id)) return *refused;
  auto body = json::value_from_json(request.body);
  // Only the boolean true passes; a text, a false or a missing member is refused before the
  // revision is looked up.
  const json::Value* permanent = body && body->is_object() ? body->find("permanent") : nullptr;
  if (permanent == nullptr || !permanent->is_bool() || !permanent->as_bool()) {
    return error(400, "invalid_request", "a removal must be permanent");
  }
  const std::string key = group_id + "/" + skill_id + "/" + revision_id;
  const auto stored = group_revisions_.find(key);
  if (stored == group_revisions_.end()) return error(404, "not_found", "no such revision");
  // The head names its content by id, so removing the current revision would leave it pointing at
  // something that no longer exists.
  const auto head = group_head_find(group_id, skill_id);
  if (head != nullptr && head->current_revision_id == revision_id) {
    return error(409, "conflict", "the current revision cannot be removed");
  }
  contracts::RemovedRevision removed;
  removed.revision_id = revision_id;
  removed.skill_id = skill_id;
  // The digest is computed while the stored manifest still exists; the erase below ends the
  // iterator's validity.
  removed.bundle_hash = contracts::manifest_digest(stored->second.manifest);
  removed.created_at = now_text();
  removed.removed_at = removed.created_at;
  removed.removed_by_account_id = caller.account->account_id;
  group_revisions_.erase(stored);
  auto& listed = group_removed_[group_id];
  listed.insert_or_assign(revision_id, removed);
  // The removed list is shared by the group's skills, so entries are counted by skill: with two
  // removed from this skill and one from another, the answer is 2. The revision just removed is
  // included.
  std::int64_t count = 0;
  for (const auto& [id, entry] : listed) count += entry.skill_id == skill_id;
  json::Value::Array entries;
  entries.push_back(json::to_value(removed));
  json::Value answer = json::Value::object();
  answer.set("removed", json::Value::array(std::move(entries)));
  answer.set("removedRevisions", json::Value::integer(count));
  answer.set("skillId", json::Value::string(skill_id));
  return json_answer(200, json::to_json(answer));
}

// Copies a personal skill's current content into the group; with move set it also lists a transfer
// and deletes the personal skill. The refusals all come before the first change, so a refused
// transfer leaves both sides as they were.
FakeResponse FakeService::group_transfer(const FakeRequest& request, Caller caller,
                                         const std::string& group_id, bool move) {
  if (auto refused = group_editor_refusal(caller, group_id)) return *refused;
  auto body = json::value_from_json(request.body);
  if (!body || !body->is_object()) return error(400, "invalid_request", "a transfer needs a body");
  const json::Value* source = body->find("source");
  const std::string source_id = history_text(source, "skillId");
  const std::string skill_id = history_text(&*body, "skillId");
  const std::string revision_id = history_text(&*body, "revisionId");
  const std::string install_name = history_text(&*body, "installName");
  StoredSkill* personal = skill_find(caller, source_id);
  if (personal == nullptr || personal->record.state != "active") {
    return error(404, "not_found", "no such skill");
  }
  if (history_integer(source, "version") != personal->record.version ||
      history_text(source, "revisionId") != personal->record.current_revision_id) {
    return error(409, "revision_conflict", "the skill changed first");
  }
  // The audience is the group as the caller saw it: a different group version stops the transfer
  // even when the visibility is still the same.
  const json::Value* audience = body->find("audience");
  const StoredGroup& group = groups_.at(group_id);
  if (history_integer(audience, "groupVersion") != group.version ||
      history_text(audience, "visibility") != group.visibility) {
    return error(409, "audience_changed", "the group changed since it was reviewed");
  }
  const StoredRevision& content = personal->revisions.at(personal->record.current_revision_id);
  // A group revision holds its file bytes directly, while the personal one is read through hashes
  // into blobs_, so the bytes are gathered here in manifest order. A hash absent from blobs_ makes
  // at() throw.
  std::vector<std::string> bytes;
  for (const auto& entry : content.manifest.files()) bytes.push_back(blobs_.at(entry.sha256));
  contracts::GroupHeadList& heads = group_heads_.at(group_id);
  // A deleted group skill still has its head in the list, so its id cannot be used again either.
  if (!contracts::is_uuid(skill_id) || !contracts::is_uuid(revision_id) ||
      std::any_of(heads.skills.begin(), heads.skills.end(),
                  [&](const auto& h) { return h.skill_id == skill_id; })) {
    return error(400, "invalid_request", "the group skill id must be new");
  }
  group_revision_store(group_id + "/" + skill_id + "/" + revision_id,
                       StoredGroupRevision{content.manifest, bytes});
  contracts::GroupRevision revision;
  revision.revision_id = revision_id;
  revision.skill_id = skill_id;
  revision.bundle_hash = content.record.bundle_hash;
  revision.created_at = now_text();
  revision.metadata = personal->record.metadata;
  revision.state = "accepted";
  heads.head_sequence = history_sequence_next(heads.head_sequence);
  contracts::GroupHead head;
  head.skill_id = skill_id;
  head.install_name = install_name;
  head.version = 1;
  head.current_revision_id = revision_id;
  head.bundle_hash = revision.bundle_hash;
  head.file_count = static_cast<std::int64_t>(bytes.size());
  for (const std::string& file : bytes) head.total_bytes += static_cast<std::int64_t>(file.size());
  head.metadata = personal->record.metadata;
  head.state = "active";
  head.head_sequence = heads.head_sequence;
  head.updated_at = revision.created_at;
  heads.skills.push_back(head);
  if (!move) return json_answer(200, json::to_json(contracts::GroupAccepted{head, revision}));

  contracts::SkillTransfer transfer;
  const std::string* key = request.header("idempotency-key");
  // The request's idempotency key doubles as the operation id; without the header a new id is
  // made.
  transfer.operation_id = key != nullptr ? *key : new_id();
  const auto& listed = caller.account->transfers;
  // Each account numbers its own transfers: the first gets 1, and the one after a transfer
  // numbered 7 gets 8.
  transfer.sequence = history_sequence_next(listed.empty() ? "0" : listed.back().sequence);
  transfer.group_id = group_id;
  transfer.group_skill_id = skill_id;
  transfer.group_revision_id = revision_id;
  transfer.source_skill_id = source_id;
  transfer.source_revision_id = personal->record.current_revision_id;
  // Taken before the version is raised below: a skill moved at version 4 is listed with source
  // version 4, while its deleted record and the event carry 5.
  transfer.source_version = personal->record.version;
  transfer.bundle_hash = revision.bundle_hash;
  transfer.install_name = install_name;
  transfer.transferred_at = revision.created_at;
  caller.account->transfers.push_back(transfer);
  // The personal skill leaves the library, so the account's other computers learn of the move.
  const std::string now = now_text();
  personal->record.version += 1;
  personal->record.state = "deleted";
  personal->record.deleted_at = now;
  personal->record.restore_until = text_at(clock_.now_seconds() + kMovedSkillRestoreSeconds);
  personal->record.updated_at = now;
  event_append(*caller.account, "skill.deleted", source_id, personal->record.version);
  return json_answer(200, json::to_json(contracts::GroupMoveResult{transfer, head, revision}));
}

// One page holding every revision the fake still serves of the skill, in id order; the fake
// keeps no authorship, so each carries the head's metadata.
FakeResponse FakeService::group_revisions_page(Caller caller, const std::string& group_id,
                                               const std::string& skill_id) {
  const auto group = groups_.find(group_id);
  if (group == groups_.end() || !group->second.members.count(caller.account->account_id)) {
    return error(404, "not_found", "no such group");
  }
  const contracts::GroupHead* head = group_head_find(group_id, skill_id);
  if (head == nullptr) return error(404, "not_found", "no such group skill");
  json::Value::Array items;
  // The closing slash keeps out a skill whose id merely begins with this one. What follows the
  // prefix in a key is the revision id.
  const std::string prefix = group_id + "/" + skill_id + "/";
  for (const auto& [key, stored] : group_revisions_) {
    if (!key.starts_with(prefix)) continue;
    contracts::GroupRevision revision;
    revision.revision_id = key.substr(prefix.size());
    revision.skill_id = skill_id;
    revision.bundle_hash = contracts::manifest_digest(stored.manifest);
    revision.created_at = head->updated_at;
    revision.metadata = head->metadata;
    revision.state = "accepted";
    items.push_back(json::to_value(revision));
  }
  json::Value page = json::Value::object();
  page.set("items", json::Value::array(std::move(items)));
  page.set("nextCursor", json::Value());
  return json_answer(200, json::to_json(page));
}

// Returns a pointer into the group's list so that a caller can change the head in place; it may
// stop being valid once the list grows. An unknown group and an unknown skill both give null, and
// a deleted skill is still found.
contracts::GroupHead* FakeService::group_head_find(const std::string& group_id,
                                                   const std::string& skill_id) {
  const auto heads = group_heads_.find(group_id);
  if (heads == group_heads_.end()) return nullptr;
  for (contracts::GroupHead& head : heads->second.skills) {
    if (head.skill_id == skill_id) return &head;
  }
  return nullptr;
}

}  // namespace kestrom::fake_service

// The fake's group conflicts: a group save refused with revision_conflict opens a conflict on the
// group skill that every member sees (GET /groups/{g}/sync/skills/{s}/conflicts, newest first),
// and an editor may discard it while it is unresolved
// (POST /groups/{g}/sync/skills/{s}/conflicts/{c}/discard).
#include <algorithm>

#include "fake_service.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/wire/page.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

namespace {

// Thirty days in seconds, 2,592,000, added to the clock's current time to give a new conflict its
// retain_until.
constexpr std::int64_t kGroupConflictRetainSeconds = 30 * 24 * 3600;

}  // namespace

// Files the record when group_save_finalize finds that the head has moved, and returns the new id
// so that the 409 answer can carry it as conflictId. The conflict starts unresolved, the one
// status from which group_conflict_discard or group_skill_resolve will move it.
std::string FakeService::group_conflict_open(const std::string& group_id,
                                             const std::string& skill_id,
                                             const std::string& candidate_revision_id,
                                             const std::string& base_revision_id,
                                             std::int64_t observed_version) {
  contracts::Conflict conflict;
  conflict.conflict_id = new_id();
  conflict.skill_id = skill_id;
  conflict.candidate_revision_id = candidate_revision_id;
  // An empty base id leaves the field unset.
  if (!base_revision_id.empty()) conflict.base_revision_id = base_revision_id;
  conflict.observed_version = observed_version;
  conflict.created_at = now_text();
  conflict.retain_until = text_at(clock_.now_seconds() + kGroupConflictRetainSeconds);
  conflict.status = "unresolved";
  // The list is keyed by group and skill and grows at its end, which keeps it oldest first; a
  // skill's first conflict creates its list here.
  group_conflicts_[group_id + "/" + skill_id].push_back(conflict);
  return conflict.conflict_id;
}

FakeResponse FakeService::group_conflicts_get(Caller caller, const std::string& group_id,
                                              const std::string& skill_id) {
  const auto group = groups_.find(group_id);
  // A caller outside the group gets the same 404 as for an unknown group, whereas the discard
  // below answers a non-member with 403.
  if (group == groups_.end() || !group->second.members.contains(caller.account->account_id)) {
    return error(404, "not_found", "no such group");
  }
  contracts::Wire<contracts::Conflict> page;
  if (const auto found = group_conflicts_.find(group_id + "/" + skill_id);
      found != group_conflicts_.end()) {
    // Copied backwards because the stored list is oldest first: conflicts opened as A then B are
    // answered as B, A. With no list the page stays empty and is still a 200.
    page.items.assign(found->second.rbegin(), found->second.rend());
  }
  return json_answer(200, json::to_json(page));
}

FakeResponse FakeService::group_conflict_discard(const FakeRequest& request, Caller caller,
                                                 const std::string& group_id,
                                                 const std::string& skill_id,
                                                 const std::string& conflict_id) {
  const auto group = groups_.find(group_id);
  if (group == groups_.end()) return error(404, "not_found", "no such group");
  const auto member = group->second.members.find(caller.account->account_id);
  if (member == group->second.members.end() ||
      (member->second.first != "owner" && member->second.first != "publisher")) {
    return error(403, "forbidden", "only the group's editors can discard");
  }
  auto body = json::value_from_json(request.body);
  const json::Value* expected = body && body->is_object() ? body->find("expectedStatus") : nullptr;
  // The authority only has to be present; its content is not looked at. A body that is not JSON or
  // not an object leaves expected null and ends in the same 400.
  if (expected == nullptr || !expected->is_string() || expected->as_string() != "unresolved" ||
      body->find("authority") == nullptr) {
    return error(400, "invalid_request", "a discard needs its authority and expected status");
  }
  auto& list = group_conflicts_[group_id + "/" + skill_id];
  const auto conflict = std::find_if(list.begin(), list.end(),
                                     [&](const auto& c) { return c.conflict_id == conflict_id; });
  if (conflict == list.end()) return error(404, "not_found", "no such conflict");
  // A repeated discard, or one that comes after a resolve, gets 409 and leaves the status as it
  // was.
  if (conflict->status != "unresolved") return error(409, "conflict", "the conflict changed");
  conflict->status = "discarded";
  return json_answer(200, json::to_json(*conflict));
}

// Takes mutex_ itself, unlike the handlers above, and returns a copy, oldest first, that stays
// usable after the lock is released.
std::vector<contracts::Conflict> FakeService::group_conflicts_of(std::string_view group_id,
                                                                 std::string_view skill_id) const {
  std::lock_guard lock(mutex_);
  const auto found = group_conflicts_.find(std::string(group_id) + "/" + std::string(skill_id));
  return found == group_conflicts_.end() ? std::vector<contracts::Conflict>{} : found->second;
}

}  // namespace kestrom::fake_service

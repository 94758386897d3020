// A group skill's history and conflicts changed from this computer. Order of a change:
// 1. every check runs before anything is written: ids, the editable check against the group's
//    current head list, repository links, the person's expected revision and visibility;
// 2. the write is committed to the follow queue before its request leaves, so a run killed while
//    sending finds it queued (uncertain) and the next sync run sends it with the same key;
// 3. the group's queued writes of the kind are sent at once; a failed send leaves it queued.
// A revision removed for good is not queued: the service's answer is recorded and committed in
// the same call.
#include "kestrom/core/groups/history.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "groups/placement.hpp"
#include "groups/texts.hpp"
#include "groups/write_send.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync/removals.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace json = contracts::json;
using contracts::FollowOperationKind;

namespace {

// Restore and resolve make a new version, which a skill kept in sync from a repository takes
// from the repository alone.
Result<void, SyncError> history_refuse_linked(const contracts::GroupHead& head) {
  if (!head.link) return {};
  // Any kind other than "github" takes the general repository wording, so a link of a kind added
  // later is still refused, just less specifically named.
  const std::string_view source =
      head.link->kind == "github" ? texts::kLinkSourceGitHub : texts::kLinkSourceRepository;
  return unexpected(SyncError::local(LibraryError::refused(
      texts::kSyncedSkillCode, texts::synced_skill_refusal(source, product::kServiceWebAddress))));
}

// Describes the head the editable check returned, so the request names the state this computer
// judged the change against. Both keys are always set: a head with no current revision gives
// "revisionId" a default json::Value instead of an empty string, which would read as an id.
json::Value history_expected_base(const contracts::GroupHead& head) {
  json::Value base = json::Value::object();
  base.set("version", json::Value::integer(head.version));
  base.set("revisionId", head.current_revision_id.empty()
                             ? json::Value()
                             : json::Value::string(head.current_revision_id));
  return base;
}

}  // namespace

// Compares what the person last saw with the visibility the editable check found. No expectation
// passes. The word is tested before the comparison, so the two failures stay apart: against
// "private", an expected "public" is a local conflict, while "Public" is a protocol error, as the
// match is exact.
Result<void, SyncError> group_visibility_check(std::string_view visibility,
                                               const std::optional<std::string>& expected) {
  if (!expected) return {};
  if (*expected != "public" && *expected != "private") {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidVisibility)));
  }
  if (*expected != visibility) {
    return unexpected(SyncError::local_conflict(std::string(texts::kVisibilityChanged)));
  }
  return {};
}

// Queues one write and sends it. The id returned is the queued write's, not that of any revision.
// An error from the send is returned in place of the id although the write is already committed to
// the queue, so a caller that simply calls again makes a second write with a new id and key.
Result<std::string, SyncError> group_change_send(SyncContext& context, FollowOperationKind kind,
                                                 std::string_view group_id,
                                                 std::string_view skill_id, json::Value body) {
  contracts::GroupWrite write;
  write.id = contracts::new_random_id(context.random);
  write.kind = kind;
  write.group_id = std::string(group_id);
  write.skill_id = std::string(skill_id);
  // The write's own id is its only key, so the id has to be set first. Both are stored with the
  // write, which is how a later send finds the same key.
  write.keys = {write.id};
  write.body = std::move(body);
  // Must stay ahead of the send: if queueing fails, the function returns here and no request has
  // left.
  KESTROM_TRY_ASSIGN(std::string id, follow_operation_enqueue(context, std::move(write)));
  // The send is told the group and the kind, not this write's id, so earlier writes of the same
  // kind still queued for the group go out in the same call.
  const std::array kinds{kind};
  KESTROM_TRY(group_write_send(context, group_id, kinds, {}));
  return id;
}

// Queues a new version made from an older revision. The person's expectations are compared with
// the head and visibility from a single editable check, and the body is built from that same
// result, so what was compared is what is sent.
Result<std::string, SyncError> group_skill_restore(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const std::optional<std::string>& expected_revision_id,
    const std::optional<std::string>& expected_visibility) {
  if (!contracts::is_uuid(revision_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidRevision)));
  }
  KESTROM_TRY_ASSIGN(EditableGroupSkill editable,
                     group_skill_editable_check(context, group_id, skill_id));
  KESTROM_TRY(history_refuse_linked(editable.head));
  // Without an expected revision this step is skipped. Otherwise a malformed id, a head with no
  // revision and a differing id all end in the same conflict. If the person compared against
  // revision A and the head is now at B, nothing is queued.
  if (expected_revision_id &&
      (!contracts::is_uuid(*expected_revision_id) || editable.head.current_revision_id.empty() ||
       editable.head.current_revision_id != *expected_revision_id)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kGroupChangedSinceComparison)));
  }
  KESTROM_TRY(group_visibility_check(editable.visibility, expected_visibility));
  json::Value body = json::Value::object();
  body.set("expectedBase", history_expected_base(editable.head));
  body.set("fromRevisionId", json::Value::string(std::string(revision_id)));
  // Chosen once and stored in the queued body, so a resend asks for the same new revision and not
  // for another one.
  body.set("newRevisionId", json::Value::string(contracts::new_random_id(context.random)));
  body.set("authority", contracts::editor_authority_to_json(editable.authority));
  // Sent even when the person stated no expectation: it is the visibility the check found, and any
  // stated one has just been proven equal to it.
  body.set("expectedVisibility", json::Value::string(editable.visibility));
  return group_change_send(context, FollowOperationKind::Restore, group_id, skill_id,
                           std::move(body));
}

// Follows the order of group_skill_restore, without an expected revision from the person. Only the
// form of the conflict id is tested here; the id itself travels in the body.
Result<std::string, SyncError> group_conflict_resolve(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view conflict_id, const std::optional<std::string>& expected_visibility) {
  if (!contracts::is_uuid(conflict_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidConflict)));
  }
  KESTROM_TRY_ASSIGN(EditableGroupSkill editable,
                     group_skill_editable_check(context, group_id, skill_id));
  KESTROM_TRY(history_refuse_linked(editable.head));
  KESTROM_TRY(group_visibility_check(editable.visibility, expected_visibility));
  json::Value body = json::Value::object();
  body.set("expectedBase", history_expected_base(editable.head));
  body.set("conflictId", json::Value::string(std::string(conflict_id)));
  body.set("newRevisionId", json::Value::string(contracts::new_random_id(context.random)));
  body.set("authority", contracts::editor_authority_to_json(editable.authority));
  body.set("expectedVisibility", json::Value::string(editable.visibility));
  return group_change_send(context, FollowOperationKind::Resolve, group_id, skill_id,
                           std::move(body));
}

// Makes no new version, so a skill synced from a repository is not refused here as it is for
// restore and resolve. The body states an expected status where the other queued changes state an
// expected base.
Result<std::string, SyncError> group_conflict_discard(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      std::string_view conflict_id,
                                                      DiscardScope scope) {
  if (!contracts::is_uuid(conflict_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidConflict)));
  }
  KESTROM_TRY_ASSIGN(EditableGroupSkill editable,
                     group_skill_editable_check(context, group_id, skill_id));
  // The scope is used for this test alone and is not part of the body. RepositoryOnly on a skill
  // without a link is a local conflict; with a link it queues the same body as any other scope.
  if (scope == DiscardScope::RepositoryOnly && !editable.head.link) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNotSyncedFromRepository)));
  }
  json::Value body = json::Value::object();
  body.set("expectedStatus", json::Value::string(std::string(texts::kExpectedStatusUnresolved)));
  body.set("authority", contracts::editor_authority_to_json(editable.authority));
  body.set("conflictId", json::Value::string(std::string(conflict_id)));
  return group_change_send(context, FollowOperationKind::Discard, group_id, skill_id,
                           std::move(body));
}

// Posts the removal directly and returns the count and the removed revisions as JSON. Once the
// post has succeeded, a later error, such as a reply that fails its check or a commit that fails,
// does not mean the service kept the revision.
Result<json::Value, SyncError> group_revision_remove(SyncContext& context,
                                                     std::string_view group_id,
                                                     std::string_view skill_id,
                                                     std::string_view revision_id) {
  if (!contracts::is_uuid(revision_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidRevision)));
  }
  KESTROM_TRY_ASSIGN(const EditableGroupSkill editable,
                     group_skill_editable_check(context, group_id, skill_id));
  json::Value request = json::Value::object();
  request.set("permanent", json::Value::boolean(true));
  request.set("authority", contracts::editor_authority_to_json(editable.authority));
  // The ids are joined into the path as they stand, so the UUID test on the revision id has to
  // come before this.
  const std::string path = "/groups/" + std::string(group_id) + "/sync/skills/" +
                           std::string(skill_id) + "/revisions/" + std::string(revision_id) +
                           "/remove";
  KESTROM_TRY_ASSIGN(const json::Value reply, removal_request_post(context, path, request));
  // The reply is checked against the skill before anything is recorded; a reply that fails leaves
  // the record, the prune, the count and the commit undone.
  KESTROM_TRY_ASSIGN(const auto removed, removal_reply_check(reply, skill_id));
  (void)removed_revisions_record(context, removed);
  removal_prune_pass(context);
  const json::Value* count = reply.find("removedRevisions");
  // Zero stands for a count that is missing or not a 64-bit integer, and leaves the known count
  // alone. With 5 known, an announced 7 gives 7, while 3 or a missing count keeps 5.
  std::int64_t announced = 0;
  if (count != nullptr) {
    if (auto number = count->as_i64()) announced = *number;
  }
  // Only a group the last head list counted keeps a count; it is never lowered here.
  if (auto known = context.group_removed_revisions.find(std::string(group_id));
      known != context.group_removed_revisions.end()) {
    known->second = std::max(known->second, announced);
  }
  // Comes after the record, the prune and the raised count, so that none of them changes the
  // context later than its commit.
  KESTROM_TRY(sync_commit(context));
  json::Value::Array listed;
  for (const contracts::RemovedRevision& revision : removed) {
    listed.push_back(json::to_value(revision));
  }
  json::Value out = json::Value::object();
  // Passes on the reply's value unchanged, even one that was not usable as an integer above. The
  // pointer looks into the reply, which must therefore live until here.
  out.set("removedRevisions", count != nullptr ? *count : json::Value());
  out.set("removed", json::Value::array(std::move(listed)));
  return out;
}

// Takes no expectation from the person: the base in the body comes from the head just checked. A
// skill with a repository link is not refused, since no new version is made.
Result<std::string, SyncError> group_skill_delete(SyncContext& context, std::string_view group_id,
                                                  std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(const EditableGroupSkill editable,
                     group_skill_editable_check(context, group_id, skill_id));
  json::Value body = json::Value::object();
  body.set("expectedBase", history_expected_base(editable.head));
  body.set("authority", contracts::editor_authority_to_json(editable.authority));
  return group_change_send(context, FollowOperationKind::Delete, group_id, skill_id,
                           std::move(body));
}

namespace {

// Shared by the history and conflict pages, which differ in item type and path tail. These reads
// do not go through the editable check, so the ids and the cursor are tested here before they
// enter the path and query. The callers still have to check each item against the skill.
template <contracts::PageItem Item>
Result<contracts::Wire<Item>, SyncError> group_page_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view tail, const std::optional<std::string>& cursor) {
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(skill_id) ||
      (cursor && !contracts::is_page_cursor(*cursor))) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupSkillOrCursor)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  // Taken before the request, so that a generation that moves while the request is out is noticed
  // afterwards and the answer is dropped as paused.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::vector<std::pair<std::string, std::string>> query;
  if (cursor) query.emplace_back("cursor", *cursor);
  KESTROM_TRY_ASSIGN(const std::string body,
                     service_get(context,
                                 "/groups/" + std::string(group_id) + "/sync/skills/" +
                                     std::string(skill_id) + std::string(tail),
                                 query));
  if (!guard.holds()) return unexpected(SyncError::paused());
  auto value = json::value_from_json(body);
  if (!value) return unexpected(SyncError::protocol(value.error().display()));
  // Looked for in the raw value, because the typed page holds an optional cursor, where a reply
  // lacking the key could pass for the last page.
  if (!value->is_object() || value->find("nextCursor") == nullptr) {
    return unexpected(SyncError::protocol(std::string(texts::kPageOmitsNextCursor)));
  }
  auto page = contracts::wire_from_value<Item>(*value);
  if (!page) return unexpected(SyncError::protocol(page.error().display()));
  // A page of 100 items passes and one of 101 is refused. The next cursor meets the same test as
  // an incoming one, so the caller can hand it back for the following page.
  if (page->items.size() > 100 ||
      (page->next_cursor && !contracts::is_page_cursor(*page->next_cursor))) {
    return unexpected(SyncError::protocol(std::string(texts::kGroupPage)));
  }
  return std::move(*page);
}

}  // namespace

Result<contracts::Wire<contracts::GroupRevision>, SyncError> group_skill_history_page(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const std::optional<std::string>& cursor) {
  KESTROM_TRY_ASSIGN(auto page, group_page_fetch<contracts::GroupRevision>(
                                    context, group_id, skill_id, "/revisions", cursor));
  // One revision that fails refuses the whole page, so a caller never gets a shortened history
  // that looks complete.
  for (const contracts::GroupRevision& revision : page.items) {
    if (auto checked = contracts::group_revision_check(revision, skill_id); !checked) {
      return unexpected(SyncError::protocol(std::move(checked).error()));
    }
  }
  return page;
}

Result<contracts::Wire<contracts::Conflict>, SyncError> group_skill_conflicts_page(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const std::optional<std::string>& cursor) {
  KESTROM_TRY_ASSIGN(auto page, group_page_fetch<contracts::Conflict>(context, group_id, skill_id,
                                                                      "/conflicts", cursor));
  for (const contracts::Conflict& conflict : page.items) {
    // Requiring UUIDs here means a listed conflict id also passes the first test of
    // group_conflict_resolve and group_conflict_discard. An empty page passes.
    if (conflict.skill_id != skill_id || !contracts::is_uuid(conflict.conflict_id) ||
        !contracts::is_uuid(conflict.candidate_revision_id)) {
      return unexpected(SyncError::protocol(std::string(texts::kConflictPage)));
    }
  }
  return page;
}

// Finds the skill's placement in the loaded partition and returns the content of its folder. The
// group and skill entries point into that partition, so it must not change before the folder check
// has used them.
Result<contracts::Bundle, SyncError> group_skill_local_folder(SyncContext& context,
                                                              std::string_view group_id,
                                                              std::string_view skill_id) {
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(std::string(group_id));
  // A malformed skill id gets the same answer as a group that is not followed here, before the
  // skills are searched.
  if (group == partition->follows.groups.end() || !contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kGroupNotPlacedHere)));
  }
  const auto skill = group->second.skills.find(std::string(skill_id));
  if (skill == group->second.skills.end()) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillNotPlacedHere)));
  }
  KESTROM_TRY_ASSIGN(std::optional<contracts::Bundle> bundle,
                     group_skill_folder_check(context, group->second, skill->second));
  // An empty result means there is no folder; a check that failed has already returned its own
  // error above.
  if (!bundle) return unexpected(SyncError::local_conflict(std::string(texts::kFolderMissing)));
  return std::move(*bundle);
}

}  // namespace kestrom::core

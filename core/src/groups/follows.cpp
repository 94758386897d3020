// Following a group and ending the follow. Order that keeps an unfollow whole across a crash:
// 1. the queue has room for the unfollow write (checked before anything changes, so a full queue
//    refuses the unfollow with nothing ended);
// 2. the unfollow write is put in the queue and the follow ends locally, and one commit stores
//    both: a kill leaves the follow either as it was or ended here with its unfollow queued,
//    never ended with nothing to send (the next follows run would then follow it again from the
//    service's record);
// 3. the write is sent; a kill from here on leaves it queued for the follows run.
#include "kestrom/core/groups/follows.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/exclusions.hpp"

namespace kestrom::core {

namespace json = contracts::json;
namespace texts = groups_texts;

namespace {

using contracts::FollowOperationKind;

constexpr std::string_view kFollowing = "following";
constexpr std::string_view kUnfollowed = "unfollowed";
constexpr std::string_view kNotFound = "not_found";

Result<void, SyncError> group_sync_available(const SyncContext& context) {
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  return {};
}

Result<void, SyncError> no_follow_change_in_flight(const contracts::FollowState& follow,
                                                   std::string_view group_id) {
  for (const contracts::GroupWrite& write : follow.queue) {
    const bool follow_change =
        write.kind == FollowOperationKind::Follow || write.kind == FollowOperationKind::Unfollow;
    if (write.group_id == group_id && follow_change && !write.outcome) {
      return unexpected(SyncError::local_conflict(std::string(texts::kFollowChangeBeingSent)));
    }
  }
  return {};
}

Result<void, SyncError> follow_queue_room(const contracts::FollowState& follow) {
  if (follow.queue.size() >= kFollowQueueLimit) return unexpected(SyncError::busy());
  return {};
}

// Steps shared by follow and unfollow: a valid group, group sync on, a begun step.
Result<contracts::Partition*, SyncError> follow_change_begin(SyncContext& context,
                                                             std::string_view group_id) {
  KESTROM_TRY(group_id_parse(group_id));
  KESTROM_TRY(group_sync_available(context));
  KESTROM_TRY(sync_begin(context));
  return loaded_partition(context);
}

contracts::GroupWrite follow_change_write(SyncContext& context, FollowOperationKind kind,
                                          std::string_view group_id, json::Value body) {
  contracts::GroupWrite write;
  write.id = contracts::new_random_id(context.random);
  write.kind = kind;
  write.group_id = std::string(group_id);
  write.body = std::move(body);
  write.keys = {write.id};
  return write;
}

json::Value expected_version_body(std::int64_t version, bool with_consent) {
  json::Value::Object members;
  if (with_consent) members.push_back({"consent", json::Value::boolean(true)});
  members.push_back({"expectedVersion", json::Value::integer(version)});
  return json::Value::object(std::move(members));
}

}  // namespace

namespace {

// Checks the write and puts it at the end of the follow queue of the loaded document; the caller
// commits.
Result<std::string, SyncError> follow_operation_append(SyncContext& context,
                                                       contracts::GroupWrite write) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (!contracts::is_uuid(write.id) || write.keys.empty() || !contracts::is_uuid(write.group_id)) {
    return unexpected(
        SyncError::recovery_required(std::string(texts::kQueuedWriteUnreadablePrefix) + write.id +
                                     std::string(texts::kQueuedWriteUnreadableSuffix)));
  }
  KESTROM_TRY(follow_queue_room(partition->follows));
  std::string id = write.id;
  partition->follows.queue.push_back(std::move(write));
  return id;
}

}  // namespace

Result<std::string, SyncError> follow_operation_enqueue(SyncContext& context,
                                                        contracts::GroupWrite write) {
  KESTROM_TRY_ASSIGN(std::string id, follow_operation_append(context, std::move(write)));
  KESTROM_TRY(sync_commit(context));
  return id;
}

Result<std::optional<contracts::FollowRecord>, SyncError> follow_record_fetch(
    SyncContext& context, std::string_view group_id) {
  const std::uint64_t noted = context.generation->load();
  const std::string path = "/groups/" + std::string(group_id) + "/follow";
  auto body = service_get(context, path);
  const bool moved = context.generation->load() != noted;
  if (!body) {
    const contracts::RemoteError* remote = body.error().remote_error();
    if (remote != nullptr && remote->code == kNotFound) {
      if (moved) return unexpected(SyncError::paused());
      return std::optional<contracts::FollowRecord>{};
    }
    return unexpected(std::move(body).error());
  }
  auto record = contracts::follow_record_from_json(*body);
  if (!record) return unexpected(SyncError::protocol(record.error().display()));
  if (moved) return unexpected(SyncError::paused());
  if (auto checked = contracts::follow_record_check(*record, group_id); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  return std::optional<contracts::FollowRecord>(std::move(*record));
}

Result<void, SyncError> follow_end_locally(SyncContext& context, std::string_view group_id,
                                           std::string_view reason) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->follows.groups.find(std::string(group_id));
  if (found == partition->follows.groups.end()) return {};
  const std::optional<std::string> folder = found->second.folder;
  follow_ended_writes(partition->follows, group_id);
  contracts::FollowedGroup& group = found->second;
  group.grant.reset();
  group.ended_reason = std::string(reason);
  group.applied_sequence.reset();
  group.applied_generation.reset();
  for (auto& [skill_id, skill] : group.skills) {
    if (skill.status != contracts::GroupSkillStatus::Retired) {
      skill.status = contracts::GroupSkillStatus::Retired;
      skill.failure_code = std::string(reason);
      skill.failure_detail.reset();
    }
    skill.pending_apply.reset();
  }
  KESTROM_TRY(sync_commit(context));
  if (folder) {
    if (auto set = managed_placement_set_active(context.engine.store(), *folder,
                                                PlacementActivity::Inactive);
        !set) {
      return as_sync_failure(std::move(set));
    }
  }
  // The retired skills leave the agents' folders; the account's other groups keep theirs.
  group_placements_apply(context, group_id);
  return sync_commit(context);
}

Result<contracts::FollowedGroup*, SyncError> followed_group_get(SyncContext& context,
                                                                std::string_view group_id) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->follows.groups.find(std::string(group_id));
  if (found == partition->follows.groups.end()) {
    return unexpected(
        SyncError::local(LibraryError::internal(std::string(texts::kRecordReadEarlier))));
  }
  return &found->second;
}

Result<contracts::GroupSkill*, SyncError> group_skill_get(SyncContext& context,
                                                          std::string_view group_id,
                                                          std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(contracts::FollowedGroup * group, followed_group_get(context, group_id));
  const auto found = group->skills.find(std::string(skill_id));
  if (found == group->skills.end()) {
    return unexpected(
        SyncError::local(LibraryError::internal(std::string(texts::kRecordReadEarlier))));
  }
  return &found->second;
}

Result<std::string, SyncError> follow_group(SyncContext& context, std::string_view group_id,
                                            GroupWriteSender& sender) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, follow_change_begin(context, group_id));
  KESTROM_TRY(no_follow_change_in_flight(partition->follows, group_id));
  KESTROM_TRY_ASSIGN(const auto record, follow_record_fetch(context, group_id));
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  const std::int64_t expected = record ? record->version : 0;
  KESTROM_TRY_ASSIGN(
      std::string id,
      follow_operation_enqueue(context,
                               follow_change_write(context, FollowOperationKind::Follow, group_id,
                                                   expected_version_body(expected, true))));
  // Following again clears a stop of the whole group on this computer.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  const contracts::Partition copy = *partition;
  KESTROM_TRY(sync_exclusions_replace(context, copy, group_id, "", GroupExclusionChange::Include));
  constexpr std::array kinds{FollowOperationKind::Follow};
  KESTROM_TRY(sender.group_write_send(context, group_id, kinds));
  return id;
}

Result<std::string, SyncError> unfollow_group(SyncContext& context, std::string_view group_id,
                                              GroupWriteSender& sender) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, follow_change_begin(context, group_id));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY(no_follow_change_in_flight(partition->follows, group_id));
  KESTROM_TRY_ASSIGN(const auto record, follow_record_fetch(context, group_id));
  if (!record || record->status != kFollowing) {
    return unexpected(SyncError::local_conflict(std::string(texts::kGroupNotFollowed)));
  }
  // (1, 2) Queued first, so that the commit that ends the follow here stores the write with it;
  // a full queue refuses before anything ends.
  KESTROM_TRY_ASSIGN(
      std::string id,
      follow_operation_append(context,
                              follow_change_write(context, FollowOperationKind::Unfollow, group_id,
                                                  expected_version_body(record->version, false))));
  KESTROM_TRY(follow_end_locally(context, group_id, kUnfollowed));
  // A group this computer never recorded has nothing to end; the write is committed alone.
  KESTROM_TRY(sync_commit(context));
  constexpr std::array kinds{FollowOperationKind::Unfollow};
  KESTROM_TRY(sender.group_write_send(context, group_id, kinds));
  return id;
}

bool deferred_group_events_prune(SyncContext& context) {
  const auto of_unfollowed_group = [&](const json::Value& event) {
    const json::Value* kind = event.find("kind");
    const json::Value* group = event.find("groupId");
    if (kind == nullptr || !kind->is_string() || group == nullptr || !group->is_string()) {
      return false;
    }
    const std::string_view k = kind->as_string();
    const bool group_event = k == "conflict.changed" || k == "skill.changed" ||
                             k == "skill.deleted" || k == "group.changed";
    return group_event && !std::as_const(context.partition)
                               ->follows.groups.contains(std::string(group->as_string()));
  };
  if (!context.partition) return false;
  const std::vector<json::Value>& deferred = std::as_const(context.partition)->deferred;
  // The document is reached for change only when an event goes.
  if (std::none_of(deferred.begin(), deferred.end(), of_unfollowed_group)) return false;
  std::erase_if(context.partition->deferred, of_unfollowed_group);
  return true;
}

}  // namespace kestrom::core

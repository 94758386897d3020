// sync.useSyncedVersion for a group skill synced from a repository. Order:
// 1. every check runs before anything is written: ids, group sync, the follow state, the link,
//    the exclusions;
// 2. the discard of the kept conflict is committed to the follow queue before its request
//    leaves (group_conflict_discard), so a killed run sends it with the same key next time;
// 3. the notice is read after the host's sync cycle, from the queue and the settled writes.
#include "kestrom/core/groups/synced_version.hpp"

#include <algorithm>
#include <array>

#include "groups/placement.hpp"
#include "groups/texts.hpp"
#include "groups/write_send.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups/history.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/exclusions.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
using contracts::FollowOperationKind;
using contracts::GroupWrite;

namespace {

// The queued discard of this skill's conflict, by the body's "conflictId".
const GroupWrite* queued_discard_find(const contracts::FollowState& follows,
                                      std::string_view skill_id, std::string_view conflict_id) {
  for (const GroupWrite& write : follows.queue) {
    if (write.kind != FollowOperationKind::Discard || write.skill_id != skill_id) continue;
    const auto* id = write.body.is_object() ? write.body.find("conflictId") : nullptr;
    if (id != nullptr && id->is_string() && id->as_string() == conflict_id) return &write;
  }
  return nullptr;
}

const contracts::GroupSkill* group_skill_of(const contracts::Partition& partition,
                                            std::string_view group_id, std::string_view skill_id) {
  const auto group = partition.follows.groups.find(std::string(group_id));
  if (group == partition.follows.groups.end()) return nullptr;
  const auto skill = group->second.skills.find(std::string(skill_id));
  return skill == group->second.skills.end() ? nullptr : &skill->second;
}

// Where the discard stands now: still queued (blocked or not), settled with an outcome, or gone.
struct DiscardState {
  bool queued = false;
  bool blocked = false;
  std::optional<std::string> outcome;
};

DiscardState discard_state(const contracts::FollowState& follows, std::string_view id) {
  for (const GroupWrite& write : follows.queue) {
    if (write.id == id) return {true, write.blocked.has_value(), std::nullopt};
  }
  // The newest settled write of that id speaks: later ones are appended.
  for (auto it = follows.settled.rbegin(); it != follows.settled.rend(); ++it) {
    if (it->id == id) return {false, false, it->outcome.value_or(std::string())};
  }
  return {};
}

}  // namespace

Result<GroupSyncedVersionPrepared, SyncError> group_use_synced_version(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const std::optional<std::string>& conflict_id) {
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(skill_id) ||
      (conflict_id && !contracts::is_uuid(*conflict_id))) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupSkillOrKeptChange)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const contracts::GroupSkill* found = group_skill_of(*partition, group_id, skill_id);
  if (found == nullptr) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillNotHere)));
  }
  const contracts::GroupSkill skill = *found;
  if (!skill.latest.link) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNotSyncedFromRepository)));
  }
  auto exclusions = account_sync_exclusions(context);
  if (!exclusions) return as_sync_failure(std::move(exclusions));
  if (exclusions->groups.contains(std::string(group_id)) ||
      exclusions->skills.contains({std::string(group_id), std::string(skill_id)})) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillStoppedHere)));
  }
  GroupSyncedVersionPrepared prepared;
  prepared.link = *skill.latest.link;
  // A kept change other than the one named is not this request's to set aside.
  if (conflict_id && skill.conflict_id != conflict_id) return prepared;
  if (skill.conflict_id) {
    if (const GroupWrite* queued =
            queued_discard_find(partition->follows, skill_id, *skill.conflict_id)) {
      prepared.operation_id = queued->id;
      const std::array kinds{FollowOperationKind::Discard};
      // The queued discard goes out now; one that fails again stays queued for the next run.
      (void)group_write_send(context, group_id, kinds, {});
    } else {
      KESTROM_TRY_ASSIGN(prepared.operation_id,
                         group_conflict_discard(context, group_id, skill_id, *skill.conflict_id,
                                                DiscardScope::RepositoryOnly));
    }
  }
  prepared.replaceable = skill.replaceable_hash.has_value();
  return prepared;
}

Result<SyncedVersionNotice, SyncError> group_use_synced_version_reply(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const GroupSyncedVersionPrepared& prepared) {
  // Read as the cycle left it.
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(std::string(group_id));
  const contracts::GroupSkill* found = group_skill_of(*partition, group_id, skill_id);
  if (found == nullptr) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillNoLongerHere)));
  }
  const contracts::GroupSkill skill = *found;
  const contracts::FollowedGroup followed = group->second;
  DiscardState state;
  if (prepared.operation_id) state = discard_state(partition->follows, *prepared.operation_id);
  KESTROM_TRY_ASSIGN(const std::optional<contracts::Bundle> bundle,
                     group_skill_folder_check(context, followed, skill));
  std::optional<std::string> folder_hash;
  if (bundle) folder_hash = contracts::manifest_digest(bundle->manifest());
  const std::string& name = skill.latest.metadata.display_name;
  const std::optional<std::string>& id = prepared.operation_id;
  const bool none = !state.queued && !state.outcome;
  if (none && !prepared.replaceable) return notice_already_set_aside(name, texts::kTheGroup);
  if (none || state.outcome == "completed") {
    if (folder_hash && *folder_hash == skill.latest.bundle_hash) {
      SyncedVersionNotice used = notice_upstream_used(name, prepared.link, id.value_or(""));
      used.operation_id = id;
      return used;
    }
    if (folder_hash && skill.replaceable_hash == folder_hash) {
      return notice_next_sync(name, prepared.link, ChangeSetAside::Already, id);
    }
    SyncedVersionNotice again = notice_changed_again(name, prepared.link);
    again.operation_id = id;
    return again;
  }
  if (state.queued) {
    if (state.blocked) return notice_refused(name, std::nullopt, id);
    return notice_next_sync(name, prepared.link, ChangeSetAside::AtNextSync, id);
  }
  if (state.outcome == "revision_expired" || state.outcome == "base_mismatch" ||
      state.outcome == "not_found") {
    SyncedVersionNotice aside = notice_already_set_aside(name, texts::kTheGroup);
    aside.operation_id = id;
    return aside;
  }
  return notice_refused(name, state.outcome, id);
}

}  // namespace kestrom::core

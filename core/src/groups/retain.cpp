// Retaining a blocked group change. Order:
// 1. every check and the folder's snapshot come first; a refusal changes nothing;
// 2. the skill's marks, the move to the retained list and the group's hint are one commit, and a
//    failed commit restores the loaded document, so the queue and the list never disagree.
#include "kestrom/core/groups/retain.hpp"

#include <algorithm>
#include <utility>

#include "groups/placement.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/core/snapshots.hpp"

namespace kestrom::core {

namespace texts = groups_texts;

// The result points into the loaded partition, so it must not be kept once that entry is erased or
// the partition is replaced. Null covers a missing skill id, no loaded partition, an unknown group
// and an unknown skill alike.
contracts::GroupSkill* group_skill_find(SyncContext& context, std::string_view group_id,
                                        const std::optional<std::string>& skill_id) {
  if (!skill_id || !context.partition) return nullptr;
  auto& groups = context.partition->follows.groups;
  const auto group = groups.find(std::string(group_id));
  if (group == groups.end()) return nullptr;
  const auto skill = group->second.skills.find(*skill_id);
  return skill == group->second.skills.end() ? nullptr : &skill->second;
}

Result<void, SyncError> group_write_retain(SyncContext& context, std::string_view operation_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::FollowState& follows = partition->follows;

  // A repeated call for an id already retained succeeds without another commit. This has to come
  // before the queue search, because a retained write has left the queue and would otherwise be
  // refused as not blocked.
  if (std::ranges::any_of(follows.retained,
                          [&](const auto& kept) { return kept.write.id == operation_id; })) {
    return {};
  }
  const auto queued = std::ranges::find_if(follows.queue, [&](const contracts::GroupWrite& write) {
    return write.id == operation_id && write.blocked.has_value();
  });
  if (queued == follows.queue.end()) {
    return unexpected(SyncError::local_conflict(std::string(texts::kOnlyBlockedRetained)));
  }
  // Refusing at the limit itself leaves room for the one entry appended below, so this call cannot
  // push the list past the maximum.
  if (follows.retained.size() >= contracts::kFollowRetainedMax) {
    return unexpected(SyncError::recovery_required(std::string(texts::kRetainedLimit)));
  }
  // A copy, not a reference: the erase below shifts or destroys the queue's elements while the id
  // is still being compared, and the whole write is then moved to the retained list.
  const contracts::GroupWrite write = *queued;
  // The request being kept must still have its content.
  if (write.bundle_hash) {
    if (auto stored = snapshot_manifest_read(context.engine, *write.bundle_hash); !stored) {
      return as_sync_failure(std::move(stored));
    }
  }
  // Stays empty when the group or skill is unknown or the folder check yields no bundle.
  std::optional<std::string> local_hash;
  const auto group = follows.groups.find(write.group_id);
  if (group != follows.groups.end() && write.skill_id) {
    if (const auto skill = group->second.skills.find(*write.skill_id);
        skill != group->second.skills.end()) {
      if (skill->second.pending_apply) {
        return unexpected(SyncError::recovery_required(std::string(texts::kFinishPendingApply)));
      }
      KESTROM_TRY_ASSIGN(const std::optional<contracts::Bundle> bundle,
                         group_skill_folder_check(context, group->second, skill->second));
      if (bundle) {
        local_hash = contracts::manifest_digest(bundle->manifest());
        // The snapshot is stored before the commit, so the document never records a local hash
        // whose content failed to store.
        if (auto stored = snapshot_store(context.engine, *bundle); !stored) {
          return as_sync_failure(std::move(stored));
        }
      }
    }
  }
  // Last exit before the document is edited; the guard took its generation before the folder and
  // snapshot work.
  if (!guard.holds()) return unexpected(SyncError::paused());

  const contracts::Partition before = *partition;
  if (contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id)) {
    // The folder's content wins over the request's: with local hash A and bundle hash B this keeps
    // A, with no local hash it keeps B, and with neither it becomes empty.
    skill->kept_hash = local_hash ? local_hash : write.bundle_hash;
    skill->hold.reset();
    // A retired skill keeps that status, yet still receives the kept hash and failure texts.
    if (skill->status != contracts::GroupSkillStatus::Retired) {
      skill->status = contracts::GroupSkillStatus::NeedsAttention;
    }
    skill->failure_code = std::string(texts::kRetainedByUser);
    skill->failure_detail = std::string(contracts::group_retained_detail());
  }
  std::erase_if(follows.queue,
                [&](const auto& queued_write) { return queued_write.id == write.id; });
  follows.retained.push_back(contracts::RetainedGroupWrite{write, local_hash});
  // The hint is set only for a followed group that holds a grant, even if the write names no
  // skill.
  if (const auto followed = follows.groups.find(write.group_id);
      followed != follows.groups.end() && followed->second.grant) {
    followed->second.hinted = true;
  }
  if (auto committed = sync_commit(context); !committed) {
    // Replacing the partition undoes the skill, queue, retained and hint edits together.
    context.partition = before;
    return committed;
  }
  return {};
}

}  // namespace kestrom::core

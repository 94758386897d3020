// A followed group's sync pass. Its order, and what each commit makes durable:
// 1. the group folder exists and is this device's follow placement before anything lands in it;
//    its text is committed on the group once it changed;
// 2. local edits are found (the scan commits) before any head is judged, so a new version never
//    lands over an edit nobody saw;
// 3. new heads with nothing of theirs here are placed together, a part at a time while the later
//    ones download, each part's pending applies committed once before its install batch (the
//    order of reconcile.cpp); the applied sequence moves only when every head was applied, so a
//    head left for later is read again by the next pass;
// 4. what the heads phase settles once every head was judged (the settled records, the viewer,
//    the retired skills, the applied sequence) has no commit of its own: it rides on the next
//    commit of the pass. The merge and the queued saves commit before anything of theirs changes
//    a folder, the queue or the service (merge.cpp, write_send.cpp), so that commit carries it
//    before anything depends on it; with nothing to merge or send, the final commit does. A stop
//    before that commit finds the document as the last commit of the heads stored it: each
//    install of the pass has its pending apply committed, which group_applies_recover settles
//    from the review's own state before the next pass, and the applied sequence has not moved,
//    so that pass reads every head again and accepts each folder that holds it. Nothing on disk
//    is ahead of what such a restart rebuilds: the agent links made meanwhile are a journal's,
//    undone by its recovery when it did not complete, and found in place by the next connect
//    when it did. That commit of its own cost a write of the whole document per pass;
// 5. merge, then the queued saves, then placement, then the final commit.
#include "groups/sync_pass.hpp"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "groups/follows_run.hpp"
#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
using contracts::GroupSkillStatus;

namespace {

// The run-ending errors, and the service's absence: a head that fails so ends the whole pass.
bool error_ends_pass(const SyncError& error) {
  return follows_error_ends_run(error) || error.kind() == SyncError::Kind::Unavailable ||
         error.kind() == SyncError::Kind::Transport;
}

std::map<std::string, std::string> lost_saves_of(const contracts::FollowedGroup& group) {
  std::map<std::string, std::string> out;
  for (const auto& [skill_id, skill] : group.skills) {
    if (skill.lost_save) out.emplace(skill_id, skill.lost_save->conflict.conflict_id);
  }
  return out;
}

void group_visibility_take(contracts::FollowedGroup& group, const contracts::json::Value& object) {
  const contracts::json::Value* visibility =
      object.is_object() ? object.find("visibility") : nullptr;
  if (visibility != nullptr && visibility->is_string() &&
      (visibility->as_string() == "public" || visibility->as_string() == "private")) {
    group.visibility = std::string(visibility->as_string());
  }
}

void viewer_take(contracts::FollowedGroup& group, const contracts::Viewer& viewer) {
  group.role = viewer.role;
  group.membership_version = viewer.membership_version;
}

constexpr std::array kSaves{contracts::FollowOperationKind::Save};

}  // namespace

bool head_sequence_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

Result<void, SyncError> group_skill_placement(SyncContext& context, std::string_view group_id,
                                              GroupPassSteps& steps) {
  const std::uint64_t noted = context.generation->load();
  const auto generation_check = [&]() -> Result<void, SyncError> {
    if (context.generation->load() != noted) return unexpected(SyncError::paused());
    return {};
  };
  KESTROM_TRY(require_no_pending_operations(context));

  KESTROM_TRY_ASSIGN(contracts::FollowedGroup * stored, followed_group_get(context, group_id));
  if (!stored->grant) return {};
  // Only what the idle test needs of the group as the pass found it: a copy of the whole group
  // would copy every skill's record.
  const std::int64_t follow_generation = stored->grant->generation;
  const bool applied_at_start = stored->applied_generation == follow_generation &&
                                stored->head_sequence == stored->applied_sequence &&
                                !stored->hinted;

  KESTROM_TRY_ASSIGN(const std::filesystem::path folder, group_folder_prepare(context, group_id));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  auto exclusions = sync_exclusions_read(context, context.issuer, account.account_id);
  if (!exclusions) return as_sync_failure(std::move(exclusions));

  KESTROM_TRY(steps.group_local_scan(context, group_id, *exclusions));

  // Nothing may have changed since every head was last applied: no request.
  KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
  bool skills_current = true;
  for (const auto& [skill_id, skill] : stored->skills) {
    if (skill.status == GroupSkillStatus::Retired ||
        group_exclusions_contain(*exclusions, group_id, skill_id)) {
      continue;
    }
    if (skill.status == GroupSkillStatus::GettingReady || skill.generation != follow_generation ||
        skill.pending_apply) {
      skills_current = false;
    }
  }
  const bool idle = applied_at_start && skills_current;

  std::optional<SyncError> deferred;
  if (!idle) {
    KESTROM_TRY_ASSIGN(const contracts::GroupHeadList list, group_heads_fetch(context, group_id));
    KESTROM_TRY(generation_check());
    context.group_removed_revisions[std::string(group_id)] = list.removed_revisions;
    if (!list.viewer || !list.viewer->follow ||
        list.viewer->follow->generation != follow_generation) {
      return unexpected(SyncError::unavailable(std::string(texts::kFollowChangedWhileReading)));
    }
    KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
    viewer_take(*stored, *list.viewer);
    if (const contracts::json::Value* name =
            list.group.is_object() ? list.group.find("name") : nullptr;
        name != nullptr && name->is_string()) {
      stored->name = std::string(name->as_string());
    }
    group_visibility_take(*stored, list.group);

    const std::set<std::string> head_ids = head_skill_ids(list.skills);
    const bool any_new = std::any_of(
        list.skills.begin(), list.skills.end(),
        [&](const contracts::GroupHead& head) { return !stored->skills.contains(head.skill_id); });
    bool transfers_complete = true;
    if (any_new && context.transfer_list != nullptr) {
      KESTROM_TRY_ASSIGN(transfers_complete, context.transfer_list->transfers_fetch(context));
    } else if (any_new) {
      // Without the transfer list a new head could be a skill moved here from this computer.
      transfers_complete = false;
    }
    KESTROM_TRY(generation_check());

    // New heads with nothing of theirs here are placed together: one install batch and one
    // commit, where judging each alone costs an install and a commit per skill.
    std::map<std::string, std::optional<SyncError>> together;
    if (transfers_complete) {
      std::vector<contracts::GroupHead> fresh;
      for (const contracts::GroupHead& head : list.skills) {
        if (!stored->skills.contains(head.skill_id) &&
            !group_exclusions_contain(*exclusions, group_id, head.skill_id)) {
          fresh.push_back(head);
        }
      }
      if (!fresh.empty()) {
        KESTROM_TRY_ASSIGN(together, steps.group_new_heads_place(context, group_id, folder,
                                                                 follow_generation, fresh));
        KESTROM_TRY(generation_check());
      }
    }

    bool all_applied = true;
    for (const contracts::GroupHead& head : list.skills) {
      KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
      const bool known = stored->skills.contains(head.skill_id);
      if (!transfers_complete && !known) {
        all_applied = false;
        continue;
      }
      if (group_exclusions_contain(*exclusions, group_id, head.skill_id)) {
        steps.group_stopped_head_note(context, group_id, folder, follow_generation, head);
        continue;
      }
      Result<void, SyncError> judged = [&]() -> Result<void, SyncError> {
        const auto placed = together.find(head.skill_id);
        if (placed == together.end()) {
          return steps.group_head_reconcile(context, group_id, folder, follow_generation, head);
        }
        if (placed->second) return unexpected(*placed->second);
        return {};
      }();
      KESTROM_TRY(generation_check());
      if (judged) continue;
      if (error_ends_pass(judged.error())) return unexpected(std::move(judged).error());
      all_applied = false;
      KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
      KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
      const auto failures = partition->follows.adoption_failures.find(head.skill_id);
      const std::uint32_t failed =
          failures == partition->follows.adoption_failures.end() ? 0 : failures->second;
      if (stored->skills.contains(head.skill_id) ||
          (failed < kAdoptionFailuresLimit && stored->skills.size() < kGroupSkillsLimit)) {
        group_skill_mark_attention(context, group_id, head.skill_id,
                                   sync_error_code(judged.error()),
                                   sync_error_display(judged.error()));
      } else if (!deferred) {
        deferred = std::move(judged).error();
      }
    }

    KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
    for (auto& [skill_id, skill] : stored->skills) {
      if (head_ids.contains(skill_id)) continue;
      if (skill.status != GroupSkillStatus::Retired) {
        skill.status = GroupSkillStatus::Retired;
        skill.failure_code = std::string(texts::kRemovedFromGroup);
        skill.failure_detail.reset();
        skill.pending_apply.reset();
      } else if (skill.failure_code == texts::kBackInGroup) {
        skill.failure_code = std::string(texts::kRemovedFromGroup);
        skill.failure_detail.reset();
      }
    }
    if (all_applied) {
      stored->applied_sequence = list.head_sequence;
      stored->applied_generation = follow_generation;
      stored->hinted = false;
    }
    // (4) Not committed here: the next commit of the pass carries it.
  }

  KESTROM_TRY_ASSIGN(const GroupMergeSets first,
                     steps.group_merge_pass(context, group_id, std::nullopt, *exclusions));
  KESTROM_TRY(generation_check());
  KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
  const std::map<std::string, std::string> lost_before = lost_saves_of(*stored);
  KESTROM_TRY(
      steps.group_write_send(context, group_id, kSaves, [&](const contracts::GroupWrite& write) {
        return !write.skill_id || !first.skipped.contains(*write.skill_id);
      }));
  KESTROM_TRY(generation_check());
  KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
  // A save the group refused during the send leaves a new lost save: read those heads again.
  const std::set<std::string> changed = lost_save_changes(lost_before, lost_saves_of(*stored));
  if (!changed.empty()) {
    KESTROM_TRY_ASSIGN(const bool refreshed,
                       followed_group_heads_refresh(context, group_id, follow_generation, changed));
    if (refreshed) {
      KESTROM_TRY_ASSIGN(const GroupMergeSets again,
                         steps.group_merge_pass(context, group_id, changed, *exclusions));
      KESTROM_TRY(generation_check());
      if (!again.merged.empty()) {
        KESTROM_TRY(steps.group_write_send(
            context, group_id, kSaves, [&](const contracts::GroupWrite& write) {
              return write.skill_id && again.merged.contains(*write.skill_id);
            }));
        KESTROM_TRY(generation_check());
      }
    }
  }

  group_placements_apply(context, group_id);
  KESTROM_TRY_ASSIGN(stored, followed_group_get(context, group_id));
  std::erase_if(stored->skills, [](const auto& entry) {
    return entry.second.status == GroupSkillStatus::Retired &&
           !platform::path_exists(entry.second.folder);
  });
  KESTROM_TRY(sync_commit(context));
  if (deferred) return unexpected(std::move(*deferred));
  return {};
}

Result<bool, SyncError> followed_group_heads_refresh(SyncContext& context,
                                                     std::string_view group_id,
                                                     std::int64_t follow_generation,
                                                     const std::set<std::string>& skills) {
  auto list = group_heads_fetch(context, group_id);
  if (!list) {
    if (follows_error_ends_run(list.error())) return unexpected(std::move(list).error());
    return false;
  }
  if (!list->viewer || !list->viewer->follow ||
      list->viewer->follow->generation != follow_generation) {
    return false;
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->follows.groups.find(std::string(group_id));
  if (found == partition->follows.groups.end()) return false;
  contracts::FollowedGroup& group = found->second;
  viewer_take(group, *list->viewer);
  group_visibility_take(group, list->group);
  for (const contracts::GroupHead& head : list->skills) {
    if (!skills.contains(head.skill_id)) continue;
    const auto skill = group.skills.find(head.skill_id);
    if (skill == group.skills.end()) continue;
    if (!head_sequence_less(head.head_sequence, skill->second.latest.head_sequence)) {
      skill->second.latest = head;
    }
  }
  KESTROM_TRY(sync_commit(context));
  return true;
}

}  // namespace kestrom::core

// The selection rules of the follow state and the group identifier checks.
#include "groups/selection.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groups/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace json = contracts::json;
namespace texts = groups_texts;

namespace {

constexpr std::string_view kFollowEnded = "follow_ended";

// A body whose `authority` reads as an editor authority with a follow generation.
bool made_under_follow_generation(const contracts::GroupWrite& write) {
  // Whatever cannot be read as an editor authority counts as false: a body that is no object, a
  // missing "authority", or one of another shape. follow_ended_writes then leaves such a write in
  // the queue.
  if (!write.body.is_object()) return false;
  const json::Value* authority = write.body.find("authority");
  if (authority == nullptr) return false;
  auto read = json::from_value<contracts::EditorAuthority>(*authority);
  return read && read->follow_generation.has_value();
}

}  // namespace

Result<std::string, SyncError> group_id_parse(std::string_view group_id) {
  if (!contracts::is_uuid(group_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroup)));
  }
  return std::string(group_id);
}

Result<std::pair<std::string, std::string>, SyncError> group_collection_ids_check(
    std::string_view group_id, std::string_view collection_id) {
  // Equality is refused as well: two well-formed ids that are the same cannot name both a group
  // and a collection.
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(collection_id) ||
      group_id == collection_id) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupOrCollection)));
  }
  return std::pair<std::string, std::string>(group_id, collection_id);
}

// Works in two passes: gather the keys that are still listed somewhere, then erase the receipts
// outside that set. A key listed by several writes keeps its receipt until the last of them no
// longer counts.
void follow_receipts_prune(contracts::FollowState& follow) {
  std::set<std::string, std::less<>> referenced;
  const auto note = [&](const contracts::GroupWrite& write) {
    referenced.insert(write.keys.begin(), write.keys.end());
  };
  for (const contracts::GroupWrite& write : follow.queue) note(write);
  // The newest writes are counted from the back. With 80 settled writes the loop starts at index
  // 30 and reads 50; with 3 it starts at the beginning, because the minimum keeps the iterator
  // from stepping before the first element.
  const std::size_t newest = std::min(follow.settled.size(), kReceiptSettledWrites);
  for (auto it = follow.settled.end() - static_cast<std::ptrdiff_t>(newest);
       it != follow.settled.end(); ++it) {
    note(*it);
  }
  for (const contracts::RetainedGroupWrite& retained : follow.retained) note(retained.write);
  std::erase_if(follow.receipts,
                [&](const auto& entry) { return !referenced.contains(entry.first); });
}

std::vector<contracts::GroupWrite> follow_ended_writes(contracts::FollowState& follow,
                                                       std::string_view group_id) {
  std::vector<contracts::GroupWrite> taken;
  std::vector<contracts::GroupWrite> kept;
  kept.reserve(follow.queue.size());
  for (contracts::GroupWrite& write : follow.queue) {
    // The decision is made before the write is moved, since a moved-from write can no longer be
    // read. Both lists are filled in queue order.
    const bool ends = write.group_id == group_id &&
                      (write.kind == contracts::FollowOperationKind::Save ||
                       group_write_is_automatic_discard(write)) &&
                      made_under_follow_generation(write) && !write.uncertain;
    (ends ? taken : kept).push_back(std::move(write));
  }
  // The queue gets its remaining writes back before the taken ones are settled. The outcome is set
  // ahead of follow_settled_push, so the write is settled with it and the returned copy carries it
  // too.
  follow.queue = std::move(kept);
  for (contracts::GroupWrite& write : taken) {
    write.outcome = std::string(kFollowEnded);
    follow_settled_push(follow, write);
  }
  return taken;
}

// A discard with an empty `supersedes` is not automatic: it counts as a pending write in
// skill_group_writes, and follow_ended_writes leaves it queued.
bool group_write_is_automatic_discard(const contracts::GroupWrite& write) {
  return write.kind == contracts::FollowOperationKind::Discard && !write.supersedes.empty();
}

// Stopping a group covers each of its skills, even those with no entry of their own in `skills`.
bool group_exclusions_contain(const GroupExclusions& exclusions, std::string_view group_id,
                              std::string_view skill_id) {
  return exclusions.groups.contains(std::string(group_id)) ||
         exclusions.skills.contains({std::string(group_id), std::string(skill_id)});
}

// Testing the skill id here is what lets group_writes_select dereference it straight after this
// returns true.
bool group_write_exclusions_apply(const contracts::GroupWrite& write) {
  return (write.kind == contracts::FollowOperationKind::Save ||
          group_write_is_automatic_discard(write)) &&
         write.skill_id;
}

std::vector<std::string> group_writes_select(const contracts::FollowState& follow,
                                             const GroupExclusions& exclusions,
                                             std::string_view group_id,
                                             std::span<const contracts::FollowOperationKind> kinds,
                                             const GroupWriteAccept& accept) {
  std::vector<std::string> selected;
  for (const contracts::GroupWrite& write : follow.queue) {
    if (write.blocked || write.outcome) continue;
    // The exclusions are looked up by the write's own group, not by the `group_id` argument, which
    // may be empty to mean every group.
    if (group_write_exclusions_apply(write) &&
        group_exclusions_contain(exclusions, write.group_id, *write.skill_id)) {
      continue;
    }
    if (!group_id.empty() && write.group_id != group_id) continue;
    if (std::find(kinds.begin(), kinds.end(), write.kind) == kinds.end()) continue;
    // Runs last, so the predicate sees only writes that passed all the other tests. An empty
    // std::function is tested first because calling one throws.
    if (accept && !accept(write)) continue;
    // Ids are returned, not pointers, so the selection stays usable when the queue changes
    // afterwards.
    selected.push_back(write.id);
  }
  return selected;
}

// The pointers lead into the caller's queue and hold only until that queue is changed or moved.
std::vector<const contracts::GroupWrite*> skill_group_writes(
    std::span<const contracts::GroupWrite> queue, std::string_view skill_id) {
  std::vector<const contracts::GroupWrite*> writes;
  for (const contracts::GroupWrite& write : queue) {
    // Blocked writes and writes with an outcome are listed too, as long as they are in the queue,
    // unlike in group_writes_select. group_skill_has_pending_write therefore answers true for them
    // as well.
    if (write.skill_id == skill_id && !group_write_is_automatic_discard(write))
      writes.push_back(&write);
  }
  return writes;
}

bool group_skill_has_pending_write(const contracts::FollowState& follow,
                                   std::string_view skill_id) {
  return !skill_group_writes(follow.queue, skill_id).empty();
}

std::vector<std::string> granted_group_ids(const contracts::FollowState& follow) {
  std::vector<std::string> out;
  // Most followed groups are granted: one allocation for all of them.
  out.reserve(follow.groups.size());
  for (const auto& [group_id, group] : follow.groups) {
    if (group.grant) out.push_back(group_id);
  }
  return out;
}

std::vector<std::string> ungranted_save_groups(const contracts::FollowState& follow) {
  std::vector<std::string> out;
  for (const contracts::GroupWrite& write : follow.queue) {
    if (write.kind != contracts::FollowOperationKind::Save) continue;
    const auto group = follow.groups.find(write.group_id);
    // The missing group is tested first, as there is no entry to read a grant from. Two queued
    // saves for one such group list it twice.
    if (group == follow.groups.end() || !group->second.grant) out.push_back(write.group_id);
  }
  return out;
}

std::set<std::string> pending_unfollow_groups(std::span<const contracts::GroupWrite> queue) {
  std::set<std::string> out;
  for (const contracts::GroupWrite& write : queue) {
    // An unfollow that already has its outcome no longer counts, even while it is still in the
    // queue.
    if (write.kind == contracts::FollowOperationKind::Unfollow && !write.outcome) {
      out.insert(write.group_id);
    }
  }
  return out;
}

std::set<std::string> queued_write_groups(std::span<const contracts::GroupWrite> queue) {
  std::set<std::string> out;
  for (const contracts::GroupWrite& write : queue) out.insert(write.group_id);
  return out;
}

std::vector<std::pair<std::string, contracts::FollowedGroup>> followed_groups_drop_stale(
    contracts::FollowState& follow, const std::set<std::string>& keep) {
  std::vector<std::pair<std::string, contracts::FollowedGroup>> removed;
  for (auto it = follow.groups.begin(); it != follow.groups.end();) {
    const contracts::FollowedGroup& group = it->second;
    const bool folder_left =
        std::any_of(group.skills.begin(), group.skills.end(),
                    [](const auto& entry) { return platform::path_exists(entry.second.folder); });
    // One reason is enough to keep the entry. While a skill folder remains on disk the entry has
    // to stay, because it holds the record of where that folder is.
    if (group.grant || keep.contains(it->first) || folder_left) {
      ++it;
      continue;
    }
    // The value is moved out before the erase destroys it; erase then gives the next valid
    // iterator, which is why the loop header does not advance.
    removed.emplace_back(it->first, std::move(it->second));
    it = follow.groups.erase(it);
  }
  return removed;
}

std::set<std::string> head_skill_ids(std::span<const contracts::GroupHead> heads) {
  std::set<std::string> ids;
  for (const contracts::GroupHead& head : heads) ids.insert(head.skill_id);
  return ids;
}

std::set<std::string> lost_save_changes(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::set<std::string> changed;
  // With before {a:1, b:2, c:3} and after {a:1, b:9, d:4} the result is {b, d}: b has another
  // conflict and d is new. Walking only `after` is what leaves c out.
  for (const auto& [skill_id, conflict_id] : after) {
    const auto earlier = before.find(skill_id);
    if (earlier == before.end() || earlier->second != conflict_id) changed.insert(skill_id);
  }
  return changed;
}

std::vector<PendingGroupApplyAt> pending_group_applies(const contracts::FollowState& follow) {
  std::vector<PendingGroupApplyAt> found;
  for (const auto& [group_id, group] : follow.groups) {
    for (const auto& [skill_id, skill] : group.skills) {
      if (skill.pending_apply) found.push_back({group_id, skill_id, *skill.pending_apply});
    }
  }
  return found;
}

void adoption_failures_prune(contracts::FollowState& follow) {
  std::erase_if(follow.adoption_failures, [&](const auto& entry) {
    const auto transfer = follow.transfers.find(entry.first);
    // The first test guards the second: a transfer that is gone has no state to read.
    return transfer == follow.transfers.end() ||
           transfer->second.state != contracts::LocalTransferState::Pending;
  });
}

std::vector<const contracts::GroupSkill*> cleanup_pending_skills(
    const contracts::FollowedGroup& group) {
  std::vector<const contracts::GroupSkill*> pending;
  for (const auto& [skill_id, skill] : group.skills) {
    // The status is tested first, so the disk is looked at for retired skills only. The returned
    // pointers lead into `group` and hold while its skills are unchanged.
    if (skill.status == contracts::GroupSkillStatus::Retired &&
        platform::path_exists(skill.folder)) {
      pending.push_back(&skill);
    }
  }
  return pending;
}

// Reads only the stops set skill by skill. A group stopped as a whole can give an empty list here;
// group_exclusions_contain takes both into account.
std::vector<std::string> stopped_group_skills(const GroupExclusions& exclusions,
                                              std::string_view group_id) {
  std::vector<std::string> stopped;
  for (const auto& [group, skill_id] : exclusions.skills) {
    if (group == group_id) stopped.push_back(skill_id);
  }
  return stopped;
}

}  // namespace kestrom::core

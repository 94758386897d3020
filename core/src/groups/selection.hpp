// Which records of the follow state a group step takes up, and the checks of group identifiers
// coming in from outside. Pure rules over the loaded follow state: durable once the caller
// commits the partition.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Which queued writes of a send are taken.
using GroupWriteAccept = std::function<bool(const contracts::GroupWrite&)>;

// The settled writes whose receipts stay: the newest this many.
inline constexpr std::size_t kReceiptSettledWrites = 50;

// A canonical lower-case UUID, unchanged; Protocol "invalid group" otherwise.
Result<std::string, SyncError> group_id_parse(std::string_view group_id);
// Two canonical UUIDs that differ; Protocol "invalid group or collection" otherwise.
Result<std::pair<std::string, std::string>, SyncError> group_collection_ids_check(
    std::string_view group_id, std::string_view collection_id);

// Drops every receipt that no queued write, none of the 50 newest settled writes and no retained
// write lists among its keys.
void follow_receipts_prune(contracts::FollowState& follow);

// Takes out of the queue, in queue order, the ended group's saves and superseding discards made
// under a follow-generation authority that are not uncertain; each is settled "follow_ended" and
// handed back. Every other write keeps its place.
std::vector<contracts::GroupWrite> follow_ended_writes(contracts::FollowState& follow,
                                                       std::string_view group_id);

// A discard that supersedes conflicts: the merge's own clean-up, queued without the person.
bool group_write_is_automatic_discard(const contracts::GroupWrite& write);
// Whether the group or this skill of it is stopped on this computer.
bool group_exclusions_contain(const GroupExclusions& exclusions, std::string_view group_id,
                              std::string_view skill_id);
// Whether the exclusions decide on the write: a save or a superseding discard of a skill.
bool group_write_exclusions_apply(const contracts::GroupWrite& write);
// The ids of the queued writes the group write sender takes up, in queue order: not blocked nor
// answered, of the group when one is given (an empty id gives every group), of one of the kinds
// (none gives nothing), not held back by the exclusions, and accepted (an empty predicate accepts
// every write).
std::vector<std::string> group_writes_select(const contracts::FollowState& follow,
                                             const GroupExclusions& exclusions,
                                             std::string_view group_id,
                                             std::span<const contracts::FollowOperationKind> kinds,
                                             const GroupWriteAccept& accept);

// The queued writes of the skill, of any group, in queue order, without the superseding discards
// (the merge's own clean-up).
std::vector<const contracts::GroupWrite*> skill_group_writes(
    std::span<const contracts::GroupWrite> queue, std::string_view skill_id);
// Whether a queued write of the skill waits: skill_group_writes lists one.
bool group_skill_has_pending_write(const contracts::FollowState& follow, std::string_view skill_id);

// The groups that have a grant, in id order.
std::vector<std::string> granted_group_ids(const contracts::FollowState& follow);
// The group of every queued save whose group is missing or has no grant, in queue order, repeats
// kept.
std::vector<std::string> ungranted_save_groups(const contracts::FollowState& follow);
// The groups of the queued unfollows still without their outcome.
std::set<std::string> pending_unfollow_groups(std::span<const contracts::GroupWrite> queue);
// The groups of every queued write, of any kind and state.
std::set<std::string> queued_write_groups(std::span<const contracts::GroupWrite> queue);
// Removes every group with no grant, no queued write (`keep`) and no skill folder still on disk,
// and hands the removed entries back. A folder that cannot be examined counts as gone.
std::vector<std::pair<std::string, contracts::FollowedGroup>> followed_groups_drop_stale(
    contracts::FollowState& follow, const std::set<std::string>& keep);

// The skill ids of the heads, ordered.
std::set<std::string> head_skill_ids(std::span<const contracts::GroupHead> heads);
// The skills whose lost save's conflict (skill id to conflict id, taken before and after a step)
// is new or another: a lost save that went is not listed.
std::set<std::string> lost_save_changes(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after);

// One group skill's interrupted apply, copied out of the follow state.
struct PendingGroupApplyAt {
  std::string group_id;
  std::string skill_id;
  contracts::PendingGroupApply apply;
};
// Every group skill's pending apply, groups and skills in key order.
std::vector<PendingGroupApplyAt> pending_group_applies(const contracts::FollowState& follow);
// Drops the adoption failure counter of every transfer that is gone or no longer pending.
void adoption_failures_prune(contracts::FollowState& follow);

// The group's retired skills whose folder is still on this computer, in key order (a folder that
// cannot be examined counts as gone).
std::vector<const contracts::GroupSkill*> cleanup_pending_skills(
    const contracts::FollowedGroup& group);
// The skills of the group stopped here one by one, in skill id order.
std::vector<std::string> stopped_group_skills(const GroupExclusions& exclusions,
                                              std::string_view group_id);

}  // namespace kestrom::core

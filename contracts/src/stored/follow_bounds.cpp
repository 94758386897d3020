/*
 * Checks a whole follow state against its size limits and the rules that tie its records together,
 * and edits its write lists within those limits. The state check goes from list sizes to groups
 * and their skills, then to retained and queued writes, and ends with the transfers; the first
 * broken rule decides the message. The editing functions change the state in place and do not run
 * the check themselves.
 */
#include "kestrom/contracts/stored/follow_bounds.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "kestrom/contracts/validators.hpp"
#include "stored/checks.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {
namespace {

using detail::stored_version_in_range;

Result<void, std::string> broken(std::string_view what) {
  return unexpected(
      fmt::format(fmt::runtime(stored_texts::kFollowStateBroken), fmt::arg("what", what)));
}

// An absent hash is valid; only a present one has to be well formed.
bool optional_hash_valid(const std::optional<std::string>& hash) {
  return !hash || is_bundle_hash(*hash);
}

// The map key repeats the group's own id, and both must agree, or a lookup by key would return
// another group's record. Role, membership version and grant may each be absent.
bool group_valid(const std::string& key, const FollowedGroup& group) {
  if (key != group.group_id || !is_uuid(group.group_id)) return false;
  if (group.role && !group_role_known(*group.role)) return false;
  if (group.membership_version && !stored_version_in_range(*group.membership_version)) {
    return false;
  }
  if (group.grant && (!stored_version_in_range(group.grant->version) ||
                      !stored_version_in_range(group.grant->generation))) {
    return false;
  }
  return group.record_version >= 0;
}

bool skill_placement_valid(const FollowedGroup& group, const std::string& key,
                           const GroupSkill& skill) {
  if (key != skill.skill_id || !is_uuid(skill.skill_id)) return false;
  if (!stored_version_in_range(skill.generation)) return false;
  // A group without a folder has no skills; a skill's folder is the group's joined with its id.
  if (!group.folder) return false;
  // Compared as paths, not as strings, so a repeated separator does not make equal folders differ.
  if (std::filesystem::path(skill.folder) !=
      std::filesystem::path(*group.folder) / skill.skill_id) {
    return false;
  }
  if (!is_install_name(skill.install_name)) return false;
  // The latest head and the base, when there is one, must describe this same skill.
  if (skill.latest.skill_id != key) return false;
  if (skill.base && skill.base->skill_id != key) return false;
  return optional_hash_valid(skill.local_hash);
}

// Holds a write stored inside a pending merge to the ordinary write rules first, then to narrower
// ones: it must target the skill that holds the merge and be a save or a discard.
bool merge_write_valid(const FollowedGroup& group, const GroupSkill& skill,
                       const GroupWrite& write) {
  if (!group_write_check(write)) return false;
  if (write.group_id != group.group_id || write.skill_id != skill.skill_id) return false;
  if (write.kind != FollowOperationKind::Save && write.kind != FollowOperationKind::Discard) {
    return false;
  }
  // Not sent yet: the merge's writes are queued only once the apply completes.
  return write.step == 0 && !write.uncertain && !write.blocked && !write.outcome;
}

// A lost save is checked whenever present, while the merge rules apply only if a pending apply
// carries a merge.
bool skill_merge_valid(const FollowedGroup& group, const GroupSkill& skill) {
  if (skill.lost_save && !lost_save_valid(*skill.lost_save)) return false;
  if (skill.pending_apply && skill.pending_apply->merge) {
    const PendingGroupMerge& merge = *skill.pending_apply->merge;
    if (merge.replaces && !is_uuid(*merge.replaces)) return false;
    if (merge.supersedes && !is_uuid(*merge.supersedes)) return false;
    // At most five writes may wait in one merge: a queue of 5 passes and one of 6 fails.
    if (merge.queue.size() > 5) return false;
    for (const GroupWrite& write : merge.queue) {
      if (!merge_write_valid(group, skill, write)) return false;
    }
  }
  return skill.merged_conflicts <= 5;
}

}  // namespace

Result<void, std::string> transfers_bounds_check(const FollowState& follows) {
  // An absent transfer_after is accepted, but "0" is refused although it is sequence text, so a
  // stored position is always a later one.
  if (follows.transfer_after &&
      (!is_sequence_text(*follows.transfer_after) || *follows.transfer_after == "0")) {
    return broken(stored_texts::kFollowTransfers);
  }
  if (follows.transfers.size() > kFollowTransfersMax ||
      follows.adoption_failures.size() > kFollowAdoptionFailuresMax) {
    return broken(stored_texts::kFollowTransfers);
  }
  // Each transfer is filed under its own group skill id, so the key must match the record.
  for (const auto& [key, local] : follows.transfers) {
    if (key != local.transfer.group_skill_id || !skill_transfer_check(local.transfer)) {
      return broken(stored_texts::kFollowTransfer);
    }
  }
  return {};
}

// Returns at the first failure, so the order of the checks decides which message is seen. Sizes
// come first, which bounds the work done on the write lists.
Result<void, std::string> follow_state_bounds_check(const FollowState& follows) {
  if (follows.queue.size() > kFollowQueueMax || follows.settled.size() > kFollowSettledMax ||
      follows.retained.size() > kFollowRetainedMax) {
    return broken(stored_texts::kFollowBoundsExceeded);
  }
  // Groups and their skills in id order: each group's skills before the next group.
  for (const auto& [group_key, group] : follows.groups) {
    if (!group_valid(group_key, group)) return broken(stored_texts::kFollowGroup);
    for (const auto& [skill_key, skill] : group.skills) {
      if (!skill_placement_valid(group, skill_key, skill)) {
        return broken(stored_texts::kFollowSkillPlacement);
      }
      if (!skill_merge_valid(group, skill)) return broken(stored_texts::kFollowSkillMerge);
    }
  }
  // One set spans the retained and queued writes, so an id may appear only once across both. It
  // holds views into follows, which must not change while the set is in use. Settled writes are
  // not entered.
  std::set<std::string_view> seen;
  for (const RetainedGroupWrite& retained : follows.retained) {
    KESTROM_TRY(group_write_check(retained.write));
    // A retained write must still carry its block.
    if (!retained.write.blocked || !optional_hash_valid(retained.local_hash) ||
        !seen.insert(retained.write.id).second) {
      return broken(stored_texts::kFollowRetainedWrite);
    }
  }
  for (const GroupWrite& write : follows.queue) {
    // Tested before the write's own rules, so a repeated id is reported as a duplicate even if the
    // write is also malformed.
    if (!seen.insert(write.id).second) return broken(stored_texts::kFollowDuplicateWrite);
    KESTROM_TRY(group_write_check(write));
  }
  return transfers_bounds_check(follows);
}

// Appends the newest write at the back and drops the oldest from the front once the limit is
// passed. A list already at the limit has an excess of 1 and loses its first entry.
// follow_receipts_prune relies on this order.
void follow_settled_push(FollowState& follows, GroupWrite write) {
  follows.settled.push_back(std::move(write));
  if (follows.settled.size() > kFollowSettledMax) {
    const auto excess = static_cast<std::ptrdiff_t>(follows.settled.size() - kFollowSettledMax);
    follows.settled.erase(follows.settled.begin(), follows.settled.begin() + excess);
  }
}

// Moves the write with this id out of the queue, or returns none and leaves the queue alone. The
// caller then owns the only copy and must store it, for instance with follow_settled_push, or it
// is lost.
std::optional<GroupWrite> follow_queue_take_settling(FollowState& follows, std::string_view id) {
  const auto found = std::find_if(follows.queue.begin(), follows.queue.end(),
                                  [&](const GroupWrite& write) { return write.id == id; });
  if (found == follows.queue.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  GroupWrite write = std::move(*found);
  follows.queue.erase(found);
  // A write that is being settled is no longer in doubt; its other fields keep their values.
  write.uncertain = false;
  return write;
}

// Drops receipts whose key no remembered write uses. Queued and retained writes all protect their
// keys, but settled ones only while they are among the newest. Run it after the lists have
// changed, since it judges by their present contents.
void follow_receipts_prune(FollowState& follows) {
  std::set<std::string> needed;
  const auto keep = [&](const GroupWrite& write) {
    needed.insert(write.keys.begin(), write.keys.end());
  };
  for (const GroupWrite& write : follows.queue) keep(write);
  std::size_t kept = 0;
  // Walks from the back, where the newest settled writes are, and stops at the limit or at the
  // front.
  for (auto it = follows.settled.rbegin();
       it != follows.settled.rend() && kept < kFollowReceiptSettledKept; ++it, ++kept) {
    keep(*it);
  }
  for (const RetainedGroupWrite& retained : follows.retained) keep(retained.write);
  std::erase_if(follows.receipts, [&](const auto& entry) { return !needed.contains(entry.first); });
}

// Only the id is set, and it is not checked here; group_valid refuses a group whose id is not a
// UUID.
FollowedGroup followed_group_new(std::string_view group_id) {
  FollowedGroup group;
  group.group_id = std::string(group_id);
  return group;
}

}  // namespace kestrom::contracts

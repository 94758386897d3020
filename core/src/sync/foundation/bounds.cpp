// The load check of a stored partition document: the one place that decides whether a document
// read back from `sync_partitions` may be used. The checks run in this order and the first
// failure ends the check; nothing of a failing document is returned and nothing is repaired.
//   1. the text parses as a Partition             RecoveryRequired "sync state cannot be read: ..."
//   2. schema, issuer, account and device          AccountMismatch
//   3. sizes of the follow state's write lists     "followed group state: exceeds its bounds"
//   4. each followed group, in id order            "...: group"
//   5.   each of its skills' placement             "...: skill placement"
//   6.   each of its skills' merge state           "...: skill merge"
//   7. the retained writes, in order               the write's own error, or "...: retained write"
//   8. the queued writes, in order                 "...: duplicate write", or the write's own error
//   9. the transfers                               "...: transfers" / "...: transfer"
//  10. the hub restore approval                    "hub restore approval is invalid"
//  11. the parsed document is returned
#include <filesystem>
#include <set>

#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/state/shared_texts.hpp"
#include "kestrom/core/sync.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace texts = sync_texts;
using contracts::FollowedGroup;
using contracts::FollowState;
using contracts::GroupSkill;
using contracts::GroupWrite;

namespace {

constexpr std::size_t kQueuedWritesMax = 1000;
constexpr std::size_t kSettledWritesMax = 200;
constexpr std::size_t kRetainedWritesMax = 1000;
constexpr std::size_t kTransfersMax = 1000;
constexpr std::size_t kAdoptionFailuresMax = 1000;
constexpr std::size_t kMergeQueueMax = 5;
constexpr std::uint32_t kMergedConflictsMax = 5;

bool version_number(std::int64_t value) { return value >= 1 && value <= 2'147'483'647; }

SyncError breach(std::string_view what) {
  return SyncError::recovery_required(texts::followed_group_state(what));
}

Result<void, SyncError> write_check(const GroupWrite& write) {
  if (auto checked = contracts::group_write_check(write); !checked) {
    return unexpected(SyncError::recovery_required(std::move(checked).error()));
  }
  return {};
}

bool group_valid(const std::string& key, const FollowedGroup& group) {
  return key == group.group_id && contracts::is_uuid(group.group_id) &&
         (!group.role || contracts::group_role_known(*group.role)) &&
         (!group.membership_version || version_number(*group.membership_version)) &&
         (!group.grant ||
          (version_number(group.grant->version) && version_number(group.grant->generation))) &&
         group.record_version >= 0;
}

bool placement_valid(const FollowedGroup& group, const std::string& key, const GroupSkill& skill) {
  if (key != skill.skill_id || !contracts::is_uuid(skill.skill_id) ||
      !version_number(skill.generation) || !group.folder) {
    return false;
  }
  // Compared component by component: the group's folder joined with the skill id.
  if (std::filesystem::path(skill.folder) !=
      std::filesystem::path(*group.folder) / skill.skill_id) {
    return false;
  }
  return contracts::is_install_name(skill.install_name) && skill.latest.skill_id == key &&
         (!skill.base || skill.base->skill_id == key) &&
         (!skill.local_hash || contracts::is_bundle_hash(*skill.local_hash));
}

bool merge_write_valid(const FollowedGroup& group, const GroupSkill& skill, const GroupWrite& w) {
  using Kind = contracts::FollowOperationKind;
  return contracts::group_write_check(w).has_value() && w.group_id == group.group_id &&
         w.skill_id == skill.skill_id && (w.kind == Kind::Save || w.kind == Kind::Discard) &&
         w.step == 0 && !w.uncertain && !w.blocked && !w.outcome;
}

bool merge_state_valid(const FollowedGroup& group, const GroupSkill& skill) {
  if (skill.lost_save && !contracts::lost_save_valid(*skill.lost_save)) return false;
  if (skill.pending_apply && skill.pending_apply->merge) {
    const auto& merge = *skill.pending_apply->merge;
    if ((merge.replaces && !contracts::is_uuid(*merge.replaces)) ||
        (merge.supersedes && !contracts::is_uuid(*merge.supersedes)) ||
        merge.queue.size() > kMergeQueueMax) {
      return false;
    }
    for (const GroupWrite& write : merge.queue) {
      if (!merge_write_valid(group, skill, write)) return false;
    }
  }
  return skill.merged_conflicts <= kMergedConflictsMax;
}

Result<void, SyncError> follow_state_check(const FollowState& follows) {
  // 3.
  if (follows.queue.size() > kQueuedWritesMax || follows.settled.size() > kSettledWritesMax ||
      follows.retained.size() > kRetainedWritesMax) {
    return unexpected(breach(texts::kBreachBounds));
  }
  // 4-6: a group's skills are checked before the next group.
  for (const auto& [group_key, group] : follows.groups) {
    if (!group_valid(group_key, group)) return unexpected(breach(texts::kBreachGroup));
    for (const auto& [skill_key, skill] : group.skills) {
      if (!placement_valid(group, skill_key, skill)) {
        return unexpected(breach(texts::kBreachSkillPlacement));
      }
      if (!merge_state_valid(group, skill)) return unexpected(breach(texts::kBreachSkillMerge));
    }
  }
  // 7.
  std::set<std::string_view> seen;
  for (const auto& retained : follows.retained) {
    KESTROM_TRY(write_check(retained.write));
    if (!retained.write.blocked ||
        (retained.local_hash && !contracts::is_bundle_hash(*retained.local_hash)) ||
        !seen.insert(retained.write.id).second) {
      return unexpected(breach(texts::kBreachRetainedWrite));
    }
  }
  // 8.
  for (const GroupWrite& write : follows.queue) {
    if (!seen.insert(write.id).second) return unexpected(breach(texts::kBreachDuplicateWrite));
    KESTROM_TRY(write_check(write));
  }
  // 9. "0" is no transfer cursor.
  if ((follows.transfer_after &&
       !contracts::is_canonical_positive_integer(*follows.transfer_after)) ||
      follows.transfers.size() > kTransfersMax ||
      follows.adoption_failures.size() > kAdoptionFailuresMax) {
    return unexpected(breach(texts::kBreachTransfers));
  }
  for (const auto& [key, local] : follows.transfers) {
    if (key != local.transfer.group_skill_id ||
        !contracts::skill_transfer_check(local.transfer).has_value()) {
      return unexpected(breach(texts::kBreachTransfer));
    }
  }
  return {};
}

Result<contracts::Partition, SyncError> partition_bounds_check_parsed(
    Result<contracts::Partition, contracts::json::ReadError> parsed, std::string_view issuer,
    const std::optional<contracts::Account>& expected) {
  // 1.
  if (!parsed) {
    return unexpected(
        SyncError::recovery_required(state_texts::sync_state_unreadable(parsed.error().display())));
  }
  // 2.
  if (!contracts::partition_identity_matches(*parsed, issuer, expected)) {
    return unexpected(SyncError::account_mismatch());
  }
  // 3-9.
  KESTROM_TRY(follow_state_check(parsed->follows));
  // 10.
  if (parsed->hub_restore_approval &&
      !contracts::hub_restore_approval_valid(*parsed->hub_restore_approval)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kHubRestoreApprovalInvalid)));
  }
  // 11.
  return std::move(*parsed);
}

}  // namespace

Result<contracts::Partition, SyncError> partition_bounds_check(
    std::string_view document, std::string_view issuer,
    const std::optional<contracts::Account>& expected) {
  return partition_bounds_check_parsed(contracts::partition_document_parse(document), issuer,
                                       expected);
}

Result<contracts::Partition, SyncError> partition_bounds_check_reusing(
    std::string_view document, std::string_view issuer,
    const std::optional<contracts::Account>& expected, contracts::PartitionReadCache& cache,
    contracts::Partition* held) {
  if (held == nullptr) {
    return partition_bounds_check_parsed(
        contracts::partition_document_parse_reusing(document, cache), issuer, expected);
  }
  std::vector<std::size_t> taken;
  auto checked = partition_bounds_check_parsed(
      contracts::partition_document_parse_reusing(document, cache, *held, taken), issuer, expected);
  // The caller keeps the partition it held when the document is refused.
  if (!checked) contracts::partition_members_put_back(cache, taken, *held);
  return checked;
}

Result<std::optional<std::string>, SyncError> hub_history_minimum(
    const contracts::Partition& partition) {
  auto minimum = contracts::hub_history_minimum(partition.highest_acknowledged_sequence,
                                                partition.hub_restore_approval);
  if (!minimum) return unexpected(SyncError::recovery_required(std::move(minimum).error()));
  return std::move(*minimum);
}

}  // namespace kestrom::core

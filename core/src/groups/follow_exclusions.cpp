// Stopping a followed group on this computer, whole or skill by skill, and including it again.
// The exclusion rows and their partition are sync's; this decides what a change may do.
#include <optional>
#include <string>
#include <string_view>

#include "groups/texts.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"

namespace kestrom::core {

namespace texts = groups_texts;

// Checks a stop or include request against the followed groups and the current exclusion rows,
// then hands the change to sync_exclusions_replace. Without a skill id the request covers the
// whole group, with one just that skill. The hint and the rows are touched only after the checks
// pass. The two wrappers below differ only in the direction they pass.
Result<void, SyncError> group_exclusion_set(SyncContext& context, std::string_view group_id,
                                            const std::optional<std::string>& skill_id,
                                            GroupExclusionChange change) {
  if (!contracts::is_uuid(group_id) || (skill_id && !contracts::is_uuid(*skill_id))) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupOrSkill)));
  }
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // This iterator is used again for the hint below, so nothing in between may reload the partition
  // or erase the group.
  const auto followed = partition->follows.groups.find(std::string(group_id));
  if (followed == partition->follows.groups.end()) {
    return unexpected(SyncError::local_conflict(std::string(texts::kGroupNotFollowed)));
  }
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(const GroupExclusions exclusions,
                     sync_exclusions_read(context, context.issuer, account.account_id));
  const bool whole_stopped = exclusions.groups.contains(std::string(group_id));
  // One skill cannot be included while the whole group is stopped; the group has to be included
  // first. Stopping a skill in that state is still let through.
  if (skill_id && change == GroupExclusionChange::Include && whole_stopped) {
    return unexpected(SyncError::local_conflict(std::string(texts::kWholeGroupStopped)));
  }
  // A skill counts as stopped only by its own row, even when the whole group is stopped.
  const bool stopped_now =
      skill_id ? exclusions.skills.contains({std::string(group_id), *skill_id}) : whole_stopped;
  // Repeats succeed without writing: Stop when stopped compares true with true, Include when not
  // stopped false with false.
  if (stopped_now == (change == GroupExclusionChange::Stop)) return {};
  // Set before the replace call, which receives this same partition; there is no separate commit
  // here.
  if (change == GroupExclusionChange::Include) followed->second.hinted = true;
  return sync_exclusions_replace(context, *partition, group_id, skill_id.value_or(""), change);
}

Result<void, SyncError> group_follow_stop(SyncContext& context, std::string_view group_id,
                                          const std::optional<std::string>& skill_id) {
  return group_exclusion_set(context, group_id, skill_id, GroupExclusionChange::Stop);
}

Result<void, SyncError> group_follow_include(SyncContext& context, std::string_view group_id,
                                             const std::optional<std::string>& skill_id) {
  return group_exclusion_set(context, group_id, skill_id, GroupExclusionChange::Include);
}

}  // namespace kestrom::core

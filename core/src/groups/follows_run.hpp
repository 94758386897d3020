// The follows step of every sync run: settles group applies an interruption left, resumes an
// unfinished transfer read, sends the queued follow changes, reads the account's follows and
// applies them, runs each followed group's sync pass, sends the remaining writes and commits.
// A failure of the listing or of one group is recorded in the follow state and ends nothing;
// only the run-ending errors end the step.
#pragma once

#include <span>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The listing holds at most this many follows; the state at most this many groups.
inline constexpr std::size_t kFollowSummaryLimit = 50;
inline constexpr std::size_t kFollowedGroupsLimit = 1000;

// What the follows step asks of the group placement, the group writes and the merge.
class FollowsRunSteps : public GroupWriteSender {
 public:
  // group_write_send with an empty group id sends the kinds for every group.
  // Brings one granted group's heads, revisions and skill folders up to date; commits.
  virtual Result<void, SyncError> group_skill_placement(SyncContext& context,
                                                        std::string_view group_id) = 0;
  // Completes a group merge whose install review was applied; records its own outcome.
  virtual Result<void, SyncError> group_merge_complete(
      SyncContext& context, std::string_view group_id, std::string_view skill_id,
      const contracts::PendingGroupApply& apply) = 0;
};

Result<void, SyncError> follows_run(SyncContext& context, FollowsRunSteps& steps);
// Both passes over the validated listing, then the clean-up of groups no longer followed, then a
// commit.
Result<void, SyncError> follow_summaries_apply(SyncContext& context,
                                               std::span<const contracts::FollowSummary> entries);
// Settles every group skill's pending apply by the state of its install review; commits.
Result<void, SyncError> group_applies_recover(SyncContext& context, FollowsRunSteps& steps);

}  // namespace kestrom::core

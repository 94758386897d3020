// The local view of everything this computer knows about followed groups: the reply of
// "groups.follows" and the `status` of every group change. Built from the loaded follow state and
// this computer's own group decisions; building it changes nothing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"

namespace kestrom::core {

// The view lists at most this many settled writes, newest first.
inline constexpr std::size_t kFollowsViewSettledWrites = 50;

// This computer's decisions a group report reads beside the follow state.
struct GroupReportInputs {
  const contracts::FollowState& follows;
  const GroupExclusions& exclusions;
  const GroupAgentChoices& choices;
  const std::set<std::string>& inactive;
  // Group editing is allowed on this device (the credentials carry both scopes).
  bool editing_permitted = false;
  // The context's merge memo; none counts as empty.
  const std::unordered_map<std::string, GroupMergeAttempt>* merge_attempts = nullptr;
};

struct FollowsView {
  bool available = false;
  bool editing_permitted = false;
  std::optional<std::string> failure_code;
  std::optional<std::string> transfer_failure;
  std::optional<std::int64_t> summarized_at;
  std::vector<contracts::json::Value> groups;
  std::vector<contracts::json::Value> writes;
  std::vector<contracts::json::Value> transfers;

  // A host reply: members in ascending byte order.
  contracts::json::Value to_json() const;
};

// The entry of one followed group, members in ascending byte order. A retired skill's folder
// that cannot be examined counts as gone.
contracts::json::Value followed_group_report(const contracts::FollowedGroup& group,
                                             const GroupReportInputs& inputs);
// One entry per skill of the group, in skill-id order.
std::vector<contracts::json::Value> group_skill_status_entries(
    const contracts::FollowedGroup& group, const GroupReportInputs& inputs);
// The write's JSON form.
contracts::json::Value group_write_view(const contracts::GroupWrite& write);
// Appends the write's JSON form to the list; one that ended with an outcome other than
// "completed" carries, under "details", the refusal stored for its current step when there is
// one (a stored answer of status 0 whose body is JSON).
void group_write_view_with_details(const contracts::FollowState& follows,
                                   const contracts::GroupWrite& write,
                                   std::vector<contracts::json::Value>& list);
// One row per retained write, in order: its write's JSON form with the outcome "retained" and
// "localHash" the hash of the local copy when it was retained (null without one).
std::vector<contracts::json::Value> retained_write_rows(
    const std::vector<contracts::RetainedGroupWrite>& retained);
contracts::json::Value transfer_status_view(const contracts::LocalTransfer& transfer);

// Never fails: with no loaded partition every part is empty, and a local read that fails counts
// as empty.
FollowsView group_local_state_load(SyncContext& context);

}  // namespace kestrom::core

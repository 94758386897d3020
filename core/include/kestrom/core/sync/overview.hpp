// One read-only snapshot of personal sync, from which the host builds its status reports, its
// change events and its scheduling decisions. It never loads, writes or fetches anything.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"

namespace kestrom::core {

struct SyncStateOverview {
  std::optional<std::int64_t> last_completed_at;  // Unix milliseconds
  std::optional<std::int64_t> next_attempt_at;    // Unix milliseconds
  // One per skill, by skill id: the mappings, and the cloud skills without one.
  std::vector<contracts::SkillState> skills;
  std::vector<contracts::CloudSkill> cloud;
  std::vector<contracts::PendingOperation> pending;
  std::vector<contracts::PendingOperation> retained;
  std::optional<std::pair<std::string, std::string>> attached;  // account, device
  std::optional<std::string> failure_code;
  std::optional<contracts::ReceiveIssue> receiving_failure;
  std::vector<std::string> waiting;  // cloud skills waiting to be received, by id, in id order
  bool receiving_enabled = false;
  std::uint64_t receipts = 0;
  PersonalExclusions exclusions;
  bool paused = false;
  // The last run stopped at a budget of its own and the next one follows a second later.
  bool more_work = false;
};

// Whether the overview copies its `skills` and `cloud` lists or leaves them empty for a caller that
// walks them in place with the two functions below.
enum class OverviewLists : std::uint8_t { Copied, LeftOut };

SyncStateOverview sync_state_overview(SyncContext& context,
                                      OverviewLists lists = OverviewLists::Copied);

// The entries of the overview's `skills` list, in its order, lent instead of copied: each skill's
// state as the loaded partition stores it (made for a cloud skill without a mapping) and the
// status the overview shows for it. Nothing without a loaded partition.
void sync_state_overview_skills_each(
    const SyncContext& context,
    const std::function<void(const contracts::SkillState&, contracts::SkillStatus)>& each);
// The entries of the overview's `cloud` list, in its order, as the loaded partition holds them;
// they stand until the partition changes.
void sync_state_overview_cloud_each(const SyncContext& context,
                                    const std::function<void(const contracts::CloudSkill&)>& each);

// Whether every mapping and cloud record of the loaded partition is stored under its own skill's
// id, so that the two lists are in the order of their items' ids and an item is found by its key.
bool sync_state_overview_keyed_by_id(const SyncContext& context);
// The entry of the `skills` list under the key `skill_id` (a mapping's key, or a cloud record's
// without one), as sync_state_overview_skills_each lends it; false when there is none.
bool sync_state_overview_skill_entry(
    const SyncContext& context, const std::string& skill_id,
    const std::function<void(const contracts::SkillState&, contracts::SkillStatus)>& each);
// The entry of the `cloud` list under the key `skill_id`, as the loaded partition holds it.
const contracts::CloudSkill* sync_state_overview_cloud_record(const SyncContext& context,
                                                              const std::string& skill_id);

// The receive failures the loaded partition holds, by skill id: the `skills` entries of cloud
// skills without a mapping show them. None without a loaded partition.
const std::map<std::string, contracts::ReceiveIssue>* sync_state_overview_receive_issues(
    const SyncContext& context);

// Where the loaded document stands (PartitionWritePoint); none while it holds changes not stored.
std::optional<PartitionWritePoint> sync_partition_write_point(const SyncContext& context);
// The ids of the skills whose mapping, cloud record or queued operations the writes of the text
// after `point` changed: any other skill's entries are as they were at `point`. None when those
// writes are not all known (another context or document, or a write that did not list them).
std::optional<std::set<std::string, std::less<>>> sync_skills_rewritten_since(
    const SyncContext& context, const PartitionWritePoint& point);

}  // namespace kestrom::core

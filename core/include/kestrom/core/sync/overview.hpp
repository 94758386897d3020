// One read-only snapshot of personal sync, from which the host builds its status reports, its
// change events and its scheduling decisions. It never loads, writes or fetches anything.
#pragma once

#include <cstdint>
#include <optional>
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
  std::vector<std::string> waiting;  // cloud skills waiting to be received, by id
  bool receiving_enabled = false;
  std::uint64_t receipts = 0;
  PersonalExclusions exclusions;
  bool paused = false;
  // The last run stopped at a budget of its own and the next one follows a second later.
  bool more_work = false;
};

SyncStateOverview sync_state_overview(SyncContext& context);

}  // namespace kestrom::core

// Keeping a blocked group change: the person stops its retries, the write moves from the follow
// queue to the retained list with the digest of the skill's folder, and the skill shows that the
// change was kept, so a later edit starts a new change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The stored group skill, changed in place; null without a skill id, a loaded partition, the
// group or the skill.
contracts::GroupSkill* group_skill_find(SyncContext& context, std::string_view group_id,
                                        const std::optional<std::string>& skill_id);

// Retains the blocked write with this id; retaining it again is no change. Commits, and puts
// the document back as it was when the commit fails.
Result<void, SyncError> group_write_retain(SyncContext& context, std::string_view operation_id);

}  // namespace kestrom::core

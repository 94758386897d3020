// The questions the receiving steps ask of the loaded partition and of a failure: whether a skill
// is claimed by pending sync work or a followed group, and whether a stored receive issue still
// holds for a revision. Whether a placement failure ends the step is sync_error_ends_pass.
#pragma once

#include <string_view>

#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A followed group's skill.
bool skill_in_follow_state(const SyncContext& context, std::string_view skill_id);
// A queued or retained group move takes the skill as its source, or a transfer from it is still
// pending: the group follows own the skill for now, so the personal sync steps leave it alone.
bool skill_has_pending_sync(const SyncContext& context, std::string_view skill_id);
// The issue is not "name_in_use" and names this revision.
bool receive_issue_current(std::string_view revision_id, const contracts::ReceiveIssue& issue);

// The retry decision of the sync cycle: busy, unavailable and transport failures retry; a
// service error only for a retryable rate limit or outage, or an expired cursor once a snapshot
// was asked for.
bool sync_error_is_retryable(bool needs_snapshot, const SyncError& error);

}  // namespace kestrom::core

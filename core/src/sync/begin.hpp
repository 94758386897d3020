// The settling of received revisions whose install was recorded (a PendingApply committed in the
// partition) but not finished: rolled forward, rolled back, or left marked for recovery.
#pragma once

#include <string_view>

#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// Writes the outcome of an applied install into the loaded partition (the skill's mapping, the
// account record, the merge outcome, its blocked queue entries retained). RecoveryRequired
// "apply without a skill" for a copy apply, "the installed folder has no local identity" when
// no skill record names the installed folder. Does not commit.
Result<void, SyncError> pending_apply_finish(SyncContext& context,
                                             const contracts::PendingApply& pending);

// The same for a copy apply under `skill_id`: binds the copy and queues its content as a new
// skill with the copy's metadata. RecoveryRequired "the copy has no local identity", "copy
// without metadata", or the snapshot load's message. Does not commit.
Result<void, SyncError> pending_copy_finish(SyncContext& context, std::string_view skill_id,
                                            const contracts::PendingApply& pending);

// Settles every recorded pending apply in key order, then commits once; with none it returns at
// once without a commit.
Result<void, SyncError> pending_applies_recover(SyncContext& context);

}  // namespace kestrom::core

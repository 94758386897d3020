// The two halves of a received apply, for callers that record the intents of several applies in
// one commit before installing any of them (the placement pass). The commit between the halves
// is the caller's: an install must not start before its intent is stored.
#pragma once

#include <optional>

#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/core/sync/receiving.hpp"

namespace kestrom::core {

// Checks the plan once more, creates its install review and records the intent in the loaded
// partition (the mapping created as pending when the skill has none). Does not commit; a refusal
// changes nothing in the partition.
Result<contracts::PendingApply, SyncError> received_apply_intent_record(
    SyncContext& context, const ApplyPlan& plan,
    const std::optional<contracts::PendingMerge>& merge);

// Runs the install of a recorded, committed intent and finishes it in the loaded partition,
// without committing. On an install failure the stored partition is read back and every stored
// intent settled (that recovery commits), and the install's error is returned.
Result<void, SyncError> received_apply_install(SyncContext& context, const ApplyPlan& plan,
                                               const contracts::PendingApply& pending);

}  // namespace kestrom::core

// Finding the person's edits in a followed group's skill folders: each changed folder is shared
// as a save, held for the person's decision, accepted as the group's newest version, left to the
// merge, or marked with what stops it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Whether this pass's merge takes the changed skill (a merge candidate that carries a lost
// save and was not tried with this very content); the folder digest is given.
using GroupMergeTakes =
    std::function<bool(const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
                       std::string_view folder_digest)>;

// Holds a changed copy for the person's decision: `hold` and `keptHash` set, and the skill
// marked needsAttention with the question ("sensitive_content" or "changed_before_editing").
void group_skill_hold(SyncContext& context, std::string_view group_id, std::string_view skill_id,
                      std::string_view code, std::string_view held_hash);

// Scans every live skill of the group in id order; only a failed save enqueue or the final
// commit ends it.
Result<void, SyncError> group_local_scan(SyncContext& context, std::string_view group_id,
                                         const GroupExclusions& exclusions,
                                         const GroupMergeTakes& merge_takes);

}  // namespace kestrom::core

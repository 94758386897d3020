// One group head judged against this computer's copy of its skill: the head recorded, a folder
// that already holds the group's version taken over, an untouched copy replaced through an install
// review, a changed copy left alone and flagged, a copy edited in an earlier follow refused; the
// install of a group version, its settling, the note of a stopped skill's head, and the share of a
// held change with the group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A failed install is settled through the follows run's steps, which record a merge's outcome.
class FollowsRunSteps;

// A group holds at most this many skill records; a new head past it is refused.
inline constexpr std::size_t kGroupSkillRecordsLimit = 4096;

// Judges one head; what it only records stays in the loaded document for the caller's commit.
Result<void, SyncError> group_head_reconcile(SyncContext& context, std::string_view group_id,
                                             const std::filesystem::path& group_folder,
                                             std::int64_t follow_generation,
                                             const contracts::GroupHead& head,
                                             FollowsRunSteps& run_steps);

// The engine's placement of new heads together (GroupPassSteps::group_new_heads_place): those
// with no record, no transfer and no folder here are downloaded one after another and installed
// as one install batch, their pending applies committed once before it; the settled records ride
// on the pass's next commit.
Result<std::map<std::string, std::optional<SyncError>>, SyncError> group_new_heads_place(
    SyncContext& context, std::string_view group_id, const std::filesystem::path& group_folder,
    std::int64_t follow_generation, std::span<const contracts::GroupHead> heads,
    FollowsRunSteps& run_steps);

// Records the head of a skill stopped here, and takes over a folder that already holds exactly
// that version; places nothing and commits nothing; failures are dropped.
void group_stopped_head_note(SyncContext& context, std::string_view group_id,
                             const std::filesystem::path& group_folder,
                             std::int64_t follow_generation, const contracts::GroupHead& head);

// Installs the fetched group version into the skill's folder through an install review, unless
// the folder changed from `seen_hash` meanwhile ("{installName} changed while updating; it is not
// overwritten"). The pending apply is committed before the review is applied, so a kill in
// between is settled from the review's own state by the next run.
Result<void, SyncError> group_version_install(
    SyncContext& context, std::string_view group_id, const std::filesystem::path& group_folder,
    const contracts::GroupHead& head, const contracts::Bundle& bundle,
    const std::optional<std::string>& seen_hash,
    const std::optional<contracts::PendingGroupMerge>& merge, FollowsRunSteps& run_steps);

// The record after its install was applied: base, local hash and install name from the pending
// apply, installed, the failure and conflict fields cleared. A merged apply is the merge's own.
void group_apply_settle(SyncContext& context, std::string_view group_id, std::string_view skill_id,
                        const contracts::PendingGroupApply& apply);

// "groups.skill.share": sends a held change to the group as a save, after scanning it again for
// secrets unless the person already answered that question. The queued write's id; commits.
Result<std::string, SyncError> group_skill_share(SyncContext& context, std::string_view group_id,
                                                 std::string_view skill_id);

}  // namespace kestrom::core

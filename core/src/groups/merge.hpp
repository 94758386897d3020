// The group merge: a group skill this computer changed while the group moved on (a save still
// waiting in the queue, or one the group refused with "revision_conflict") is merged three ways
// against the group's newest version without asking the person when that is safe. The result is
// adopted when it equals the group's version, queued as a new save when it differs, or kept here
// for the person when it cannot be queued. A waiting save whose base content did not change is
// only rebuilt against the newest version. Also the writes a merge queues: the save of the merged
// bundle and the automatic discards of conflicts a bundle already holds.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groups/sync_pass.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A skill that settled this many lost saves by merging is left to the person until a save of it
// is accepted again.
inline constexpr std::uint32_t kGroupMergedConflictsAutomatic = 4;
inline constexpr std::uint32_t kGroupMergedConflictsMax = 5;

// The plan of one skill's merge: copies of what it is built from, the conflicts its result may
// settle, and the authority the result is sent under.
struct GroupMergeCandidate {
  contracts::GroupSkill skill;
  std::optional<contracts::LostSave> lost_save;
  std::string group_id;
  contracts::GroupHead base;
  std::string installed_hash;
  contracts::GroupHead latest;
  std::string audience;
  std::vector<contracts::GroupConflict> conflicts;
  std::optional<contracts::GroupWrite> pending_save;
  contracts::json::Value authority;
};

// The candidate when the account may edit the group, the skill is live under this follow and
// its changes take one of the two shapes: a lost save and nothing queued, or one untouched
// waiting save and no lost save.
std::optional<GroupMergeCandidate> merge_candidate_build(
    const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
    std::span<const contracts::GroupWrite* const> pending, bool group_editing_allowed);
// merge_candidate_build, and the group's version newer than the base.
std::optional<GroupMergeCandidate> group_merge_candidate(
    const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
    std::span<const contracts::GroupWrite* const> pending, bool group_editing_allowed);

// Notes an attempt in the context's merge memo, replacing the skill's earlier one.
void group_skill_run_note(SyncContext& context, const GroupMergeCandidate& candidate,
                          const contracts::Bundle* folder, bool final);
// Whether the memo holds a final attempt for the skill with exactly these inputs.
bool group_merge_attempt_final(const SyncContext& context, std::string_view skill_id,
                               std::string_view installed_hash, std::string_view folder_digest,
                               std::string_view group_revision_id);

// Merges the group's skills (only those given, when given); the merged set's writes are the
// caller's to send. Paused when the sync generation moves under it. Commits each skill it records.
Result<GroupMergeSets, SyncError> group_merge_pass(SyncContext& context, std::string_view group_id,
                                                   const std::optional<std::set<std::string>>& only,
                                                   const GroupExclusions& exclusions,
                                                   FollowsRunSteps& run_steps);

// The merge's completion on the loaded document (the caller commits): the waiting save it
// replaces removed, the skill moved to the group's head, and its writes queued when the queue
// has room, the replaced save was still untouched and the lost save is still the one settled;
// otherwise the result stays here as "local_changes". Never fails.
void group_merge_record(SyncContext& context, std::string_view group_id, std::string_view skill_id,
                        const contracts::GroupHead& head, std::string_view result_hash,
                        const contracts::PendingGroupMerge& merge);

// What a merge queues: the save of the merged bundle when it differs from the group's newest
// version, else the discards of the conflicts the group's version already holds.
Result<contracts::PendingGroupMerge, SyncError> group_merge_writes(
    SyncContext& context, const GroupMergeCandidate& candidate, const contracts::Bundle& merged,
    const contracts::Bundle& group_bundle);
// The save of a merged manifest against the candidate's newest version: one key per file and two.
Result<contracts::GroupWrite, SyncError> group_merge_upload_write(
    contracts::RandomSource& random, const GroupMergeCandidate& candidate,
    const contracts::ValidatedManifest& merged);
// An automatic discard for each conflict whose candidate's changes the target already holds; a
// conflict whose stored manifests are missing gets none.
std::vector<contracts::GroupWrite> merged_conflict_discards(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::span<const contracts::GroupConflict> conflicts, const contracts::WireManifest& target);
// merged_conflict_discards appended to the queue while it holds fewer than 1,000 writes.
void merged_conflict_discards_enqueue(SyncContext& context, std::string_view group_id,
                                      std::string_view skill_id,
                                      std::span<const contracts::GroupConflict> conflicts,
                                      const contracts::WireManifest& target);

// Whether a failed group download stops the merge pass (the service or the run is unavailable,
// or the service refused for a reason other than an absent, expired or forbidden revision);
// every other failure leaves the download as nothing.
bool group_fetch_error_stops(const SyncError& error);
template <typename T>
Result<std::optional<T>, SyncError> group_fetch_optional(Result<T, SyncError> fetched) {
  if (fetched) return std::optional<T>(std::move(*fetched));
  if (group_fetch_error_stops(fetched.error())) return unexpected(std::move(fetched).error());
  return std::optional<T>{};
}

}  // namespace kestrom::core

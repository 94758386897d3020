// The engine's steps of a group sync pass.
#include <string_view>

#include "groups/local_scan.hpp"
#include "groups/merge.hpp"
#include "groups/sync_pass.hpp"
#include "groups/write_send.hpp"
#include "kestrom/core/groups/reconcile.hpp"

namespace kestrom::core {

// Hands the scan a predicate that is asked per skill with the digest of its folder. It answers
// true when a lost save should be left to the merge, and it only reads the context.
Result<void, SyncError> EngineGroupPassSteps::group_local_scan(SyncContext& context,
                                                               std::string_view group_id,
                                                               const GroupExclusions& exclusions) {
  // A lost save the merge may settle is left to it, unless the same content was tried already.
  return core::group_local_scan(
      context, group_id, exclusions,
      [&context](const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
                 std::string_view folder_digest) {
        // The candidate is worked out afresh from the group's current state at each call, so the
        // comparison below uses the latest head as it stands now.
        const auto candidate =
            group_merge_candidate(group, skill, {}, context.group_editing_permitted);
        // With no candidate or no lost save the merge has nothing to settle here, so the skill is
        // not held back for it.
        if (!candidate || !candidate->lost_save) return false;
        // Attempts are looked up by skill id alone; the three comparisons below decide whether the
        // recorded one still applies.
        const auto tried = context.group_merge_attempts.find(skill.skill_id);
        // One difference is enough to allow another try. If the installed hash and folder digest
        // match the record but the group moved from revision r1 to r2, the answer is true; with
        // all three equal it is false, which keeps the same failed merge from being retried on
        // every pass.
        return tried == context.group_merge_attempts.end() ||
               tried->second.installed_hash != candidate->installed_hash ||
               tried->second.folder_digest != folder_digest ||
               tried->second.group_revision_id != candidate->latest.current_revision_id;
      });
}

Result<void, SyncError> EngineGroupPassSteps::group_head_reconcile(
    SyncContext& context, std::string_view group_id, const std::filesystem::path& group_folder,
    std::int64_t follow_generation, const contracts::GroupHead& head) {
  // The core:: qualifier matters here and in the methods below: the unqualified name would find
  // this member first, not the free function that does the work.
  return core::group_head_reconcile(context, group_id, group_folder, follow_generation, head,
                                    run_steps_);
}

Result<std::map<std::string, std::optional<SyncError>>, SyncError>
EngineGroupPassSteps::group_new_heads_place(SyncContext& context, std::string_view group_id,
                                            const std::filesystem::path& group_folder,
                                            std::int64_t follow_generation,
                                            std::span<const contracts::GroupHead> heads) {
  // Passes on this object's run_steps_, the same member the reconcile and the merge pass are
  // given, so the three work through one set of steps.
  return core::group_new_heads_place(context, group_id, group_folder, follow_generation, heads,
                                     run_steps_);
}

void EngineGroupPassSteps::group_stopped_head_note(SyncContext& context, std::string_view group_id,
                                                   const std::filesystem::path& group_folder,
                                                   std::int64_t follow_generation,
                                                   const contracts::GroupHead& head) {
  // Returns nothing, so unlike its neighbours it gives the caller no error to act on.
  core::group_stopped_head_note(context, group_id, group_folder, follow_generation, head);
}

Result<GroupMergeSets, SyncError> EngineGroupPassSteps::group_merge_pass(
    SyncContext& context, std::string_view group_id,
    const std::optional<std::set<std::string>>& only, const GroupExclusions& exclusions) {
  return core::group_merge_pass(context, group_id, only, exclusions, run_steps_);
}

Result<void, SyncError> EngineGroupPassSteps::group_write_send(
    SyncContext& context, std::string_view group_id,
    std::span<const contracts::FollowOperationKind> kinds, const GroupWriteAccept& accept) {
  return core::group_write_send(context, group_id, kinds, accept);
}

}  // namespace kestrom::core

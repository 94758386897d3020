// The engine's steps of a group sync pass.
#include <string_view>

#include "kestrom/core/groups/local_scan.hpp"
#include "kestrom/core/groups/merge.hpp"
#include "kestrom/core/groups/reconcile.hpp"
#include "kestrom/core/groups/sync_pass.hpp"
#include "kestrom/core/groups/write_send.hpp"

namespace kestrom::core {

namespace {

class EngineGroupPassSteps final : public GroupPassSteps {
 public:
  Result<void, SyncError> group_local_scan(SyncContext& context, std::string_view group_id,
                                           const GroupExclusions& exclusions) override {
    // A lost save the merge may settle is left to it, unless the same content was tried already.
    return core::group_local_scan(
        context, group_id, exclusions,
        [&context](const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
                   std::string_view folder_digest) {
          const auto candidate =
              group_merge_candidate(group, skill, {}, context.group_editing_permitted);
          if (!candidate || !candidate->lost_save) return false;
          const auto tried = context.group_merge_attempts.find(skill.skill_id);
          return tried == context.group_merge_attempts.end() ||
                 tried->second.installed_hash != candidate->installed_hash ||
                 tried->second.folder_digest != folder_digest ||
                 tried->second.group_revision_id != candidate->latest.current_revision_id;
        });
  }
  Result<void, SyncError> group_head_reconcile(SyncContext& context, std::string_view group_id,
                                               const std::filesystem::path& group_folder,
                                               std::int64_t follow_generation,
                                               const contracts::GroupHead& head) override {
    return core::group_head_reconcile(context, group_id, group_folder, follow_generation, head);
  }
  Result<std::map<std::string, std::optional<SyncError>>, SyncError> group_new_heads_place(
      SyncContext& context, std::string_view group_id, const std::filesystem::path& group_folder,
      std::int64_t follow_generation, std::span<const contracts::GroupHead> heads) override {
    return core::group_new_heads_place(context, group_id, group_folder, follow_generation, heads);
  }
  void group_stopped_head_note(SyncContext& context, std::string_view group_id,
                               const std::filesystem::path& group_folder,
                               std::int64_t follow_generation,
                               const contracts::GroupHead& head) override {
    core::group_stopped_head_note(context, group_id, group_folder, follow_generation, head);
  }
  Result<GroupMergeSets, SyncError> group_merge_pass(
      SyncContext& context, std::string_view group_id,
      const std::optional<std::set<std::string>>& only,
      const GroupExclusions& exclusions) override {
    return core::group_merge_pass(context, group_id, only, exclusions);
  }
  Result<void, SyncError> group_write_send(SyncContext& context, std::string_view group_id,
                                           std::span<const contracts::FollowOperationKind> kinds,
                                           const GroupWriteAccept& accept) override {
    return core::group_write_send(context, group_id, kinds, accept);
  }
};

}  // namespace

GroupPassSteps& engine_group_pass_steps() {
  static EngineGroupPassSteps steps;
  return steps;
}

}  // namespace kestrom::core

// The engine's steps of a group sync pass.
#include <string_view>

#include "kestrom/core/groups/local_scan.hpp"
#include "kestrom/core/groups/reconcile.hpp"
#include "kestrom/core/groups/sync_pass.hpp"
#include "kestrom/core/groups/write_send.hpp"

namespace kestrom::core {

namespace {

class EngineGroupPassSteps final : public GroupPassSteps {
 public:
  Result<void, SyncError> group_local_scan(SyncContext& context, std::string_view group_id,
                                           const GroupExclusions& exclusions) override {
    // Without the group merge no changed skill is left to it.
    return core::group_local_scan(context, group_id, exclusions,
                                  [](const auto&, const auto&, std::string_view) { return false; });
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
  Result<GroupMergeSets, SyncError> group_merge_pass(SyncContext&, std::string_view,
                                                     const std::optional<std::set<std::string>>&,
                                                     const GroupExclusions&) override {
    return GroupMergeSets{};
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

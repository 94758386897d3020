// The engine's own cycle passes: what a sync run does when its host brings no stand-in.
#include "cycle_internal.hpp"
#include "kestrom/core/sync/merges.hpp"

namespace kestrom::core {
namespace {

class EngineCyclePasses final : public CyclePasses {
 public:
  Result<SkillIdSet, SyncError> receive_pass(SyncContext& context) override {
    return core::receive_pass(context);
  }
  Result<SkillIdSet, SyncError> conflict_pass(SyncContext& context) override {
    return core::conflict_pass(context);
  }
  Result<void, SyncError> superseded_by_merge(SyncContext& context) override {
    return core::superseded_by_merge(context);
  }
  Result<void, SyncError> follows_run(SyncContext& context) override {
    if (context.follows_step == nullptr) return {};
    return context.follows_step->follows_run(context);
  }
  Result<void, SyncError> revision_merge(SyncContext& context, std::string_view skill_id,
                                         std::span<const contracts::SupersededConflict> superseded,
                                         const contracts::Bundle& bundle,
                                         const contracts::Base& base) override {
    return core::revision_merge(context, skill_id, superseded, bundle, base);
  }
};

}  // namespace

CyclePasses& cycle_passes_of(SyncContext& context) {
  // Stateless, so one instance serves every context and thread.
  static EngineCyclePasses engine;
  return context.cycle_passes ? *context.cycle_passes : engine;
}

}  // namespace kestrom::core

// The methods that change one skill of the account's personal sync: rename, delete, restore,
// resolve and discard queue a change that a later sync cycle sends, and answer its operation id;
// sync.removeLocal takes the skill off this computer and leaves it in the account.
//
// sync.removeLocal writes in this order:
//  1. the exclusion "removed" together with the partition in which the skill is stopped and its
//     queued changes are blocked (one transaction), so that no sync run between the steps can
//     place the skill again or send its changes;
//  2. the folder's removal through the library's journaled removal, which keeps a removed copy;
//  3. the partition with the skill's status "removedLocally".
// A failure at step 2 or 3 writes the exclusion and the partition back as they were before step
// 1, in one transaction: no exclusion is left standing for a skill that is still synced here.
#include <fmt/format.h>

#include <algorithm>

#include "kestrom/core/groups/synced_version.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/records.hpp"
#include "service/reviews.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

SyncAnswer operation_answer(Result<std::string, core::SyncError> queued) {
  if (!queued) return unexpected(host_error_from_sync(std::move(queued.error())));
  Value out = Value::object();
  out.set("operationId", Value::string(std::move(*queued)));
  return out;
}

// The exclusion change that writes back the reason a skill had before.
core::PersonalExclusionChange exclusion_change_restoring(
    const std::optional<core::SyncExclusionReason>& reason) {
  if (!reason) return core::PersonalExclusionChange::Clear;
  return *reason == core::SyncExclusionReason::Stopped ? core::PersonalExclusionChange::Stop
                                                       : core::PersonalExclusionChange::Remove;
}

std::vector<fs::path> links_other_than_folder(const core::ManagedSkill& skill) {
  std::vector<fs::path> out;
  for (const auto& location : skill.locations) {
    if (!core::path_components_equal(location, skill.folder)) out.push_back(location);
  }
  return out;
}

// The local skill that syncs the cloud skill: the signed-in account's mapping first, else the
// first stored partition that maps it.
Result<std::optional<std::string>, HostError> synced_local_id(core::SyncContext& sync,
                                                              std::string_view skill_id) {
  if (core::sync_begin(sync)) {
    if (auto partition = core::loaded_partition(sync)) {
      const auto mapping = (*partition)->mappings.find(std::string(skill_id));
      if (mapping != (*partition)->mappings.end() && mapping->second.local) {
        return std::optional<std::string>(mapping->second.local->local_id);
      }
    }
  }
  return from_library(core::local_id_for_cloud_skill(sync.engine, skill_id));
}

}  // namespace

Result<contracts::Metadata, HostError> cloud_skill_find(core::SyncContext& sync,
                                                        std::string_view skill_id) {
  // The overview reads the loaded partition only; a host that has not synced since it started
  // loads it first. A failure to load leaves the overview without account skills.
  if (!sync.partition) (void)core::sync_begin(sync);
  const core::SyncStateOverview overview = core::sync_state_overview(sync);
  const auto found = std::ranges::find_if(overview.cloud, [&](const contracts::CloudSkill& skill) {
    return skill.skill_id == skill_id;
  });
  if (found == overview.cloud.end()) return unexpected(refused(texts::kUnknownCloudSkill));
  return found->metadata;
}

SyncAnswer sync_rename_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto metadata, cloud_skill_find(sync, skill_id));
  KESTROM_TRY_ASSIGN(const auto display_name, param_required_str(params, "displayName"));
  metadata.display_name = std::string(display_name);
  // Only a string replaces the description; an empty one clears it.
  if (const Value* description = params.find("description");
      description != nullptr && description->is_string()) {
    metadata.description = std::string(description->as_string());
  }
  return operation_answer(core::sync_skill_rename(sync, skill_id, metadata));
}

SyncAnswer sync_delete_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  return operation_answer(core::sync_skill_delete(sync, skill_id));
}

SyncAnswer sync_restore_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto metadata, cloud_skill_find(sync, skill_id));
  KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
  return operation_answer(core::sync_revision_restore(sync, skill_id, revision_id, metadata));
}

SyncAnswer sync_resolve_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto metadata, cloud_skill_find(sync, skill_id));
  KESTROM_TRY_ASSIGN(const auto conflict_id, param_required_str(params, "conflictId"));
  return operation_answer(core::sync_conflict_resolve(sync, skill_id, conflict_id, metadata));
}

SyncAnswer sync_discard_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto conflict_id, param_required_str(params, "conflictId"));
  return operation_answer(core::sync_conflict_discard(sync, skill_id, conflict_id));
}

Result<std::string, core::SyncError> handle_sync_remove_local(core::SyncContext& sync,
                                                              const fs::path& home,
                                                              std::string_view skill_id,
                                                              const RemoveLocalTarget& target) {
  KESTROM_TRY(core::sync_begin(sync));
  KESTROM_TRY(core::require_no_pending_operations(sync));
  KESTROM_TRY_ASSIGN(const contracts::Account account, core::signed_in_identity(sync));
  KESTROM_TRY_ASSIGN(contracts::Partition * loaded, core::loaded_partition(sync));
  const std::string id(skill_id);
  if (!loaded->mappings.contains(id)) {
    return unexpected(core::SyncError::local_conflict(std::string(texts::kNotSyncedHere)));
  }
  KESTROM_TRY_ASSIGN(const auto reason_before,
                     core::sync_exclusion_reason(sync, sync.issuer, account.account_id, id));
  const contracts::Partition before = *loaded;

  // Step 1, on a copy: a failed write leaves the loaded partition as the stored one.
  contracts::Partition stopped = before;
  contracts::SkillState& state = stopped.mappings.at(id);
  state.enabled = false;
  state.status = contracts::SkillStatus::Stopped;
  for (contracts::PendingOperation& operation : stopped.queue) {
    if (operation.skill_id == id) operation.blocked = std::string(texts::kBlockedRemovedLocally);
  }
  KESTROM_TRY(
      core::personal_exclusion_set(sync, stopped, id, core::PersonalExclusionChange::Remove));
  *loaded = std::move(stopped);

  const auto put_back = [&](core::SyncError failure) -> Result<std::string, core::SyncError> {
    // The failure that happened is the answer, whether or not the write back succeeds: a second
    // failure of the store says nothing new to the person.
    if (core::personal_exclusion_set(sync, before, id, exclusion_change_restoring(reason_before))) {
      if (auto partition = core::loaded_partition(sync)) **partition = before;
    } else {
      (void)core::sync_reload(sync);
    }
    return unexpected(std::move(failure));
  };

  // Step 2.
  const std::vector<fs::path> links =
      target.listed ? links_other_than_folder(*target.listed) : std::vector<fs::path>{};
  auto removed = core::skill_remove(sync.engine, home, target.local_id,
                                    target.folder.filename().string(), links);
  if (!removed) return put_back(core::SyncError::local(std::move(removed.error())));

  // Step 3.
  KESTROM_TRY_ASSIGN(loaded, core::loaded_partition(sync));
  if (const auto mapping = loaded->mappings.find(id); mapping != loaded->mappings.end()) {
    mapping->second.status = contracts::SkillStatus::RemovedLocally;
  }
  if (auto committed = core::sync_commit(sync); !committed) {
    return put_back(std::move(committed.error()));
  }
  return std::move(removed->removed_id);
}

SyncAnswer sync_remove_local_method(core::SyncContext& sync, const fs::path& home,
                                    const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto local_id, synced_local_id(sync, skill_id));
  if (!local_id) return unexpected(refused(texts::kNoLocalFolderSyncs));
  KESTROM_TRY_ASSIGN(auto inventory, from_library(core::managed_skills_list(sync.engine, home)));
  RemoveLocalTarget target{*local_id, {}, std::nullopt};
  for (auto& skill : inventory.skills) {
    if (skill.local_id == *local_id) {
      target.listed = std::move(skill);
      break;
    }
  }
  KESTROM_TRY_ASSIGN(target.folder,
                     from_library(core::skill_folder_path(sync.engine.store(), *local_id)));
  // Nothing outside the library home is ever removed for a client.
  KESTROM_TRY(library_home_path_check(home, target.folder));
  auto removed_id = handle_sync_remove_local(sync, home, skill_id, target);
  if (!removed_id) return unexpected(host_error_from_sync(std::move(removed_id.error())));
  Value out = Value::object();
  KESTROM_TRY_ASSIGN(auto folder, path_to_json_string(target.folder));
  out.set("removed", std::move(folder));
  out.set("removedId", Value::string(std::move(*removed_id)));
  return out;
}

namespace {

// {"message","operationId","outcome"}, the id null when nothing was applied.
Value synced_version_json(const core::SyncedVersionNotice& notice) {
  Value out = Value::object();
  out.set("message", Value::string(notice.message));
  out.set("operationId", notice.operation_id ? Value::string(*notice.operation_id) : Value());
  out.set("outcome", Value::string(notice.outcome));
  return out;
}

// The personal form: the repository's version used in place of the change kept here, and sent
// at once unless the person paused sync.
ArmResult synced_version_use_personal(ArmContext& context, core::SyncContext& sync,
                                      const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  std::optional<std::string> conflict_id;
  if (const Value* given = params.find("conflictId"); given != nullptr && !given->is_null()) {
    KESTROM_TRY_ASSIGN(const auto text, param_required_str(params, "conflictId"));
    conflict_id = std::string(text);
  }
  auto notice = core::use_synced_version(sync, skill_id, conflict_id);
  if (!notice) return unexpected(host_error_from_sync(std::move(notice.error())));
  if (notice->operation_id) {
    status_changed_emit(context.host, {"library"}, "sync.useSyncedVersion");
    if (!context.host.user_paused.load()) {
      // The cycle's outcome is its own events'; the answer is the version's.
      (void)sync_cycle_run(context.host, context.handlers, sync, SyncTrigger::Manual);
    }
  }
  return synced_version_json(*notice);
}

// The group form: the kept change is set aside, one sync cycle runs whatever the person's pause
// (the discard has to reach the group), and the notice tells what came of it.
ArmResult synced_version_use_group(ArmContext& context, core::SyncContext& sync,
                                   const Value& params) {
  if (!sync.group_sync_enabled) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kGroupsNotAvailable));
  }
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  std::optional<std::string> conflict_id;
  if (const Value* given = params.find("conflictId"); given != nullptr && !given->is_null()) {
    KESTROM_TRY_ASSIGN(const auto text, param_required_str(params, "conflictId"));
    conflict_id = std::string(text);
  }
  auto prepared = core::group_use_synced_version(sync, group_id, skill_id, conflict_id);
  // Announced failed or not: the prepare may have queued the discard before a later step failed.
  status_changed_emit(context.host, {"groups", "library"}, "sync.useSyncedVersion");
  if (!prepared) return unexpected(host_error_from_sync(std::move(prepared.error())));
  (void)sync_cycle_run(context.host, context.handlers, sync, SyncTrigger::Manual);
  auto notice = core::group_use_synced_version_reply(sync, group_id, skill_id, *prepared);
  if (!notice) return unexpected(host_error_from_sync(std::move(notice.error())));
  return synced_version_json(*notice);
}

}  // namespace

ArmResult arm_sync_use_synced_version(ArmContext& context, const Value& params) {
  // A groupId key, whatever its value, asks for the group form, whose first check is the group
  // sync switch; the personal form reads its skill before the sign-in.
  if (params.find("groupId") != nullptr) {
    KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
    return synced_version_use_group(context, *sync, params);
  }
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return synced_version_use_personal(context, *sync, params);
}

ArmResult arm_sync_rename(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_rename_method(*sync, params);
}

ArmResult arm_sync_delete(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_delete_method(*sync, params);
}

ArmResult arm_sync_restore(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_restore_method(*sync, params);
}

ArmResult arm_sync_resolve(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_resolve_method(*sync, params);
}

ArmResult arm_sync_discard(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync,
                     sync_context_for_arm_after(context, params, {{"skillId"}, {"conflictId"}}));
  return sync_discard_method(*sync, params);
}

ArmResult arm_sync_remove_local(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_remove_local_method(*sync, context.home, params);
}

}  // namespace kestrom::host

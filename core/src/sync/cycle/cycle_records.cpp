// The records the sync run keeps beside its steps: a received account library record applied to
// its mapping and the cleanup cutoff, a failure recorded on a mapping, the cutoff map itself,
// and the bookkeeping the queue drain hands accepted changes to.
//
// Durability: nothing here commits the partition; the calling step does. The cutoff map is one
// settings row, replaced whole by one statement, so it is never half written.
#include <utility>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/receive_checks.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::SkillStatus;

std::string_view sync_trigger_text(SyncTrigger trigger) {
  switch (trigger) {
    case SyncTrigger::Startup:
      return texts::kTriggerStartup;
    case SyncTrigger::Manual:
      return texts::kTriggerManual;
    case SyncTrigger::Scheduled:
      return texts::kTriggerScheduled;
    case SyncTrigger::Hint:
      break;
  }
  return texts::kTriggerHint;
}

bool sync_run_error_is_retryable(bool partition_loaded, bool needs_snapshot,
                                 const SyncError& error) {
  // An expired cursor retries only once the run already asked for a snapshot.
  return sync_error_is_retryable(partition_loaded && needs_snapshot, error);
}

// ---- the cutoff map ----

contracts::CutoffMap cutoff_map_read(SyncContext& context) {
  auto stored = setting_get(context.engine, kSettingDeletionCleanupCutoff);
  if (!stored || !*stored) return {};
  auto map = contracts::cutoff_record_from_value(**stored);
  if (!map) return {};
  return std::move(*map);
}

Result<void, SyncError> cleanup_cutoff_write(SyncContext& context,
                                             const contracts::CutoffMap& map) {
  using contracts::json::Value;
  // Each record keeps its declared member order: establishedAt, personal, group.
  const auto texts_of = [](const std::set<std::string>& set) {
    Value array = Value::array();
    for (const std::string& text : set) array.as_array().push_back(Value::string(text));
    return array;
  };
  Value whole = Value::object();
  for (const auto& [key, record] : map) {
    Value one = Value::object();
    one.set(std::string(texts::kCutoffEstablishedAt), Value::integer(record.established_at));
    one.set(std::string(texts::kCutoffPersonal), texts_of(record.personal));
    one.set(std::string(texts::kCutoffGroup), texts_of(record.group));
    whole.set(key, std::move(one));
  }
  KESTROM_TRY(setting_put(context.engine, kSettingDeletionCleanupCutoff, whole));
  return {};
}

Result<void, SyncError> cleanup_cutoff_establish(SyncContext& context) {
  if (!context.identity || !context.partition) return {};
  contracts::CutoffMap map = cutoff_map_read(context);
  const std::string key = texts::cutoff_key(context.issuer, context.identity->account_id);
  if (map.contains(key)) return {};
  const contracts::Partition& partition = *std::as_const(context.partition);
  contracts::CutoffRecord record;
  record.established_at = context.clock.now_millis();
  for (const auto& [skill_id, mapping] : partition.mappings) {
    const auto cloud = partition.cloud.find(skill_id);
    if (mapping.status == SkillStatus::CloudDeleted ||
        (cloud != partition.cloud.end() && cloud->second.state != texts::kSkillActive)) {
      record.personal.insert(skill_id);
    }
  }
  for (const auto& [group_id, group] : partition.follows.groups) {
    for (const auto& [skill_id, skill] : group.skills) {
      if (skill.status == contracts::GroupSkillStatus::Retired) {
        record.group.insert(texts::cutoff_group_entry(group_id, skill_id));
      }
    }
  }
  map[key] = std::move(record);
  return cleanup_cutoff_write(context, map);
}

// ---- a received record ----

namespace {

// A held change that does not contradict an active skill: an unsent content change waiting for
// the person, or one this engine queued and held for its sensitive content.
bool held_change_is_harmless(const contracts::PendingOperation& operation) {
  return operation.kind == OperationKind::Content && operation.step == 0 && !operation.uncertain &&
         (*operation.blocked == texts::kBlockedUnresolvedDecision ||
          (operation.automatic && *operation.blocked == texts::kHoldSensitiveContent));
}

}  // namespace

void cloud_record_apply(SyncContext& context, const contracts::CloudSkill& skill) {
  std::optional<CutoffRead> cutoff;
  cloud_record_apply_with(context, skill, cutoff);
}

bool cloud_record_apply_with(SyncContext& context, const contracts::CloudSkill& skill,
                             std::optional<CutoffRead>& cutoff) {
  if (!context.partition) return false;
  const auto found = context.partition->mappings.find(skill.skill_id);
  return cloud_record_apply_to_mapping(
      context, skill, found == context.partition->mappings.end() ? nullptr : &found->second,
      cutoff);
}

bool cloud_record_apply_to_mapping(SyncContext& context, const contracts::CloudSkill& skill,
                                   contracts::SkillState* found,
                                   std::optional<CutoffRead>& cutoff) {
  if (!context.partition) return false;
  const bool active = skill.state == texts::kSkillActive;
  if (active && context.identity) {
    if (!cutoff) {
      cutoff = CutoffRead{cutoff_map_read(context),
                          texts::cutoff_key(context.issuer, context.identity->account_id)};
    }
    contracts::CutoffMap& map = cutoff->map;
    const auto record = map.empty() ? map.end() : map.find(cutoff->own_key);
    // A skill that comes back to life leaves the cutoff, so a later deletion is cleaned up.
    if (record != map.end() && record->second.personal.erase(skill.skill_id) > 0) {
      (void)cleanup_cutoff_write(context, map);
    }
  }
  contracts::Partition& partition = *context.partition;
  if (found == nullptr) return false;
  contracts::SkillState& mapping = *found;
  // Compared before it is copied: a page's records mostly name the revision already desired.
  const bool no_revision = skill.current_revision_id.empty();
  bool changed = no_revision ? mapping.desired_revision_id.has_value()
                             : mapping.desired_revision_id != skill.current_revision_id;
  if (changed) {
    mapping.desired_revision_id =
        no_revision ? std::nullopt : std::optional<std::string>(skill.current_revision_id);
  }
  const auto status_set = [&](SkillStatus status) {
    changed = changed || mapping.status != status;
    mapping.status = status;
  };
  if (!mapping.enabled) return changed;
  if (active) {
    for (const contracts::PendingOperation& operation : partition.queue) {
      if (operation.skill_id != skill.skill_id || !operation.blocked) continue;
      if (!held_change_is_harmless(operation)) {
        status_set(SkillStatus::Conflict);
        return changed;
      }
    }
    return changed;
  }
  status_set(SkillStatus::CloudDeleted);
  for (contracts::PendingOperation& operation : partition.queue) {
    if (operation.skill_id != skill.skill_id || operation.kind == OperationKind::Restore ||
        operation.uncertain || (operation.kind == OperationKind::Discard && operation.automatic)) {
      continue;
    }
    // A sensitive-content hold stays: replacing it would let the content go out unscanned once
    // the deletion hold is lifted.
    if (operation.blocked == texts::kHoldSensitiveContent) continue;
    changed = changed || operation.blocked != texts::kHoldCloudDeleted;
    operation.blocked = std::string(texts::kHoldCloudDeleted);
  }
  return changed;
}

// ---- failures on a mapping ----

void mapping_failure_set(SyncContext& context, std::string_view skill_id, std::string_view code,
                         std::string_view detail) {
  if (!context.partition) return;
  const auto found = context.partition->mappings.find(std::string(skill_id));
  if (found == context.partition->mappings.end()) return;
  contracts::SkillState& mapping = found->second;
  switch (mapping.status) {
    case SkillStatus::Pending:
    case SkillStatus::Installed:
    case SkillStatus::Failed:
      mapping.status = SkillStatus::Failed;
      break;
    case SkillStatus::Available:
    case SkillStatus::Stopped:
    case SkillStatus::RemovedLocally:
    case SkillStatus::CloudDeleted:
      break;
    case SkillStatus::Conflict:
    case SkillStatus::RecoveryRequired:
      // Only a folder-level note may replace another; a conflict's own code stays.
      if (mapping.failure_code != texts::kCodeGitCheckout &&
          mapping.failure_code != texts::kCodeUnsupportedEntry) {
        return;
      }
      break;
  }
  mapping.failure_code = std::string(code);
  mapping.failure_detail = std::string(detail);
}

void mapping_failure_clear(SyncContext& context, std::string_view skill_id, std::string_view code) {
  if (!context.partition) return;
  const auto found = context.partition->mappings.find(std::string(skill_id));
  if (found == context.partition->mappings.end()) return;
  contracts::SkillState& mapping = found->second;
  if (mapping.failure_code != code) return;
  mapping.failure_code.reset();
  mapping.failure_detail.reset();
  if (mapping.status == SkillStatus::Failed || mapping.status == SkillStatus::RecoveryRequired) {
    mapping.status = SkillStatus::Installed;
  }
}

// ---- the bookkeeping of accepted changes ----

Result<void, SyncError> CycleBookkeeping::revision_merge(
    SyncContext& context, std::string_view skill_id,
    std::span<const contracts::SupersededConflict> superseded, const contracts::Bundle& bundle,
    const contracts::Base& base) {
  return cycle_passes_of(context).revision_merge(context, skill_id, superseded, bundle, base);
}

void CycleBookkeeping::cloud_record_apply(SyncContext& context,
                                          const contracts::CloudSkill& skill) {
  core::cloud_record_apply(context, skill);
}

bool CycleBookkeeping::sync_error_is_retryable(bool needs_snapshot, const SyncError& error) {
  return core::sync_error_is_retryable(needs_snapshot, error);
}

void CycleBookkeeping::skill_failure_record(SyncContext& context, std::string_view skill_id,
                                            std::string_view code, std::string_view detail) {
  mapping_failure_set(context, skill_id, code, detail);
}

}  // namespace kestrom::core

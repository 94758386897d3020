// The end of a sync run as others see it: deletion cleanup of skills deleted elsewhere, and the
// device status report the service shows on the person's other computers.
//
// Durability:
//   1. Cleanup reads the person's preference first; a preference that cannot be read stops the
//      step with an error before any candidate is looked at, so nothing is deleted on a fault.
//   2. Each skill removed elsewhere is archived, never deleted, by one file journal of its own:
//      the folder is renamed into the removed area, hashed again there, and then one database
//      step stores the removal row together with the sync state without the skill. A kill
//      before that step leaves the journal to move the folder back; after it, the skill is whole
//      in the archive and no longer mapped. The loaded state takes the copy only once the
//      journal is complete. Group skills follow through the context's GroupCleanup, after the
//      personal ones, with the same archive and the same order.
//   3. The status report is recorded as accepted (in memory, then in the stored document) only
//      after the service answered it.
#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/management_rules.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "sync/account_readers.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/decoders.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/partition_store.hpp"
#include "sync/receive_checks.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::SkillStatus;

// ---- deletion cleanup ----

namespace {

// The person's preference; an unreadable one is an error, never the destructive default.
Result<bool, SyncError> cleanup_preference_read(SyncContext& context) {
  auto stored = setting_get(context.engine, kSettingRemoveDeletedFromComputers);
  if (!stored) return unexpected(SyncError(std::move(stored).error()));
  if (!*stored) return true;
  if (!(*stored)->is_bool()) {
    return unexpected(
        SyncError::local(LibraryError::internal(std::string(texts::kRemoveDeletedUnreadable))));
  }
  return (*stored)->as_bool();
}

}  // namespace

namespace {

std::vector<std::string> personal_cleanup_candidates(const SyncContext& context,
                                                     const contracts::Partition& partition,
                                                     const std::set<std::string>& before_cutoff) {
  std::vector<std::string> out;
  for (const auto& [skill_id, mapping] : partition.mappings) {
    const auto cloud = partition.cloud.find(skill_id);
    if (!mapping.enabled || mapping.status != SkillStatus::CloudDeleted || !mapping.local ||
        mapping.pending_apply || !mapping.local_hash || cloud == partition.cloud.end() ||
        cloud->second.state == texts::kSkillActive || before_cutoff.contains(skill_id) ||
        queue_has_op_for(partition.queue, skill_id) ||
        queue_has_uncertain_op_for(partition.retained, skill_id)) {
      continue;
    }
    // A queued or retained group move of the skill, or a transfer recorded from it.
    if (skill_has_pending_sync(context, skill_id) || skill_in_follow_state(context, skill_id)) {
      continue;
    }
    out.push_back(skill_id);
  }
  return out;
}

std::vector<GroupCleanupCandidate> group_cleanup_candidates(
    const contracts::FollowState& follows, const std::set<std::string>& before_cutoff) {
  std::vector<GroupCleanupCandidate> out;
  for (const auto& [group_id, group] : follows.groups) {
    for (const auto& entry : group.skills) {
      // Named apart from the pair: lambdas below capture it.
      const std::string& skill_id = entry.first;
      const contracts::GroupSkill& skill = entry.second;
      if (skill.status != contracts::GroupSkillStatus::Retired || !skill.failure_code) continue;
      contracts::CleanupReason reason;
      if (*skill.failure_code == texts::kGroupDeletedFromGroup) {
        reason = contracts::CleanupReason::DeletedFromGroup;
      } else if (*skill.failure_code == texts::kGroupRemovedFromGroup) {
        reason = contracts::CleanupReason::RemovedFromGroup;
      } else {
        continue;
      }
      if (before_cutoff.contains(texts::cutoff_group_entry(group_id, skill_id)) ||
          skill.kept_hash || skill.conflict_id || skill.pending_apply || !skill.local_hash) {
        continue;
      }
      const bool written = std::any_of(
          follows.queue.begin(), follows.queue.end(), [&](const contracts::GroupWrite& write) {
            return write.skill_id == skill_id &&
                   !(write.kind == contracts::FollowOperationKind::Discard &&
                     !write.supersedes.empty());
          });
      const bool retained =
          std::any_of(follows.retained.begin(), follows.retained.end(),
                      [&](const auto& kept) { return kept.write.skill_id == skill_id; });
      if (written || retained || !platform::path_exists(skill.folder)) continue;
      out.push_back({group_id, skill_id, reason});
    }
  }
  return out;
}

// Whether cleanup may act at all: a hub passes; a service must have group sync and a transfer
// list read to its end, since a skill moved into a group is deleted from the account too.
Result<bool, SyncError> cleanup_gate_open(SyncContext& context, const GenerationGuard& guard) {
  if (context.issuer.starts_with(texts::kHubIssuerPrefix)) return true;
  if (!context.group_sync_enabled || context.transfer_list == nullptr) return false;
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (partition->follows.transfer_failure) return false;
  if (context.transfers_complete) return true;
  KESTROM_TRY_ASSIGN(const bool read_to_end, context.transfer_list->transfers_fetch(context));
  if (!guard.holds()) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  return read_to_end && context.transfers_complete && !partition->follows.transfer_failure;
}

bool transfer_claims(const contracts::FollowState& follows, std::string_view skill_id) {
  return std::any_of(follows.transfers.begin(), follows.transfers.end(), [&](const auto& entry) {
    return entry.second.transfer.source_skill_id == skill_id;
  });
}

std::string cleanup_display_name(SyncContext& context, const contracts::Partition& partition,
                                 std::string_view skill_id,
                                 const contracts::LocalBinding& binding) {
  if (auto name = managed_skill_md_read(context.engine, binding.local_id)) return *name;
  if (const auto cloud = partition.cloud.find(std::string(skill_id));
      cloud != partition.cloud.end() && !cloud->second.metadata.display_name.empty()) {
    return cloud->second.metadata.display_name;
  }
  return binding.name;
}

bool cleanup_failure_stops_run(const SyncError& error) {
  const LibraryError* core = error.library_error();
  return core != nullptr && (core->kind() == LibraryErrorKind::RecoveryRequired ||
                             core->kind() == LibraryErrorKind::IncompatibleState);
}

// Archives one personal skill when its folder still holds what sync last placed. True when it
// was archived; a failure that must stop the run is returned, any other skips the skill.
Result<bool, SyncError> personal_skill_archive(SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (skill_has_pending_sync(context, skill_id) || transfer_claims(partition->follows, skill_id)) {
    return false;
  }
  const auto found = partition->mappings.find(std::string(skill_id));
  if (found == partition->mappings.end() || !found->second.local || !found->second.local_hash) {
    return false;
  }
  const contracts::LocalBinding binding = *found->second.local;
  const std::string expected = *found->second.local_hash;
  const std::filesystem::path folder = std::filesystem::path(binding.root) / binding.name;

  // Resolved against its recorded identity and reviewed: a replaced folder, or one that git
  // manages (the index-aware check), stays.
  auto in_git = mapped_skill_scan(context.engine, binding);
  if (!in_git || *in_git) return false;
  auto review = folder_review(folder.parent_path(), binding.name);
  if (!review || !*review || (*review)->in_git_checkout) return false;
  auto bundle = mapped_skill_manifest(context.engine, binding);
  if (!bundle || contracts::manifest_digest(bundle->manifest()) != expected) return false;

  CleanupArchiveRequest request;
  request.folder = folder;
  request.local_id = binding.local_id;
  request.expected_hash = expected;
  request.display_name = cleanup_display_name(context, *partition, skill_id, binding);
  request.skill_id = std::string(skill_id);
  request.home = context.home;
  request.reason = contracts::CleanupReason::DeletedRemotely;

  contracts::Partition copy = *partition;
  copy.mappings.erase(std::string(skill_id));
  copy.receive_issues.erase(std::string(skill_id));
  KESTROM_TRY_ASSIGN(PartitionSqlStep step, partition_save(context.engine.store(), copy));
  request.forward.push_back(std::move(step.forward));
  request.undo = std::move(step.undo);

  auto archived = cleanup_folder_archive(context.engine, request);
  if (!archived) {
    SyncError error(std::move(archived).error());
    if (cleanup_failure_stops_run(error)) return unexpected(std::move(error));
    return false;
  }
  *partition = std::move(copy);
  return true;
}

}  // namespace

Result<std::uint64_t, SyncError> deletion_cleanup_run(SyncContext& context,
                                                      const GenerationGuard& guard) {
  (void)removed_skills_prune(context.engine, sync_now_seconds(context));
  KESTROM_TRY_ASSIGN(const bool allowed, cleanup_preference_read(context));
  if (!allowed) return std::uint64_t{0};
  KESTROM_TRY(cleanup_cutoff_establish(context));
  // Read in place: a run with nothing to clean up leaves the document the one its last commit
  // stored.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  if (!context.identity) return std::uint64_t{0};
  const contracts::CutoffMap map = cutoff_map_read(context);
  const auto record = map.find(texts::cutoff_key(context.issuer, context.identity->account_id));
  const std::set<std::string> no_entries;
  const std::vector<std::string> personal = personal_cleanup_candidates(
      context, *partition, record != map.end() ? record->second.personal : no_entries);
  const std::vector<GroupCleanupCandidate> group = group_cleanup_candidates(
      partition->follows, record != map.end() ? record->second.group : no_entries);
  if (personal.empty() && group.empty()) return std::uint64_t{0};
  KESTROM_TRY_ASSIGN(const bool open, cleanup_gate_open(context, guard));
  if (!open) return std::uint64_t{0};

  std::uint64_t archived = 0;
  for (const std::string& skill_id : personal) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    KESTROM_TRY_ASSIGN(const bool moved, personal_skill_archive(context, skill_id));
    if (moved) context.deletion_cleanup_count = ++archived;
  }
  context.deletion_cleanup_count = archived;
  // A group skill's archive records the library home for its restore; without one, and without
  // the group follows, group skills stay where they are.
  if (group.empty() || !context.home || context.group_cleanup == nullptr) return archived;
  KESTROM_TRY_ASSIGN(const std::uint64_t removed,
                     context.group_cleanup->group_removals_run(context, guard, group));
  context.deletion_cleanup_count = archived + removed;
  return archived + removed;
}

// ---- the device status report ----

namespace {

DeviceStatus status_word(const contracts::Partition& partition, std::string_view word) {
  DeviceStatus status;
  if (partition.last_completed_at)
    status.last_completed_sync_at = *partition.last_completed_at / 1000;
  status.sync_state = std::string(word);
  return status;
}

}  // namespace

std::optional<DeviceStatus> device_status_compute(SyncContext& context, bool user_paused) {
  if (!context.partition || !context.identity) return std::nullopt;
  // Read only, so that its count of changes stays as the last commit left it.
  const contracts::Partition& partition = *std::as_const(context.partition);
  if (user_paused) return status_word(partition, texts::kStatePaused);
  if (context.last_failure_code) {
    if (*context.last_failure_code == texts::kCodeSignInRequired) return std::nullopt;
    if (context.last_failure_retryable) return std::nullopt;
    DeviceStatus failed = status_word(partition, texts::kStateFailed);
    failed.failure_code = std::string(failure_category(*context.last_failure_code));
    return failed;
  }
  if (context.paused) return status_word(partition, texts::kStatePaused);
  if (!partition.last_completed_at) return std::nullopt;
  PersonalExclusions excluded;
  if (auto read = signed_in_personal_exclusions(context)) excluded = std::move(*read);
  for (const auto& [skill_id, mapping] : partition.mappings) {
    if (mapping.enabled && !excluded.contains(skill_id) &&
        mapping.status == SkillStatus::Conflict) {
      return status_word(partition, texts::kStateConflict);
    }
  }
  const bool queued =
      std::any_of(partition.queue.begin(), partition.queue.end(),
                  [](const auto& op) { return op.kind != contracts::OperationKind::Ack; });
  const bool mapping_pending =
      std::any_of(partition.mappings.begin(), partition.mappings.end(), [&](const auto& entry) {
        const contracts::SkillState& m = entry.second;
        return m.enabled && !excluded.contains(entry.first) &&
               (m.status == SkillStatus::Pending || m.pending_apply.has_value());
      });
  // A retained change that is settled (superseded, verified, set aside...) waits for nothing.
  const bool retained_open =
      std::any_of(partition.retained.begin(), partition.retained.end(),
                  [](const auto& op) { return !contracts::retained_reason_kind(op); });
  if (queued || retained_open || mapping_pending || partition.receive_blocked ||
      !partition.follows.queue.empty()) {
    return status_word(partition, texts::kStatePending);
  }
  return status_word(partition, texts::kStateUpToDate);
}

std::string device_status_body(const DeviceStatus& status) {
  using contracts::json::Value;
  Value body = Value::object();
  body.set("failureCode", status.failure_code ? Value::string(*status.failure_code) : Value());
  body.set("lastCompletedSyncAt",
           status.last_completed_sync_at
               ? Value::string(texts::utc_seconds_text(*status.last_completed_sync_at))
               : Value());
  body.set("syncState", Value::string(status.sync_state));
  return contracts::json::to_json(body);
}

namespace {

Result<void, SyncError> device_status_remember(SyncContext& context, const DeviceStatus& status) {
  context.device_report = {};
  context.next_report_at.reset();
  const contracts::Reported reported{status.sync_state, status.failure_code};
  if (context.partition) context.partition->reported = reported;
  if (!require_no_pending_operations(context) || !context.identity) return {};
  KESTROM_TRY_ASSIGN(contracts::Partition stored,
                     partition_load_or_new(context.engine, context.issuer, *context.identity,
                                           PartitionStoreDocuments{}));
  stored.reported = reported;
  return partition_upsert(context.engine.store(), stored);
}

std::int64_t report_delay_millis(const HostedResponse& response) {
  constexpr std::int64_t kLeast = 300'000;
  constexpr std::int64_t kMost = 86'400'000;
  std::int64_t delay = kLeast;
  if (auto envelope = decode_error_envelope(response.body);
      envelope && envelope->error.retry_after_seconds) {
    const std::int64_t seconds = *envelope->error.retry_after_seconds;
    delay = seconds > kMost / 1000 ? kMost : seconds * 1000;
  } else if (const auto header = response.headers.find(std::string(texts::kRetryAfterHeader));
             header != response.headers.end()) {
    std::string text = header->second;
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    std::int64_t seconds = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (failed == std::errc() && end == text.data() + text.size() && !text.empty()) {
      delay = seconds > kMost / 1000 ? kMost : seconds * 1000;
    }
  }
  return std::clamp(delay, kLeast, kMost);
}

}  // namespace

Result<bool, SyncError> device_status_report(SyncContext& context, bool user_paused) {
  const std::int64_t now = context.clock.now_millis();
  if (context.next_report_at && now < *context.next_report_at) return false;
  const std::optional<DeviceStatus> status = device_status_compute(context, user_paused);
  if (!status) return false;
  if (const auto& reported = std::as_const(context.partition)->reported;
      reported && reported->sync_state == status->sync_state &&
      reported->failure_code == status->failure_code) {
    return false;
  }
  const std::string body = device_status_body(*status);
  if (!context.device_report.pending_key || context.device_report.pending_body != body) {
    context.device_report.pending_key = contracts::new_random_id(context.random);
    context.device_report.pending_body = body;
  }
  HostedRequest request;
  request.method = "PUT";
  request.path = std::string(texts::kDeviceStatusPath);
  request.body = body;
  request.idempotency_key = context.device_report.pending_key;
  const AccountIdentity identity{context.identity->account_id, context.identity->device_id};
  const GenerationGuard guard{*context.generation, context.generation->load()};
  auto answered = request_execute(context.service, request, identity, guard);
  if (!answered) {
    const SyncError& error = answered.error();
    if (error.kind() != SyncError::Kind::Paused && error.kind() != SyncError::Kind::Transport) {
      context.device_report = {};
    }
    if (error.kind() != SyncError::Kind::Paused) context.next_report_at = now + 300'000;
    return unexpected(std::move(answered).error());
  }
  const HostedResponse& response = *answered;
  if (response.status == 200) {
    KESTROM_TRY(device_status_remember(context, *status));
    KESTROM_TRY_ASSIGN(contracts::json::Value reply,
                       protocol_on_failure(decode_json_value(response.body)));
    const contracts::json::Value* device = reply.find(texts::kDeviceIdKey);
    if (!device || !device->is_string() || device->as_string() != identity.device) {
      return unexpected(SyncError::protocol(std::string(texts::kStatusOtherDevice)));
    }
    return true;
  }
  if (response.status == 429 || response.status >= 500) {
    context.next_report_at = now + report_delay_millis(response);
    return unexpected(SyncError::unavailable(texts::service_answered(response.status)));
  }
  KESTROM_TRY(device_status_remember(context, *status));
  if (auto envelope = decode_error_envelope(response.body)) {
    return unexpected(SyncError::remote(std::move(envelope->error)));
  }
  return unexpected(SyncError::protocol(texts::service_answered(response.status)));
}

}  // namespace kestrom::core

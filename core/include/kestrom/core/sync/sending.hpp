// The sending half of personal sync: the drain of the outgoing change queue, the sensitive-content
// check of a change before it leaves the computer, and the per-skill actions the host offers
// (restore, rename, delete, resolve, discard, upload reviews, binding approval).
//
// The steps of the receiving half and of the sync cycle that sending calls are seams here
// (SkillDownloads, RemovedRevisions, SyncCycleSteps) on the SyncContext (`downloads`,
// `removed_revisions`, `cycle_steps`). Without its own downloads or removed revisions a context
// uses this engine's receiving half; without cycle steps it refuses the step that needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/contracts/wire/operation_receipt.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/removed.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

using SkillIdSet = std::set<std::string, std::less<>>;

// ---- seams of the receiving half and the sync cycle ----

// One record read by its path, and a whole revision downloaded and verified.
class SkillDownloads {
 public:
  virtual ~SkillDownloads() = default;
  virtual Result<contracts::CloudSkill, SyncError> cloud_skill_get(SyncContext& context,
                                                                   std::string_view path) = 0;
  virtual Result<contracts::Upload, SyncError> upload_get(SyncContext& context,
                                                          std::string_view path) = 0;
  virtual Result<contracts::OperationReceipt, SyncError> operation_receipt_fetch(
      SyncContext& context, std::string_view path) = 0;
  // Files whose size and digest match an entry of `reuse` are taken from there.
  virtual Result<contracts::Bundle, SyncError> revision_bundle_fetch(
      SyncContext& context, std::string_view skill_id, std::string_view revision_id,
      std::span<const contracts::Bundle> reuse) = 0;
};

// The removed revisions of a skill.
class RemovedRevisions {
 public:
  virtual ~RemovedRevisions() = default;
  // The whole list at `path`, every page.
  virtual Result<std::vector<contracts::RemovedRevision>, SyncError> removed_list_fetch(
      SyncContext& context, std::string_view path) = 0;
  // A restore answered `revision_expired`: the revision it restores is gone.
  virtual Result<void, SyncError> revision_removed_apply(SyncContext& context,
                                                         std::size_t queue_index,
                                                         std::string_view key,
                                                         const contracts::RemoteError& error) = 0;
};

// The bookkeeping of the sync cycle that an accepted change hands over to.
class SyncCycleSteps {
 public:
  virtual ~SyncCycleSteps() = default;
  // Merges the local change with the newer revision the superseded conflicts name.
  virtual Result<void, SyncError> revision_merge(
      SyncContext& context, std::string_view skill_id,
      std::span<const contracts::SupersededConflict> superseded, const contracts::Bundle& bundle,
      const contracts::Base& base) = 0;
  virtual void cloud_record_apply(SyncContext& context, const contracts::CloudSkill& skill) = 0;
  virtual bool sync_error_is_retryable(bool needs_snapshot, const SyncError& error) = 0;
  virtual void skill_failure_record(SyncContext& context, std::string_view skill_id,
                                    std::string_view code, std::string_view detail) = 0;
};

// ---- the queue drain ----

// Which queued operations one drain takes up; only operations without `blocked` qualify.
struct QueueSelection {
  enum class Form : std::uint8_t { OnlySkills, AllExceptSkills };
  enum class Kinds : std::uint8_t { Every, AcknowledgementsOnly };
  Form form = Form::AllExceptSkills;
  Kinds kinds = Kinds::Every;
  const SkillIdSet* skills = nullptr;  // borrowed; null reads as the empty set

  static QueueSelection only_skills(const SkillIdSet& skills) {
    return {Form::OnlySkills, Kinds::Every, &skills};
  }
  static QueueSelection all_except_skills(const SkillIdSet& skills) {
    return {Form::AllExceptSkills, Kinds::Every, &skills};
  }
  static QueueSelection acknowledgements_only() {
    return {Form::AllExceptSkills, Kinds::AcknowledgementsOnly, nullptr};
  }
};

// At most this many requests are prepared in one drain.
inline constexpr std::uint32_t kQueueStepBudget = 1024;

// Sends the selected operations' steps, committing the partition after every change of queue
// state, so a stop at any instant leaves a queue the next drain continues without sending a
// change twice. Ends with the first error that stops the queue; operations the service refuses
// for good are blocked with the refusal's code and the drain goes on.
Result<void, SyncError> queue_drain(SyncContext& context, const QueueSelection& selection);

// Whether a drain ended at its step budget: its operations wait for the next drain, none was
// refused.
bool queue_drain_stopped_at_budget(const SyncError& error);

// Drops the stored answers no queued or retained operation holds a key of, once more than 256
// of them have gathered. Does not commit.
void receipts_prune(SyncContext& context);

// ---- the sensitive-content check of a change ----

// The candidate's findings less those an earlier version already held (same category, same
// matched text), at most 20 with `truncated` past them; its unscanned files less those an
// earlier version held with the same bytes at the same path. Earlier versions are named by
// bundle hash and read from the snapshot store; one that cannot be read or does not match its
// hash counts as absent. Never fails.
SensitiveScan sensitive_scan_change(const contracts::Bundle& candidate, EngineState& engine,
                                    std::span<const std::optional<std::string>> base_hashes);
// The same with one earlier version in hand (read, not kept) before the named ones.
SensitiveScan sensitive_scan_received(const contracts::Bundle& candidate, EngineState& engine,
                                      const contracts::Bundle& in_hand,
                                      std::span<const std::string> base_hashes);
// Whether the change brings a finding, or a file that could not be scanned, that the baseline
// does not hold.
bool skill_has_sensitive_content(SyncContext& context, const contracts::Bundle& change,
                                 const std::optional<std::string>& baseline_hash);

// ---- per-skill actions for the host ----

// A reviewed upload of a local skill folder, kept by the host until the person applies it.
struct SyncUploadReview {
  std::string account_id;
  std::string device_id;
  contracts::LocalBinding binding;
  contracts::Bundle bundle;
  // At most 20 findings, and every file that could not be scanned.
  SensitiveScan scan;
  contracts::Metadata metadata;
  std::int64_t created_at_millis = 0;
};

// The checked copy of an account skill a queued action acts on.
Result<contracts::CloudSkill, SyncError> cloud_skill_for_action(SyncContext& context,
                                                                std::string_view skill_id);
// Each queues one operation and answers its id.
Result<std::string, SyncError> sync_conflict_resolve(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view conflict_id,
                                                     const contracts::Metadata& metadata);
Result<std::string, SyncError> sync_revision_restore(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view revision_id,
                                                     const contracts::Metadata& metadata);
Result<std::string, SyncError> sync_skill_rename(SyncContext& context, std::string_view skill_id,
                                                 const contracts::Metadata& metadata);
Result<std::string, SyncError> sync_skill_delete(SyncContext& context, std::string_view skill_id);
Result<std::string, SyncError> sync_conflict_discard(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view conflict_id);
// One revision of a skill, downloaded; nothing is queued or stored.
Result<contracts::Bundle, SyncError> skill_revision_download(SyncContext& context,
                                                             std::string_view skill_id,
                                                             std::string_view revision_id);
// The plan of installing the skill's current revision into `root`/`folder_name`; nothing is
// written or stored.
Result<ApplyPlan, SyncError> sync_install_prepare(SyncContext& context, std::string_view skill_id,
                                                  const std::filesystem::path& root,
                                                  std::string_view folder_name);
// Installs an approved plan and syncs the skill here again.
Result<void, SyncError> sync_install_review_apply(SyncContext& context, const ApplyPlan& plan);
Result<SyncUploadReview, SyncError> sync_upload_review_create(SyncContext& context,
                                                              std::string_view local_id,
                                                              const contracts::Metadata& metadata);
// The person's notes of the files the scan could not read: such a file is never counted clean.
std::vector<std::string> upload_review_notes(const SyncUploadReview& review);
// The id of the queued (or released) upload.
Result<std::string, SyncError> sync_upload_review_apply(SyncContext& context,
                                                        std::string_view skill_id,
                                                        const SyncUploadReview& review);
Result<void, SyncError> sync_binding_approve(SyncContext& context, std::string_view skill_id);

}  // namespace kestrom::core

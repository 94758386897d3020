// The receive pass: a skill whose local edit waits in the queue while the account copy moved on
// takes the newer revision in, merged three ways with the edit, before the edit goes out.
//
// Durability: the step writes in one of three ways, each ordered by the step it calls.
//   1. A rebase of the waiting upload (only the version moved) is one commit.
//   2. A merge the folder already holds is recorded by merge_record_in_place in one commit.
//   3. A merge that changes the folder goes through received_revision_apply: the head content is
//      stored first, the intent is committed before the folder changes, and the queue is settled
//      with the outcome, so sync_begin finishes or rolls back an apply a stop interrupted.
// Any refusal before those changes nothing but the snapshot store.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/merge.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/mapped_skill_walk.hpp"
#include "sync/merge/merge_steps.hpp"
#include "sync/receive_checks.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;

bool revision_failure_passes_on(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::Busy:
    case SyncError::Kind::Paused:
    case SyncError::Kind::SignInRequired:
    case SyncError::Kind::Unavailable:
    case SyncError::Kind::Transport:
      return true;
    case SyncError::Kind::Remote: {
      const std::string& code = error.remote_error()->code;
      return code != texts::kRemoteRevisionExpired && code != texts::kRemoteNotFound;
    }
    default:
      return false;
  }
}

bool receive_failure_holds_back(const SyncError& error) {
  if (error.kind() == SyncError::Kind::InvalidBundle) return true;
  if (error.kind() != SyncError::Kind::Local) return false;
  const LibraryErrorKind kind = error.library_error()->kind();
  return kind == LibraryErrorKind::Busy || kind == LibraryErrorKind::Internal;
}

namespace {

// The next queued operation of the skill at or after `cursor`, which is left just past it.
const PendingOperation* next_operation_for_skill(std::span<const PendingOperation> queue,
                                                 std::size_t& cursor, std::string_view skill_id) {
  while (cursor < queue.size()) {
    const PendingOperation& operation = queue[cursor++];
    if (operation.skill_id == skill_id) return &operation;
  }
  return nullptr;
}

bool receivable_state(const contracts::SkillState& state) {
  if (!state.local || !state.enabled || state.pending_apply) return false;
  if (state.status == SkillStatus::CloudDeleted || state.status == SkillStatus::Conflict ||
      state.status == SkillStatus::RecoveryRequired) {
    return false;
  }
  if (state.failure_code && (*state.failure_code == texts::kCodeGitCheckout ||
                             *state.failure_code == texts::kCodeUnsupportedEntry)) {
    return false;
  }
  return state.base.revision_id && state.base.version > 0 && state.local_hash;
}

bool unstarted_automatic_upload(const PendingOperation& operation, const contracts::Base& base) {
  return operation.kind == OperationKind::Content && operation.automatic && operation.step == 0 &&
         !operation.uncertain && !operation.blocked && operation.base == base &&
         operation.bundle_hash;
}

// Only the version moved (a metadata change elsewhere): the waiting upload takes the account base.
Result<void, SyncError> waiting_upload_rebase(SyncContext& context, const ReceiveItem& item) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = std::find_if(
      partition->queue.begin(), partition->queue.end(),
      [&](const PendingOperation& operation) { return operation.id == item.operation.id; });
  if (found == partition->queue.end()) return {};
  const contracts::Base account_base = contracts::cloud_skill_base(item.skill);
  found->base = account_base;
  found->metadata = item.skill.metadata;
  if (const auto state = partition->mappings.find(item.skill_id);
      state != partition->mappings.end()) {
    state->second.base = account_base;
    state->second.desired_revision_id = item.skill.current_revision_id;
  }
  return sync_commit(context);
}

// The content the local edit was based on: its stored snapshot, or the revision downloaded
// again (reusing the folder's bytes).
Result<std::optional<contracts::Bundle>, SyncError> receive_base_content(
    SyncContext& context, const ReceiveItem& item, const contracts::Bundle& local) {
  const std::string& hash = *item.state.local_hash;
  if (auto stored = verified_snapshot_bundle(context, hash)) return stored;
  const contracts::Bundle reuse[] = {local};
  KESTROM_TRY_ASSIGN(auto fetched,
                     receive_fetch_optional(revision_bundle_fetch(
                         context, item.skill_id, *item.state.base.revision_id, reuse)));
  if (!fetched || contracts::manifest_digest(fetched->manifest()) != hash) {
    return std::optional<contracts::Bundle>();
  }
  (void)snapshot_store(context.engine, *fetched);  // a later step downloads it again
  return fetched;
}

bool sensitive_findings_new(SyncContext& context, std::string_view skill_id,
                            const contracts::Bundle& local, const std::string& local_hash,
                            const contracts::Bundle& base) {
  std::vector<std::string> earlier;
  for (const PendingOperation& operation : context.partition->queue) {
    if (operation.skill_id == skill_id && operation.bundle_hash) {
      earlier.push_back(*operation.bundle_hash);
    }
  }
  if (std::find(earlier.begin(), earlier.end(), local_hash) != earlier.end()) return false;
  const SensitiveScan scan = sensitive_scan_received(local, context.engine, base, earlier);
  return !scan.findings.empty() || !scan.not_scanned.empty();
}

void merge_decline(SyncContext& context, const ReceiveItem& item, DeclinedMerge triple) {
  context.declined_merges.insert_or_assign(item.skill_id, std::move(triple));
}

Result<ReceiveOutcome, SyncError> merged_folder_write(SyncContext& context, const ReceiveItem& item,
                                                      const GenerationGuard& guard,
                                                      contracts::Bundle merged,
                                                      const std::string& local_hash,
                                                      const contracts::PendingMerge& merge) {
  auto plan = received_revision_plan(context, item.skill, std::move(merged), item.binding.root,
                                     item.binding.name);
  if (!plan) {
    return receive_failure_holds_back(plan.error()) ? ReceiveOutcome::HeldBack
                                                    : ReceiveOutcome::Skipped;
  }
  if (!plan->binding || *plan->binding != item.binding) return ReceiveOutcome::Skipped;
  // The folder changed after it was read.
  if (plan->local_hash != local_hash) return ReceiveOutcome::HeldBack;
  auto applied = received_revision_apply(context, *plan, merge);
  if (applied) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    return ReceiveOutcome::Merged;
  }
  KESTROM_TRY(require_no_interrupted_library_change(context));
  return sync_error_is_item_local(applied.error()) ? ReceiveOutcome::HeldBack
                                                   : ReceiveOutcome::Skipped;
}

}  // namespace

Result<ReceiveOutcome, SyncError> skill_receive_step(SyncContext& context,
                                                     const ReceiveItem& item) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  auto read = mapped_skill_read(context.engine, item.binding);
  if (!read) {
    return receive_failure_holds_back(read.error()) ? ReceiveOutcome::HeldBack
                                                    : ReceiveOutcome::Skipped;
  }
  const contracts::Bundle& local = read->bundle;
  if (!item.state.local_hash || !item.state.base.revision_id) return ReceiveOutcome::Skipped;

  KESTROM_TRY_ASSIGN(const std::optional<contracts::Bundle> base,
                     receive_base_content(context, item, local));
  if (!base) return ReceiveOutcome::Skipped;
  const std::string& target = item.skill.current_revision_id;
  DeclinedMerge triple{contracts::manifest_digest(base->manifest()),
                       contracts::manifest_digest(local.manifest()), target};
  if (const auto declined = context.declined_merges.find(item.skill_id);
      declined != context.declined_merges.end() && declined->second == triple) {
    return ReceiveOutcome::Skipped;
  }
  const std::string local_hash = triple.local_hash;
  if (sensitive_findings_new(context, item.skill_id, local, local_hash, *base)) {
    merge_decline(context, item, std::move(triple));
    return ReceiveOutcome::Skipped;
  }

  KESTROM_TRY_ASSIGN(const auto head_manifest, receive_fetch_optional(revision_manifest_fetch(
                                                   context, guard, item.skill_id, target)));
  if (!head_manifest) return ReceiveOutcome::Skipped;
  const contracts::MergeOutcome outcome =
      contracts::merge_three_way(base->manifest(), local.manifest(), *head_manifest);
  const contracts::MergeOutcome::Merged* merged = outcome.merged();
  if (merged == nullptr) {
    merge_decline(context, item, std::move(triple));
    return ReceiveOutcome::Skipped;
  }
  const contracts::Bundle reuse[] = {*base, local};
  KESTROM_TRY_ASSIGN(const auto head,
                     receive_fetch_optional(revision_file_fetch(context, guard, item.skill_id,
                                                                target, *head_manifest, reuse)));
  if (!head) return ReceiveOutcome::Skipped;
  std::map<std::string, std::string> fetched;
  const auto& entries = head->manifest().manifest().files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fetched.emplace(entries[i].path, head->file_bytes()[i]);
  }
  auto assembled = contracts::merge_assemble_bundle(*merged, local, fetched);
  if (!assembled) return ReceiveOutcome::Skipped;
  if (!snapshot_store(context.engine, *head)) return ReceiveOutcome::Skipped;

  contracts::PendingMerge merge;
  merge.head_hash = contracts::manifest_digest(head->manifest());
  merge.replaces = item.operation.id;
  merge.kept = item.kept;
  if (contracts::manifest_digest(assembled->manifest()) != local_hash) {
    return merged_folder_write(context, item, guard, std::move(*assembled), local_hash, merge);
  }
  KESTROM_TRY(merge_record_in_place(context, item, *assembled, merge));
  if (!guard.holds()) return unexpected(SyncError::paused());
  return ReceiveOutcome::Merged;
}

namespace {

// A skill the receive pass takes: receivable here, with an active cloud record newer than its
// base, not a link, held by no pending move or transfer, and one queued operation of its own,
// an automatic upload not yet started on that base. `queued` is set to that operation.
bool receive_pass_takes(const SyncContext& context, const contracts::Partition& partition,
                        const std::string& id, const contracts::SkillState& state,
                        const contracts::CloudSkill& skill, const PendingOperation** queued) {
  if (!receivable_state(state) || skill.state != texts::kSkillActive) return false;
  const contracts::Base& base = state.base;
  if (contracts::cloud_skill_base_is(skill, base)) return false;
  if (skill.version <= base.version || skill.link) return false;
  if (skill_has_pending_sync(context, id)) return false;
  std::size_t cursor = 0;
  *queued = next_operation_for_skill(partition.queue, cursor, id);
  if (*queued == nullptr || !unstarted_automatic_upload(**queued, base)) return false;
  std::size_t after = cursor;
  return next_operation_for_skill(partition.queue, after, id) == nullptr;
}

}  // namespace

Result<SkillIdSet, SyncError> receive_pass(SyncContext& context) {
  // Read in place: a pass that takes nothing leaves the document as its last commit stored it.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  const GenerationGuard guard{*context.generation, context.generation->load()};
  const std::optional<std::string> last_key = mapped_skill_last(*partition);

  SkillIdSet held;
  std::optional<std::string> taken;
  while (true) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
    const PendingOperation* queued = nullptr;
    taken = mapped_cloud_skill_next(
        *partition, taken, [&](const std::string& id, const auto& state, const auto& skill) {
          return receive_pass_takes(context, *partition, id, state, skill, &queued);
        });
    if (!taken || *taken > *last_key) break;
    const std::string& id = *taken;
    const contracts::SkillState& state = partition->mappings.find(id)->second;
    const contracts::CloudSkill& skill = partition->cloud.find(id)->second;

    auto in_checkout = mapped_skill_scan(context.engine, *state.local);
    if (!in_checkout || *in_checkout) continue;

    const ReceiveItem item{skill, state, id, *state.local, *queued, std::nullopt};
    if (state.base.revision_id == skill.current_revision_id) {
      KESTROM_TRY(waiting_upload_rebase(context, item));
      continue;
    }
    KESTROM_TRY_ASSIGN(const ReceiveOutcome outcome, skill_receive_step(context, item));
    if (outcome == ReceiveOutcome::HeldBack) held.insert(id);
  }
  return held;
}

}  // namespace kestrom::core

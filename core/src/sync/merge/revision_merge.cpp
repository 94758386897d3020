// The queue after a merge of a local edit with a newer account revision.
//
// Durability: nothing here writes to disk but merge_record_in_place's one commit and the snapshot
// of a new upload, which bundle_snapshot_save stores before the upload that names it is queued.
// Every change is made to the loaded partition; when a later step fails the loaded partition is
// put back as it was, so a half-settled merge is never committed by a later step of the run.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/merge.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "sync/queued_changes.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;

namespace {

// Puts the loaded partition back as it was when this was made, unless kept.
class PartitionRestore {
 public:
  // Copies the whole partition, so it must be built before the first change to it. The partition
  // is held by reference and has to outlive this object.
  explicit PartitionRestore(contracts::Partition& partition)
      : partition_(partition), saved_(partition) {}
  PartitionRestore(const PartitionRestore&) = delete;
  PartitionRestore& operator=(const PartitionRestore&) = delete;
  // Runs on each early return that KESTROM_TRY makes, so the callers need no cleanup of their own.
  // The whole value is assigned back, so pointers and iterators into the partition don't outlast a
  // restore.
  ~PartitionRestore() {
    if (!kept_) partition_ = std::move(saved_);
  }
  void keep() { kept_ = true; }

 private:
  contracts::Partition& partition_;
  contracts::Partition saved_;
  bool kept_ = false;
};

// Saturates instead of wrapping: a count of 4294967295 stays there, where a plain increment would
// turn it into 0.
std::uint32_t merged_conflicts_raised(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// Being listed in `held` is not enough. An upload that has since left step 0, become uncertain or
// lost its block is no longer merely waiting for the decision, so it keeps its place in the queue.
bool held_upload_of(const PendingOperation& operation, std::string_view skill_id,
                    const std::vector<std::string>& held) {
  return operation.skill_id == skill_id && operation.kind == OperationKind::Content &&
         operation.blocked == texts::kBlockedUnresolvedDecision && operation.step == 0 &&
         !operation.uncertain && operation.automatic &&
         std::find(held.begin(), held.end(), operation.id) != held.end();
}

// The in-memory settlement; the callers make it all-or-nothing.
Result<void, SyncError> merge_settle_in_place(SyncContext& context, contracts::Partition& partition,
                                              std::string_view skill_id,
                                              const contracts::PendingMerge& merge,
                                              const std::optional<contracts::Bundle>& merged,
                                              const contracts::CloudSkill& skill) {
  std::vector<contracts::SupersededConflict> superseded;
  auto& queue = partition.queue;
  if (merge.kept) {
    const contracts::KeptConflict& kept = *merge.kept;
    // The refused upload must still carry the candidate revision that the conflict names. When it
    // doesn't match, nothing is set aside and `superseded` stays empty, so no later operation
    // claims to settle the conflict.
    const auto refused = std::find_if(queue.begin(), queue.end(), [&](const auto& operation) {
      return operation.id == merge.replaces && operation.skill_id == skill_id &&
             operation.blocked == texts::kCodeRevisionConflict && !operation.uncertain &&
             operation.automatic && operation.revision_id == kept.conflict.candidate_revision_id;
    });
    if (refused != queue.end()) {
      // Moved out before the erase, which invalidates `refused`. The operation lives on in
      // `retained` with its revision and bundle hash.
      PendingOperation set_aside = std::move(*refused);
      queue.erase(refused);
      superseded.push_back(kept.conflict);
      // superseded_filter selects retained uploads by this exact mark. With another text here the
      // upload would stay retained and never be looked at for removal.
      set_aside.blocked = std::string(texts::kBlockedSupersededByMerge);
      partition.retained.push_back(std::move(set_aside));
      if (const auto state = partition.mappings.find(std::string(skill_id));
          state != partition.mappings.end()) {
        state->second.merged_conflicts = merged_conflicts_raised(state->second.merged_conflicts);
      }
    }
    // Runs whether or not the refused upload was found: the merge answers the decision these
    // uploads were waiting for.
    std::erase_if(queue, [&](const PendingOperation& operation) {
      return held_upload_of(operation, skill_id, kept.held);
    });
  } else {
    // Only an upload that has taken no step and has a certain outcome may be dropped. One at step
    // 1, for example, stays queued, and the merged upload is added as well.
    const auto replaced = std::find_if(queue.begin(), queue.end(), [&](const auto& operation) {
      return operation.id == merge.replaces && operation.skill_id == skill_id &&
             operation.step == 0 && !operation.uncertain && operation.automatic;
    });
    if (replaced != queue.end()) queue.erase(replaced);
  }
  // Without a merged bundle, taking the old entries out of the queue is the whole settlement: no
  // upload and no Discard is queued.
  if (!merged) return {};
  const contracts::Base head_base = contracts::cloud_skill_base(skill);
  // The merged content is already the head's, so there is nothing to upload. Any conflict set
  // aside above is then closed by a Discard from revision_merge instead of by an upload.
  if (contracts::manifest_digest(merged->manifest()) == merge.head_hash) {
    return revision_merge(context, skill_id, superseded, *merged, head_base);
  }
  KESTROM_TRY(bundle_snapshot_save(context, skill_id, *merged, head_base, skill.metadata));
  // bundle_snapshot_save leaves its new upload at the back of the queue, so nothing may be queued
  // between the two calls. It works through `context`, which is why `partition` must be the
  // context's loaded one.
  PendingOperation& upload = partition.queue.back();
  upload.automatic = true;
  // The upload carries the conflicts it replaces; the list is empty when no refused upload was set
  // aside.
  upload.supersedes = std::move(superseded);
  return {};
}

}  // namespace

std::optional<contracts::Bundle> verified_snapshot_bundle(SyncContext& context,
                                                          std::string_view hash) {
  auto bundle = snapshot_load(context.engine, hash);
  // The digest is computed again from the loaded manifest, so a snapshot that can't be loaded and
  // one whose content doesn't match its hash give the same empty result.
  if (!bundle || contracts::manifest_digest(bundle->manifest()) != hash) return std::nullopt;
  return std::move(*bundle);
}

// Queues a Discard for each conflict whose changes `bundle` already holds. If the candidate
// changed one file from A to B, a bundle with B there leaves nothing missing and the conflict is
// discarded; a bundle still at A leaves that path missing and the conflict is skipped.
Result<void, SyncError> revision_merge(SyncContext& context, std::string_view skill_id,
                                       std::span<const contracts::SupersededConflict> superseded,
                                       const contracts::Bundle& bundle,
                                       const contracts::Base& base) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  for (const contracts::SupersededConflict& conflict : superseded) {
    const auto candidate = verified_snapshot_bundle(context, conflict.candidate_hash);
    const auto candidate_base = verified_snapshot_bundle(context, conflict.base_hash);
    // Without both snapshots it can't be shown that the changes are held, so the conflict gets no
    // Discard and the loop goes on to the next.
    if (!candidate || !candidate_base) continue;
    const auto missing = contracts::merge_path_changes(candidate_base->manifest(),
                                                       candidate->manifest(), bundle.manifest());
    if (!missing.empty()) continue;
    // A failure here leaves the Discards of earlier conflicts in the queue, since this function
    // restores nothing. merge_settle and merge_record_in_place undo them through PartitionRestore.
    KESTROM_TRY_ASSIGN(PendingOperation discard,
                       operation_new(OperationKind::Discard, skill_id, base, std::nullopt,
                                     conflict.conflict_id, context.random));
    discard.automatic = true;
    // conflict_named_elsewhere reads this list, so while the Discard is queued the superseded step
    // passes over the retained upload of the same conflict.
    discard.supersedes = {conflict};
    partition->queue.push_back(std::move(discard));
  }
  return {};
}

// Settles in memory only and commits nothing: on success the changes stay in the loaded partition
// for the caller's next commit.
Result<void, SyncError> merge_settle(SyncContext& context, std::string_view skill_id,
                                     const contracts::PendingMerge& merge,
                                     const std::optional<contracts::Bundle>& merged,
                                     const contracts::CloudSkill& skill) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  PartitionRestore restore(*partition);
  KESTROM_TRY(merge_settle_in_place(context, *partition, skill_id, merge, merged, skill));
  restore.keep();
  return {};
}

Result<void, SyncError> merge_record_in_place(SyncContext& context, const ReceiveItem& item,
                                              const contracts::Bundle& merged,
                                              const contracts::PendingMerge& merge) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const contracts::CloudSkill& skill = item.skill;
  // The same comparison decides in merge_settle_in_place whether an upload is queued, so the
  // status becomes Pending exactly when there is one to send.
  const bool same = contracts::manifest_digest(merged.manifest()) == merge.head_hash;
  // A failed settle or commit leaves the loaded partition as the last commit wrote it.
  PartitionRestore restore(*partition);
  if (const auto found = partition->mappings.find(item.skill_id);
      found != partition->mappings.end()) {
    contracts::SkillState& state = found->second;
    state.base = contracts::cloud_skill_base(skill);
    // Takes the head's hash even when the merged content differs from it; the difference is
    // carried by the queued upload.
    state.local_hash = merge.head_hash;
    state.installed_revision_id = skill.current_revision_id;
    state.desired_revision_id = skill.current_revision_id;
    state.status = same ? contracts::SkillStatus::Installed : contracts::SkillStatus::Pending;
    state.failure_code.reset();
    state.failure_detail.reset();
  }
  KESTROM_TRY(merge_settle_in_place(context, *partition, item.skill_id, merge, merged, skill));
  KESTROM_TRY(sync_commit(context));
  // Reached only after the commit succeeded. Kept any earlier, a failed commit would leave its
  // changes in memory for a later step to write.
  restore.keep();
  return {};
}

Result<void, SyncError> EngineMergeSettlement::merged_apply_settle(
    SyncContext& context, std::string_view skill_id, const contracts::PendingMerge& merge,
    const std::optional<contracts::Bundle>& bundle, const contracts::CloudSkill& skill) {
  return merge_settle(context, skill_id, merge, bundle, skill);
}

// One shared instance, built on first use; the reference stays valid after the call, so callers
// may hold on to it.
MergeSettlement& engine_merge_settlement() {
  static EngineMergeSettlement settlement;
  return settlement;
}

}  // namespace kestrom::core

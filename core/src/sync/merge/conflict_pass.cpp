// The conflict pass: an automatic upload the service refused with a revision conflict is merged
// with the account's newer revision through the receive step, which sets the refused upload aside
// as superseded and queues the merged content (or the automatic discard of the conflict).
// Durability: as the receive step's (receive_pass.cpp); the pass itself writes nothing.
#include <string>
#include <vector>

#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "sync/library_lookups.hpp"
#include "sync/mapped_skill_walk.hpp"
#include "sync/merge/merge_steps.hpp"
#include "sync/queue_selection.hpp"
#include "sync/receive_checks.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;

namespace {

// Once this many refused uploads of a skill were superseded by merges, its conflicts wait for
// the person.
constexpr std::uint32_t kMergedConflictsAutomatic = 4;

bool conflicted_state(const contracts::SkillState& state) {
  return state.local && state.enabled && state.status == contracts::SkillStatus::Conflict &&
         state.failure_code == texts::kCodeRevisionConflict && !state.pending_apply &&
         state.merged_conflicts <= kMergedConflictsAutomatic && state.base.revision_id &&
         state.base.version > 0 && state.local_hash;
}

bool held_behind_conflict(const PendingOperation& operation) {
  return operation.kind == OperationKind::Content &&
         operation.blocked == texts::kBlockedUnresolvedDecision && operation.step == 0 &&
         !operation.uncertain && operation.automatic;
}

bool refused_upload(const PendingOperation& operation, const contracts::Base& base) {
  return operation.kind == OperationKind::Content && operation.automatic &&
         operation.blocked == texts::kCodeRevisionConflict && !operation.uncertain &&
         operation.base == base && operation.step + 1 == operation.keys.size() &&
         operation.bundle_hash && operation.revision_id;
}

struct RefusedUpload {
  const PendingOperation* candidate = nullptr;
  std::vector<std::string> held;
};

// The refused upload of the skill and the uploads waiting behind it, or no candidate when any
// other operation of the skill is queued.
RefusedUpload refused_upload_find(const contracts::Partition& partition, const std::string& id,
                                  const contracts::Base& base) {
  RefusedUpload found;
  for (const PendingOperation& operation : partition.queue) {
    if (operation.skill_id != id) continue;
    if (held_behind_conflict(operation)) {
      found.held.push_back(operation.id);
      continue;
    }
    if (found.candidate != nullptr || !refused_upload(operation, base)) return {};
    found.candidate = &operation;
  }
  return found;
}

}  // namespace

Result<SkillIdSet, SyncError> conflict_pass(SyncContext& context) {
  // Read in place: a pass with no conflict to merge leaves the document the one its last commit
  // stored, so the drain and the apply after it compare only what they change.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  const GenerationGuard guard{*context.generation, context.generation->load()};
  const std::optional<std::string> last_key = mapped_skill_last(*partition);

  SkillIdSet merged;
  std::optional<std::string> visited;
  while (true) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
    // A conflicted skill with an active cloud record newer than its base, not a link, held by no
    // pending move or transfer; the refused upload it needs is looked for below.
    visited = mapped_cloud_skill_next(
        *partition, visited, [&](const std::string& id, const auto& seen, const auto& record) {
          return conflicted_state(seen) && record.state == texts::kSkillActive &&
                 !contracts::cloud_skill_base_is(record, seen.base) &&
                 record.version > seen.base.version && !record.link &&
                 !skill_has_pending_sync(context, id);
        });
    if (!visited || *visited > *last_key) break;
    const std::string& id = *visited;
    const auto state = partition->mappings.find(id);
    const contracts::CloudSkill& skill = partition->cloud.find(id)->second;
    const contracts::Base& base = state->second.base;
    RefusedUpload refused = refused_upload_find(*partition, id, base);
    if (refused.candidate == nullptr) continue;
    // None for a refusal that names another candidate: superseding it would retire the wrong
    // upload and name a conflict the merge does not settle.
    const auto details = revision_conflict_details(partition->receipts, *refused.candidate);
    if (!details) continue;

    contracts::KeptConflict kept;
    kept.conflict.conflict_id = details->conflict_id;
    kept.conflict.candidate_revision_id = *refused.candidate->revision_id;
    kept.conflict.candidate_hash = *refused.candidate->bundle_hash;
    kept.conflict.base_hash = *state->second.local_hash;
    kept.held = std::move(refused.held);

    auto in_checkout = mapped_skill_scan(context.engine, *state->second.local);
    if (!in_checkout || *in_checkout) continue;
    const ReceiveItem item{
        skill, state->second, id, *state->second.local, *refused.candidate, std::move(kept)};
    KESTROM_TRY_ASSIGN(const ReceiveOutcome outcome, skill_receive_step(context, item));
    if (outcome == ReceiveOutcome::Merged) merged.insert(id);
  }
  return merged;
}

}  // namespace kestrom::core

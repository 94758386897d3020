// Device recovery: the old device's partition carried over to the new device of the same account.
// Durability:
//   1. Unsettled installs are settled first, so the carried-over document names no unfinished one.
//   2. The old document is archived, byte for byte, before the new device's document is stored:
//      a stop between the two leaves the old row and its copy, and a new review starts over.
//   3. No skill folder is touched; every carried-over skill waits, disabled, for the person.
#include <string>
#include <vector>

#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/device_recovery.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "sync/guards.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::SkillStatus;

namespace {

// Moves the stored sync state of one device to another device of the same account, in two steps.
// The review reads the stored partition and returns what would be kept, with a SHA-256 of the
// document; the apply reads the document again and goes on only if that digest still matches. It
// then builds a new partition, stores it, and only after that puts it in the context. Both steps
// need a context without an identity, which is how `sync_account_attach` leaves it when it answers
// DeviceRecoveryRequired.
SyncError recovery_fenced() {
  return SyncError::hub_history_restored(std::string(texts::kRecoveryHubFenced));
}

// An account without a stored document is refused as a mismatch, since there is nothing to carry
// over.
Result<std::string, SyncError> stored_document_of(SyncContext& context,
                                                  std::string_view account_id) {
  auto stored = partition_document_read(context.engine.store(), account_id);
  if (!stored) return as_sync_failure(std::move(stored));
  if (!*stored) return unexpected(SyncError::account_mismatch());
  return std::move(**stored);
}

// A skill that was enabled needs review even if it is excluded. A disabled one that is excluded or
// already set aside stays quiet: Pending and excluded becomes Stopped, while RemovedLocally keeps
// its status. A disabled skill that is neither also needs review.
void mapping_carry_over(contracts::SkillState& state, bool excluded) {
  // Read before the next line clears the flag, because the choice below depends on it.
  const bool was_enabled = state.enabled;
  state.enabled = false;
  state.pending_apply.reset();
  const auto needs_review = [&] {
    state.status = SkillStatus::RecoveryRequired;
    state.failure_code = std::string(texts::kCodeNewDeviceRequiresReview);
  };
  const bool set_aside =
      state.status == SkillStatus::Stopped || state.status == SkillStatus::RemovedLocally;
  if (was_enabled) {
    needs_review();
  } else if (excluded || set_aside) {
    if (!set_aside) state.status = SkillStatus::Stopped;
    state.failure_code.reset();
    state.failure_detail.reset();
  } else {
    needs_review();
  }
}

}  // namespace

Result<DeviceRecoveryReview, SyncError> device_recovery_review(SyncContext& context,
                                                               const contracts::Account& identity) {
  if (context.identity) return unexpected(SyncError::account_mismatch());
  auto next = contracts::account_new(identity.account_id, identity.device_id);
  if (!next) return unexpected(SyncError::account_mismatch());
  KESTROM_TRY_ASSIGN(const std::string document, stored_document_of(context, next->account_id));
  KESTROM_TRY_ASSIGN(const contracts::Partition partition,
                     partition_bounds_check(document, context.issuer, std::nullopt));
  if (partition.hub_history_fenced) return unexpected(recovery_fenced());
  // Only a change of device within one account passes: from device d1 to d2 of the same account is
  // accepted, while d1 to d1, or a document of another account, is refused.
  if (partition.account.account_id != next->account_id ||
      partition.account.device_id == next->device_id) {
    return unexpected(SyncError::account_mismatch());
  }
  // The digest covers the stored text itself, not a new serialization, so any rewrite of the
  // document before the apply makes this review stale.
  DeviceRecoveryReview review{partition.account, *next, partition.queue, partition.mappings,
                              contracts::sha256_hex(document)};
  // Queued operations come first, then the retained ones: queue [q1, q2] and retained [r1] give
  // [q1, q2, r1], the order in which the apply keeps them.
  review.preserved.insert(review.preserved.end(), partition.retained.begin(),
                          partition.retained.end());
  return review;
}

Result<void, SyncError> device_recovery_apply(SyncContext& context,
                                              const DeviceRecoveryReview& review) {
  if (context.identity) return unexpected(SyncError::busy());
  KESTROM_TRY_ASSIGN(const std::string document,
                     stored_document_of(context, review.next.account_id));
  if (contracts::sha256_hex(document) != review.digest) {
    return unexpected(SyncError::local_conflict(std::string(texts::kOldPartitionChanged)));
  }
  if (auto recovered = install_recover(context.engine); !recovered) {
    return as_sync_failure(std::move(recovered));
  }
  // An install still unsettled after the recovery ends the apply here, before anything is archived
  // or stored.
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition old,
                     partition_bounds_check(document, context.issuer, std::nullopt));
  if (old.hub_history_fenced) return unexpected(recovery_fenced());
  // The digest proves only that the document is unchanged. This check ties the accounts named in
  // the review to it, so a review with another previous or next account is refused.
  if (old.account.account_id != review.previous.account_id ||
      old.account.device_id != review.previous.device_id ||
      old.account.account_id != review.next.account_id) {
    return unexpected(SyncError::account_mismatch());
  }
  // Both exclusion lists are read before the first partition write, so a failed read leaves no
  // archive entry behind.
  auto personal = personal_exclusions_read(context, context.issuer, review.next.account_id);
  if (!personal) return as_sync_failure(std::move(personal));
  auto groups = sync_exclusions_read(context, context.issuer, review.next.account_id);
  if (!groups) return as_sync_failure(std::move(groups));
  if (auto archived =
          partition_archive_insert(context.engine.store(), old.account.account_id, document);
      !archived) {
    return as_sync_failure(std::move(archived));
  }

  contracts::Partition carried = contracts::partition_document_new(context.issuer, review.next);
  // The old queue becomes retained work rather than the new device's queue, so the carried-over
  // document does not queue it for sending. From here on `old` is being emptied member by member;
  // `old.queue` must not be read again.
  carried.retained = std::move(old.queue);
  carried.retained.insert(carried.retained.end(), old.retained.begin(), old.retained.end());
  carried.receipts = std::move(old.receipts);
  carried.mappings = std::move(old.mappings);
  for (auto& [skill_id, state] : carried.mappings) {
    mapping_carry_over(state, personal->contains(skill_id));
  }
  const contracts::ExclusionSets excluded{groups->groups, groups->skills};
  // Of a followed group only the folder and the excluded skills that have a base and are not
  // retired are kept. With s1 excluded and based and s2 not excluded, the group is carried with s1
  // alone; a group left with no skill is dropped.
  for (const auto& [group_id, group] : old.follows.groups) {
    contracts::FollowedGroup kept = contracts::followed_group_new(group_id);
    kept.folder = group.folder;
    for (const auto& [skill_id, skill] : group.skills) {
      if (contracts::exclusions_contain(excluded, group_id, skill_id) &&
          skill.status != contracts::GroupSkillStatus::Retired && skill.base) {
        kept.skills.emplace(skill_id, skill);
      }
    }
    if (!kept.skills.empty()) carried.follows.groups.emplace(group_id, std::move(kept));
  }
  // Stored before the context changes: if this fails, the context is still signed out and the
  // recovery can be reviewed again.
  KESTROM_TRY(partition_upsert(context.engine.store(), carried));

  // The new generation comes before the new identity, as in `sync_account_switch`, so work begun
  // under the earlier state can tell that its answers are out of date.
  context.generation->fetch_add(1);
  context.identity = review.next;
  context.partition = std::move(carried);
  context.paused = false;
  context.next_automatic_run.reset();
  context.last_failure_code.reset();
  context.retry_count = 0;
  context.device_recovery_required = false;
  context.device_recovery_pending.reset();
  return {};
}

}  // namespace kestrom::core

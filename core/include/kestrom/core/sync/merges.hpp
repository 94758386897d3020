// Edits made on two computers at once: the receive pass takes a newer account revision into a
// skill whose local edit waits in the queue, the conflict pass does the same for an edit the
// service already refused as a revision conflict, and the revision merge settles the queue once
// a merge is done. A merge that cannot be made safely leaves the person's files and queued edit
// alone; it is remembered, and tried again only once one of its three sides changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/source_link.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// One skill handed to the receive step; built per skill, never stored.
struct ReceiveItem {
  contracts::CloudSkill skill;  // as the partition's `cloud` holds it
  contracts::SkillState state;  // a copy
  std::string skill_id;
  contracts::LocalBinding binding;
  contracts::PendingOperation operation;        // the queued upload the merge may replace
  std::optional<contracts::KeptConflict> kept;  // only from the conflict pass
};

enum class ReceiveOutcome : std::uint8_t {
  Merged,    // the newer revision was taken in and the queue settled
  Skipped,   // nothing done; the queued change goes out as it is
  HeldBack,  // the skill's queued changes wait for the next run
};

// The skills whose queued changes the following drain must leave alone. Commits inside its
// steps only.
Result<SkillIdSet, SyncError> receive_pass(SyncContext& context);

// Reads the folder, finds the base content, merges it three ways with the account's current
// revision and writes the merged result (through a reviewed apply when the folder has to change).
Result<ReceiveOutcome, SyncError> skill_receive_step(SyncContext& context, const ReceiveItem& item);

// The skills whose refused uploads were merged; the run drains their operations at once.
Result<SkillIdSet, SyncError> conflict_pass(SyncContext& context);

// Records a merge whose result the folder already holds, settles the queue and commits. On any
// failure the loaded partition is what it was before the call.
Result<void, SyncError> merge_record_in_place(SyncContext& context, const ReceiveItem& item,
                                              const contracts::Bundle& merged,
                                              const contracts::PendingMerge& merge);

// The queue after a merge: the replaced upload dropped (or, for a refused one, retained as
// superseded), then a new upload of the merged content or the automatic discards it allows.
// Does not commit; on a failure the loaded partition is what it was before the call.
Result<void, SyncError> merge_settle(SyncContext& context, std::string_view skill_id,
                                     const contracts::PendingMerge& merge,
                                     const std::optional<contracts::Bundle>& merged,
                                     const contracts::CloudSkill& skill);

// Queues an automatic discard of each conflict whose candidate's changes `bundle` already holds.
// Appends to the queue in memory.
Result<void, SyncError> revision_merge(SyncContext& context, std::string_view skill_id,
                                       std::span<const contracts::SupersededConflict> superseded,
                                       const contracts::Bundle& bundle,
                                       const contracts::Base& base);

// The stored snapshot of `hash` when it loads and still hashes to it; never fails.
std::optional<contracts::Bundle> verified_snapshot_bundle(SyncContext& context,
                                                          std::string_view hash);

// The settlement a reviewed apply that carried a merge hands over to: merge_settle.
class EngineMergeSettlement final : public MergeSettlement {
 public:
  Result<void, SyncError> merged_apply_settle(SyncContext& context, std::string_view skill_id,
                                              const contracts::PendingMerge& merge,
                                              const std::optional<contracts::Bundle>& bundle,
                                              const contracts::CloudSkill& skill) override;
};

// The one settlement of this engine, which every context starts with: a merged apply that a
// stopped process left behind is settled by whichever context recovers it.
MergeSettlement& engine_merge_settlement();

// Drops retained uploads set aside as superseded by a merge once an accepted account revision,
// descending from the upload's base, holds every change they made.
Result<void, SyncError> superseded_by_merge(SyncContext& context);

// ---- conflict review

// Both versions of a skill's conflict with the state of the skill here, as opened; applying it
// first proves that none of this changed.
struct ConflictReview {
  contracts::CloudSkill account_skill;
  AccountIdentity identity;
  contracts::Conflict conflict;
  contracts::Bundle candidate;
  contracts::Bundle account;
  // Present when the skill is bound to a folder here.
  std::optional<contracts::ValidatedManifest> local_manifest;
  std::optional<contracts::LocalBinding> binding;
  // The skill's queued, then retained, operations in their stored form.
  contracts::json::Value unfinished_work;
};

enum class ConflictChoice : std::uint8_t { Account, Candidate };

// The folder holds the candidate's content.
bool review_local_is_candidate(const ConflictReview& review);
// The folder holds the candidate's or the account's content.
bool review_can_use_account(const ConflictReview& review);

// The skill's conflict, searched page by page: LocalConflict when it changed or is gone.
Result<contracts::Conflict, SyncError> conflict_find(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view conflict_id);
// The skill's queued, then retained, operations as one JSON array.
contracts::json::Value unfinished_work(const SyncContext& context, std::string_view skill_id);

Result<ConflictReview, SyncError> conflict_review_open(SyncContext& context,
                                                       std::string_view skill_id,
                                                       std::string_view conflict_id);
// The id of the queued discard ("account", after the folder took the account version) or
// resolve ("candidate"). Every refusal comes before the first change.
Result<std::string, SyncError> conflict_review_apply(SyncContext& context,
                                                     const ConflictReview& review,
                                                     ConflictChoice choice);

// ---- repository-synced skills

// What sync.useSyncedVersion did, in one sentence for the person.
struct SyncedVersionNotice {
  // "used", "changedAgain" or "alreadySetAside"; a group skill's also "nextSync" or "refused"
  std::string outcome;
  std::string message;
  std::optional<std::string> operation_id;
};

// {"outcome", "message", "operationId"} in that order; no "operationId" when nothing was applied.
std::string synced_version_notice_json(const SyncedVersionNotice& notice);

SyncedVersionNotice notice_upstream_used(std::string_view display_name,
                                         const contracts::SourceLink& link,
                                         std::string operation_id);
SyncedVersionNotice notice_changed_again(std::string_view display_name,
                                         const contracts::SourceLink& link);
SyncedVersionNotice notice_already_set_aside(std::string_view display_name, std::string_view label);

// Whether the kept change is already set aside, or will be when this computer syncs next.
enum class ChangeSetAside : std::uint8_t { Already, AtNextSync };
SyncedVersionNotice notice_next_sync(std::string_view display_name,
                                     const contracts::SourceLink& link, ChangeSetAside set_aside,
                                     std::optional<std::string> operation_id);
// "forbidden" and "authority_changed" say the group's skills cannot be changed right now.
SyncedVersionNotice notice_refused(std::string_view display_name,
                                   const std::optional<std::string>& code,
                                   std::optional<std::string> operation_id);

// {"source": "GitHub" or "its repository", "url": the address or null}. Only an https address on
// GitHub's web site is passed on, whatever the record held.
contracts::json::Value repository_source_value(const contracts::SourceLink& link);

// Settles the skill's conflicts in favour of the repository's (account) version, the first whose
// review finds the local files at either version; or only the named conflict.
Result<SyncedVersionNotice, SyncError> use_synced_version(
    SyncContext& context, std::string_view skill_id, const std::optional<std::string>& conflict_id);

}  // namespace kestrom::core

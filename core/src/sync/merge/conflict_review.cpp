// Conflict review: the account's version and a conflict's candidate side by side with the skill's
// folder and unfinished work here, and the person's choice applied once nothing of it changed.
//
// Durability of an apply:
//   1. Every check runs before anything changes; a refusal leaves partition, folder and queue.
//   2. "account": the account bundle is stored, then the discard is queued in the commit that
//      records the apply's intent, before the folder changes: a stop anywhere after it leaves both
//      or, when the recovery finds the folder not changed, neither (its roll-back drops the
//      discard again). The folder then takes the account version through the reviewed apply.
//   3. "candidate": one resolve is queued and committed; the folder already holds it.
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/agents/repository_texts.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "sync/apply_steps.hpp"
#include "sync/decoders.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/merge/merge_steps.hpp"
#include "sync/queued_changes.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::PendingOperation;

namespace {

// More follow-up pages than this end the search.
constexpr std::size_t kConflictCursorLimit = 100;

}  // namespace

// Runs no sync_begin of its own, so conflict_find can call it page after page in the middle of a
// review or an apply. The caller has to have begun the sync and loaded the partition first.
Result<ConflictPage, SyncError> conflicts_page_fetch(SyncContext& context,
                                                     std::string_view skill_id,
                                                     const std::optional<std::string>& cursor) {
  // The id becomes part of the request path below, so a malformed one is refused before a path is
  // built or a request goes out.
  if (!contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kConflictPage)));
  }
  // The generation is taken before the request and compared right after it. If it moved while the
  // call waited, the body is dropped unparsed and the caller gets paused.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::vector<std::pair<std::string, std::string>> query;
  if (cursor) query.emplace_back(std::string(texts::kCursorQuery), *cursor);
  const std::string path = std::string(texts::kSkillsPathPrefix) + std::string(skill_id) +
                           std::string(texts::kConflictsSuffix);
  KESTROM_TRY_ASSIGN(std::string body, service_get(context, path, query));
  if (!guard.holds()) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(contracts::Wire<contracts::Conflict> page,
                     protocol_on_failure(wire_page_read<contracts::Conflict>(body)));
  // A page is accepted whole or not at all: 100 valid items pass, while a 101st item or a single
  // invalid one turns the entire page into a protocol error.
  if (page.items.size() > 100 || !conflict_page_items_valid(page.items, skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kConflictPage)));
  }
  return ConflictPage{std::move(page.items), std::move(page.next_cursor)};
}

// The entry for listing conflicts from outside a running operation: it begins the sync and refuses
// an unknown skill before it asks the service for the page.
Result<ConflictPage, SyncError> skill_conflicts_page(SyncContext& context,
                                                     std::string_view skill_id,
                                                     const std::optional<std::string>& cursor) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  return conflicts_page_fetch(context, skill_id, cursor);
}

Result<RevisionPage, SyncError> skill_history_page(SyncContext& context, std::string_view skill_id,
                                                   const std::optional<std::string>& cursor) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  return revision_page_fetch(context, skill_id, cursor);
}

namespace {

// Both the review and the apply read the account record through here, so both hold it to the same
// ownership check. A record that does not pass as personal to `account_id` becomes a protocol
// error carrying the check's own message.
Result<contracts::CloudSkill, SyncError> account_skill_read(SyncContext& context,
                                                            std::string_view skill_id,
                                                            std::string_view account_id) {
  KESTROM_TRY_ASSIGN(
      contracts::CloudSkill skill,
      cloud_skill_get(context, std::string(texts::kSkillsPathPrefix) + std::string(skill_id)));
  if (auto personal = contracts::cloud_skill_check_personal(skill, account_id); !personal) {
    return unexpected(SyncError::protocol(std::move(personal).error()));
  }
  return skill;
}

// An absent manifest maps to nullopt rather than to a digest, so comparing two results also covers
// absence: none then and none now are equal, while a folder that has appeared or gone since the
// review differs.
std::optional<std::string> manifest_hash(const std::optional<contracts::ValidatedManifest>& m) {
  if (!m) return std::nullopt;
  return contracts::manifest_digest(*m);
}

// Empty both for a skill without a mapping and for a mapping without a local placement. The result
// is a copy, so it stays usable when the partition changes later. The partition must be loaded,
// since it is dereferenced unchecked.
std::optional<contracts::LocalBinding> binding_of(const SyncContext& context,
                                                  std::string_view skill_id) {
  const auto found = context.partition->mappings.find(std::string(skill_id));
  if (found == context.partition->mappings.end()) return std::nullopt;
  return found->second.local;
}

// A skill with no placement here is a success with an empty manifest, not a failure; only a folder
// that is placed but cannot be read fails. Just the manifest is kept, which is enough to compare
// content by digest.
Result<std::optional<contracts::ValidatedManifest>, SyncError> local_manifest_read(
    SyncContext& context, const std::optional<contracts::LocalBinding>& binding) {
  if (!binding) return std::optional<contracts::ValidatedManifest>();
  KESTROM_TRY_ASSIGN(contracts::Bundle bundle, mapped_skill_manifest(context.engine, *binding));
  return std::optional<contracts::ValidatedManifest>(bundle.manifest());
}

// Works from the review's own copies of the record, bundle and binding, which
// conflict_review_apply has just compared with the current state. The result is the id of the
// queued discard.
Result<std::string, SyncError> account_version_keep(SyncContext& context,
                                                    const ConflictReview& review) {
  // The folder is about to be replaced, so its content must already exist as one of the two
  // reviewed versions. Edits beyond both would be overwritten, hence the refusal.
  if (!review_can_use_account(review)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kReviewNewerLocalEdits)));
  }
  // A review opened without a placement has no local manifest and already stops at the check
  // above. This one guards the dereferences of `review.binding` below for a review put together
  // differently.
  if (!review.binding) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNoPlacementReviewed)));
  }
  if (auto stored = snapshot_store(context.engine, review.account); !stored) {
    return as_sync_failure(std::move(stored));
  }
  const contracts::CloudSkill& skill = review.account_skill;
  KESTROM_TRY_ASSIGN(PendingOperation discard,
                     operation_new(contracts::OperationKind::Discard, skill.skill_id,
                                   contracts::cloud_skill_base(skill), std::nullopt,
                                   review.conflict.conflict_id, context.random));
  // The discard names the content being kept, the account's bundle, and not what the folder holds
  // at this moment.
  discard.bundle_hash = contracts::manifest_digest(review.account.manifest());
  KESTROM_TRY_ASSIGN(ApplyPlan plan,
                     received_revision_plan(context, skill, review.account, review.binding->root,
                                            review.binding->name));
  KESTROM_TRY_ASSIGN(const contracts::PendingApply pending,
                     received_apply_intent_record(context, plan, std::nullopt));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // Copied before the move below, because the moved-from operation can no longer be relied on for
  // its id.
  std::string id = discard.id;
  partition->queue.push_back(std::move(discard));
  // The choice is durable, the intent and its discard together, before the folder changes.
  KESTROM_TRY(sync_commit(context));
  // A failure from here on is returned although the choice is already committed, so an error does
  // not mean that nothing was queued. The second commit stores what the install changed in the
  // state.
  KESTROM_TRY(received_apply_install(context, plan, pending));
  KESTROM_TRY(sync_commit(context));
  return id;
}

// Stricter than the account choice: the folder must hold exactly the candidate, and matching the
// account version is not enough, because nothing here writes the folder. The resolve is queued on
// the account's current base with the account's metadata.
Result<std::string, SyncError> candidate_take(SyncContext& context, const ConflictReview& review) {
  const contracts::CloudSkill& skill = review.account_skill;
  if (skill.link) return unexpected(SyncError::local(synced_skill_refusal(*skill.link)));
  if (!review_local_is_candidate(review)) {
    return unexpected(
        SyncError::recovery_required(std::string(texts::kReviewLocalDiffersFromCandidate)));
  }
  return pending_operation_enqueue(context, contracts::OperationKind::Resolve, skill.skill_id,
                                   contracts::cloud_skill_base(skill), skill.metadata,
                                   review.conflict.conflict_id);
}

}  // namespace

// Compares content by manifest digest. Without a local manifest the answer is false, so the
// candidate cannot be taken where the skill has no folder.
bool review_local_is_candidate(const ConflictReview& review) {
  return review.local_manifest && contracts::manifest_digest(*review.local_manifest) ==
                                      contracts::manifest_digest(review.candidate.manifest());
}

// True when the folder equals either side. With candidate digest C and account digest A, a folder
// at C or A passes, and one edited to L does not. Equality with A is allowed because replacing the
// folder then loses nothing.
bool review_can_use_account(const ConflictReview& review) {
  if (!review.local_manifest) return false;
  const std::string local = contracts::manifest_digest(*review.local_manifest);
  return local == contracts::manifest_digest(review.candidate.manifest()) ||
         local == contracts::manifest_digest(review.account.manifest());
}

// Walks the pages until the id turns up. A conflict found in any state but unresolved ends the
// search at once as already changed, which callers can tell from one that no page lists.
Result<contracts::Conflict, SyncError> conflict_find(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view conflict_id) {
  std::optional<std::string> cursor;
  std::set<std::string> followed;
  for (;;) {
    KESTROM_TRY_ASSIGN(ConflictPage page, conflicts_page_fetch(context, skill_id, cursor));
    for (contracts::Conflict& conflict : page.items) {
      if (conflict.conflict_id != conflict_id) continue;
      if (conflict.status == texts::kConflictUnresolved) return std::move(conflict);
      return unexpected(SyncError::local_conflict(std::string(texts::kConflictAlreadyChanged)));
    }
    if (!page.next_cursor) {
      return unexpected(SyncError::local_conflict(std::string(texts::kConflictNoLongerAvailable)));
    }
    // Two ways to stop a listing that would not end: a cursor seen before, which would loop, and
    // too many cursors. The first page needs none, so 100 cursors allow 101 pages; the cursor
    // returned by the 101st makes the set 101 long and is refused.
    if (!followed.insert(*page.next_cursor).second || followed.size() > kConflictCursorLimit) {
      return unexpected(SyncError::protocol(std::string(texts::kConflictPaginationDidNotFinish)));
    }
    cursor = std::move(page.next_cursor);
  }
}

// Serialises the skill's operations, queued ones first and then retained ones, each in list order.
// The apply compares this value with a fresh one, so a new entry or a changed field in an existing
// one counts as a change. A skill with no operations gives an empty array.
contracts::json::Value unfinished_work(const SyncContext& context, std::string_view skill_id) {
  if (!context.partition) std::abort();  // every caller loaded it; a programming error
  contracts::json::Value::Array entries;
  for (const auto* list : {&context.partition->queue, &context.partition->retained}) {
    for (const PendingOperation& operation : *list) {
      if (operation.skill_id == skill_id) entries.push_back(contracts::json::to_value(operation));
    }
  }
  return contracts::json::Value::array(std::move(entries));
}

// Gathers everything the person decides on and writes nothing to the folder or queue itself. The
// parts kept in the result are also what conflict_review_apply compares against later, so a field
// left out here could not be checked there.
Result<ConflictReview, SyncError> conflict_review_open(SyncContext& context,
                                                       std::string_view skill_id,
                                                       std::string_view conflict_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const contracts::Account identity, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill,
                     account_skill_read(context, skill_id, identity.account_id));
  // The conflict is looked up and the bundles are downloaded only for an active skill; one in
  // another state must be restored first.
  if (skill.skill_id != skill_id || skill.state != texts::kSkillActive) {
    return unexpected(
        SyncError::local_conflict(std::string(texts::kRestoreBeforeResolvingConflicts)));
  }
  KESTROM_TRY_ASSIGN(contracts::Conflict conflict, conflict_find(context, skill_id, conflict_id));
  KESTROM_TRY_ASSIGN(contracts::Bundle account,
                     revision_bundle_fetch(context, skill_id, skill.current_revision_id, {}));
  KESTROM_TRY_ASSIGN(contracts::Bundle candidate,
                     revision_bundle_fetch(context, skill_id, conflict.candidate_revision_id, {}));
  // The placement and folder are read after the downloads, so the review shows them as they are at
  // the end of the slow requests.
  const std::optional<contracts::LocalBinding> binding = binding_of(context, skill_id);
  KESTROM_TRY_ASSIGN(auto local, local_manifest_read(context, binding));
  if (!guard.holds()) return unexpected(SyncError::paused());
  // Identity is read again because the requests took time. This later account and device pair goes
  // into the review, and an apply under another account or device is refused.
  KESTROM_TRY_ASSIGN(const contracts::Account now, signed_in_identity(context));
  return ConflictReview{std::move(skill),
                        AccountIdentity{now.account_id, now.device_id},
                        std::move(conflict),
                        std::move(candidate),
                        std::move(account),
                        std::move(local),
                        binding,
                        unfinished_work(context, skill_id)};
}

// Reads the record, conflict, queue, placement and folder afresh and compares each with the review
// before acting. The identity comparison and the paused test come first, as they need no skill
// request.
Result<std::string, SyncError> conflict_review_apply(SyncContext& context,
                                                     const ConflictReview& review,
                                                     ConflictChoice choice) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const contracts::Account identity, signed_in_identity(context));
  if (identity.account_id != review.identity.account ||
      identity.device_id != review.identity.device) {
    return unexpected(SyncError::account_mismatch());
  }
  if (context.paused) return unexpected(SyncError::paused());
  const std::string& skill_id = review.account_skill.skill_id;
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const contracts::CloudSkill skill,
                     account_skill_read(context, skill_id, review.identity.account));
  // The whole record is compared, not just the revision, so a metadata change made elsewhere also
  // sends the person back to a new review.
  if (skill != review.account_skill) {
    return unexpected(SyncError::local_conflict(std::string(texts::kReviewVersionsChanged)));
  }
  KESTROM_TRY_ASSIGN(const contracts::Conflict conflict,
                     conflict_find(context, skill_id, review.conflict.conflict_id));
  // conflict_find has already refused a conflict that was resolved or is gone; this catches one
  // still unresolved whose details differ, and work queued or altered for the skill since the
  // review.
  if (conflict != review.conflict || unfinished_work(context, skill_id) != review.unfinished_work) {
    return unexpected(SyncError::local_conflict(std::string(texts::kReviewVersionsChanged)));
  }
  const std::optional<contracts::LocalBinding> binding = binding_of(context, skill_id);
  // A moved or renamed placement is refused even when its content is the same, because the account
  // choice writes to the root and name stored in the review.
  if (binding != review.binding) {
    return unexpected(SyncError::local_conflict(std::string(texts::kReviewLocalFilesChanged)));
  }
  KESTROM_TRY_ASSIGN(const auto local, local_manifest_read(context, binding));
  if (manifest_hash(local) != manifest_hash(review.local_manifest)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kReviewLocalFilesChanged)));
  }
  if (!guard.holds()) return unexpected(SyncError::paused());
  KESTROM_TRY(cloud_skill_for_action(context, skill_id));
  // Reading the review's copy is enough, as it was found equal to the current work above. While an
  // earlier operation's outcome is uncertain, no further choice is queued on top of it.
  if (any_uncertain_entry(review.unfinished_work)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kReviewUncertainOutcome)));
  }
  return choice == ConflictChoice::Account ? account_version_keep(context, review)
                                           : candidate_take(context, review);
}

}  // namespace kestrom::core

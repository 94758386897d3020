// Applying a received revision to one folder through the reviewed install engine.
//
// The order across a process stop, which the recovery at every sync_begin relies on:
//   1. Every check runs first; a refusal changes nothing stored (a review created for the check
//      stays open and is never applied).
//   2. The intent (the skill's `pendingApply`, naming the review) is committed before the install
//      changes anything on disk. The placement pass records the intents of a batch of applies
//      and commits them together, still before the first of their installs.
//   3. The install runs under its own operation record and journal; the placement pass runs the
//      installs of a batch together (core/src/install/batch.cpp), each still under its own
//      record, with the records and flushes of each step shared.
//   4. The outcome is finished into the partition and committed (once per batch for the
//      placement pass, in the transaction of the batch's last record: "complete" of the folders
//      placed fresh, so a crash leaves the two records together or neither, and recovery
//      finishes forward an install whose bundle it finds in place while its row still says
//      "intent" with the strategy "fresh"). After a failed install the stored partition is read
//      back, so nothing done in memory since the last commit survives, and every recorded intent
//      is settled from the installs' own records: applied ones finished, the others rolled back.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/entry.hpp"
#include "sync/apply_steps.hpp"
#include "sync/begin.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/partition_notes.hpp"
#include "sync/receive/unbound_plan.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace fs = std::filesystem;

namespace {

Result<InstallOutcome, LibraryError> install_run(SyncContext& context, const std::string& review_id,
                                                 detail::InstallSession* shared) {
  if (shared != nullptr) {
    shared->hook_set(context.install_hook);
    return shared->review_apply(review_id);
  }
  if (!context.install_hook) return review_apply(context.engine, review_id);
  KESTROM_TRY_ASSIGN(auto session, detail::InstallSession::open(context.engine));
  session->hook_set(context.install_hook);
  return session->review_apply(review_id);
}

Result<InstallReview, LibraryError> review_for_plan(SyncContext& context, const ApplyPlan& plan,
                                                    const std::string& root_text,
                                                    detail::InstallSession* shared) {
  if (shared == nullptr) {
    return sync_review_create(context.engine, plan.bundle, root_text, plan.folder_name);
  }
  // Reviews are made without the install hook, as in a session of their own.
  shared->hook_set({});
  return shared->review_create_for_root_kind(ReviewSource::in_memory_kept(plan.bundle), root_text,
                                             plan.folder_name, std::nullopt);
}

// After a failed install: the stored partition again, in place of the one in memory, whose
// outcomes were never committed, and the recovery of every apply the failure left pending.
Result<void, SyncError> partition_reload_and_pending_applies_recover(SyncContext& context,
                                                                     const ApplyPlan& plan) {
  KESTROM_TRY_ASSIGN(contracts::Partition stored,
                     partition_load_or_new(context.engine, context.issuer,
                                           contracts::Account{plan.account, plan.device},
                                           PartitionStoreDocuments{}));
  context.partition = std::move(stored);
  return pending_applies_recover(context);
}

}  // namespace

namespace {

// Whether a plan for a vacant name looks again for a record or mapping bound to it.
enum class VacantNameBindings { Look, LookedUpByCaller };

// The plan through the folder `opened`, which the caller checked (library_root_check) as `root`.
Result<ApplyPlan, SyncError> revision_plan_make(SyncContext& context,
                                                const contracts::CloudSkill& skill,
                                                contracts::Bundle bundle,
                                                const platform::RootHandle& opened,
                                                const fs::path& root, std::string_view folder_name,
                                                VacantNameBindings bindings) {
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY(validate_destination_name(folder_name));
  KESTROM_TRY_ASSIGN(const std::string root_text, path_to_text(root));
  auto exact = platform::entry_exact_name(opened, folder_name);
  if (!exact) return unexpected(sync_error_from_platform(exact.error()));
  const std::string name = exact->value_or(std::string(folder_name));
  // The exact name's lookup found the entry or found nothing: its status is read again only for
  // an entry it found.
  std::optional<platform::FileIdentity> identity;
  if (exact->has_value()) {
    auto found = platform::entry_identity(opened, name);
    if (!found) return unexpected(sync_error_from_platform(found.error()));
    identity = *found;
  }
  // A plan changes nothing: read in place, the document stays the one last stored.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));

  ApplyPlan plan{skill, {}, {}, std::move(bundle), root, name, {}, {}, {}};
  // A caller that has just found no record or mapping bound to the name, with nothing written
  // since, is not asked again; the folder's own checks above still run, since a person may have
  // made it meanwhile.
  if (!identity && bindings == VacantNameBindings::Look) {
    KESTROM_TRY_ASSIGN(const auto recorded, skill_local_id_by_path(context.engine, root, name));
    if (recorded || mapping_bound_to_folder(partition->mappings, root_text, name)) {
      return unexpected(SyncError::local_conflict(texts::reserved_by_another_record(name)));
    }
  } else if (identity) {
    const auto own = partition->mappings.find(skill.skill_id);
    if (own == partition->mappings.end() || !own->second.local ||
        own->second.local->root != root_text || own->second.local->name != name) {
      return unexpected(SyncError::local_conflict(texts::exists_not_synced_folder(name)));
    }
    const contracts::LocalBinding binding = *own->second.local;
    KESTROM_TRY_ASSIGN(contracts::Bundle local, mapped_skill_manifest(context.engine, binding));
    plan.binding = binding;
    plan.local_hash = contracts::manifest_digest(local.manifest());
    plan.local_manifest = local.manifest();
  }
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  plan.account = account.account_id;
  plan.device = account.device_id;
  return plan;
}

}  // namespace

Result<ApplyPlan, SyncError> received_revision_plan(SyncContext& context,
                                                    const contracts::CloudSkill& skill,
                                                    contracts::Bundle bundle, const fs::path& root,
                                                    std::string_view folder_name) {
  KESTROM_TRY_ASSIGN(const platform::RootHandle opened, library_root_check(context.engine, root));
  return revision_plan_make(context, skill, std::move(bundle), opened, root, folder_name,
                            VacantNameBindings::Look);
}

Result<ApplyPlan, SyncError> received_revision_plan_for_unbound_name(
    SyncContext& context, const contracts::CloudSkill& skill, contracts::Bundle bundle,
    const platform::RootHandle& opened, const fs::path& root, std::string_view folder_name) {
  return revision_plan_make(context, skill, std::move(bundle), opened, root, folder_name,
                            VacantNameBindings::LookedUpByCaller);
}

namespace {

// The checks of the plan itself that come before its review: its account, and no newer revision
// of its skill known.
Result<void, SyncError> plan_account_and_revision_check(SyncContext& context,
                                                        const ApplyPlan& plan) {
  if (!context.identity || context.identity->account_id != plan.account ||
      context.identity->device_id != plan.device) {
    return unexpected(SyncError::account_mismatch());
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (const auto stored = partition->cloud.find(plan.skill.skill_id);
      stored != partition->cloud.end() && stored->second.version > plan.skill.version) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNewerRevisionArrived)));
  }
  return {};
}

// Every check that comes before a plan's review.
Result<void, SyncError> plan_review_precheck(SyncContext& context, const ApplyPlan& plan) {
  KESTROM_TRY(plan_account_and_revision_check(context, plan));
  return require_no_pending_operations(context);
}

}  // namespace

std::vector<std::optional<Result<InstallReview, SyncError>>> received_reviews_create(
    SyncContext& context, std::span<const ApplyPlan> plans, const SnapshotsStored& stored,
    detail::InstallSession& session) {
  std::vector<std::optional<Result<InstallReview, SyncError>>> reviews(plans.size());
  std::vector<detail::ReviewRequest> requests;
  std::vector<std::size_t> reviewed;
  // The unsettled operations are looked for once for the batch, when its first plan passes its
  // own checks: nothing here writes an operation row, and each look scans every operation this
  // library ever ran, so a look per plan made receiving many skills quadratic.
  std::optional<Result<void, SyncError>> operations_settled;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto checked = plan_account_and_revision_check(context, plans[i]);
    if (checked) {
      if (!operations_settled) operations_settled = require_no_pending_operations(context);
      checked = *operations_settled;
    }
    if (!checked) {
      reviews[i] = unexpected(std::move(checked).error());
      continue;
    }
    auto root_text = path_to_text(plans[i].root);
    if (!root_text) {
      reviews[i] = unexpected(std::move(root_text).error());
      continue;
    }
    requests.push_back({ReviewSource::in_memory_kept(plans[i].bundle), std::move(*root_text),
                        plans[i].folder_name, std::nullopt});
    reviewed.push_back(i);
  }
  // Reviews are made without the install hook, as in a session of their own.
  session.hook_set({});
  auto made = session.review_create_batch(requests, &stored);
  // Without the batch each plan meets its own review again.
  if (!made) return std::vector<std::optional<Result<InstallReview, SyncError>>>(plans.size());
  for (std::size_t n = 0; n < reviewed.size(); ++n) {
    auto& review = (*made)[n];
    reviews[reviewed[n]] =
        review ? Result<InstallReview, SyncError>(std::move(*review))
               : Result<InstallReview, SyncError>(as_sync_failure(std::move(review)));
  }
  return reviews;
}

Result<contracts::PendingApply, SyncError> received_apply_intent_record(
    SyncContext& context, const ApplyPlan& plan,
    const std::optional<contracts::PendingMerge>& merge, detail::InstallSession* session,
    const Result<InstallReview, SyncError>* made) {
  // A review made by received_reviews_create in the transaction still open found no unsettled
  // operation, and only an install writes one: the look is not made again for each plan.
  if (made != nullptr && context.engine.store().in_transaction()) {
    KESTROM_TRY(plan_account_and_revision_check(context, plan));
  } else {
    KESTROM_TRY(plan_review_precheck(context, plan));
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  KESTROM_TRY_ASSIGN(const std::string root_text, path_to_text(plan.root));
  std::optional<InstallReview> review_made;
  if (made != nullptr) {
    if (!*made) return unexpected(made->error());
    review_made = **made;
  } else {
    KESTROM_TRY_ASSIGN(review_made, review_for_plan(context, plan, root_text, session));
  }
  const InstallReview& review = *review_made;

  if (!plan.binding) {
    KESTROM_TRY_ASSIGN(const auto recorded,
                       skill_local_id_by_path(context.engine, plan.root, plan.folder_name));
    if (recorded) {
      return unexpected(SyncError::local_conflict(std::string(texts::kDestinationNoLongerVacant)));
    }
  } else {
    KESTROM_TRY_ASSIGN(const contracts::Bundle now,
                       mapped_skill_manifest(context.engine, *plan.binding));
    if (contracts::manifest_digest(now.manifest()) != plan.local_hash) {
      return unexpected(SyncError::local_conflict(std::string(texts::kLocalFolderChanged)));
    }
  }
  if (review.prior.has_value() != plan.local_manifest.has_value()) {
    return unexpected(SyncError::local_conflict(std::string(texts::kDestinationChanged)));
  }

  // (2) The intent, in memory; the caller commits it before the disk changes.
  partition_entry_noted(context, PartitionEntryMap::Mappings, plan.skill.skill_id);
  auto [entry, created] = partition->mappings.try_emplace(plan.skill.skill_id);
  contracts::SkillState& state = entry->second;
  if (created) {
    state.cloud_id = plan.skill.skill_id;
    state.local = plan.binding;
    state.enabled = true;
    state.base = contracts::cloud_skill_base(plan.skill);
    state.local_hash = plan.local_hash;
    state.desired_revision_id = plan.skill.current_revision_id;
    state.status = contracts::SkillStatus::Pending;
  }
  contracts::PendingApply pending;
  pending.review_id = review.review_id;
  pending.skill = plan.skill;
  pending.bundle_hash = contracts::manifest_digest(plan.bundle.manifest());
  pending.root = root_text;
  pending.name = plan.folder_name;
  pending.merge = merge;
  state.pending_apply = pending;
  return pending;
}

Result<void, SyncError> received_apply_install(SyncContext& context, const ApplyPlan& plan,
                                               const contracts::PendingApply& pending,
                                               detail::InstallSession* session) {
  // (3) The install.
  auto installed = install_run(context, pending.review_id, session);
  // (4) The outcome, in memory; the caller commits it.
  if (installed) return pending_apply_finish(context, pending);
  KESTROM_TRY(partition_reload_and_pending_applies_recover(context, plan));
  return as_sync_failure(std::move(installed));
}

namespace {

// The folders the batch placed with the bundle their mapping now names; a merged one's mapping
// names the merge's head, not the bytes placed, and is read as before.
template <typename Outcomes>
std::vector<PlacedFolder> placed_folders_of(SyncContext& context,
                                            std::span<const ReceivedIntent> intents,
                                            const Outcomes& outcomes) {
  std::vector<PlacedFolder> placed;
  if (!context.partition) return placed;
  for (std::size_t i = 0; i < intents.size(); ++i) {
    const contracts::PendingApply& pending = *intents[i].pending;
    if (!outcomes[i] || pending.merge || !pending.skill) continue;
    const auto found = context.partition->mappings.find(pending.skill->skill_id);
    if (found == context.partition->mappings.end()) continue;
    const contracts::SkillState& mapping = found->second;
    if (!mapping.local || mapping.pending_apply || mapping.local_hash != pending.bundle_hash) {
      continue;
    }
    placed.push_back({*mapping.local, *mapping.local_hash});
  }
  return placed;
}

}  // namespace

Result<AppliesInstalled, SyncError> received_applies_install(
    SyncContext& context, std::span<const ReceivedIntent> intents, detail::InstallSession* session,
    const AppliesCommits& commits) {
  if (intents.empty()) return AppliesInstalled{};
  std::unique_ptr<detail::InstallSession> own;
  if (session == nullptr) {
    auto opened = detail::InstallSession::open(context.engine);
    if (!opened) return as_sync_failure(std::move(opened));
    own = std::move(*opened);
    session = own.get();
  }
  session->hook_set(context.install_hook);
  std::vector<std::string> review_ids;
  review_ids.reserve(intents.size());
  for (const ReceivedIntent& intent : intents) review_ids.push_back(intent.pending->review_id);
  // (4) The outcome of an intent, in memory.
  std::vector<char> finished(intents.size(), 0);
  const auto finish = [&](std::size_t i) -> Result<void, SyncError> {
    KESTROM_TRY(pending_apply_finish(context, *intents[i].pending));
    finished[i] = 1;
    if (commits.finished_note) commits.finished_note(i);
    return {};
  };
  // A failure of the caller's part stops the batch; the batch is then given this in its place.
  std::optional<SyncError> finish_failure;
  const auto stopped = [&](SyncError error) {
    finish_failure = std::move(error);
    return unexpected(LibraryError::internal(std::string(texts::kOutcomesNotRecorded)));
  };
  detail::BatchCommits batch_commits;
  // (2) The intents, committed with the installs' "intent" records.
  bool intents_committed = !commits.intents_commit;
  if (commits.intents_commit) {
    batch_commits.intents_commit = [&]() -> Result<void, LibraryError> {
      if (auto committed = commits.intents_commit(); !committed) {
        return stopped(std::move(committed).error());
      }
      intents_committed = true;
      return {};
    };
  }
  // (4) The fresh folders' outcomes, committed with their installs' "complete".
  bool committed_with_complete = false;
  batch_commits.with_complete =
      [&](std::span<const std::size_t> completing) -> Result<void, LibraryError> {
    auto written = [&]() -> Result<void, SyncError> {
      for (const std::size_t i : completing) KESTROM_TRY(finish(i));
      return sync_commit_of_noted_entries(context);
    }();
    if (!written) return stopped(std::move(written).error());
    committed_with_complete = true;
    return {};
  };
  // The downloaded bundles are at hand: staging writes their bytes, not the snapshots' copies.
  batch_commits.bundle_in_memory = [&](std::size_t i) { return &intents[i].plan->bundle; };
  batch_commits.staged_flush_joined = commits.staged_flush_joined;
  // Every staged file is written once the staging's last flush is done, and no folder is in
  // place before it: the placed folders' stats are judged against this moment.
  std::int64_t visible_from_ns = 0;
  batch_commits.staged_flush_done = [&] {
    visible_from_ns = contracts::system_clock().now_millis() * 1'000'000;
    if (commits.staged_flush_done) commits.staged_flush_done();
  };
  batch_commits.staged_flush_meanwhile = commits.staged_flush_meanwhile;
  // (3) The installs, together.
  auto installed = session->review_apply_batch(review_ids, batch_commits);
  // As a failed commit would have stopped the placements: the rows it leaves are recovery's.
  if (finish_failure) return unexpected(std::move(*finish_failure));
  // Nothing of the batch is stored: the caller rolls its transaction back.
  if (!installed && !intents_committed) {
    return as_sync_failure(std::move(installed));
  }

  AppliesInstalled result;
  result.failures.resize(intents.size());
  bool any_failed = !installed;
  bool all_committed = committed_with_complete;
  if (installed) {
    for (std::size_t i = 0; i < intents.size(); ++i) {
      auto& outcome = (*installed)[i];
      if (!outcome) {
        result.failures[i] = SyncError::local(std::move(outcome).error());
        any_failed = true;
      } else if (!finished[i]) {
        // (4) The outcome, in memory; the caller commits it.
        KESTROM_TRY(finish(i));
        all_committed = false;
      }
    }
  }
  if (installed && visible_from_ns != 0) {
    placed_folders_stats_record(context, placed_folders_of(context, intents, *installed),
                                visible_from_ns);
  }
  if (!any_failed) {
    result.outcomes_committed = all_committed;
    // The partition's text went into the installs' last transaction, which has committed: a mark
    // taken now, outside it, lets the next commit of the same text write nothing while no row
    // changes, where it would write the row and flush the log once more.
    if (all_committed) {
      if (auto mark = context.engine.store().committed_write_mark()) {
        context.partition_stored_mark = *mark;
      }
    }
    return result;
  }
  const ApplyPlan& plan = *intents.front().plan;
  KESTROM_TRY(partition_reload_and_pending_applies_recover(context, plan));
  if (!installed) return as_sync_failure(std::move(installed));
  return result;
}

Result<void, SyncError> received_revision_apply(
    SyncContext& context, const ApplyPlan& plan,
    const std::optional<contracts::PendingMerge>& merge) {
  // The intent and the outcome change the skill's mapping and cloud record alone, each noted
  // where it is made (a merged outcome closes the record), so each commit compares those two
  // instead of every entry; a record is opened only from the document last stored, and none is
  // left open for the caller.
  const PartitionEntriesNotingScope noting{context};
  partition_entries_noting_begin(context);
  KESTROM_TRY_ASSIGN(const contracts::PendingApply pending,
                     received_apply_intent_record(context, plan, merge));
  // The intent is durable before the install changes anything on disk.
  KESTROM_TRY(sync_commit_of_noted_entries(context));
  partition_entries_noting_begin(context);
  KESTROM_TRY(received_apply_install(context, plan, pending));
  return sync_commit_of_noted_entries(context);
}

fs::path review_destination_path(const ApplyPlan& plan) { return plan.root / plan.folder_name; }

}  // namespace kestrom::core

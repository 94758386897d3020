// Placing account skills that have no folder on this computer into the shared library folder
// (`.agents/skills` under the library home), where every agent reads them.
//
// The partition is one document of about a kilobyte per account skill, so a commit per placement
// would make receiving many skills quadratic. The placements of a run are batched instead, and
// the durable steps go in this order:
//   1. receive issues of skills that stopped being candidates are dropped, and the shared folder's
//      state (`receiveBlocked`) is written, before any skill is placed;
//   2. each new placement's bundle is downloaded and planned (the run's downloads run together on
//      a few threads, and each is taken when the loop reaches its skill, so what is recorded
//      follows the candidates' order; the next two runs' go on during this run's installs and
//      are kept in memory for them); the snapshots of the batch are written, and their rows, the
//      batch's reviews and its intents written in the transaction of step 3 while their files
//      and folders' names are flushed; that flush ends before the transaction can commit, so no
//      committed row names a snapshot that a crash could lose (a failed flush rolls the rows and
//      the intents back, and each skill is reviewed alone). A snapshot the run before wrote
//      ahead (4a) and made durable needs no flush: only its row is written;
//   3. one commit stores the batch's snapshot rows, its reviews, the issues of placements refused
//      on review, the intents of the whole batch and its installs' "intent" records (the install
//      batch writes those into this transaction and commits it, the interrupted installs having
//      been settled before it began), before any of its installs starts: a stop before it leaves
//      no row and no intent, only snapshot folders without rows, which the next store of those
//      bundles removes; nothing on the shared folder has changed yet;
//   4. the installs run together as one install batch (core/src/install/batch.cpp): each under
//      its own operation record, with the records and flushes of each step shared;
//  4a. when a next run follows, the snapshots of its downloads already done that were not
//      written ahead before (4b) are written, under their final names and without rows, once
//      the installs' staging is written (while its earlier part is flushed, for a staging in
//      parts) and before the flush of its last part, which makes them durable with the staged
//      files: one flush of the file system for both. They are durable only once that flush has
//      succeeded, and only the next run's step 3 commits rows naming them; until then a crash
//      leaves folders without rows, which the next store of those bundles removes, and the next
//      run removes those it does not take;
//  4b. while that flush waits for the disk, the snapshots of the downloads already done for the
//      run after the next one are written the same way. The flush writes back only what was
//      dirty as it began, so it does not cover them: they join the next run's flush of its
//      staged files (4a), which does, and only then are they told durable, for the run after it
//      to commit their rows. They are handed on only when the flush they were written during
//      succeeded: one that failed may have met a write-back error of theirs, which the next
//      flush would not report again. Until a row names them a crash leaves folders without
//      rows, as in 4a;
//   5. one commit stores every outcome (and drops the placed skills' receive issues): the install
//      batch's last one, which also stores the "complete" records of the fresh folders, so the
//      partition never says installed where an operation row does not; a further commit follows
//      only when some outcome came after it (a failure, a folder with a prior version). A stop
//      before it leaves applied intents that the recovery at the next begin finishes, and
//      unapplied ones that it rolls back, so each folder is absent or whole and recorded;
//   6. an install of the batch that fails is rolled back alone; the batch then settles every
//      stored intent from the stored partition (the received apply's recovery), and each failed
//      skill's issue is recorded;
//   7. each other per-skill issue is committed as it is recorded.
// A batch is installed before a skill whose folder name one of its placements takes is looked at
// and before a failure ends the step; a generation move drops the uncommitted intents unwritten.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "sync/account_readers.hpp"
#include "sync/apply_steps.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/partition_notes.hpp"
#include "sync/receive/revision_downloads.hpp"
#include "sync/receive/unbound_plan.hpp"
#include "sync/receive_checks.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace fs = std::filesystem;

namespace {

bool inside_home(const fs::path& resolved, const fs::path& home) {
  return path_starts_with(resolved, home);
}

// The per-skill issue of a failed placement.
contracts::ReceiveIssue placement_issue(const SyncError& error,
                                        const contracts::CloudSkill& skill) {
  const bool unreadable =
      error.kind() == SyncError::Kind::InvalidBundle || error.kind() == SyncError::Kind::Protocol;
  return contracts::ReceiveIssue{sync_error_code(error),
                                 unreadable ? std::string(texts::kFilesNotChecked)
                                            : texts::skill_not_added(sync_error_text(error)),
                                 skill.current_revision_id};
}

// One new placement whose intent is recorded in memory, waiting for its install.
struct BatchedPlacement {
  ApplyPlan plan;
  contracts::PendingApply pending;
};

// What looking at one candidate came to: placed (linked to an existing folder), left unplaced,
// or a plan for a fresh folder that the caller applies.
struct PlacementStep {
  bool placed = false;
  std::optional<ApplyPlan> plan;
};

// A folder name as the batch compares them: without ASCII case, so a file system that folds case
// never sees two placements of one batch meet in one folder.
std::string batch_name_key(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The most file bytes of downloads a run keeps for the next one.
constexpr std::size_t kDownloadsAheadBytes = 64 * 1024 * 1024;

// Whether the batch already places a folder of this name.
bool batch_takes_name(const std::vector<ApplyPlan>& planned, std::string_view name) {
  const std::string wanted = batch_name_key(name);
  return std::any_of(planned.begin(), planned.end(), [&](const ApplyPlan& plan) {
    return batch_name_key(plan.folder_name) == wanted;
  });
}

// Forgets the batch's uncommitted intents: their mappings were created by the batch.
void placement_batch_drop(SyncContext& context, std::vector<BatchedPlacement>& batch) {
  if (context.partition) {
    for (const BatchedPlacement& entry : batch) {
      partition_entry_noted(context, PartitionEntryMap::Mappings, entry.plan.skill.skill_id);
      context.partition->mappings.erase(entry.plan.skill.skill_id);
    }
  }
  batch.clear();
}

// A placement that the disk holding `folder` refused (full, read-only, or not the person's to
// write) as the person is told it: every other skill would meet the same disk, and what helps is
// mending that folder, not another name.
std::optional<SyncError> placement_disk_refusal(const SyncError& error,
                                                const std::filesystem::path& folder) {
  const LibraryError* local = error.library_error();
  if (local == nullptr || !local->storage_refusal()) return std::nullopt;
  // Told already in a sentence that names its own folder (the state's, an install root).
  if (local->kind() == LibraryErrorKind::Input) return error;
  switch (*local->storage_refusal()) {
    case platform::StorageRefusal::Full:
      return SyncError::local(LibraryError::input(texts::library_disk_full(folder.string())));
    case platform::StorageRefusal::ReadOnly:
      return SyncError::local(LibraryError::input(texts::library_disk_read_only(folder.string())));
    case platform::StorageRefusal::NotPermitted:
      return SyncError::local(
          LibraryError::input(texts::library_folder_not_writable(folder.string())));
  }
  return std::nullopt;
}

// A failed placement: ends the step (so does one the disk of `folder` refused), is passed over, or
// is recorded as the skill's issue.
Result<void, SyncError> placement_failure_settle(SyncContext& context, const GenerationGuard& guard,
                                                 const contracts::CloudSkill& skill,
                                                 const std::filesystem::path& folder,
                                                 SyncError error) {
  if (auto refused = placement_disk_refusal(error, folder)) return unexpected(std::move(*refused));
  if (sync_error_ends_pass(error)) return unexpected(std::move(error));
  if (!guard.holds()) return unexpected(SyncError::paused());
  if (error.kind() == SyncError::Kind::Remote && sync_error_code(error) == texts::kRemoteNotFound) {
    return {};
  }
  KESTROM_TRY(require_no_interrupted_library_change(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  partition->receive_issues[skill.skill_id] = placement_issue(error, skill);
  return sync_commit(context);
}

// Steps 4 to 6 of the order above. The intents are committed, or `rows` holds them in its open
// transaction, which the installs' "intent" records join and then commit.
Result<void, SyncError> placement_batch_install(SyncContext& context, const GenerationGuard& guard,
                                                std::vector<BatchedPlacement>& batch,
                                                detail::InstallSession* session,
                                                std::optional<Transaction>& rows,
                                                RevisionDownloads* next_run,
                                                SnapshotsAhead& later) {
  if (batch.empty()) return {};
  std::vector<ReceivedIntent> intents;
  intents.reserve(batch.size());
  for (const BatchedPlacement& entry : batch) intents.push_back({&entry.plan, &entry.pending});
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  AppliesCommits commits;
  // (3) The intents, the batch's rows and the installs' "intent" records in one commit.
  // `rows` stays open until that commit stores it.
  if (rows) {
    commits.intents_commit = [&]() -> Result<void, SyncError> {
      KESTROM_TRY(rows->commit().transform_error(
          [](LibraryError error) { return SyncError::local(std::move(error)); }));
      rows.reset();
      return {};
    };
  }
  // (5) The placed skills' issues dropped with their outcomes.
  commits.finished_note = [&](std::size_t i) {
    partition->receive_issues.erase(batch[i].plan.skill.skill_id);
  };
  // (4a) The next run's snapshots, of the downloads already done, join the flush of the staged
  // files with those written ahead for it during the last flush (`later`): only after it has
  // succeeded are they durable, and only the next run's commit names them. (4b) The snapshots of
  // the run after it are written while the flush waits. What is not handed on is removed.
  SnapshotsAheadHeld joined{context.engine, {}};
  SnapshotsAheadHeld meanwhile{context.engine, {}};
  // Here, not in the block below: the commits' functions call it during the installs.
  const auto write_ahead = [&](RevisionDownloads::UntakenShare share) -> SnapshotsAhead {
    const std::vector<const contracts::Bundle*> bundles =
        next_run->untaken_done_peek(kDownloadsAheadBytes, share);
    if (bundles.empty()) return {};
    // Unwritten, the run stores them itself, as when nothing was written ahead. A bundle
    // written ahead before has its folder, and is passed over.
    auto written = snapshots_write_ahead(context.engine, bundles, session->workers());
    return written ? std::move(*written) : SnapshotsAhead{};
  };
  if (next_run != nullptr && session != nullptr) {
    commits.staged_flush_joined = [&]() -> std::vector<platform::FlushSet> {
      joined.ahead = write_ahead({0, kPlacementsPerRun});
      std::vector<platform::FlushSet> sets;
      if (!joined.ahead.empty()) sets.push_back(joined.ahead.flush_set(context.engine));
      if (!later.empty()) sets.push_back(later.flush_set(context.engine));
      return sets;
    };
    commits.staged_flush_meanwhile = [&] {
      meanwhile.ahead = write_ahead({kPlacementsPerRun, kPlacementsPerRun});
    };
    commits.staged_flush_done = [&] {
      joined.ahead.durable_mark();
      later.durable_mark();
      joined.ahead.absorb(std::exchange(later, {}));
      context.snapshots_ahead = std::exchange(joined.ahead, {});
      context.snapshots_ahead_later = std::exchange(meanwhile.ahead, {});
    };
  }
  // (4) The installs, together.
  auto installed = received_applies_install(context, intents, session, commits);
  if (!installed) {
    // Nothing of the batch was stored: its intents are forgotten, as after a failed commit.
    if (rows) {
      placement_batch_drop(context, batch);
      rows.reset();
    }
    batch.clear();
    return unexpected(std::move(installed).error());
  }
  // Every outcome committed with the installs' last record, each placed skill's cleared issue with
  // it (finished_note): the document is not reached for change again, which would have the next
  // commit compare every entry in place of those the next run notes.
  if (installed->outcomes_committed) {
    batch.clear();
    return {};
  }
  std::vector<std::optional<SyncError>>& failures = installed->failures;
  // A failure read the stored partition back in place of the one in memory.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  bool any_failed = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (failures[i]) {
      any_failed = true;
    } else {
      partition->receive_issues.erase(batch[i].plan.skill.skill_id);
    }
  }
  // (5) Every outcome at once; after a failure the recovery has settled the stored intents, and
  // this stores the placed skills' cleared issues.
  KESTROM_TRY(sync_commit(context));
  if (!any_failed) {
    batch.clear();
    return {};
  }
  // (6) Each failed placement's issue.
  std::vector<BatchedPlacement> placed = std::move(batch);
  batch.clear();
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!failures[i]) continue;
    KESTROM_TRY(placement_failure_settle(context, guard, placed[i].plan.skill, placed[i].plan.root,
                                         std::move(*failures[i])));
  }
  return {};
}

// The snapshots of a batch and the reviews taking their digests, in the transaction `rows` (when
// held) that the intents then join. Inside it the snapshots' flush runs (`flushing`) while the
// reviews and then the intents are made, and the caller waits for it before the transaction can
// commit, so the rows commit only once their files are durable.
std::vector<std::optional<Result<InstallReview, SyncError>>> placement_batch_reviews(
    SyncContext& context, const GenerationGuard& guard, std::span<const ApplyPlan> planned,
    std::span<const contracts::Bundle* const> bundles, detail::InstallSession* session,
    std::optional<Transaction>& rows, SnapshotsFlushing& flushing, SnapshotsAhead& ahead) {
  std::vector<std::optional<Result<InstallReview, SyncError>>> reviews(planned.size());
  if (session == nullptr) {
    (void)snapshots_store_together(context.engine, bundles);
    return reviews;
  }
  platform::WorkerPool& workers = session->workers();
  if (!rows) {
    auto stored = snapshots_store_together(context.engine, bundles, workers);
    if (!stored || !guard.holds()) return reviews;
    return received_reviews_create(context, planned, *stored, *session);
  }
  auto stored = snapshots_store_flushing(context.engine, bundles, workers, flushing, &ahead);
  if (stored && guard.holds())
    reviews = received_reviews_create(context, planned, *stored, *session);
  return reviews;
}

// Steps 2 to 6 of the order above for the planned placements, with the snapshots written ahead
// for them; `next_run` holds the next run's downloads when there is a next run.
Result<void, SyncError> placement_batch_place(SyncContext& context, const GenerationGuard& guard,
                                              std::vector<ApplyPlan>& planned,
                                              SnapshotsAhead& ahead,
                                              SnapshotsAhead* later = nullptr,
                                              RevisionDownloads* next_run = nullptr) {
  if (planned.empty()) return {};
  std::vector<const contracts::Bundle*> bundles;
  for (const ApplyPlan& plan : planned) bundles.push_back(&plan.bundle);
  // One install session, and so one set of threads, serves the batch's snapshot store, reviews
  // and installs, and the next runs' batches while runs follow; without it each opens its own.
  if (!context.placement_session) {
    if (auto opened = detail::InstallSession::open(context.engine)) {
      context.placement_session = std::move(*opened);
    }
  }
  detail::InstallSession* session = context.placement_session.get();
  StateStore& store = context.engine.store();
  // Interrupted installs are settled before the transaction below, which a settle's own commits
  // could not run inside, and before the reviews, so each review sees its destination settled.
  if (session != nullptr && !store.in_transaction()) {
    if (auto settled = session->operations_settle(); !settled) {
      planned.clear();
      return as_sync_failure(std::move(settled));
    }
  }
  // The batch's intents are noted as they are made, for their commit to compare only those; the
  // plans made since the notes were opened changed no entry.
  if (!context.partition_entries_noted) partition_entries_noting_begin(context);
  // (3) One transaction holds every row written from here to the intents' commit. Without it
  // each row commits as it is written, as before; the order on disk is the same either way.
  std::optional<Transaction> rows;
  if (!store.in_transaction()) {
    if (auto begun = store.begin(TransactionMode::Immediate)) rows.emplace(std::move(*begun));
  }
  // (2) The snapshots of the batch are flushed together, and their rows wait for the commit.
  SnapshotsFlushing flushing;
  auto reviews =
      placement_batch_reviews(context, guard, planned, bundles, session, rows, flushing, ahead);
  // Each recorded intent beside its plan's position: the plans, bundles and all, stay in
  // `planned` until the snapshots' flush has ended, since a failed one records them again.
  std::vector<std::pair<std::size_t, contracts::PendingApply>> intents;
  std::vector<BatchedPlacement> batch;
  // Forgets the intents recorded and not yet in the batch: their mappings were made for them.
  const auto intents_drop = [&] {
    if (context.partition) {
      for (const auto& [i, pending] : intents) {
        partition_entry_noted(context, PartitionEntryMap::Mappings, planned[i].skill.skill_id);
        context.partition->mappings.erase(planned[i].skill.skill_id);
      }
    }
    intents.clear();
  };
  // A moved generation or a failure that ends the step: nothing of the batch is committed.
  const auto batch_abandon = [&](SyncError error) -> Result<void, SyncError> {
    intents_drop();
    placement_batch_drop(context, batch);
    planned.clear();
    if (rows) rows->rollback();
    return unexpected(std::move(error));
  };
  // Each plan's intent, in memory, each plan's own review made where `reviews` has none.
  const auto intents_record = [&]() -> Result<void, SyncError> {
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const ApplyPlan& plan = planned[i];
      if (!guard.holds()) return unexpected(SyncError::paused());
      auto pending = received_apply_intent_record(context, plan, std::nullopt, session,
                                                  reviews[i] ? &*reviews[i] : nullptr);
      if (!pending) {
        KESTROM_TRY(placement_failure_settle(context, guard, plan.skill, plan.root,
                                             std::move(pending).error()));
        continue;
      }
      intents.emplace_back(i, std::move(*pending));
    }
    return {};
  };
  if (auto recorded = intents_record(); !recorded) {
    return batch_abandon(std::move(recorded).error());
  }
  // The intents were made while the snapshots' files were flushed; nothing commits before that
  // flush ends. A failed flush leaves no row of the batch: the transaction is begun again, and
  // each skill meets its own review, which stores its bundle itself, as after any failure of the
  // store.
  if (!flushing.wait()) {
    intents_drop();
    rows.reset();  // rolled back: the snapshot rows, the reviews naming them and the intents
    if (auto begun = store.begin(TransactionMode::Immediate)) rows.emplace(std::move(*begun));
    reviews.assign(planned.size(), std::nullopt);
    if (auto recorded = intents_record(); !recorded) {
      return batch_abandon(std::move(recorded).error());
    }
  }
  batch.reserve(intents.size());
  for (auto& [i, pending] : intents) batch.push_back({std::move(planned[i]), std::move(pending)});
  intents.clear();
  planned.clear();
  // A statement that failed may have ended the transaction, and the rows before it with it: then
  // its commit says why, and nothing of the batch goes on.
  if (rows && !store.in_transaction()) {
    if (auto ended = rows->commit(); !ended) {
      return batch_abandon(SyncError::local(std::move(ended).error()));
    }
    rows.reset();
  }
  // (3) Every intent is durable before the first install changes the shared folder; the
  // snapshot rows and reviews commit with them, after the snapshots' flushes.
  if (!batch.empty()) {
    if (auto committed = sync_commit_of_noted_entries(context); !committed) {
      return batch_abandon(std::move(committed).error());
    }
    // The outcomes are noted as the installs finish, for the commit that stores them.
    partition_entries_noting_begin(context);
  }
  // The installs' "intent" records join the transaction, and its commit stores them with the rest;
  // without a session nothing settled the installs before it, so it commits first.
  if (rows && (batch.empty() || !store.in_transaction() || session == nullptr)) {
    if (auto committed = rows->commit(); !committed) {
      return batch_abandon(SyncError::local(std::move(committed).error()));
    }
    rows.reset();
  }
  SnapshotsAhead none;
  return placement_batch_install(context, guard, batch, session, rows, next_run,
                                 later != nullptr ? *later : none);
}

}  // namespace

bool skill_in_follow_state(const SyncContext& context, std::string_view skill_id) {
  if (!context.partition) return false;
  for (const auto& [group_id, group] : context.partition->follows.groups) {
    if (group.skills.contains(std::string(skill_id))) return true;
  }
  return false;
}

bool skill_has_pending_sync(const SyncContext& context, std::string_view skill_id) {
  if (!context.partition) return false;
  const contracts::FollowState& follows = context.partition->follows;
  const auto moves_skill = [&](const contracts::GroupWrite& write) {
    if (write.kind != contracts::FollowOperationKind::Move || !write.body.is_object()) {
      return false;
    }
    const auto* source = write.body.find(texts::kSourceKey);
    if (source == nullptr || !source->is_object()) return false;
    const auto* id = source->find(texts::kSkillIdKey);
    return id != nullptr && id->is_string() && id->as_string() == skill_id;
  };
  if (std::any_of(follows.queue.begin(), follows.queue.end(), moves_skill)) return true;
  if (std::any_of(follows.retained.begin(), follows.retained.end(),
                  [&](const auto& retained) { return moves_skill(retained.write); })) {
    return true;
  }
  return std::any_of(follows.transfers.begin(), follows.transfers.end(), [&](const auto& entry) {
    return entry.second.state == contracts::LocalTransferState::Pending &&
           entry.second.transfer.source_skill_id == skill_id;
  });
}

bool receive_issue_current(std::string_view revision_id, const contracts::ReceiveIssue& issue) {
  return receive_issue_other_for(issue, revision_id);
}

Result<PersonalExclusions, SyncError> signed_in_personal_exclusions(SyncContext& context) {
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  return personal_exclusions_read(context, context.issuer, account.account_id)
      .transform_error([](LibraryError error) { return SyncError::local(std::move(error)); });
}

bool account_skill_unclaimed(SyncContext& context, const contracts::CloudSkill& skill,
                             std::span<const std::string> given) {
  if (!context.partition || skill.state != texts::kSkillActive) return false;
  const contracts::Partition& partition = *context.partition;
  if (partition.mappings.contains(skill.skill_id)) return false;
  if (std::find(given.begin(), given.end(), skill.skill_id) != given.end()) return false;
  if (skill_has_pending_sync(context, skill.skill_id) ||
      skill_in_follow_state(context, skill.skill_id)) {
    return false;
  }
  if (queue_has_op_for(partition.queue, skill.skill_id)) return false;
  return !std::any_of(partition.retained.begin(), partition.retained.end(),
                      [&](const contracts::PendingOperation& operation) {
                        return operation.skill_id == skill.skill_id && operation.bundle_hash;
                      });
}

namespace {

// What the shared folder holds under a placement's name: the folder's name as stored when there
// is one, and whether a record or mapping is bound to that name; and whether a skill of the
// personal store holds the name (an inactive one has no folder in the shared library).
struct PlacementFolder {
  std::string root_text;
  std::optional<std::string> exact;
  bool bound = false;
  bool store_holds = false;

  bool vacant() const { return !exact && !bound && !store_holds; }
};

// The names in one root that mappings are bound to, sorted, for a look at many names during
// which nothing changes a mapping (the look-ahead's): gathered once instead of passing over
// every mapping for each name.
struct BoundFolderNames {
  std::vector<std::string_view> names;

  BoundFolderNames(const contracts::Partition& partition, std::string_view root_text) {
    for (const auto& [skill_id, state] : partition.mappings) {
      if (state.local && state.local->root == root_text) names.push_back(state.local->name);
    }
    std::sort(names.begin(), names.end());
  }
  bool contains(std::string_view name) const {
    return std::binary_search(names.begin(), names.end(), name);
  }
};

// What the shared folder holds under `name`, looked up through `opened`, which the caller
// checked (library_root_check); the mappings' names are looked up in `bound_names`, and the
// personal store's in `store_names`, when the caller gathered them.
Result<PlacementFolder, SyncError> placement_folder_find_in(
    SyncContext& context, const platform::RootHandle& opened, const fs::path& root,
    const std::string& name, const BoundFolderNames* bound_names = nullptr,
    const StoreInstallNames* store_names = nullptr) {
  PlacementFolder found;
  KESTROM_TRY_ASSIGN(found.root_text, path_to_text(root));
  auto exact = platform::entry_exact_name(opened, name);
  if (!exact) return unexpected(sync_error_from_platform(exact.error()));
  found.exact = std::move(*exact);
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  KESTROM_TRY_ASSIGN(const auto recorded, skill_local_id_by_path(context.engine, root, name));
  found.bound = recorded.has_value() ||
                (bound_names != nullptr
                     ? bound_names->contains(name)
                     : mapping_bound_to_folder(partition->mappings, found.root_text, name));
  if (store_names != nullptr) {
    found.store_holds = store_names->holds(name);
  } else if (context.personal_store) {
    auto held = store_folder_install_name_clash(context.engine, *context.personal_store, name,
                                                std::nullopt);
    if (!held) return unexpected(SyncError::local(std::move(held).error()));
    found.store_holds = held->has_value();
  }
  return found;
}

// A run's candidates where the loaded document holds them, in the order the run looks at them,
// rather than a copy of each of up to a thousand records on each of a receive's runs. A failed
// install reads the stored document back in place of the one in memory, which frees every record
// the view points to; each is then found again by its id, and one the stored document no longer
// holds is passed over, as a record that is not there has nothing to place.
class PlacementCandidates {
 public:
  void add(const contracts::CloudSkill& skill) {
    ids_.push_back(skill.skill_id);
    records_.push_back(&skill);
  }
  // Marks the document the records were taken from as the one loaded now.
  void taken_from(const SyncContext& context) { replacements_ = context.partition.replacements(); }
  // Reorders the candidates, keeping the order of those `before` does not tell apart.
  template <typename Before>
  void stable_sort(Before before) {
    std::vector<std::size_t> order(records_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return before(*records_[a], *records_[b]);
    });
    std::vector<std::string> ids;
    std::vector<const contracts::CloudSkill*> records;
    ids.reserve(order.size());
    records.reserve(order.size());
    for (std::size_t i : order) {
      ids.push_back(std::move(ids_[i]));
      records.push_back(records_[i]);
    }
    ids_ = std::move(ids);
    records_ = std::move(records);
  }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::span<const std::string> ids() const { return ids_; }
  // Every record in the document loaded now, null where that one lacks it; valid until the
  // document is next replaced.
  std::span<const contracts::CloudSkill* const> records(const SyncContext& context) {
    renew(context);
    return records_;
  }
  // The candidate's record in the document loaded now; null when that one lacks it.
  const contracts::CloudSkill* record(const SyncContext& context, std::size_t at) {
    renew(context);
    return records_[at];
  }

 private:
  void renew(const SyncContext& context) {
    if (context.partition.replacements() == replacements_) return;
    replacements_ = context.partition.replacements();
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      records_[i] = nullptr;
      if (!context.partition) continue;
      const auto found = context.partition->cloud.find(ids_[i]);
      if (found != context.partition->cloud.end()) records_[i] = &found->second;
    }
  }

  std::vector<std::string> ids_;
  std::vector<const contracts::CloudSkill*> records_;
  std::uint64_t replacements_ = 0;
};

// The receive issue held for the skill, when there is one.
std::optional<contracts::ReceiveIssue> placement_issue_of(const contracts::Partition& partition,
                                                          const contracts::CloudSkill& skill) {
  const auto held = partition.receive_issues.find(skill.skill_id);
  if (held == partition.receive_issues.end()) return std::nullopt;
  return held->second;
}

// Whether the run passes over the skill: a scheduled run leaves one whose issue is about its
// current revision, for the person to act on.
bool placement_passed_over(RunStart start, const contracts::CloudSkill& skill,
                           const std::optional<contracts::ReceiveIssue>& issue) {
  return start == RunStart::Scheduled && issue &&
         receive_issue_current(skill.current_revision_id, *issue);
}

// The revisions the run's loop below and the next two runs' will download, foreseen in their
// order: candidates they do not pass over whose folder is vacant, one per name, up to three runs'
// limit (the third run's are written ahead during the next run's flush, 4b).
// Only a forecast, so that the downloads can start together: the loop decides each skill again,
// downloads itself what was not foreseen, and what neither run takes is dropped unread. A revision
// the runs before downloaded already (`held`) is foreseen without looking at its folder again:
// they looked when they foresaw it, and the loop looks once more before placing it.
std::vector<WantedRevision> placement_downloads_foreseen(
    SyncContext& context, std::span<const contracts::CloudSkill* const> candidates, RunStart start,
    const fs::path& root, std::span<const DownloadedAhead> held) {
  std::vector<WantedRevision> wanted;
  std::set<std::string> names;
  if (!context.partition) return wanted;
  // One check of the shared folder serves the whole forecast; a folder it cannot open would
  // have failed every lookup, which foresees nothing.
  auto opened = library_root_check(context.engine, root);
  if (!opened) return wanted;
  auto root_text = path_to_text(root);
  if (!root_text) return wanted;
  // The forecast writes nothing, so the mappings and the personal store's names it gathers hold
  // for all of it; a store it cannot read would have failed every lookup, which foresees nothing.
  const BoundFolderNames bound_names(*std::as_const(context.partition), *root_text);
  std::optional<StoreInstallNames> store_names;
  if (context.personal_store) {
    auto read = store_folder_install_names_read(context.engine, *context.personal_store);
    if (!read) return wanted;
    store_names = std::move(*read);
  }
  for (const contracts::CloudSkill* const candidate : candidates) {
    if (wanted.size() >= 3 * kPlacementsPerRun) break;
    if (candidate == nullptr) continue;
    const contracts::CloudSkill& skill = *candidate;
    if (placement_passed_over(start, skill, placement_issue_of(*context.partition, skill)))
      continue;
    const std::string name = received_install_name(skill.skill_id, skill.metadata.display_name);
    // A second skill of one name meets the first one's folder.
    if (!names.insert(batch_name_key(name)).second) continue;
    const bool downloaded = std::any_of(held.begin(), held.end(), [&](const DownloadedAhead& done) {
      return done.skill_id == skill.skill_id && done.revision_id == skill.current_revision_id;
    });
    if (downloaded) {
      wanted.push_back({skill.skill_id, skill.current_revision_id});
      continue;
    }
    auto folder = placement_folder_find_in(context, *opened, root, name, &bound_names,
                                           store_names ? &*store_names : nullptr);
    if (!folder || !folder->vacant()) continue;
    wanted.push_back({skill.skill_id, skill.current_revision_id});
  }
  return wanted;
}

// A vacant placement's bundle: the download started for it when there is one, else its own.
Result<contracts::Bundle, SyncError> placement_bundle_download(SyncContext& context,
                                                               RevisionDownloads* downloads,
                                                               const contracts::CloudSkill& skill) {
  if (downloads != nullptr) {
    if (auto taken = downloads->download_take(context, skill.skill_id, skill.current_revision_id)) {
      return std::move(*taken);
    }
  }
  return revision_bundle_fetch(context, skill.skill_id, skill.current_revision_id, {});
}

Result<PlacementStep, SyncError> placement_step_take(
    SyncContext& context, const contracts::CloudSkill& skill, const fs::path& root,
    const std::optional<contracts::ReceiveIssue>& issue, std::uint32_t& counter,
    RevisionDownloads* downloads) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  const std::string name = received_install_name(skill.skill_id, skill.metadata.display_name);
  // One check of the root serves the lookup and the plan made right after it.
  KESTROM_TRY_ASSIGN(const platform::RootHandle opened, library_root_check(context.engine, root));
  KESTROM_TRY_ASSIGN(const PlacementFolder folder,
                     placement_folder_find_in(context, opened, root, name));
  const std::string& root_text = folder.root_text;

  if (folder.vacant()) {
    ++counter;
    KESTROM_TRY_ASSIGN(contracts::Bundle bundle,
                       placement_bundle_download(context, downloads, skill));
    if (!guard.holds()) return unexpected(SyncError::paused());
    // The lookup above found no record or mapping bound to the name, and the download writes
    // neither.
    KESTROM_TRY_ASSIGN(ApplyPlan plan, received_revision_plan_for_unbound_name(
                                           context, skill, std::move(bundle), opened, root, name));
    return PlacementStep{false, std::move(plan)};
  }

  // Linking a folder or recording its issue changes entries that are not noted.
  partition_entries_noting_end(context);
  const std::string shown = folder.exact.value_or(name);
  // A folder of the name is never taken over while the personal store holds the name.
  if (!folder.store_holds &&
      (!issue || !receive_issue_name_in_use_for(*issue, skill.current_revision_id))) {
    KESTROM_TRY_ASSIGN(const bool adopted,
                       account_skill_link_local(context, skill, root, shown, counter));
    if (adopted) return PlacementStep{true, std::nullopt};
  }
  if (!guard.holds()) return unexpected(SyncError::paused());
  const contracts::ReceiveIssue taken{std::string(texts::kIssueNameInUse),
                                      folder.store_holds
                                          ? texts::skill_name_taken_inactive(shown)
                                          : texts::folder_name_taken(shown, root_text),
                                      skill.current_revision_id};
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // An unchanged collision is not written again on every run.
  if (const auto held = partition->receive_issues.find(skill.skill_id);
      held != partition->receive_issues.end() && held->second == taken) {
    return PlacementStep{};
  }
  partition->receive_issues[skill.skill_id] = taken;
  KESTROM_TRY(sync_commit(context));
  return PlacementStep{};
}

}  // namespace

Result<bool, SyncError> received_skill_place(SyncContext& context,
                                             const contracts::CloudSkill& skill,
                                             const fs::path& root,
                                             const std::optional<contracts::ReceiveIssue>& issue,
                                             std::uint32_t& counter) {
  KESTROM_TRY_ASSIGN(PlacementStep step,
                     placement_step_take(context, skill, root, issue, counter, nullptr));
  if (!step.plan) return step.placed;
  KESTROM_TRY(received_revision_apply(context, *step.plan, std::nullopt));
  return true;
}

Result<fs::path, std::string> shared_library_prepare(SyncContext& context, const fs::path& home) {
  const fs::path agents = home / texts::kAgentsFolder;
  const fs::path shared = agents / texts::kSkillsFolder;
  const auto error_text = [](const fs::path& path, const platform::PlatformError& error) {
    return texts::folder_unusable(path.string(), error.message());
  };
  // Not followed: a link in its place is examined below for where it leads.
  if (!platform::path_exists(shared.string())) {
    auto details = platform::path_entry_details(agents.string());
    if (!details) return unexpected(error_text(agents, details.error()));
    if (!*details) {
      if (auto made = platform::path_create_dir(agents.string()); !made) {
        return unexpected(error_text(agents, made.error()));
      }
    }
    auto resolved = platform::path_resolve(agents.string());
    if (!resolved) return unexpected(error_text(agents, resolved.error()));
    if (!inside_home(*resolved, home))
      return unexpected(texts::leads_outside_home(agents.string()));
    if (!platform::path_exists(shared.string())) {
      if (auto made = platform::path_create_dir(shared.string()); !made) {
        return unexpected(error_text(shared, made.error()));
      }
    }
  }
  auto resolved = platform::path_resolve(shared.string());
  if (!resolved) return unexpected(error_text(shared, resolved.error()));
  if (!inside_home(*resolved, home)) return unexpected(texts::leads_outside_home(shared.string()));
  if (auto added = library_root_add(context.engine, *resolved); !added) {
    return unexpected(added.error().message());
  }
  return fs::path(*resolved);
}

Result<void, SyncError> placement_pass(SyncContext& context, RunStart start) {
  // When this run follows another at once (its session kept), what that run wrote while its last
  // flush waited (the snapshots written ahead, 4b) is written back while this run plans and the
  // disk has nothing else to do, so this run's flushes find less to write. It makes nothing
  // durable that anything here relies on.
  std::optional<platform::FileSystemWriteBehind> write_behind;
  if (context.placement_session) write_behind.emplace(context.engine.root());
  context.placement_left = false;
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // What the run before downloaded for this one, if under this generation: taken by this run's
  // downloads, or dropped with the run.
  std::vector<DownloadedAhead> ahead = std::exchange(context.downloads_ahead, {});
  // Their snapshots, likewise; whatever this run's stores do not take is removed as it ends. Those
  // for the run after this one join this run's flush, and are removed unless it hands them on.
  SnapshotsAheadHeld snapshots_ahead{context.engine, std::exchange(context.snapshots_ahead, {})};
  SnapshotsAheadHeld snapshots_later{context.engine,
                                     std::exchange(context.snapshots_ahead_later, {})};
  if (context.downloads_ahead_generation != guard.expected) {
    ahead.clear();
    snapshots_ahead.discard();
    snapshots_later.discard();
  }
  if (!context.home) return {};
  // A pass with nothing to place and nothing to clear leaves the document the one its last
  // commit stored, so the steps after it compare only what they change.
  const std::optional<std::uint64_t> stored = partition_stored_as_step_begins(context);
  // (1) changes no cloud record or mapping: its commit compares none of them.
  partition_entries_noting_begin(context);
  KESTROM_TRY(signed_in_identity(context));
  KESTROM_TRY_ASSIGN(const PersonalExclusions exclusions, signed_in_personal_exclusions(context));
  std::vector<std::string> excluded;
  for (const auto& [skill_id, reason] : exclusions) excluded.push_back(skill_id);

  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  PlacementCandidates candidates;
  // The mappings are walked beside the records, both in skill id order: a record whose skill is
  // mapped, as nearly all are once the library is placed, is passed over without a search.
  auto mapping = partition->mappings.begin();
  for (const auto& [skill_id, skill] : partition->cloud) {
    while (mapping != partition->mappings.end() && mapping->first < skill_id) ++mapping;
    if (mapping != partition->mappings.end() && mapping->first == skill_id) continue;
    if (account_skill_unclaimed(context, skill, excluded)) candidates.add(skill);
  }
  candidates.taken_from(context);
  // Skills that met no issue yet go first.
  candidates.stable_sort([&](const contracts::CloudSkill& a, const contracts::CloudSkill& b) {
    return !partition->receive_issues.contains(a.skill_id) &&
           partition->receive_issues.contains(b.skill_id);
  });
  const std::size_t issues_before = partition->receive_issues.size();
  std::erase_if(partition->receive_issues, [&](const auto& entry) {
    return std::none_of(candidates.ids().begin(), candidates.ids().end(),
                        [&](const std::string& skill_id) { return skill_id == entry.first; });
  });
  const bool issues_dropped = partition->receive_issues.size() != issues_before;

  if (candidates.empty()) {
    const bool was_blocked = partition->receive_blocked.has_value();
    partition->receive_blocked.reset();
    if (was_blocked || issues_dropped) return sync_commit(context);
    return partition_unchanged_by_step(context, stored);
  }
  auto shared = shared_library_prepare(context, *context.home);
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  if (!shared) {
    partition->receive_blocked = contracts::ReceiveIssue{
        std::string(texts::kCodeDestinationUnavailable), std::move(shared).error(), std::nullopt};
    return sync_commit(context);
  }
  partition->receive_blocked.reset();
  KESTROM_TRY(sync_commit_of_noted_entries(context));
  // A plan for a vacant folder changes no entry; the batch's intents are noted as they are made.
  partition_entries_noting_begin(context);

  std::uint32_t counter = 0;
  std::vector<ApplyPlan> planned;
  // (2) The batch's downloads run together, and each is taken below when its skill is reached.
  std::vector<WantedRevision> foreseen =
      placement_downloads_foreseen(context, candidates.records(context), start, *shared, ahead);
  RevisionDownloads downloads(context, guard, std::move(foreseen), std::move(ahead));
  // A failure that ends the step comes after the batch's installs, as it would have come after
  // placements made one by one; a moved generation drops the plans unwritten.
  const auto step_end = [&](SyncError error) -> Result<void, SyncError> {
    downloads.remaining_stop();
    if (error.kind() == SyncError::Kind::Paused || !guard.holds()) {
      planned.clear();
      return unexpected(std::move(error));
    }
    KESTROM_TRY(placement_batch_place(context, guard, planned, snapshots_ahead.ahead));
    return unexpected(std::move(error));
  };
  for (std::size_t at = 0; at < candidates.size(); ++at) {
    if (counter >= kPlacementsPerRun) {
      context.placement_left = true;
      break;
    }
    if (!guard.holds()) return step_end(SyncError::paused());
    // A copy of the record alone that is looked at: what the step below does may read the stored
    // document back, replacing the one the view points into.
    const contracts::CloudSkill* const record = candidates.record(context, at);
    if (record == nullptr) continue;
    const contracts::CloudSkill skill = *record;
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    const std::optional<contracts::ReceiveIssue> issue = placement_issue_of(*partition, skill);
    if (placement_passed_over(start, skill, issue)) continue;
    if (batch_takes_name(planned,
                         received_install_name(skill.skill_id, skill.metadata.display_name))) {
      KESTROM_TRY(placement_batch_place(context, guard, planned, snapshots_ahead.ahead));
    }
    auto taken = placement_step_take(context, skill, *shared, issue, counter, &downloads);
    if (!taken) {
      SyncError error = std::move(taken).error();
      const std::filesystem::path home = context.home.value_or(std::filesystem::path());
      if (auto refused = placement_disk_refusal(error, home)) {
        return step_end(std::move(*refused));
      }
      if (sync_error_ends_pass(error)) return step_end(std::move(error));
      if (!guard.holds()) return step_end(SyncError::paused());
      KESTROM_TRY(placement_failure_settle(context, guard, skill, home, std::move(error)));
      continue;
    }
    if (taken->plan) {
      planned.push_back(std::move(*taken->plan));
      continue;
    }
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    // The link committed its own outcome; only a cleared issue needs another write.
    if (taken->placed && partition->receive_issues.erase(skill.skill_id) > 0) {
      KESTROM_TRY(sync_commit(context));
    }
  }
  // The next run's downloads go on while this batch installs, when there is a next run.
  if (!context.placement_left) downloads.remaining_stop();
  KESTROM_TRY(placement_batch_place(context, guard, planned, snapshots_ahead.ahead,
                                    &snapshots_later.ahead,
                                    context.placement_left ? &downloads : nullptr));
  if (context.placement_left && guard.holds()) {
    context.downloads_ahead = downloads.untaken_finish(kDownloadsAheadBytes);
    context.downloads_ahead_generation = guard.expected;
  } else {
    // No run follows at once: its threads are not kept idle until one does.
    context.placement_session.reset();
  }
  return {};
}

void placed_skills_availability_refresh(SyncContext& context) {
  if (!context.home || !context.partition) return;
  // A settled skill with no link note is passed over: where every skill without a metadata row
  // is settled and no mapping holds a note, only the skills with a row can change anything, and
  // a thousand placed skills are not listed and judged in every pass to find none.
  const bool noted = std::any_of(
      std::as_const(context.partition)->mappings.begin(),
      std::as_const(context.partition)->mappings.end(),
      [](const auto& entry) { return entry.second.failure_code == texts::kCodeLinkFailed; });
  const FreshSkillsListed listing =
      !noted && agent_availability_unrecorded_settled(context.engine, *context.home)
          ? FreshSkillsListed::WithMetadataRow
          : FreshSkillsListed::All;
  // One read serves both the list and the judgement of which skills are settled: nothing is
  // written between the two.
  auto listed = agent_availability_fresh_read(context.engine, *context.home, listing);
  if (!listed || listed->empty()) return;
  // Sorted lists looked up by halving: a thousand skills make no tree of nodes.
  const auto sorted_ids = [](std::vector<std::string_view> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string_view> listed_ids;
  listed_ids.reserve(listed->size());
  for (const FreshSkill& skill : *listed) listed_ids.push_back(skill.local_id);
  const std::vector<std::string_view> fresh = sorted_ids(std::move(listed_ids));
  const auto refreshed = [&](const contracts::SkillState& state) {
    return state.enabled && state.status == contracts::SkillStatus::Installed &&
           !state.pending_apply && state.local &&
           std::binary_search(fresh.begin(), fresh.end(), std::string_view(state.local->local_id));
  };
  // Read in place, and reached for change only for a mapping whose note changes: a refresh that
  // changes nothing, as nearly every one does, leaves the document the one its last commit
  // stored.
  const contracts::Partition& seen = *std::as_const(context.partition);
  std::vector<std::string_view> refreshed_ids;
  for (const auto& [skill_id, state] : seen.mappings) {
    if (refreshed(state)) refreshed_ids.push_back(state.local->local_id);
  }
  if (refreshed_ids.empty()) return;
  const std::vector<std::string_view> candidates = sorted_ids(std::move(refreshed_ids));
  std::vector<FreshSkill> judged;
  for (const FreshSkill& skill : *listed) {
    if (std::binary_search(candidates.begin(), candidates.end(),
                           std::string_view(skill.local_id))) {
      judged.push_back(skill);
    }
  }
  // Read afresh on every pass, so nothing seen by an earlier run is trusted. A failed read makes
  // every skill take the reconcile, which reports what it meets.
  CheckedRoots roots;
  bool places_read = false;
  // The refresh writes no skill's row (a reconcile writes its metadata and links only), so the
  // recorded places are read once, when the first binding needs resolving.
  const auto resolves = [&](const contracts::LocalBinding& binding) {
    if (!places_read) {
      places_read = true;
      if (auto places = recorded_places_read(context.engine)) roots.places = std::move(*places);
    }
    return static_cast<bool>(mapped_skill_resolve(context.engine, roots, binding));
  };
  auto settled = agent_availability_settled(context.engine, *context.home, judged);
  // The settled skills were judged before any reconcile of this pass linked anything; once one
  // has, the rest take the reconcile itself.
  bool linked = false;
  bool changed = false;
  for (const auto& [skill_id, state] : seen.mappings) {
    if (!refreshed(state)) continue;
    // A settled skill has nothing to record: its reconcile would write nothing either.
    const bool judged_settled = !linked && settled && settled->contains(state.local->local_id);
    // For a settled skill without a note to clear, resolving changes no outcome: skipped or not,
    // nothing is done with it.
    if (judged_settled && state.failure_code != texts::kCodeLinkFailed) continue;
    if (!resolves(*state.local)) continue;
    if (!judged_settled) {
      auto reconciled =
          agent_availability_reconcile(context.engine, *context.home, state.local->local_id);
      if (!reconciled) {
        // Kept on the mapping, so the person sees why the agents do not have the skill.
        contracts::SkillState& live = context.partition->mappings.at(skill_id);
        live.failure_code = std::string(texts::kCodeLinkFailed);
        live.failure_detail = core_error_text(reconciled.error());
        changed = true;
        break;
      }
      linked = linked || *reconciled;
    }
    if (state.failure_code == texts::kCodeLinkFailed) {
      contracts::SkillState& live = context.partition->mappings.at(skill_id);
      live.failure_code.reset();
      live.failure_detail.reset();
      changed = true;
    }
  }
  // Nothing to report to: a failed write leaves the mapping's note in memory for the next commit.
  if (changed) (void)sync_commit(context);
}

}  // namespace kestrom::core

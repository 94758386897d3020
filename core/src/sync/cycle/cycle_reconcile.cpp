// The local side of the sync run: the folders of synced skills turned into queued changes (local
// reconcile), and the service's current revisions brought into those folders (received changes).
//
// Durability:
//   1. A new change's bundle is stored in the snapshot store before its operation is queued.
//   2. The reconcile commits once, after the last skill (and after a drop of refused content or
//      a held deletion's change, which must not be redone from a stale queue).
//   3. A received revision goes through the reviewed install, which commits its intent first.
//
// Why a skill the reconcile passes over would have changed nothing if visited (the settled
// skills of the context):
//   1. A skill is settled only by a visit that found its folder as the watch last stood for it
//      (the look's digest the mapping's hash) and changed nothing, with no operation of its own
//      queued as the pass began and a look recorded in a pass of the watch.
//   2. What such a visit reads of the document is the skill's mapping, its cloud record and its
//      own queued operations (of which it had none); what it reads besides is its folder, the
//      library's places and the look recorded for it.
//   3. Every write of the document's text drops the settled skills whose mapping, cloud record
//      or queued operations (written or added) it changed; one that did not list its changes,
//      or that went by untaken, drops them all (sync/foundation/context.cpp). A pass passes over
//      nothing unless the loaded document is the one stored, never replaced since the skills
//      were settled, so every change since is in those writes.
//   4. A pass passes over nothing after a write of the library's roots, or any commit of another
//      connection, since the skills were settled, and no skill whose row was written since (the
//      notes of library_rows::places_changes_take); a skill is passed over only while its root
//      is the folder the watch watches, the watch heard nothing at, above or below its folder
//      and has lost nothing since its look (folder_watch.cpp), and its mapping still names the
//      binding and digest it was settled with, enabled, with no apply pending.
//   5. Under the tests' check of the notes every skill is visited, and one that would have been
//      passed over fails the pass if its visit changed its mapping or its queued operations.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/workers.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/mapped_skill_walk.hpp"
#include "sync/partition_notes.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queued_changes.hpp"
#include "sync/receive_checks.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;

// ---- the pure decisions ----

RefusedContentMove refused_content_move(const RefusedContentFacts& facts) {
  if (facts.newest_carries_folder && !facts.quota_retry_due) return RefusedContentMove::Keep;
  if (facts.mapping_holds || facts.other_held) return RefusedContentMove::Keep;
  if (facts.droppable) return RefusedContentMove::Drop;
  if (facts.refused_count == 1 && !facts.other_queued) return RefusedContentMove::Replace;
  return RefusedContentMove::Keep;
}

QueueMove queue_move(const QueueFacts& facts) {
  if (facts.unblocked_queued) return QueueMove::Nothing;
  if (facts.cloud_present && !facts.cloud_active && !facts.queue_empty && facts.held_deletion) {
    if (facts.held_deletion_carries_folder) return QueueMove::Nothing;
    return facts.folder_hash_known ? QueueMove::RemoveDeletion : QueueMove::RefreshDeletion;
  }
  if (!facts.content_changed) return QueueMove::Nothing;
  if (facts.decision_needed && facts.unsent_decision) return QueueMove::Nothing;
  if (facts.base_version == 0 && facts.any_queued) return QueueMove::Nothing;
  if (facts.base_version < 1 || !facts.cloud_present) return QueueMove::FirstUploadStuck;
  return QueueMove::Queue;
}

QueueHold queue_hold(bool decision_needed, SkillStatus status_before, bool sensitive_findings,
                     bool cloud_present_not_active) {
  QueueHold hold;
  if (decision_needed) {
    hold.blocked = std::string(texts::kBlockedUnresolvedDecision);
    hold.status = status_before;
  }
  if (sensitive_findings) hold.blocked = std::string(texts::kHoldSensitiveContent);
  if (cloud_present_not_active) {
    hold.status = SkillStatus::CloudDeleted;
    // The sensitive hold stays: a deletion hold may be lifted without a look at the content.
    if (!sensitive_findings) hold.blocked = std::string(texts::kHoldCloudDeleted);
  }
  return hold;
}

namespace {

bool reconcile_refused_code(const std::optional<std::string>& blocked) {
  return blocked == texts::kHoldHashMismatch || blocked == texts::kCodeInvalidBundle ||
         blocked == texts::kRemoteQuotaExceeded || blocked == texts::kHoldContentRemoved ||
         blocked == texts::kHoldPayloadTooLarge;
}

bool unsent_decision(const PendingOperation& op, std::string_view skill_id) {
  return op.skill_id == skill_id && op.kind == OperationKind::Content &&
         op.blocked == texts::kBlockedUnresolvedDecision && op.step == 0 && !op.uncertain;
}

bool transient_code(const std::optional<std::string>& code) {
  return code == texts::kCodeBusy || code == texts::kCodeLocalFailure ||
         code == texts::kCodeInvalidBundle;
}

// How long before a look every change time of a folder's files must lie for the look's stats to
// stand for the digest of the read that follows: file systems stamp times from a clock that moves
// in ticks of up to 10 ms, and a file changed again within the tick of its recorded change would
// keep every stat. Ten ticks: a look that soon after an edit only costs one more read.
constexpr std::int64_t kSettledChangeNanos = 100'000'000;

// How long before the moment a placed folder became visible every change time of its files must
// lie for stats taken after to stand for the bytes placed: two ticks, so that a change made once
// the folder is in place, stamped at most a tick before it was made, shows in them. The bytes were
// written in staging, which nothing else changes, and a placement's own flush lies between.
constexpr std::int64_t kPlacedChangeNanos = 20'000'000;

// Whether every file of the folder was last changed more than `margin_ns` before `instant_ns`.
bool folder_changes_before(const platform::SkillTreeStats& stats, std::int64_t instant_ns,
                           std::int64_t margin_ns) {
  return std::all_of(stats.files.begin(), stats.files.end(), [&](const platform::FileStat& file) {
    return file.changed_ns < instant_ns - margin_ns && file.modified_ns < instant_ns - margin_ns;
  });
}

bool folder_stats_settled(const platform::SkillTreeStats& stats) {
  return folder_changes_before(stats, stats.taken_at_ns, kSettledChangeNanos);
}

// A skill whose queued operations all wait unblocked reads its folder to no end when the stats
// show it as last hashed: the queue moves nothing while one waits unblocked, and only a blocked
// one (a refused or held upload, a held deletion) is settled against the folder's bytes. A first
// upload runs the reconcile once per budget of queue steps, and read every skill still queued.
// Asked for every skill of every pass: the hold is looked at before the skill's id, so a queue
// with nothing blocked, as in a first upload, costs no comparison of ids.
bool skill_has_blocked_queued_operations(const contracts::Partition& partition,
                                         std::string_view skill_id) {
  return std::any_of(partition.queue.begin(), partition.queue.end(),
                     [&](const PendingOperation& op) {
                       return op.blocked.has_value() && op.skill_id == skill_id;
                     });
}

// What a look records of a folder's place, so that a record stands only for the place it was
// made at.
std::string folder_place_key(const MappedPlace& place) {
  return fmt::format("{}\n{}\n{}\n{}", place.root_path, place.root_identity, place.name,
                     place.skill_identity);
}

// Whether `key` is folder_place_key(place), without writing the key out: asked of every folder
// the watch heard nothing of, in every pass.
bool folder_place_key_is(std::string_view key, const MappedPlace& place) {
  for (const std::string* part :
       {&place.root_path, &place.root_identity, &place.name, &place.skill_identity}) {
    if (!key.starts_with(*part)) return false;
    key.remove_prefix(part->size());
    if (part == &place.skill_identity) return key.empty();
    if (!key.starts_with('\n')) return false;
    key.remove_prefix(1);
  }
  return false;
}

// The stats of a folder taken before its read, and the place it was found at.
struct LookedFolder {
  platform::SkillTreeStats stats;
  std::string place;
};

// A mapped folder's stats, taken before its read, and the digest recorded for those very stats
// when it may stand for the folder's: nothing of the skill queued blocked and the mapping's hash
// that digest. None when the folder cannot be looked at: its read then meets the failure and
// records it.
struct FolderLook {
  LookedFolder looked;
  std::optional<std::string> digest;
};
std::optional<FolderLook> folder_look(SyncContext& context, CheckedRoots& roots,
                                      std::string_view skill_id, const contracts::SkillState& m) {
  const auto recorded = context.folders_hashed.find(m.local->local_id);
  // Only a look that finds the recorded stats, or a read that records new ones, lets the watch
  // stand for this folder again.
  if (recorded != context.folders_hashed.end()) recorded->second.look_pass = 0;
  // The place and the checked folder in one lookup: asked of every mapped folder each pass.
  auto placed = mapped_skill_resolve_with_place(context.engine, roots, *m.local);
  if (!placed) return std::nullopt;
  auto stats = platform::stat_skill_tree(*placed->first, m.local->name);
  if (!stats) return std::nullopt;
  FolderLook look{{std::move(*stats), folder_place_key(placed->second)}, std::nullopt};
  if (recorded != context.folders_hashed.end() && m.local_hash == recorded->second.digest &&
      !skill_has_blocked_queued_operations(*context.partition, skill_id) &&
      recorded->second.stats.same_entries(look.looked.stats)) {
    look.digest = recorded->second.digest;
    if (context.folder_watch && recorded->second.place == look.looked.place) {
      recorded->second.look_pass = context.folder_watch->pass();
    }
  }
  return look;
}

// Whether the folder watch stands for a look at the folder: the last look recorded the digest
// the mapping holds, at the place recorded now, nothing of the skill is queued blocked, and nothing
// was heard of the folder since that look. Asked of every folder, so that a root not watched yet is
// watched from this pass on.
bool folder_heard_unchanged(SyncContext& context, CheckedRoots& roots, std::string_view skill_id,
                            const contracts::SkillState& m) {
  SyncFolderWatch* const watch = context.folder_watch.get();
  if (watch == nullptr) return false;
  auto placed = mapped_place_and_root(context.engine, roots, *m.local);
  if (!placed) return false;
  const auto recorded = context.folders_hashed.find(m.local->local_id);
  const bool fits = recorded != context.folders_hashed.end() &&
                    m.local_hash == recorded->second.digest &&
                    folder_place_key_is(recorded->second.place, placed->second) &&
                    !skill_has_blocked_queued_operations(*context.partition, skill_id);
  const bool unchanged = watch->folder_unchanged_since(*placed->first, m.local->name,
                                                       fits ? recorded->second.look_pass : 0);
  return fits && unchanged;
}

struct SkillReconcile {
  SyncContext& context;
  const std::string& skill_id;
  bool manual;
  std::int64_t now;
  CheckedRoots& roots;
  // The folder read ahead on the pool for the binding it names, when it was.
  std::optional<std::pair<contracts::LocalBinding, Result<MappedSkillRead, SyncError>>> ahead;
  // The stats of the folder taken before it was read, and for which binding.
  const std::pair<contracts::LocalBinding, LookedFolder>* looked = nullptr;

  contracts::Partition& partition() { return *context.partition; }
  contracts::SkillState* mapping() {
    const auto found = partition().mappings.find(skill_id);
    return found == partition().mappings.end() ? nullptr : &found->second;
  }
  const contracts::CloudSkill* cloud() {
    const auto found = partition().cloud.find(skill_id);
    return found == partition().cloud.end() ? nullptr : &found->second;
  }
  std::vector<std::size_t> indices(const auto& predicate) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < partition().queue.size(); ++i) {
      if (predicate(partition().queue[i])) found.push_back(i);
    }
    return found;
  }
  bool of_skill(const PendingOperation& op) const { return op.skill_id == skill_id; }
  // Whether the visit may have changed the skill's mapping, the queue or the answers.
  bool changed = false;

  // Said before the skill's mapping changes: the pass's commit compares only the mappings noted.
  void mapping_change_noted() {
    changed = true;
    partition_entry_noted(context, PartitionEntryMap::Mappings, skill_id);
  }

  void failure_record(const SyncError& error) {
    contracts::SkillState* m = mapping();
    if (!m) return;
    if (error.kind() == SyncError::Kind::UnsupportedEntry) {
      mapping_failure_set(context, skill_id, texts::kCodeUnsupportedEntry, error.message());
      return;
    }
    const LibraryError* core = error.library_error();
    const bool soft = error.kind() == SyncError::Kind::InvalidBundle ||
                      (core && (core->kind() == LibraryErrorKind::Busy ||
                                core->kind() == LibraryErrorKind::Internal));
    if (soft) {
      if (m->status != SkillStatus::Conflict && m->status != SkillStatus::RecoveryRequired) {
        m->failure_code = sync_error_code(error);
      }
      return;
    }
    m->status = SkillStatus::RecoveryRequired;
    m->failure_code = sync_error_code(error);
    // A folder removed and written again (or moved) waits for the person, who is told how to
    // take the folder as it is now; the run that finds it says so too (sync_run).
    if (error.kind() == SyncError::Kind::RecoveryRequired &&
        (error.message() == texts::kMappedFolderReplaced ||
         error.message() == texts::kMappedSkillMoved)) {
      m->failure_detail = texts::approve_location_hint(error.message(), skill_id);
    }
    for (PendingOperation& op : partition().queue) {
      if (of_skill(op)) op.blocked = std::string(texts::kHoldOwnershipChanged);
    }
  }

  // Step 5; whether the later steps go on.
  Result<void, SyncError> refused_content(const contracts::Bundle& bundle,
                                          const std::string& hash) {
    // Only a held operation can be refused: the hold is looked at before the skill's id.
    std::vector<std::size_t> refused = indices([&](const PendingOperation& op) {
      return op.blocked.has_value() && of_skill(op) && op.kind == OperationKind::Content &&
             !op.uncertain && reconcile_refused_code(op.blocked);
    });
    if (refused.empty()) return {};
    contracts::SkillState& m = *mapping();
    RefusedContentFacts facts;
    const PendingOperation& newest = partition().queue[refused.back()];
    facts.newest_carries_folder = newest.bundle_hash == hash;
    for (std::size_t i : refused) {
      const PendingOperation& op = partition().queue[i];
      if (op.blocked != texts::kRemoteQuotaExceeded) continue;
      const auto at = partition().quota_refusals.find(op.id);
      if (manual || at == partition().quota_refusals.end() ||
          (now > at->second && now - at->second > 3'599'999)) {
        facts.quota_retry_due = true;
      }
    }
    const bool held_by_status =
        m.status == SkillStatus::Available || m.status == SkillStatus::Stopped ||
        m.status == SkillStatus::RemovedLocally || m.status == SkillStatus::CloudDeleted ||
        m.status == SkillStatus::RecoveryRequired;
    const bool held_by_code = m.failure_code && !transient_code(m.failure_code) &&
                              std::none_of(refused.begin(), refused.end(), [&](std::size_t i) {
                                return partition().queue[i].blocked == m.failure_code;
                              });
    facts.mapping_holds = held_by_status || held_by_code;
    const auto others = indices([&](const PendingOperation& op) {
      return of_skill(op) &&
             !(op.kind == OperationKind::Content && !op.uncertain &&
               reconcile_refused_code(op.blocked)) &&
             !unsent_decision(op, skill_id);
    });
    facts.other_queued = !others.empty();
    facts.other_held = std::any_of(others.begin(), others.end(), [&](std::size_t i) {
      return partition().queue[i].blocked.has_value();
    });
    facts.refused_count = refused.size();
    const contracts::CloudSkill* record = cloud();
    facts.droppable =
        record && m.base.version > 0 &&
        std::all_of(refused.begin(), refused.end(), [&](std::size_t i) {
          const PendingOperation& op = partition().queue[i];
          return op.supersedes.empty() && (op.automatic || op.metadata == record->metadata);
        });
    RefusedContentMove move = refused_content_move(facts);
    if (move == RefusedContentMove::Replace) {
      const std::optional<std::string> earlier[] = {m.local_hash, newest.bundle_hash};
      const SensitiveScan scan = sensitive_scan_change(bundle, context.engine, earlier);
      if (!scan.findings.empty() || !scan.not_scanned.empty()) move = RefusedContentMove::Keep;
    }
    if (move == RefusedContentMove::Keep) return {};
    std::optional<std::pair<contracts::Base, contracts::Metadata>> rebase;
    if (record && newest.automatic && m.base.version > 0) {
      rebase.emplace(m.base, record->metadata);
    }
    if (move == RefusedContentMove::Replace) KESTROM_TRY(snapshot_store(context.engine, bundle));
    std::vector<std::string> refused_ids;
    for (std::size_t i : refused) refused_ids.push_back(partition().queue[i].id);
    std::erase_if(partition().queue,
                  [&](const PendingOperation& op) { return unsent_decision(op, skill_id); });
    bool code_was_refusal = false;
    for (const std::string& id : refused_ids) {
      partition().quota_refusals.erase(id);
      const auto at = std::find_if(partition().queue.begin(), partition().queue.end(),
                                   [&](const auto& op) { return op.id == id; });
      if (at == partition().queue.end()) continue;
      if (m.failure_code && at->blocked == m.failure_code) code_was_refusal = true;
      if (move == RefusedContentMove::Drop) {
        for (const std::string& key : at->keys) partition().receipts.erase(key);
        partition().queue.erase(at);
      } else {
        const std::size_t index = static_cast<std::size_t>(at - partition().queue.begin());
        operation_keys_renew(partition(), index, bundle.manifest().files().size() + 2,
                             context.random);
        partition().queue[index].bundle_hash = hash;
        if (rebase) {
          partition().queue[index].base = rebase->first;
          partition().queue[index].metadata = rebase->second;
        }
      }
    }
    if (code_was_refusal) m.failure_code.reset();
    m.status = SkillStatus::Pending;
    if (move == RefusedContentMove::Drop) KESTROM_TRY(sync_commit(context));
    return {};
  }

  // Steps 7 and 8.
  void settle_and_release() {
    contracts::SkillState* m = mapping();
    if (!m || m->pending_apply) return;
    if (transient_code(m->failure_code) &&
        !(m->status == SkillStatus::RecoveryRequired && !cloud())) {
      mapping_change_noted();
      m->failure_code.reset();
      if (m->status == SkillStatus::RecoveryRequired) m->status = SkillStatus::Pending;
    }
    // The skill's operations are looked for only where a step below needs them: every pass asks
    // this of every skill, and one look over the queue a skill made a pass quadratic.
    std::optional<std::vector<std::size_t>> mine_found;
    const auto mine_of_skill = [&]() -> const std::vector<std::size_t>& {
      if (!mine_found)
        mine_found = indices([&](const PendingOperation& op) { return of_skill(op); });
      return *mine_found;
    };
    if (m->status == SkillStatus::Pending && m->local_hash == hash_ && m->base.revision_id &&
        mine_of_skill().empty()) {
      mapping_change_noted();
      m->installed_revision_id = m->base.revision_id;
      m->status = SkillStatus::Installed;
    }
    const bool settled = m->status == SkillStatus::Pending || m->status == SkillStatus::Installed ||
                         m->status == SkillStatus::Conflict;
    const contracts::CloudSkill* record = cloud();
    if (!settled || !record || m->base.version < 1 || mine_of_skill().empty()) return;
    const std::vector<std::size_t>& mine = mine_of_skill();
    if (!std::all_of(mine.begin(), mine.end(), [&](std::size_t i) {
          return unsent_decision(partition().queue[i], skill_id);
        })) {
      return;
    }
    mapping_change_noted();
    PendingOperation& first = partition().queue[mine.front()];
    first.base = m->base;
    first.metadata = record->metadata;
    first.blocked.reset();
    // Released content is looked at again: it was queued while a decision was open, and what it
    // holds must pass the sensitive-content check before it can leave.
    if (first.bundle_hash) {
      auto stored = snapshot_manifest_load(context, *first.bundle_hash);
      if (stored && skill_has_sensitive_content(context, *stored, m->local_hash)) {
        first.blocked = std::string(texts::kHoldSensitiveContent);
      }
    }
    if (m->status == SkillStatus::Conflict) m->failure_code.reset();
    m->status = SkillStatus::Pending;
  }

  // Step 9.
  Result<void, SyncError> queue_change(const contracts::Bundle& bundle) {
    contracts::SkillState* m = mapping();
    if (!m) return {};
    const contracts::SkillState before = *m;
    const contracts::CloudSkill* record = cloud();
    QueueFacts facts;
    const auto mine = indices([&](const PendingOperation& op) { return of_skill(op); });
    facts.any_queued = !mine.empty();
    facts.unblocked_queued = std::any_of(mine.begin(), mine.end(), [&](std::size_t i) {
      return !partition().queue[i].blocked.has_value();
    });
    facts.cloud_present = record != nullptr;
    facts.cloud_active = record && record->state == texts::kSkillActive;
    facts.queue_empty = partition().queue.empty();
    std::optional<std::size_t> deletion;
    for (std::size_t i : mine) {
      const PendingOperation& op = partition().queue[i];
      if (op.kind == OperationKind::Content && op.automatic &&
          op.blocked == texts::kHoldCloudDeleted && op.step == 0 && !op.uncertain &&
          op.supersedes.empty() &&
          std::none_of(op.keys.begin(), op.keys.end(),
                       [&](const auto& key) { return partition().receipts.contains(key); })) {
        deletion = i;
        break;
      }
    }
    const auto carries = [&](bool other_than_deletion) {
      return std::any_of(mine.begin(), mine.end(), [&](std::size_t i) {
        return (!other_than_deletion || !deletion || i != *deletion) &&
               partition().queue[i].bundle_hash == hash_;
      });
    };
    facts.held_deletion = deletion.has_value();
    facts.held_deletion_carries_folder =
        deletion && partition().queue[*deletion].bundle_hash == hash_;
    facts.folder_hash_known = before.local_hash == hash_ || carries(true);
    facts.content_changed = before.local_hash != hash_ && !carries(false);
    facts.decision_needed = before.status == SkillStatus::Conflict ||
                            before.status == SkillStatus::RecoveryRequired ||
                            std::any_of(mine.begin(), mine.end(), [&](std::size_t i) {
                              return partition().queue[i].blocked == texts::kBlockedUploadExpired;
                            });
    facts.unsent_decision = std::any_of(mine.begin(), mine.end(), [&](std::size_t i) {
      return unsent_decision(partition().queue[i], skill_id);
    });
    facts.base_version = before.base.version;
    switch (queue_move(facts)) {
      case QueueMove::Nothing:
        return {};
      case QueueMove::RemoveDeletion: {
        for (const std::string& key : partition().queue[*deletion].keys) {
          partition().receipts.erase(key);
        }
        partition().queue.erase(partition().queue.begin() + static_cast<std::ptrdiff_t>(*deletion));
        return sync_commit(context);
      }
      case QueueMove::RefreshDeletion: {
        KESTROM_TRY(snapshot_store(context.engine, bundle));
        operation_keys_renew(partition(), *deletion, bundle.manifest().files().size() + 2,
                             context.random);
        partition().queue[*deletion].bundle_hash = hash_;
        partition().queue[*deletion].blocked = std::string(texts::kHoldCloudDeleted);
        return sync_commit(context);
      }
      case QueueMove::FirstUploadStuck:
        return unexpected(SyncError::recovery_required(std::string(texts::kUnsentFirstUpload)));
      case QueueMove::Queue:
        break;
    }
    const bool findings = skill_has_sensitive_content(context, bundle, before.local_hash);
    contracts::Base base = before.base;
    KESTROM_TRY(bundle_snapshot_save(context, skill_id, bundle, base, record->metadata));
    const QueueHold hold = queue_hold(facts.decision_needed, before.status, findings,
                                      record->state != texts::kSkillActive);
    PendingOperation& queued = partition().queue.back();
    queued.automatic = true;
    queued.blocked = hold.blocked;
    mapping()->status = hold.status;
    return {};
  }

  std::string hash_;

  void run() {
    contracts::SkillState* m = mapping();
    if (!m || !m->local || !m->enabled || m->pending_apply ||
        skill_has_pending_sync(context, skill_id)) {
      return;
    }
    // A folder read may change its mapping in any step below.
    mapping_change_noted();
    const bool read_ahead = ahead && ahead->first == *m->local;
    auto read = read_ahead ? mapped_skill_read_finish(context.engine, roots, *m->local,
                                                      std::move(ahead->second))
                           : mapped_skill_read(context.engine, roots, *m->local);
    if (!read) {
      failure_record(read.error());
      return;
    }
    mapping_failure_clear(context, skill_id, texts::kCodeUnsupportedEntry);
    hash_ = contracts::manifest_digest(read->bundle.manifest());
    // The stats were taken before the read began: a change since shows in them at the next look.
    if (looked && looked->first == *m->local && folder_stats_settled(looked->second.stats)) {
      context.folders_hashed[m->local->local_id] = {
          looked->second.stats, hash_, looked->second.place,
          context.folder_watch ? context.folder_watch->pass() : 0};
    }
    if (auto done = refused_content(read->bundle, hash_); !done) {
      failure_record(done.error());
      return;
    }
    std::erase_if(partition().queue, [&](const PendingOperation& op) {
      return op.blocked == texts::kHoldSensitiveContent && of_skill(op) &&
             op.kind == OperationKind::Content && op.automatic && op.step == 0 && !op.uncertain &&
             op.bundle_hash != hash_;
    });
    settle_and_release();
    if (auto queued = queue_change(read->bundle); !queued) failure_record(queued.error());
  }

  // run() for a folder whose look found the stats recorded with `digest`, without reading it.
  // Nothing of the skill is queued and the mapping's hash is the digest, so the steps that
  // follow the read have nothing to do but settle: no refused content, nothing to queue.
  void run_unchanged(const contracts::LocalBinding& binding, const std::string& digest) {
    contracts::SkillState* m = mapping();
    // An earlier skill's reconcile changed this one since the look: its folder is read.
    if (!m || !m->local || !(*m->local == binding) || !m->enabled || m->pending_apply ||
        m->local_hash != digest || skill_has_pending_sync(context, skill_id) ||
        skill_has_blocked_queued_operations(partition(), skill_id)) {
      run();
      return;
    }
    if (m->failure_code == texts::kCodeUnsupportedEntry) {
      mapping_change_noted();
      mapping_failure_clear(context, skill_id, texts::kCodeUnsupportedEntry);
    }
    hash_ = digest;
    settle_and_release();
  }
};

}  // namespace

namespace {

// Whether the parts a reconcile changes (mappings, queue, answers, quota refusals) are as the last
// commit wrote them. With the record of notes open since the pass began, the mappings not noted
// are the written ones, so only the noted are compared; tests that check the notes compare every
// mapping, and the commit of noted entries then fails on one changed unnoted.
bool touched_as_last_written(const SyncContext& context, const contracts::Partition& last_written) {
  const contracts::Partition& now = *context.partition;
  if (!(now.queue == last_written.queue && now.receipts == last_written.receipts &&
        now.quota_refusals == last_written.quota_refusals)) {
    return false;
  }
  const auto& noted = context.partition_entries_noted;
  if (!noted || noted->replacements != context.partition.replacements() ||
      context.partition_entries_noted_checked) {
    return now.mappings == last_written.mappings;
  }
  if (now.mappings.size() != last_written.mappings.size()) return false;
  for (const std::string& key : noted->keys.mappings) {
    const auto is = now.mappings.find(key);
    const auto was = last_written.mappings.find(key);
    if ((is == now.mappings.end()) != (was == last_written.mappings.end())) return false;
    if (is != now.mappings.end() && !(is->second == was->second)) return false;
  }
  return true;
}

}  // namespace

namespace {

// Fewer skills than this to visit read their places one by one, instead of every skill's at once.
constexpr std::size_t kPlacesReadWhole = 16;

// The skills with an operation queued, copied: the pass changes the queue.
std::set<std::string, std::less<>> skills_with_queued_operations(
    const contracts::Partition& partition) {
  std::set<std::string, std::less<>> skills;
  for (const PendingOperation& op : partition.queue) {
    if (op.skill_id) skills.insert(*op.skill_id);
  }
  return skills;
}

// Rules 3 and 4 as a pass begins: whether the settled skills may be passed over in it, which
// they are not when the document is not the one stored, was replaced or written untaken since,
// or the library's roots changed (or another connection wrote); they are dropped then, and the
// pass settles them anew. Those whose skill row was written since are dropped in any case.
bool settled_skills_stand(SyncContext& context, const std::optional<std::uint64_t>& stored) {
  SyncContext::ReconcileSettledSkills& settled = context.reconcile_settled;
  auto places = library_rows::places_changes_take(context.engine.store());
  const bool stand = context.folder_watch && stored && *stored == settled.replacements && places &&
                     !places->notes_started && !places->roots_written &&
                     settled.places_taken == std::pair{places->connection, places->data_version} &&
                     settled.rewrites == context.partition_text_written.rewrites;
  if (!stand) {
    settled.skills.clear();
  } else if (!places->skills_written.empty()) {
    std::erase_if(settled.skills, [&](const auto& entry) {
      return places->skills_written.contains(entry.second.binding.local_id);
    });
  }
  settled.replacements = context.partition.replacements();
  settled.rewrites = context.partition_text_written.rewrites;
  settled.places_taken.reset();
  if (places) settled.places_taken = std::pair{places->connection, places->data_version};
  return stand && !settled.skills.empty();
}

// Rule 4 for one settled skill with nothing of its own queued.
bool settled_skill_passed_over(SyncContext& context, CheckedRoots& roots,
                               const contracts::SkillState& m,
                               const SyncContext::ReconcileSettled& settled) {
  if (!m.local || !(*m.local == settled.binding) || !m.enabled || m.pending_apply ||
      m.local_hash != settled.digest) {
    return false;
  }
  auto root = checked_root(context.engine, roots, settled.binding.root);
  return root && context.folder_watch->folder_unchanged_in_watched_root(
                     **root, settled.binding.name, settled.look_pass);
}

// Rule 1 after a visit that took the folder as last looked at and changed nothing: the skill is
// settled when the look was one of the watch's.
void skill_settled_record(SyncContext& context, const std::string& skill_id,
                          const std::set<std::string, std::less<>>& queued) {
  auto& skills = context.reconcile_settled.skills;
  const auto found = context.partition->mappings.find(skill_id);
  if (!context.folder_watch || queued.contains(skill_id) ||
      found == context.partition->mappings.end() || !found->second.local) {
    skills.erase(skill_id);
    return;
  }
  const contracts::SkillState& m = found->second;
  const auto hashed = context.folders_hashed.find(m.local->local_id);
  if (hashed == context.folders_hashed.end() || hashed->second.look_pass == 0 ||
      m.local_hash != hashed->second.digest) {
    skills.erase(skill_id);
    return;
  }
  skills.insert_or_assign(skill_id, SyncContext::ReconcileSettled{*m.local, hashed->second.digest,
                                                                  hashed->second.look_pass});
}

// Rule 5: what a visit of a skill that would have been passed over must leave as it was.
struct SettledSkillSeen {
  contracts::SkillState mapping;
  std::vector<PendingOperation> queued;
  bool operator==(const SettledSkillSeen&) const = default;
};
SettledSkillSeen settled_skill_seen(const contracts::Partition& partition,
                                    const std::string& skill_id) {
  SettledSkillSeen seen;
  if (const auto found = partition.mappings.find(skill_id); found != partition.mappings.end()) {
    seen.mapping = found->second;
  }
  for (const PendingOperation& op : partition.queue) {
    if (op.skill_id == skill_id) seen.queued.push_back(op);
  }
  return seen;
}

}  // namespace

void placed_folders_stats_record(SyncContext& context, std::span<const PlacedFolder> placed,
                                 std::int64_t visible_from_ns) {
  CheckedRoots roots;
  for (const PlacedFolder& folder : placed) {
    auto place = mapped_place_and_root(context.engine, roots, folder.binding);
    if (!place) continue;
    auto stats = platform::stat_skill_tree(*place->first, folder.binding.name);
    // A file changed since the folder became visible, or within two ticks of that, is read again.
    if (!stats || !folder_changes_before(*stats, visible_from_ns, kPlacedChangeNanos)) continue;
    context.folders_hashed[folder.binding.local_id] = {std::move(*stats), folder.digest,
                                                       folder_place_key(place->second), 0};
  }
}

Result<void, SyncError> local_reconcile(SyncContext& context, SyncTrigger trigger) {
  // Opened only while the document is the one the last commit stored; every mapping a skill's
  // reconcile changes is noted, so the pass's commit compares those alone, not a thousand. A
  // commit inside the pass closes the record, and the last commit then compares every entry.
  const PartitionEntriesNotingScope noting{context};
  // A pass that ends with the parts it changes as the last commit wrote them leaves the document
  // the one that commit stored, when it was so as the pass began.
  const std::optional<std::uint64_t> stored = partition_stored_as_step_begins(context);
  partition_entries_noting_begin(context);
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // An idle pass over many skills changes nothing; then there is nothing to write either. The
  // reconcile changes only its mappings, queue, answers and quota refusals (the account's records
  // stay as the service sent them). When these parts end as the last commit wrote them, the stored
  // document already holds them and the pass leaves out its commit, whatever they were when it
  // began: no copy of the thousand mappings is kept to compare with.
  const contracts::Partition& last_written = context.partition_text_written.written;
  const std::uint64_t commits_at_start = context.partition_commits;
  std::erase_if(partition->quota_refusals, [&](const auto& entry) {
    return std::none_of(partition->queue.begin(), partition->queue.end(),
                        [&](const auto& op) { return op.id == entry.first; });
  });
  const std::int64_t now = context.clock.now_millis();
  if (context.folder_watch) context.folder_watch->pass_begin(now);
  CheckedRoots roots;
  // The settled skills the watch stands for are passed over, in one walk beside the mappings,
  // both in id order (rules at the top).
  const bool narrowed = settled_skills_stand(context, stored);
  const bool narrowing_checked = context.partition_entries_noted_checked;
  const auto queued = skills_with_queued_operations(*partition);
  const auto& settled = context.reconcile_settled.skills;
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> to_check;
  std::size_t passed_over = 0;
  auto settled_at = settled.begin();
  for (const auto& [skill_id, mapping] : partition->mappings) {
    if (narrowed) {
      while (settled_at != settled.end() && settled_at->first < skill_id) ++settled_at;
      if (settled_at != settled.end() && settled_at->first == skill_id &&
          !queued.contains(skill_id) &&
          settled_skill_passed_over(context, roots, mapping, settled_at->second)) {
        ++passed_over;
        if (!narrowing_checked) continue;
        to_check.insert(skill_id);
      }
    }
    keys.push_back(skill_id);
  }
  context.reconcile_passed_over = narrowing_checked ? 0 : passed_over;
  context.reconcile_visited = keys.size();
  // The reconcile writes no skill's row: it reads folders and queues changes. A few skills read
  // their own places.
  if (keys.size() >= kPlacesReadWhole) {
    if (auto places = recorded_places_read(context.engine)) roots.places = std::move(*places);
  }
  // The folders are read and hashed on the pool a chunk at a time, which bounds the bundles held
  // at once to two chunks: while the calling thread reconciles one chunk, the pool reads the
  // next. Each skill then takes its read in order, as if it had read its folder itself. A read
  // taken before an earlier skill's reconcile is only used when the skill's mapping still has
  // the binding that was read; otherwise the skill reads its folder itself.
  constexpr std::size_t kReadAheadChunk = 64;
  struct Chunk {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<contracts::LocalBinding> bindings;
    std::vector<std::size_t> bound;
    MappedSkillsReadAhead ahead;
    // By index: the folders whose look found them as last hashed, with the digest, left unread;
    // and the stats of the others, taken before their read.
    std::map<std::size_t, std::pair<contracts::LocalBinding, std::string>> unchanged;
    std::map<std::size_t, std::pair<contracts::LocalBinding, LookedFolder>> looked;
  };
  const auto chunk_prepare = [&](std::size_t start) {
    Chunk chunk;
    chunk.start = start;
    chunk.end = std::min(keys.size(), start + kReadAheadChunk);
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
      // An earlier skill's reconcile may have dropped the mapping; its own run passes it over.
      const auto found = context.partition->mappings.find(keys[i]);
      if (found == context.partition->mappings.end()) continue;
      const contracts::SkillState& m = found->second;
      if (!m.local || !m.enabled || m.pending_apply || skill_has_pending_sync(context, keys[i])) {
        continue;
      }
      if (folder_heard_unchanged(context, roots, keys[i], m)) {
        chunk.unchanged.emplace(
            i, std::pair{*m.local, context.folders_hashed.at(m.local->local_id).digest});
        continue;
      }
      // Looked at before the pool reads the chunk, so the stats come before the bytes.
      if (auto look = folder_look(context, roots, keys[i], m)) {
        if (look->digest) {
          chunk.unchanged.emplace(i, std::pair{*m.local, std::move(*look->digest)});
          continue;
        }
        chunk.looked.emplace(i, std::pair{*m.local, std::move(look->looked)});
      }
      chunk.bindings.push_back(*m.local);
      chunk.bound.push_back(i);
    }
    chunk.ahead = mapped_skills_read_prepare(context.engine, roots, chunk.bindings);
    return chunk;
  };
  bool settled_changed_when_visited = false;
  const auto chunk_reconcile = [&](Chunk& chunk) {
    auto reads = std::move(chunk.ahead).taken();
    std::size_t next = 0;
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
      SkillReconcile one{context, keys[i], trigger == SyncTrigger::Manual, now, roots, {}, {},
                         {},      {}};
      // (5)
      std::optional<SettledSkillSeen> seen;
      if (to_check.contains(keys[i])) seen = settled_skill_seen(*context.partition, keys[i]);
      const auto unchanged = chunk.unchanged.find(i);
      if (unchanged != chunk.unchanged.end()) {
        one.run_unchanged(unchanged->second.first, unchanged->second.second);
      } else {
        if (const auto looked = chunk.looked.find(i); looked != chunk.looked.end()) {
          one.looked = &looked->second;
        }
        if (next < chunk.bound.size() && chunk.bound[next] == i) {
          if (reads[next]) one.ahead.emplace(chunk.bindings[next], std::move(*reads[next]));
          ++next;
        }
        one.run();
      }
      if (seen && !(*seen == settled_skill_seen(*context.partition, keys[i]))) {
        settled_changed_when_visited = true;
      }
      // (1) A visit that read the folder, or changed anything, settles nothing: the next pass
      // visits the skill again.
      if (unchanged != chunk.unchanged.end() && !one.changed) {
        skill_settled_record(context, keys[i], queued);
      } else {
        context.reconcile_settled.skills.erase(keys[i]);
      }
    }
  };
  platform::WorkerPool workers(platform::worker_helpers_default());
  std::optional<Chunk> last;
  for (std::size_t start = 0; start < keys.size(); start += kReadAheadChunk) {
    Chunk chunk = chunk_prepare(start);
    const auto read = [&](std::size_t k) { chunk.ahead.read_one(k); };
    if (last) {
      workers.run_each_beside(chunk.ahead.size(), read, [&] { chunk_reconcile(*last); });
    } else {
      workers.run_each(chunk.ahead.size(), read);
    }
    last = std::move(chunk);
  }
  if (last) chunk_reconcile(*last);
  if (settled_changed_when_visited) {
    context.reconcile_settled.skills.clear();
    return unexpected(SyncError::local(
        LibraryError::internal(std::string(texts::kSettledSkillChangedWhenVisited))));
  }
  // The commits since the start, if any, were the pass's own, and its last changes may follow
  // them; with none, the last written document is the one the pass began from or an earlier.
  const bool unchanged = !context.partition_text_written.member_texts.empty() &&
                         context.partition_commits == commits_at_start &&
                         touched_as_last_written(context, last_written);
  if (unchanged) return partition_unchanged_by_step(context, stored);
  return sync_commit_of_noted_entries(context);
}

// ---- received changes ----

namespace {

// A skill the received changes leave alone: not placed here or switched off, not active, held
// by a pending move or transfer, a queued operation, a pending or interrupted apply, or an
// unsupported entry.
bool received_skill_held(const SyncContext& context, const contracts::Partition& partition,
                         const std::string& skill_id, const contracts::SkillState& seen,
                         const contracts::CloudSkill& record) {
  const bool queued = std::any_of(partition.queue.begin(), partition.queue.end(),
                                  [&](const auto& op) { return op.skill_id == skill_id; });
  return !seen.local || !seen.enabled || record.state != texts::kSkillActive ||
         skill_has_pending_sync(context, skill_id) || queued ||
         seen.status == SkillStatus::Pending || seen.status == SkillStatus::RecoveryRequired ||
         seen.pending_apply || seen.failure_code == texts::kCodeUnsupportedEntry;
}

bool received_skill_installed_current(const contracts::SkillState& seen,
                                      const contracts::CloudSkill& record) {
  return seen.installed_revision_id && *seen.installed_revision_id == record.current_revision_id;
}

// A current skill whose mapping already records the revision as its base and desired one, with
// no git checkout mark to look at again: its visit would write nothing.
bool received_skill_current_as_recorded(const contracts::SkillState& seen,
                                        const contracts::CloudSkill& record) {
  return received_skill_installed_current(seen, record) &&
         seen.failure_code != texts::kCodeGitCheckout &&
         contracts::cloud_skill_base_is(record, seen.base) &&
         seen.desired_revision_id == record.current_revision_id;
}

}  // namespace

Result<void, SyncError> received_changes_apply(SyncContext& context) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // Read in place, and reached for change only where a skill changes: an apply then starts from
  // the document last stored, and its commits compare only the entries it changes.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  const std::optional<std::string> last_key = mapped_skill_last(*partition);
  std::optional<std::string> visited;
  while (true) {
    KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
    visited = mapped_cloud_skill_next(
        *partition, visited, [&](const std::string& id, const auto& seen, const auto& record) {
          return !received_skill_held(context, *partition, id, seen, record) &&
                 !received_skill_current_as_recorded(seen, record);
        });
    if (!visited || *visited > *last_key) break;
    const std::string& skill_id = *visited;
    const auto found = partition->mappings.find(skill_id);
    const auto cloud = partition->cloud.find(skill_id);
    // Looked at in place: a skill passed over, or current with no mark to clear, changes
    // nothing before it is done with, so only the others are copied for the steps below.
    const contracts::SkillState& seen = found->second;
    const contracts::CloudSkill& seen_record = cloud->second;
    const bool current = received_skill_installed_current(seen, seen_record);
    if (current && seen.failure_code != texts::kCodeGitCheckout) {
      contracts::Base base = contracts::cloud_skill_base(seen_record);
      contracts::SkillState& live = context.partition->mappings.at(skill_id);
      live.base = std::move(base);
      live.desired_revision_id = seen_record.current_revision_id;
      KESTROM_TRY(sync_commit(context));
      continue;
    }
    const contracts::SkillState m = seen;
    const contracts::CloudSkill record = seen_record;
    // A current skill needs the look for a git checkout only to clear an earlier mark.
    bool in_git = false;
    if (!current || m.failure_code == texts::kCodeGitCheckout) {
      auto scanned = mapped_skill_scan(context.engine, *m.local);
      in_git = scanned && *scanned;
      if (!in_git && m.failure_code == texts::kCodeGitCheckout) {
        mapping_failure_clear(context, skill_id, texts::kCodeGitCheckout);
      }
    }
    if (current) {
      contracts::SkillState& live = context.partition->mappings.at(skill_id);
      const contracts::SkillState was = live;
      live.base = contracts::cloud_skill_base(record);
      live.desired_revision_id = record.current_revision_id;
      if (!(live == was)) KESTROM_TRY(sync_commit(context));
      continue;
    }
    if (in_git) {
      mapping_failure_set(context, skill_id, texts::kCodeGitCheckout, texts::kGitCheckoutDetail);
      KESTROM_TRY(sync_commit(context));
      continue;
    }
    auto applied = [&]() -> Result<void, SyncError> {
      std::vector<contracts::Bundle> reuse;
      if (auto held = mapped_local_bundle(context, skill_id)) reuse.push_back(std::move(*held));
      KESTROM_TRY_ASSIGN(contracts::Bundle bundle,
                         downloads_seam(context).revision_bundle_fetch(
                             context, skill_id, record.current_revision_id, reuse));
      if (!guard.holds()) return unexpected(SyncError::paused());
      KESTROM_TRY_ASSIGN(ApplyPlan plan, received_revision_plan(context, record, std::move(bundle),
                                                                m.local->root, m.local->name));
      if (plan.local_hash == m.local_hash)
        return received_revision_apply(context, plan, std::nullopt);
      // The skill's own folder was edited since: the reconcile sends that edit first.
      if (plan.binding) return {};
      return unexpected(SyncError::local_conflict(std::string(texts::kEditedLocally)));
    }();
    if (applied) continue;
    const SyncError& error = applied.error();
    if (error.kind() == SyncError::Kind::Paused || error.kind() == SyncError::Kind::Remote ||
        error.kind() == SyncError::Kind::Transport) {
      return unexpected(error);
    }
    if (!guard.holds()) return unexpected(SyncError::paused());
    KESTROM_TRY(require_no_interrupted_library_change(context));
    if (error.kind() == SyncError::Kind::UnsupportedEntry) {
      mapping_failure_set(context, skill_id, texts::kCodeUnsupportedEntry, error.message());
    } else if (error.library_error() &&
               error.library_error()->kind() == LibraryErrorKind::Refused &&
               sync_error_code(error) == texts::kCodeGitCheckout) {
      mapping_failure_set(context, skill_id, texts::kCodeGitCheckout, texts::kGitCheckoutDetail);
    } else if (auto live = context.partition->mappings.find(skill_id);
               live != context.partition->mappings.end()) {
      if (!live->second.pending_apply) live->second.status = SkillStatus::Conflict;
      live->second.failure_code = sync_error_code(error);
    }
    KESTROM_TRY(sync_commit(context));
  }
  return {};
}

}  // namespace kestrom::core

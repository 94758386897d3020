// The superseded-by-merge step: an upload the service refused, then set aside when a merge took
// its changes in, stays retained as evidence until an accepted account revision descending from
// its base holds every change it made. Looked at again only when the skill's account version
// moves (the context remembers where it last looked).
// Durability: one commit at the end, only when something is removed.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/merge.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "sync/cycle_selection.hpp"
#include "sync/queue_selection.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::PendingOperation;

namespace {

// A history that has not ended after this many follow-up cursors is not read further.
constexpr std::size_t kHistoryCursorLimit = 101;

// Owns copies of what the later loop needs, so nothing here points into the partition while
// histories and manifests are fetched.
struct SupersededCandidate {
  std::string id;
  std::string base_revision_id;
  contracts::ValidatedManifest manifest;
};

using AccountVersion = std::optional<std::int64_t>;

// Also the precondition for the dereferences in superseded_by_merge: skill id, base revision and
// bundle hash are read there without another check.
bool superseded_filter(const PendingOperation& operation) {
  return operation.kind == contracts::OperationKind::Content &&
         operation.blocked == texts::kBlockedSupersededByMerge && !operation.uncertain &&
         operation.skill_id && operation.base.revision_id && operation.bundle_hash &&
         operation.revision_id;
}

// No cloud record gives an empty version, which compares equal to a remembered empty one. Such a
// skill is therefore not checked again until a record appears.
AccountVersion account_version_of(const contracts::Partition& partition,
                                  const std::string& skill_id) {
  const auto found = partition.cloud.find(skill_id);
  if (found == partition.cloud.end()) return std::nullopt;
  return found->second.version;
}

// Another operation of the skill already deals with the conflict.
bool conflict_named_elsewhere(const contracts::Partition& partition, const PendingOperation& own,
                              const std::string& conflict_id) {
  for (const auto* list : {&partition.queue, &partition.retained}) {
    for (const PendingOperation& other : *list) {
      // The upload itself is skipped by id, since it sits in `retained` and would otherwise be
      // compared with its own entry.
      if (other.id == own.id || other.skill_id != own.skill_id) continue;
      if (other.reference_id == conflict_id) return true;
      for (const auto& superseded : other.supersedes) {
        if (superseded.conflict_id == conflict_id ||
            superseded.candidate_revision_id == own.revision_id) {
          return true;
        }
      }
    }
  }
  return false;
}

// The failures of a history or manifest read that end the step; the rest read as no history.
bool superseded_failure_ends_step(const SyncContext& context, const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::Busy:
    case SyncError::Kind::Paused:
    case SyncError::Kind::SignInRequired:
    case SyncError::Kind::Unavailable:
    case SyncError::Kind::Transport:
      return true;
    case SyncError::Kind::Remote:
      return error.remote_error()->retryable || context.paused;
    // The difference matters for what is remembered: a failure that ends the step records nothing
    // for the skill at hand, so the next pass tries again, while these others count as checked
    // until the account version moves.
    default:
      return false;
  }
}

Result<std::vector<contracts::Revision>, SyncError> history_read_whole(SyncContext& context,
                                                                       const std::string& skill) {
  std::vector<contracts::Revision> history;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    KESTROM_TRY_ASSIGN(RevisionPage page, revision_page_fetch(context, skill, cursor));
    std::move(page.revisions.begin(), page.revisions.end(), std::back_inserter(history));
    if (!page.next_cursor) return history;
    // A repeated cursor would loop forever, so it ends the read at once. With distinct cursors,
    // 100 are followed after the first page; if page 101 still names another, the set reaches 101
    // and the whole history is given up, not returned in part.
    if (!seen.insert(*page.next_cursor).second || seen.size() >= kHistoryCursorLimit) {
      return unexpected(SyncError::protocol(std::string(texts::kHistoryDidNotFinish)));
    }
    cursor = std::move(page.next_cursor);
  }
}

}  // namespace

Result<void, SyncError> superseded_by_merge(SyncContext& context) {
  if (!context.partition) return {};
  // Read in place: a pass that finds nothing superseded, as nearly every one does, leaves the
  // document the one its last commit stored, so the acknowledgement after it compares only the
  // operation it adds.
  const contracts::Partition& partition = *std::as_const(context.partition);
  // Remembers the generation at the start. It is tested before each skill's reads and again before
  // the removal, so a pass overtaken by a change of generation ends as paused.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::set<std::string> retained_ids;
  for (const PendingOperation& operation : partition.retained) retained_ids.insert(operation.id);
  // Forgets operations that are no longer retained; otherwise the remembered versions would pile
  // up as uploads come and go.
  std::erase_if(context.superseded_checks,
                [&](const auto& entry) { return !retained_ids.contains(entry.first); });

  std::map<std::string, std::vector<SupersededCandidate>> by_skill;
  for (const PendingOperation& operation : partition.retained) {
    if (!superseded_filter(operation)) continue;
    const std::string& skill = *operation.skill_id;
    const AccountVersion version = account_version_of(partition, skill);
    // An upload checked at version 7 is skipped while the record says 7 and looked at again once
    // it says 8.
    if (const auto checked = context.superseded_checks.find(operation.id);
        checked != context.superseded_checks.end() && checked->second == version) {
      continue;
    }
    // Nothing is remembered for a skill with an apply pending, nor for a conflict dealt with
    // elsewhere below, so both are considered again on the next pass even at the same version.
    if (const auto state = partition.mappings.find(skill);
        state != partition.mappings.end() && state->second.pending_apply) {
      continue;
    }
    const auto details = revision_conflict_details(partition.receipts, operation);
    if (!details || conflict_named_elsewhere(partition, operation, details->conflict_id)) continue;
    auto manifest = snapshot_manifest_read(context.engine, *operation.bundle_hash);
    if (!manifest) {
      context.superseded_checks.insert_or_assign(operation.id, version);
      continue;
    }
    // Grouped by skill so that one read of the history serves all of its candidates.
    by_skill[skill].push_back({operation.id, *operation.base.revision_id, std::move(*manifest)});
  }

  std::set<std::string> superseded;
  for (const auto& [skill, candidates] : by_skill) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    const AccountVersion version = account_version_of(partition, skill);
    auto read = history_read_whole(context, skill);
    if (!read && superseded_failure_ends_step(context, read.error())) {
      // Leaves before the removal below, so uploads already found for earlier skills stay
      // retained. They were not marked as checked, and the next pass finds them again.
      return unexpected(std::move(read).error());
    }
    const std::vector<contracts::Revision> history = read ? std::move(*read) : decltype(history){};
    RevisionMap ancestry;
    for (const auto& revision : history) {
      // emplace keeps the first entry when a revision id appears twice in the history.
      ancestry.emplace(revision.revision_id, revision.base_revision_id);
    }
    for (const SupersededCandidate& candidate : candidates) {
      const std::vector<contracts::ValidatedManifest> descendants = accepted_descendant_manifests(
          history, ancestry, candidate.base_revision_id, context.engine);
      std::optional<contracts::ValidatedManifest> base;
      // Looks for the base among the stored snapshots first; an unreadable one only moves the
      // search on.
      for (const contracts::Revision& revision : history) {
        if (revision.revision_id != candidate.base_revision_id) continue;
        if (auto stored = snapshot_manifest_read(context.engine, revision.bundle_hash)) {
          base = std::move(*stored);
          break;
        }
      }
      if (descendants.empty()) {
        context.superseded_checks.insert_or_assign(candidate.id, version);
        continue;
      }
      // Fetched only once a descendant is known to exist, so a candidate with nothing to compare
      // against costs no request for its base.
      if (!base) {
        auto fetched = revision_manifest_fetch(context, guard, skill, candidate.base_revision_id);
        if (!fetched) {
          if (superseded_failure_ends_step(context, fetched.error())) {
            return unexpected(std::move(fetched).error());
          }
          context.superseded_checks.insert_or_assign(candidate.id, version);
          continue;
        }
        base = std::move(*fetched);
      }
      // One descendant must hold all the changes by itself. If the upload changed files a and b, a
      // revision with only a and another with only b don't count, while a single later one with
      // both does.
      bool holds_all = false;
      for (const contracts::ValidatedManifest& descendant : descendants) {
        if (contracts::merge_path_changes(*base, candidate.manifest, descendant).empty()) {
          holds_all = true;
          break;
        }
      }
      if (holds_all) {
        // Not marked as checked: should the commit fail, the upload must still be a candidate on
        // the next pass.
        superseded.insert(candidate.id);
      } else {
        context.superseded_checks.insert_or_assign(candidate.id, version);
      }
    }
  }
  if (superseded.empty()) return {};
  if (!guard.holds()) return unexpected(SyncError::paused());
  // Goes through the context because `partition` is a const view of the same document. This is the
  // step's only change to it, made after all reads are done.
  std::erase_if(context.partition->retained, [&](const PendingOperation& operation) {
    return superseded.contains(operation.id);
  });
  return sync_commit(context);
}

}  // namespace kestrom::core

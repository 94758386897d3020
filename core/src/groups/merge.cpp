// The group merge. Per skill, and what makes each step safe:
// 1. nothing is recorded before the merged result exists: every failure of one skill ends only
//    its turn, noted in the merge memo (final when the same inputs would fail the same way);
// 2. the base comes from the snapshot store before anything is downloaded, and every download
//    reuses the bytes already at hand;
// 3. the folder's changes are scanned for secrets before any of it can be queued, unless the
//    folder holds exactly what was already sent (and scanned then);
// 4. the group's version and the merged result are stored as snapshots before any write that
//    names them is queued, so a queued save always has its content;
// 5. a result that changes the folder is installed through an install review whose pending
//    apply carries the merge, committed before the folder changes: the merge is recorded when
//    the apply settles, also by the recovery after a kill; a result the folder already holds is
//    recorded and committed at once.
#include "groups/merge.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/merge.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/reconcile.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/sending.hpp"

namespace kestrom::core {

namespace json = contracts::json;
namespace texts = groups_texts;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

namespace {

// NeedsAttention has to count as live, because a lost save is accepted by merge_lost_save_shape in
// that status alone.
bool merge_skill_is_live(GroupSkillStatus status) {
  return status == GroupSkillStatus::Installed || status == GroupSkillStatus::SavedHere ||
         status == GroupSkillStatus::NeedsAttention;
}

// Builds the value a save carries as "expectedBase". merge_pending_save_shape compares a queued
// body with this value as a whole and merge_rebase writes it, so a change to its members or their
// types would stop saves already waiting in the queue from matching.
json::Value merge_head_base(const contracts::GroupHead& head) {
  json::Value base = json::Value::object();
  base.set("version", json::Value::integer(head.version));
  base.set("revisionId", json::Value::string(head.current_revision_id));
  return base;
}

// Reads group.membership_version without a test, so the caller must have checked it;
// merge_candidate_build does. An authority that carries no follow generation counts as outdated.
bool merge_authority_current(const contracts::EditorAuthority& authority,
                             const contracts::FollowedGroup& group,
                             const contracts::GroupSkill& skill) {
  return authority.membership_version == *group.membership_version && authority.follow_generation &&
         *authority.follow_generation == skill.generation;
}

// The caller must have checked that lost_save, local_hash and membership_version are present,
// since they are read here without a test. The lost save qualifies when it is still the conflict
// the skill shows, was made from the content now installed, and was made under the current
// membership, follow and audience.
std::optional<GroupMergeCandidate> merge_lost_save_shape(const contracts::FollowedGroup& group,
                                                         const contracts::GroupSkill& skill) {
  const contracts::LostSave& lost = *skill.lost_save;
  // The limit is inclusive: a skill with merged_conflicts at 4 may merge once more, which takes it
  // to 5, and the next lost save is then left to the person. With at most 4 carried conflicts, the
  // candidate lists at most 5.
  const bool fits = skill.status == GroupSkillStatus::NeedsAttention &&
                    skill.failure_code == texts::kRevisionConflict && skill.conflict_id &&
                    *skill.conflict_id == lost.conflict.conflict_id &&
                    skill.merged_conflicts <= kGroupMergedConflictsAutomatic &&
                    lost.carried.size() <= kGroupMergedConflictsAutomatic &&
                    lost.conflict.base_hash == *skill.local_hash &&
                    merge_authority_current(lost.conflict.authority, group, skill) &&
                    lost.audience == group.visibility;
  if (!fits) return std::nullopt;
  GroupMergeCandidate candidate;
  candidate.lost_save = lost;
  // The carried conflicts come first and the one just lost is added last.
  candidate.conflicts = lost.carried;
  candidate.conflicts.push_back(lost.conflict);
  candidate.authority = contracts::editor_authority_to_json(lost.conflict.authority);
  return candidate;
}

// Accepts a save that is still at step 0, with no outcome, block or uncertainty, because the merge
// will take it out of the queue and put another in its place. A save that had moved on could
// already have reached the group. The caller must have checked skill.base.
std::optional<GroupMergeCandidate> merge_pending_save_shape(const contracts::FollowedGroup& group,
                                                            const contracts::GroupSkill& skill,
                                                            const contracts::GroupWrite& write) {
  if (write.kind != FollowOperationKind::Save || write.step != 0 || write.uncertain ||
      write.blocked || write.outcome || !write.bundle_hash) {
    return std::nullopt;
  }
  // The queued save must have been built on exactly the skill's present base. If the skill has
  // since moved to another version, the merge would start from content the save was not made from.
  const json::Value* expected = write.body.is_object() ? write.body.find("expectedBase") : nullptr;
  if (expected == nullptr || !(*expected == merge_head_base(*skill.base))) return std::nullopt;
  const std::optional<contracts::EditorAuthority> authority =
      contracts::group_write_authority(write);
  if (!authority || !merge_authority_current(*authority, group, skill)) return std::nullopt;
  if (write.audience != group.visibility || skill.conflict_id) return std::nullopt;
  GroupMergeCandidate candidate;
  candidate.pending_save = write;
  // A waiting save may itself stand in for earlier conflicts. They pass to the candidate, so that
  // the merged result can still settle them.
  candidate.conflicts = write.supersedes;
  candidate.authority = *write.body.find("authority");
  return candidate;
}

}  // namespace

// The checks run from the group to the skill to its changes, and the order matters: the two shape
// functions read membership_version, base and local_hash without testing them. The result holds
// copies, so it stays usable after the queue or the follow document changes.
std::optional<GroupMergeCandidate> merge_candidate_build(
    const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
    std::span<const contracts::GroupWrite* const> pending, bool group_editing_allowed) {
  if (!group.grant || !group.membership_version || !group.role || !group_editing_allowed ||
      (*group.role != texts::kRoleOwner && *group.role != texts::kRolePublisher)) {
    return std::nullopt;
  }
  // A skill with an apply still pending is left out, as that apply may carry a merge of its own
  // that is recorded when it settles. The generation must equal the grant's, so a skill left from
  // another follow is not merged under this one.
  if (skill.hold || skill.generation != group.grant->generation || skill.pending_apply ||
      !merge_skill_is_live(skill.status) || !skill.base || !skill.local_hash ||
      skill.latest.state != "active" || skill.latest.link) {
    return std::nullopt;
  }
  std::optional<GroupMergeCandidate> candidate;
  // The two shapes exclude each other. A lost save with anything queued, two or more queued
  // writes, or neither kind of change gives no candidate.
  if (pending.empty() && skill.lost_save) {
    candidate = merge_lost_save_shape(group, skill);
  } else if (pending.size() == 1 && !skill.lost_save) {
    candidate = merge_pending_save_shape(group, skill, *pending.front());
  }
  if (!candidate) return std::nullopt;
  candidate->skill = skill;
  candidate->group_id = group.group_id;
  candidate->base = *skill.base;
  candidate->installed_hash = *skill.local_hash;
  candidate->latest = skill.latest;
  candidate->audience = group.visibility;
  return candidate;
}

// Both the revision and the version must have moved. With a base at version 3, a latest version of
// 4 under another revision id passes, while version 3 or 2 does not, whatever its revision id.
std::optional<GroupMergeCandidate> group_merge_candidate(
    const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
    std::span<const contracts::GroupWrite* const> pending, bool group_editing_allowed) {
  auto candidate = merge_candidate_build(group, skill, pending, group_editing_allowed);
  if (!candidate) return std::nullopt;
  // Only a newer group version gives anything to merge with.
  if (candidate->latest.current_revision_id == candidate->base.current_revision_id ||
      candidate->latest.version <= candidate->base.version) {
    return std::nullopt;
  }
  return candidate;
}

// The memo is keyed by skill id alone, so it describes the latest attempt and nothing older. A
// null folder is noted with an empty digest, for attempts that ended before the folder could be
// read.
void group_skill_run_note(SyncContext& context, const GroupMergeCandidate& candidate,
                          const contracts::Bundle* folder, bool final) {
  context.group_merge_attempts.insert_or_assign(
      candidate.skill.skill_id,
      GroupMergeAttempt{candidate.installed_hash,
                        folder != nullptr ? contracts::manifest_digest(folder->manifest()) : "",
                        candidate.latest.current_revision_id, final});
}

// The three values are the inputs a merge depends on. Editing the folder, installing another
// version or a new group revision changes one of them and opens the skill to a new attempt. An
// attempt noted as not final does not match, so it is tried again on the next pass.
bool group_merge_attempt_final(const SyncContext& context, std::string_view skill_id,
                               std::string_view installed_hash, std::string_view folder_digest,
                               std::string_view group_revision_id) {
  const auto found = context.group_merge_attempts.find(std::string(skill_id));
  return found != context.group_merge_attempts.end() && found->second.final &&
         found->second.installed_hash == installed_hash &&
         found->second.folder_digest == folder_digest &&
         found->second.group_revision_id == group_revision_id;
}

void group_merge_record(SyncContext& context, std::string_view group_id, std::string_view skill_id,
                        const contracts::GroupHead& head, std::string_view result_hash,
                        const contracts::PendingGroupMerge& merge) {
  if (!context.partition) return;
  contracts::FollowState& follows = context.partition->follows;
  // Stays false when the save to be replaced is no longer in the queue or has begun to be sent.
  // The merge's writes are then not queued, since the old save and the new one could otherwise
  // both reach the group.
  bool replaceable = !merge.replaces;
  if (merge.replaces) {
    const auto found = std::find_if(follows.queue.begin(), follows.queue.end(), [&](const auto& w) {
      return w.id == *merge.replaces && w.skill_id == skill_id &&
             w.kind == FollowOperationKind::Save && w.step == 0 && !w.uncertain && !w.blocked;
    });
    if (found != follows.queue.end()) {
      follows.queue.erase(found);
      replaceable = true;
    }
  }
  const auto group = follows.groups.find(std::string(group_id));
  if (group == follows.groups.end()) return;
  const auto found = group->second.skills.find(std::string(skill_id));
  if (found == group->second.skills.end()) return;
  contracts::GroupSkill& skill = found->second;

  // Must be worked out before the resets below, which clear lost_save. A merge may be recorded
  // some time after it was planned, when its apply settles, and the skill could have lost a
  // different save by then.
  const bool lost_current =
      !merge.supersedes || (skill.conflict_id == merge.supersedes && skill.lost_save &&
                            skill.lost_save->conflict.conflict_id == *merge.supersedes);
  skill.pending_apply.reset();
  skill.base = head;
  // The installed hash becomes that of the group's version, even when the folder holds a merged
  // result that differs from it. The next three-way merge then starts from content the group has,
  // and the person's part still shows as a change.
  skill.local_hash = head.bundle_hash;
  skill.install_name = head.install_name;
  // Moves forward only: a newer head may have been seen between planning the merge and recording
  // it, and it must not be overwritten with the older one.
  if (head_sequence_less(skill.latest.head_sequence, head.head_sequence)) skill.latest = head;
  skill.failure_code.reset();
  skill.failure_detail.reset();
  skill.replaceable_hash.reset();
  skill.kept_hash.reset();
  skill.hold.reset();
  if (merge.supersedes && lost_current) {
    skill.lost_save.reset();
    // The cap of 5 is one above what merge_lost_save_shape accepts. A count of 3 becomes 4 and
    // still merges automatically; 4 becomes 5 and no longer does; 5 stays 5.
    skill.merged_conflicts = std::min(skill.merged_conflicts + 1, kGroupMergedConflictsMax);
  }
  // The replaced save has already been erased above, so its place counts as free. In a full queue,
  // one save replaced by one save still fits.
  const bool room = follows.queue.size() + merge.queue.size() <= kFollowQueueLimit;
  const bool queue_them = room && replaceable && lost_current;
  // A result equal to the group's version needs no save, so the skill is Installed even if its
  // writes cannot be queued. A result that differs must either have its save in the queue or be
  // marked for the person; otherwise the folder would hold changes that nothing is going to send.
  if (result_hash == head.bundle_hash) {
    skill.status = GroupSkillStatus::Installed;
  } else if (queue_them) {
    skill.status = GroupSkillStatus::SavedHere;
  } else {
    skill.kept_hash = std::string(result_hash);
    skill.status = GroupSkillStatus::NeedsAttention;
    skill.failure_code = std::string(texts::kLocalChanges);
    skill.failure_detail = std::string(texts::kMergedKeptHereDetail);
    return;
  }
  // When the result equals the group's version, what is queued here is the discards of settled
  // conflicts rather than a save.
  if (queue_them) {
    follows.queue.insert(follows.queue.end(), merge.queue.begin(), merge.queue.end());
  }
}

namespace {

// Next leaves the skill as it was and moves on, Merged puts it in the pass's merged set, and
// Skipped reports it in the skipped set without a note in the memo.
enum class MergeTurn : std::uint8_t { Next, Merged, Skipped };

// The rebuilt waiting save against the group's newest version; its content is unchanged.
Result<MergeTurn, SyncError> merge_rebase(SyncContext& context,
                                          const GroupMergeCandidate& candidate) {
  // The caller must have checked pending_save. The reference points into the candidate's own copy,
  // so it stays valid when group_merge_record erases the queued save.
  const contracts::GroupWrite& pending = *candidate.pending_save;
  contracts::GroupWrite write;
  // The content is the same, so the number of keys is too, but each key is new because this is a
  // different request. A waiting save with five keys gets five fresh ones, and the fifth also
  // becomes its id.
  for (std::size_t i = 0; i < pending.keys.size(); ++i) {
    write.keys.push_back(contracts::new_random_id(context.random));
  }
  write.id = write.keys.empty() ? std::string() : write.keys.back();
  write.kind = FollowOperationKind::Save;
  write.group_id = candidate.group_id;
  write.skill_id = candidate.skill.skill_id;
  // The copied body keeps the members not set below, among them the authority that was checked
  // when the candidate was built. The new ids, base, install name and metadata replace those that
  // belonged to the old version.
  write.body = pending.body;
  write.body.set("uploadId", json::Value::string(contracts::new_random_id(context.random)));
  write.body.set("revisionId", json::Value::string(contracts::new_random_id(context.random)));
  write.body.set("expectedBase", merge_head_base(candidate.latest));
  write.body.set("installName", json::Value::string(candidate.latest.install_name));
  write.body.set("metadata", contracts::metadata_to_value(candidate.latest.metadata));
  write.bundle_hash = pending.bundle_hash;
  write.supersedes = pending.supersedes;
  write.audience = pending.audience;
  // Checked before the record, so a body that fails leaves the old save in the queue untouched.
  if (auto checked = contracts::group_write_check(write); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  contracts::PendingGroupMerge merge;
  merge.queue.push_back(std::move(write));
  // Naming the old save makes group_merge_record remove it before the new one is added, and refuse
  // the new one if the old has started in the meantime.
  merge.replaces = pending.id;
  group_merge_record(context, candidate.group_id, candidate.skill.skill_id, candidate.latest,
                     *pending.bundle_hash, merge);
  KESTROM_TRY(sync_commit(context));
  return MergeTurn::Merged;
}

// These failures say nothing lasting about the merge's inputs, so the skill is reported as skipped
// and no final note is made. Other folder errors are noted as final by merge_one.
bool merge_folder_error_is_skip(const SyncError& error) {
  if (error.kind() == SyncError::Kind::InvalidBundle) return true;
  const LibraryError* local = error.library_error();
  return local != nullptr &&
         (local->kind() == LibraryErrorKind::Busy || local->kind() == LibraryErrorKind::Internal);
}

// One skill's merge, from the folder read to the record (steps 7 to 21).
Result<MergeTurn, SyncError> merge_one(SyncContext& context, const GroupMergeCandidate& candidate,
                                       const std::function<Result<void, SyncError>()>& generation,
                                       FollowsRunSteps& run_steps) {
  // Returns Next so that a failure can be noted and the turn ended in one statement.
  const auto note = [&](const contracts::Bundle* folder, bool final) {
    group_skill_run_note(context, candidate, folder, final);
    return MergeTurn::Next;
  };
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto group_found = partition->follows.groups.find(candidate.group_id);
  if (group_found == partition->follows.groups.end()) return MergeTurn::Next;
  // Copied because later steps can reload or commit the document, while the group is still needed
  // for the install near the end.
  const contracts::FollowedGroup group = group_found->second;
  const std::string& group_id = candidate.group_id;
  const std::string& skill_id = candidate.skill.skill_id;

  auto read = group_skill_folder_check(context, group, candidate.skill);
  if (!read) {
    if (merge_folder_error_is_skip(read.error())) return MergeTurn::Skipped;
    return note(nullptr, true);
  }
  if (!*read) return note(nullptr, true);
  const contracts::Bundle folder = std::move(**read);
  const std::string folder_digest = contracts::manifest_digest(folder.manifest());
  // The folder has to be read first, as its digest is one of the inputs compared. The test still
  // comes before any download, so a merge that is known to fail costs one folder read on each
  // pass.
  if (group_merge_attempt_final(context, skill_id, candidate.installed_hash, folder_digest,
                                candidate.latest.current_revision_id)) {
    return MergeTurn::Next;
  }

  // The base: stored here when it was placed, else the group's revision of it.
  std::optional<contracts::Bundle> base;
  // The stored bundle is used only if its manifest still hashes to the installed hash. A damaged
  // or different snapshot is treated like a missing one and the base is fetched.
  if (auto stored = snapshot_load(context.engine, candidate.installed_hash);
      stored && contracts::manifest_digest(stored->manifest()) == candidate.installed_hash) {
    base = std::move(*stored);
  } else {
    // An error that group_fetch_error_stops accepts ends the whole pass here; any other becomes an
    // empty result and ends this skill's turn.
    KESTROM_TRY_ASSIGN(auto fetched,
                       group_fetch_optional(group_revision_bundle_fetch(
                           context, group_id, skill_id, candidate.base.current_revision_id,
                           candidate.installed_hash, &folder)));
    if (!fetched || contracts::manifest_digest(fetched->manifest()) != candidate.installed_hash) {
      return note(&folder, true);
    }
    (void)snapshot_store(context.engine, *fetched);
    base = std::move(*fetched);
  }

  // What was already sent was scanned then; anything else in the folder is scanned now.
  std::optional<std::string> sent;
  // A candidate has one of the two, never both, depending on the shape it was built from.
  if (candidate.pending_save) {
    sent = candidate.pending_save->bundle_hash;
  } else if (candidate.lost_save) {
    sent = candidate.lost_save->conflict.candidate_hash;
  }
  if (folder_digest != sent) {
    const std::optional<std::string> earlier[] = {candidate.installed_hash, sent};
    // The note is final, since the same folder would be stopped by the same scan. Once the person
    // edits the folder, its digest changes and the merge is tried again.
    if (!sensitive_scan_is_clean(sensitive_scan_change(folder, context.engine, earlier))) {
      return note(&folder, true);
    }
  }

  std::optional<contracts::ValidatedManifest> group_manifest;
  // Equal hashes mean the group's newest content is the base itself, so its manifest is reused.
  // This happens here only with a lost save, because the pass sends a waiting save with equal
  // hashes to merge_rebase.
  if (candidate.latest.bundle_hash != candidate.installed_hash) {
    KESTROM_TRY_ASSIGN(group_manifest,
                       group_fetch_optional(group_revision_manifest_fetch(
                           context, group_id, skill_id, candidate.latest.current_revision_id,
                           candidate.latest.bundle_hash)));
    // Not final: the download may succeed on a later pass with the same inputs.
    if (!group_manifest) return note(&folder, false);
  } else {
    group_manifest = base->manifest();
  }
  // The sync can be paused while a download runs, so the generation is checked after it and before
  // its result is used.
  KESTROM_TRY(generation());

  const contracts::MergeOutcome outcome =
      contracts::merge_three_way(base->manifest(), folder.manifest(), *group_manifest);
  const contracts::MergeOutcome::Merged* merged = outcome.merged();
  // A merge that ended in conflict and one whose result has no SKILL.md are both left to the
  // person. The outcome depends on the three manifests alone, so the note is final.
  if (merged == nullptr || std::ranges::none_of(merged->manifest.files(), [](const auto& entry) {
        return entry.path == "SKILL.md";
      })) {
    return note(&folder, true);
  }

  // Files found in the base or the folder need not be downloaded again. The group's whole bundle
  // is wanted, not just its changed files, because it is stored as a snapshot below.
  const contracts::Bundle held[] = {*base, folder};
  KESTROM_TRY_ASSIGN(auto group_bundle,
                     group_fetch_optional(group_revision_files_fetch(
                         context, group_id, skill_id, candidate.latest.current_revision_id,
                         *group_manifest, held)));
  if (!group_bundle) return note(&folder, false);
  KESTROM_TRY(generation());

  std::map<std::string, std::string> fetched;
  const auto& entries = group_bundle->manifest().files();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The bytes are matched to their paths by position: entry i of the manifest belongs to element
    // i of file_bytes.
    fetched.emplace(entries[i].path, group_bundle->file_bytes()[i]);
  }
  auto assembled = contracts::merge_assemble_bundle(*merged, folder, fetched);
  if (!assembled) return note(&folder, false);
  // Both are needed later: the group's version becomes the skill's installed hash, and so the base
  // of its next merge, while the assembled bundle is what a queued save sends.
  if (!snapshot_store(context.engine, *group_bundle) ||
      !snapshot_store(context.engine, *assembled)) {
    return note(&folder, false);
  }

  KESTROM_TRY_ASSIGN(const contracts::PendingGroupMerge merge,
                     group_merge_writes(context, candidate, *assembled, *group_bundle));
  // Loaded again so that the queue length below is read from the current document.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  // The replaced save leaves the queue in the record step, so it lends its place.
  const std::size_t limit = kFollowQueueLimit + (merge.replaces ? 1 : 0);
  if (partition->follows.queue.size() + merge.queue.size() > limit) return note(&folder, false);

  // Files taken from the group or removed by it are what make the result differ from the folder.
  // If there are none, the folder already holds the result and the install is not needed.
  if (!merged->from_remote.empty() || !merged->removed_by_remote.empty()) {
    if (!group.folder) return note(&folder, true);
    auto installed =
        group_version_install(context, group_id, std::filesystem::path(*group.folder),
                              candidate.latest, *assembled, folder_digest, merge, run_steps);
    if (!installed) {
      // A library change the failed install left unsettled stops the pass for its recovery.
      if (auto settled = journals_require_settled(context.engine); !settled) {
        return unexpected(SyncError::recovery_required(settled.error().message()));
      }
      // A failure limited to this item is reported as skipped, so no final note keeps a later pass
      // from trying the same inputs again.
      if (sync_error_is_item_local(installed.error())) return MergeTurn::Skipped;
      return note(&folder, true);
    }
    return MergeTurn::Merged;
  }
  group_merge_record(context, group_id, skill_id, candidate.latest,
                     contracts::manifest_digest(assembled->manifest()), merge);
  KESTROM_TRY(sync_commit(context));
  return MergeTurn::Merged;
}

}  // namespace

Result<GroupMergeSets, SyncError> group_merge_pass(SyncContext& context, std::string_view group_id,
                                                   const std::optional<std::set<std::string>>& only,
                                                   const GroupExclusions& exclusions,
                                                   FollowsRunSteps& run_steps) {
  const std::uint64_t noted = context.generation->load();
  // Both values are captured by reference, which holds because the function is used only while
  // this pass runs. Any change of the counter since the start ends the pass as paused.
  const std::function<Result<void, SyncError>()> generation = [&]() -> Result<void, SyncError> {
    if (context.generation->load() != noted) return unexpected(SyncError::paused());
    return {};
  };
  GroupMergeSets sets;
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto start = partition->follows.groups.find(std::string(group_id));
  if (start == partition->follows.groups.end()) return sets;
  // The ids alone, taken before any turn commits or reloads the document: a copy of the group
  // would copy every skill's record.
  std::vector<std::string> skill_ids;
  skill_ids.reserve(start->second.skills.size());
  for (const auto& [skill_id, unused] : start->second.skills) {
    // No set means every skill of the group, while a set that is present but empty means none.
    if (only && !only->contains(skill_id)) continue;
    if (group_exclusions_contain(exclusions, group_id, skill_id)) continue;
    skill_ids.push_back(skill_id);
  }

  for (const std::string& skill_id : skill_ids) {
    KESTROM_TRY(generation());
    // Earlier skills of the pass may have committed: read the group and skill again.
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    const auto group = partition->follows.groups.find(std::string(group_id));
    if (group == partition->follows.groups.end()) continue;
    const auto skill = group->second.skills.find(skill_id);
    if (skill == group->second.skills.end()) continue;
    // These pointers lead into the loaded queue and must not be kept past a commit or reload. The
    // candidate copies the write it needs, so nothing below uses them.
    const std::vector<const contracts::GroupWrite*> pending =
        skill_group_writes(partition->follows.queue, skill_id);
    const std::optional<GroupMergeCandidate> candidate = group_merge_candidate(
        group->second, skill->second, pending, context.group_editing_permitted);
    if (!candidate) continue;

    // The group's version moved but its content is what is installed here, for example when
    // version 5 has the same bundle hash as base version 3. The waiting save already holds the
    // right result and needs no three-way merge or download.
    if (candidate->pending_save && candidate->latest.bundle_hash == candidate->installed_hash) {
      KESTROM_TRY(merge_rebase(context, *candidate));
      sets.merged.insert(skill_id);
      continue;
    }
    KESTROM_TRY_ASSIGN(const MergeTurn turn, merge_one(context, *candidate, generation, run_steps));
    if (turn == MergeTurn::Skipped) sets.skipped.insert(skill_id);
    if (turn != MergeTurn::Merged) continue;
    // The skill has a new base now, so a note about the old inputs has no further use.
    context.group_merge_attempts.erase(skill_id);
    // The merge is already committed at this point. A pause found here ends the pass with an error
    // instead of the sets, but does not undo the skill's record.
    KESTROM_TRY(generation());
    sets.merged.insert(skill_id);
  }
  return sets;
}

}  // namespace kestrom::core

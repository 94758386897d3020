// The writes a group merge leaves in the follow queue: the save of a merged bundle, and the
// automatic discards of conflicts whose changes a bundle already holds.
#include <utility>

#include "groups/merge.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/merge.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/snapshots.hpp"

namespace kestrom::core {

namespace json = contracts::json;

namespace {

// The stored manifest of the hash, when its snapshot is here and proven.
std::optional<contracts::ValidatedManifest> merge_stored_manifest(SyncContext& context,
                                                                  std::string_view hash) {
  // A failed read comes back as an empty optional rather than an error, so
  // merged_conflict_discards skips that one conflict and goes on with the rest.
  auto read = snapshot_manifest_read(context.engine, hash);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Names the head by version and revision id together. group_save_enqueue builds the same two-field
// object by hand for its own saves, so a change of this shape has to be made in both places.
json::Value merge_expected_base(const contracts::GroupHead& head) {
  json::Value base = json::Value::object();
  base.set("version", json::Value::integer(head.version));
  base.set("revisionId", json::Value::string(head.current_revision_id));
  return base;
}

}  // namespace

// Builds the complete save in memory and queues nothing itself: group_merge_writes puts the result
// into its PendingGroupMerge. The random source is drawn from for the keys first, then the upload
// id, then the revision id.
Result<contracts::GroupWrite, SyncError> group_merge_upload_write(
    contracts::RandomSource& random, const GroupMergeCandidate& candidate,
    const contracts::ValidatedManifest& merged) {
  // The canonical text is parsed back into a JSON value so that the manifest nests in the body as
  // structured data, not as a quoted string.
  auto manifest = json::value_from_json(contracts::manifest_write_canonical(merged));
  if (!manifest) return unexpected(SyncError::protocol(manifest.error().display()));
  const std::string bundle_hash = contracts::manifest_digest(merged);

  contracts::GroupWrite write;
  // One key per uploaded file, one for the save and one for its finalize.
  for (std::size_t i = 0; i < merged.files().size() + 2; ++i) {
    // A merged bundle of three files gets five keys, keys[0] to keys[4]; an empty one still gets
    // two, so taking the last key below is always defined.
    write.keys.push_back(contracts::new_random_id(random));
  }
  json::Value body = json::Value::object();
  body.set("skillId", json::Value::string(candidate.skill.skill_id));
  body.set("uploadId", json::Value::string(contracts::new_random_id(random)));
  body.set("revisionId", json::Value::string(contracts::new_random_id(random)));
  // The base is the latest head, the one the merge was made against, and the install name and
  // metadata come from that same head. Mixing in values of an older head would describe a revision
  // the expected base does not name.
  body.set("expectedBase", merge_expected_base(candidate.latest));
  body.set("authority", candidate.authority);
  body.set("installName", json::Value::string(candidate.latest.install_name));
  body.set("metadata", contracts::metadata_to_value(candidate.latest.metadata));
  body.set("manifest", std::move(*manifest));
  body.set("bundleHash", json::Value::string(bundle_hash));

  // The write is known by its last key, keys[4] for three files, so this must come after the keys
  // are filled.
  write.id = write.keys.back();
  write.kind = contracts::FollowOperationKind::Save;
  write.group_id = candidate.group_id;
  write.skill_id = candidate.skill.skill_id;
  write.body = std::move(body);
  write.bundle_hash = bundle_hash;
  write.audience = candidate.audience;
  write.supersedes = candidate.conflicts;
  // Checked once every field is set, so a malformed write ends here as a protocol error and never
  // reaches a queue.
  if (auto checked = contracts::group_write_check(write); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  return write;
}

// Compares each conflict on its own: what changed from its base to its candidate is held against
// the target. If the base has a.txt as "1", the candidate and the target both "2", nothing is
// missing and a discard is built; if the target still has "1", the change is lacking and none is.
std::vector<contracts::GroupWrite> merged_conflict_discards(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::span<const contracts::GroupConflict> conflicts, const contracts::WireManifest& target) {
  std::vector<contracts::GroupWrite> out;
  for (const contracts::GroupConflict& conflict : conflicts) {
    const auto candidate = merge_stored_manifest(context, conflict.candidate_hash);
    const auto base = merge_stored_manifest(context, conflict.base_hash);
    // Without both manifests there is no proof that the target holds the changes, so the conflict
    // is left open.
    if (!candidate || !base) continue;
    // A change of the candidate the target lacks keeps the conflict open for the person.
    if (!contracts::merge_path_changes(*base, *candidate, target).empty()) continue;
    contracts::GroupWrite discard;
    discard.id = contracts::new_random_id(context.random);
    // A discard uploads nothing, so a single key serves it and is also its id.
    discard.keys = {discard.id};
    discard.kind = contracts::FollowOperationKind::Discard;
    discard.group_id = std::string(group_id);
    discard.skill_id = std::string(skill_id);
    json::Value body = json::Value::object();
    body.set("expectedStatus", json::Value::string("unresolved"));
    body.set("authority", contracts::editor_authority_to_json(conflict.authority));
    body.set("conflictId", json::Value::string(conflict.conflict_id));
    discard.body = std::move(body);
    discard.supersedes = {conflict};
    out.push_back(std::move(discard));
  }
  return out;
}

void merged_conflict_discards_enqueue(SyncContext& context, std::string_view group_id,
                                      std::string_view skill_id,
                                      std::span<const contracts::GroupConflict> conflicts,
                                      const contracts::WireManifest& target) {
  if (!context.partition) return;
  std::vector<contracts::GroupWrite>& queue = context.partition->follows.queue;
  // The full list is built before the first push, and the loop keeps that temporary vector alive,
  // so each discard can be moved out of it.
  for (contracts::GroupWrite& discard :
       merged_conflict_discards(context, group_id, skill_id, conflicts, target)) {
    // An automatic discard that finds no room is dropped: the conflict stays for the person.
    if (queue.size() >= kFollowQueueLimit) break;
    queue.push_back(std::move(discard));
  }
}

Result<contracts::PendingGroupMerge, SyncError> group_merge_writes(
    SyncContext& context, const GroupMergeCandidate& candidate, const contracts::Bundle& merged,
    const contracts::Bundle& group_bundle) {
  contracts::PendingGroupMerge merge;
  // Equal digests mean the merge came out as the group's latest bundle. There is nothing to upload
  // then, and only the discards are left to queue, possibly none.
  if (contracts::manifest_digest(merged.manifest()) != candidate.latest.bundle_hash) {
    KESTROM_TRY_ASSIGN(contracts::GroupWrite save,
                       group_merge_upload_write(context.random, candidate, merged.manifest()));
    merge.queue.push_back(std::move(save));
  } else {
    merge.queue = merged_conflict_discards(context, candidate.group_id, candidate.skill.skill_id,
                                           candidate.conflicts, group_bundle.manifest());
  }
  // Both links are set whichever branch ran: a merge that needs no new save still replaces the
  // pending one and settles the lost one.
  if (candidate.pending_save) merge.replaces = candidate.pending_save->id;
  if (candidate.lost_save) merge.supersedes = candidate.lost_save->conflict.conflict_id;
  return merge;
}

// True for errors that are not about one bundle alone, such as a missing sign-in or a failed
// transport. The three remote codes below and every kind not listed give false.
bool group_fetch_error_stops(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::Busy:
    case SyncError::Kind::Paused:
    case SyncError::Kind::SignInRequired:
    case SyncError::Kind::Unavailable:
    case SyncError::Kind::Transport:
      return true;
    case SyncError::Kind::Remote: {
      const contracts::RemoteError* remote = error.remote_error();
      // A remote error without details cannot be matched against the codes, so it counts as
      // stopping.
      if (remote == nullptr) return true;
      return remote->code != "revision_expired" && remote->code != "not_found" &&
             remote->code != "forbidden";
    }
    default:
      return false;
  }
}

}  // namespace kestrom::core

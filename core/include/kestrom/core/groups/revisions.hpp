// Reading what a followed group holds on the service: its head list and the revisions of its
// skills, each refused unless it verifies. Nothing here writes; a failed read leaves nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/contracts/wire/removed.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The answer to GET /groups/{groupId}/sync/heads, checked whole: over 1 MiB, not strict JSON,
// of the wrong shape, or breaking a list or head rule is Protocol.
Result<contracts::GroupHeadList, SyncError> group_head_list_read(std::string_view body,
                                                                 std::string_view group_id);

// GET /groups/{groupId}/sync/heads, read by group_head_list_read; Paused when the generation
// moved during the request.
Result<contracts::GroupHeadList, SyncError> group_heads_fetch(SyncContext& context,
                                                              std::string_view group_id);

// What a change of one group skill is made under: the viewer's membership version (no follow
// generation), the skill's current head and the group's visibility.
struct EditableGroupSkill {
  contracts::EditorAuthority authority;
  contracts::GroupHead head;
  std::string visibility;
};

// Whether the signed-in account may change the group skill now: an owner or publisher of the
// group, the skill active in it, and no queued write of the skill still without its outcome.
// Refusals are LocalConflict with the sentence that says why; commits nothing.
Result<EditableGroupSkill, SyncError> group_skill_editable_check(SyncContext& context,
                                                                 std::string_view group_id,
                                                                 std::string_view skill_id);

// The revision's manifest, whose digest must be the answer's bundle hash and the expected one
// when given ("manifest digest mismatch").
Result<contracts::ValidatedManifest, SyncError> group_revision_manifest_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const std::optional<std::string>& expected_bundle_hash);

// One revision of a group skill whose manifest and files group_revisions_fetch_taking reads.
struct GroupManifestWanted {
  std::string skill_id;
  std::string revision_id;
  std::optional<std::string> expected_bundle_hash;
};

// The revision's files in manifest order. A file that one of `local` holds with the same path,
// size and SHA-256 is copied from it (the first such, bundles in order), so the indices
// requested skip it. The assembled bundle must have the manifest's digest ("bundle digest
// mismatch").
Result<contracts::Bundle, SyncError> group_revision_files_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const contracts::ValidatedManifest& manifest,
    std::span<const contracts::Bundle> local);

// group_revision_manifest_fetch and then group_revision_files_fetch (nothing held) of several
// revisions at once, on the context's `group_download_threads`: a revision's files are asked for
// as soon as its manifest is read and `admit` (asked in the revisions' order) lets them, and the
// bundles are taken in order as they arrive: `take` runs on the calling thread for each revision
// (a failed manifest handing over its failure, a bundle's digest checked as
// group_revision_files_fetch checks it) while the download threads go on; a revision `admit`
// refuses is not handed over, nor is any after it; the first error `take` returns stops the
// downloads and is returned.
Result<void, SyncError> group_revisions_fetch_taking(SyncContext& context,
                                                     std::string_view group_id,
                                                     std::span<const GroupManifestWanted> wanted,
                                                     const RevisionAdmit& admit,
                                                     const RevisionFilesTake& take);

// The manifest and then the files, with the one local bundle, when given, as the only source
// of reused bytes.
Result<contracts::Bundle, SyncError> group_revision_bundle_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const std::optional<std::string>& expected_bundle_hash,
    const contracts::Bundle* local);

// The host's read of one revision: ids checked ("invalid identifiers"), following offered, sync
// begun and not paused; commits nothing.
Result<contracts::Bundle, SyncError> group_revision_read(SyncContext& context,
                                                         std::string_view group_id,
                                                         std::string_view skill_id,
                                                         std::string_view revision_id);

// The removed revisions of one group skill over every page of the group's list, oldest first;
// no request when the group's last head list counted none. Commits nothing.
Result<std::vector<contracts::RemovedRevision>, SyncError> group_removed_revisions_list(
    SyncContext& context, std::string_view group_id, std::string_view skill_id);

}  // namespace kestrom::core

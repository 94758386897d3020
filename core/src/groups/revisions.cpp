// The group's head list and revision reads. The files of a revision travel through the sync
// engine's own file fetch (the same byte checks as the account's revisions), matched to held
// bytes by path as well, under the group's revision path; the group read then checks the
// assembled bundle's digest against the manifest it asked for.
#include "kestrom/core/groups/revisions.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "groups/texts.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/removals.hpp"

namespace kestrom::core {

namespace texts = groups_texts;

namespace {

// Builds the path prefix that the manifest request and the file requests of one revision share.
// For group g, skill s and revision r it gives "/groups/g/sync/skills/s/revisions/r". The ids go
// in as given, without escaping; group_revision_read checks all three as UUIDs before it gets
// here.
std::string group_revision_path(std::string_view group_id, std::string_view skill_id,
                                std::string_view revision_id) {
  return "/groups/" + std::string(group_id) + "/sync/skills/" + std::string(skill_id) +
         "/revisions/" + std::string(revision_id);
}

// A manifest that breaks the bundle rules becomes an invalid-bundle error, which callers can tell
// from the protocol error given when the answer itself does not decode.
SyncError bundle_refusal(const contracts::BundleError& error) {
  return SyncError::invalid_bundle(contracts::bundle_error_message(error));
}

}  // namespace

// Kept apart from the request so that a body already in hand is read by the same rules. The group
// id goes to the decoder along with the body, and a decoding failure comes back as a protocol
// error.
Result<contracts::GroupHeadList, SyncError> group_head_list_read(std::string_view body,
                                                                 std::string_view group_id) {
  auto list = contracts::group_head_list_decode(body, group_id);
  if (!list) return unexpected(SyncError::protocol(std::move(list).error()));
  return std::move(*list);
}

Result<contracts::GroupHeadList, SyncError> group_heads_fetch(SyncContext& context,
                                                              std::string_view group_id) {
  // The generation is noted before the request goes out, so that a change while the service is
  // answering can be noticed afterwards. Taken after service_get, the guard would miss it.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const std::string body,
                     service_get(context, "/groups/" + std::string(group_id) + "/sync/heads"));
  // Tested before the body is decoded: an answer to a request begun under another generation is
  // dropped as paused, whatever it holds.
  if (!guard.holds()) return unexpected(SyncError::paused());
  return group_head_list_read(body, group_id);
}

// Decides whether the person may change this skill now and returns what an edit needs. The checks
// that need no request come first, then the service's fresh head list, then this computer's own
// queue. A refusal by state is a local conflict; malformed ids or a malformed answer are protocol
// errors.
Result<EditableGroupSkill, SyncError> group_skill_editable_check(SyncContext& context,
                                                                 std::string_view group_id,
                                                                 std::string_view skill_id) {
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupOrSkill)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(contracts::GroupHeadList list, group_heads_fetch(context, group_id));
  // The group part is loose JSON, so its shape is checked here: not an object, no "visibility",
  // not a string, or a word other than "private" and "public" all end in the same protocol error.
  // The string is handed to the caller below, which can therefore count on one of the two words.
  const contracts::json::Value* visibility =
      list.group.is_object() ? list.group.find("visibility") : nullptr;
  if (visibility == nullptr || !visibility->is_string() ||
      (visibility->as_string() != "private" && visibility->as_string() != "public")) {
    return unexpected(SyncError::protocol(std::string(texts::kGroupHeadList)));
  }
  if (!list.viewer) return unexpected(SyncError::local_conflict(std::string(texts::kSignInToEdit)));
  const contracts::Viewer& viewer = *list.viewer;
  // Both halves are needed. The role gives the right to edit, and the membership version is
  // dereferenced in the returned value, so a viewer without one has to be turned away here.
  if (!viewer.membership_version || !group_role_is_editor(viewer.role)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kOnlyEditorsChange)));
  }
  // The head list just fetched decides what is active: a skill that is absent from it is refused
  // even if this computer still has a record of it.
  const auto head =
      std::find_if(list.skills.begin(), list.skills.end(),
                   [&](const contracts::GroupHead& h) { return h.skill_id == skill_id; });
  if (head == list.skills.end()) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillNotActive)));
  }
  // The partition is looked up after the request, so the queue is judged as it stands once the
  // answer is in.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  // Whatever its kind: a write still being sent may change the skill under this one.
  for (const contracts::GroupWrite& write : partition->follows.queue) {
    // The skill id of a write is optional, and an empty one equals no id, so writes that concern
    // no skill do not block. A write that already has its outcome does not block either.
    if (write.group_id == group_id && write.skill_id == skill_id && !write.outcome) {
      return unexpected(SyncError::local_conflict(std::string(texts::kChangeBeingSent)));
    }
  }
  // The head is moved out of the local list. The viewer and visibility references point into other
  // parts of that same list, so they stay readable here, but the list as a whole must not be moved
  // before this line.
  return EditableGroupSkill{{*viewer.membership_version, std::nullopt},
                            std::move(*head),
                            std::string(visibility->as_string())};
}

namespace {

// The manifest answer checked: its digest must be its bundle hash and the expected one.
Result<contracts::ValidatedManifest, SyncError> group_manifest_answer_read(
    const std::string& body, const std::optional<std::string>& expected_bundle_hash) {
  // There are two layers to read: the JSON answer, and the manifest carried as text inside it. The
  // digest is worked out from the parsed manifest and is not taken from the answer's own hash
  // field.
  auto view = contracts::json::decode_response<contracts::ManifestView>(body);
  if (!view) return unexpected(SyncError::protocol(std::move(view).error()));
  auto manifest = contracts::manifest_parse(view->manifest.text);
  if (!manifest) return unexpected(bundle_refusal(manifest.error()));
  const std::string digest = contracts::manifest_digest(*manifest);
  // The two comparisons catch different things. If the answer holds manifest A with hash A while
  // the caller expected B, it agrees with itself and the second test refuses it. Without an
  // expected hash, agreement with itself is all that is asked.
  if (digest != view->bundle_hash || (expected_bundle_hash && digest != *expected_bundle_hash)) {
    return unexpected(SyncError::invalid_bundle(std::string(texts::kManifestDigestMismatch)));
  }
  return std::move(*manifest);
}

}  // namespace

// Fetches and checks the manifest of one revision. A caller that knows the hash from elsewhere
// passes it, which ties the answer to that hash; std::nullopt leaves just the answer's own hash to
// compare with.
Result<contracts::ValidatedManifest, SyncError> group_revision_manifest_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const std::optional<std::string>& expected_bundle_hash) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const std::string body,
                     service_get(context, revision_manifest_path(group_revision_path(
                                              group_id, skill_id, revision_id))));
  if (!guard.holds()) return unexpected(SyncError::paused());
  return group_manifest_answer_read(body, expected_bundle_hash);
}

// Fetches the files that a checked manifest lists and returns the assembled bundle. The bundles in
// `local` are offered as a source of bytes already held; the span may be empty.
Result<contracts::Bundle, SyncError> group_revision_files_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const contracts::ValidatedManifest& manifest,
    std::span<const contracts::Bundle> local) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  const std::string expected = contracts::manifest_digest(manifest);
  KESTROM_TRY_ASSIGN(
      contracts::Bundle bundle,
      revision_files_fetch_at(context, guard, group_revision_path(group_id, skill_id, revision_id),
                              manifest, local, HeldFileMatch::PathSizeAndDigest));
  // The fetch returns a bundle with a manifest of its own. Comparing its digest with the one
  // computed beforehand ties the result to the manifest the caller passed in.
  if (contracts::manifest_digest(bundle.manifest()) != expected) {
    return unexpected(SyncError::invalid_bundle(std::string(texts::kBundleDigestMismatch)));
  }
  return bundle;
}

// Fetches many revisions of one group in one run and hands each to `take`. The index i means the
// same revision in `wanted`, in `paths` and in both callbacks, so the paths are built in the order
// of `wanted` with no entry left out. The callbacks refer to `wanted` and `take` by reference and
// are meant for the length of this call.
Result<void, SyncError> group_revisions_fetch_taking(SyncContext& context,
                                                     std::string_view group_id,
                                                     std::span<const GroupManifestWanted> wanted,
                                                     const RevisionAdmit& admit,
                                                     const RevisionFilesTake& take) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::vector<std::string> paths;
  paths.reserve(wanted.size());
  for (const GroupManifestWanted& revision : wanted) {
    paths.push_back(group_revision_path(group_id, revision.skill_id, revision.revision_id));
  }
  return revision_files_fetch_taking(
      context, guard, paths, HeldFileMatch::PathSizeAndDigest, context.group_download_threads,
      [&](std::size_t i, const std::string& body) {
        return group_manifest_answer_read(body, wanted[i].expected_bundle_hash);
      },
      admit,
      [&](std::size_t i, Result<contracts::Bundle, SyncError> bundle, NextRevision next,
          const RevisionsArrivedPeek& arrived) {
        // A bundle that failed earlier keeps its own error. A digest mismatch replaces the bundle
        // with an error but still goes on to `take`, so the taker hears of that revision too.
        if (bundle && wanted[i].expected_bundle_hash &&
            contracts::manifest_digest(bundle->manifest()) != *wanted[i].expected_bundle_hash) {
          bundle = unexpected(SyncError::invalid_bundle(std::string(texts::kBundleDigestMismatch)));
        }
        return take(i, std::move(bundle), next, arrived);
      });
}

// Reads the manifest first and the files second; a refused manifest ends the read before any file
// is asked for.
Result<contracts::Bundle, SyncError> group_revision_bundle_fetch(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const std::optional<std::string>& expected_bundle_hash,
    const contracts::Bundle* local) {
  KESTROM_TRY_ASSIGN(const contracts::ValidatedManifest manifest,
                     group_revision_manifest_fetch(context, group_id, skill_id, revision_id,
                                                   expected_bundle_hash));
  // A null `local` leaves the span empty. Otherwise the span views the caller's bundle without
  // copying it, so that bundle must outlive the call.
  std::span<const contracts::Bundle> held;
  if (local != nullptr) held = std::span<const contracts::Bundle>(local, 1);
  return group_revision_files_fetch(context, group_id, skill_id, revision_id, manifest, held);
}

Result<contracts::Bundle, SyncError> group_revision_read(SyncContext& context,
                                                         std::string_view group_id,
                                                         std::string_view skill_id,
                                                         std::string_view revision_id) {
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(skill_id) ||
      !contracts::is_uuid(revision_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidIdentifiers)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  // No hash is known beforehand and no held bundle is offered, so the manifest is held to the hash
  // in its own answer.
  return group_revision_bundle_fetch(context, group_id, skill_id, revision_id, std::nullopt,
                                     nullptr);
}

Result<std::vector<contracts::RemovedRevision>, SyncError> group_removed_revisions_list(
    SyncContext& context, std::string_view group_id, std::string_view skill_id) {
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupOrSkill)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  // The last head list said the group has no removed revision: nothing to ask.
  if (const auto known = context.group_removed_revisions.find(std::string(group_id));
      known != context.group_removed_revisions.end() && known->second == 0) {
    return std::vector<contracts::RemovedRevision>{};
  }
  KESTROM_TRY_ASSIGN(
      std::vector<contracts::RemovedRevision> all,
      removed_list_fetch(context, "/groups/" + std::string(group_id) + "/sync/removed-revisions"));
  std::vector<contracts::RemovedRevision> out;
  // The service answers for the whole group, so the skill's entries are picked out here. The loop
  // variable is not const, which lets the matches be moved out of a list that is dropped
  // afterwards.
  for (contracts::RemovedRevision& removed : all) {
    if (removed.skill_id == skill_id) out.push_back(std::move(removed));
  }
  // Oldest first; equal times keep the service's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return out;
}

}  // namespace kestrom::core

// The sync actions on one skill outside the sync cycle: stopping a skill's sync here and syncing
// it here again, linking an existing folder to an account skill, reading the local version,
// paging revision history, and the texts of an upload review.
//
// Stopping changes the partition and records the exclusion in one transaction
// (personal_exclusion_set). Syncing a skill again changes the partition and clears its exclusion
// in one transaction; only then are the agents' links made again, and a failure there is
// recorded on the mapping without undoing the sync.
#include <algorithm>
#include <string>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/entry.hpp"
#include "sync/decoders.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace fs = std::filesystem;
using contracts::SkillStatus;

// Brings a skill back under sync on this computer. A skill with neither an exclusion nor a
// disabled mapping is already in the wanted state and gets success with nothing written. Otherwise
// a stopped skill whose folder still resolves is enabled in place, while any other allowed mapping
// is dropped so the skill is left without a local binding. Only the in-place case goes on to the
// agents' links at the end.
Result<void, SyncError> skill_sync_include(SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(const auto exclusion,
                     sync_exclusion_reason(context, context.issuer, account.account_id, skill_id));
  KESTROM_TRY_ASSIGN(contracts::Partition * loaded, loaded_partition(context));
  const std::string id(skill_id);
  const auto mapping = loaded->mappings.find(id);
  const bool mapped = mapping != loaded->mappings.end();
  if (!exclusion && (!mapped || mapping->second.enabled)) return {};
  // Reached only with an exclusion or a disabled mapping. A mapped skill passes even when the
  // account list lacks it; an excluded skill that is neither mapped nor listed is refused.
  if (!loaded->cloud.contains(id) && !mapped) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillNotInAccount)));
  }

  // Nothing is stored before the one transaction below; a refusal leaves the stored state as it
  // was.
  std::optional<std::string> enabled_again;
  if (mapped && !mapping->second.enabled) {
    contracts::SkillState& state = mapping->second;
    // An unfinished apply still describes a folder change in progress, so enabling or erasing the
    // mapping now would lose the record needed to settle it.
    if (state.pending_apply) {
      return unexpected(SyncError::recovery_required(std::string(texts::kFinishInterruptedChange)));
    }
    // Only these two statuses can be left by simply syncing again. A disabled mapping in any other
    // status waits for a decision this call must not make for the person.
    if (state.status != SkillStatus::Stopped && state.status != SkillStatus::RemovedLocally) {
      return unexpected(SyncError::local_conflict(std::string(texts::kNeedsRecoveryDecision)));
    }
    // A binding alone is not enough: the recorded folder must still resolve, or the skill would be
    // marked installed with nothing behind it.
    const bool present =
        state.local.has_value() && mapped_skill_resolve(context.engine, *state.local).has_value();
    // Runs before either branch, because the second one erases the mapping.
    KESTROM_TRY(queue_retain_blocked(context, id));
    if (state.status == SkillStatus::Stopped && present) {
      state.enabled = true;
      state.status = SkillStatus::Installed;
      state.failure_code.reset();
      state.failure_detail.reset();
      // Doubles as the flag for relinking below and keeps its own copy of the id, so it does not
      // depend on the mapping reference later.
      enabled_again = state.local->local_id;
    } else {
      // Covers a locally removed skill and a stopped one whose folder no longer resolves. No old
      // binding or status survives to be taken for an installed copy.
      loaded->mappings.erase(mapping);
    }
  }
  loaded->receive_issues.erase(id);
  KESTROM_TRY(personal_exclusion_set(context, *loaded, id, PersonalExclusionChange::Clear));

  // The sync change is already stored here. With the mapping dropped, or with no home to link
  // into, there are no links to make.
  if (!enabled_again || !context.home) return {};
  auto meta = skill_meta_read(context.engine.store(), *enabled_again);
  if (!meta) return as_sync_failure(std::move(meta));
  // Three states: unset and true both end here, and only an explicit false means the links have to
  // be made again.
  if (!meta->active || *meta->active) return {};
  auto activated =
      skill_active_set(context.engine, *context.home, *enabled_again, SkillActivity::Active);
  if (!activated) {
    // The mapping must exist, since the id was set only in the branch that kept it. The call still
    // reports success after recording the failure, because the skill does sync again.
    contracts::SkillState& state = loaded->mappings.at(id);
    state.failure_code = std::string(texts::kCodeLinkFailed);
    state.failure_detail = texts::syncing_again_links_failed(core_error_text(activated.error()));
    KESTROM_TRY(sync_commit(context));
  }
  return {};
}

// Stops a skill on this computer, whether or not it has a folder here. A mapped skill is disabled
// and its queued operations blocked; one known only from the account list gets just the exclusion;
// one found in neither place is refused.
Result<void, SyncError> skill_sync_stop(SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * loaded, loaded_partition(context));
  const std::string id(skill_id);
  // The change is made on a copy: a refusal or a failed write leaves the loaded partition as the
  // stored one.
  contracts::Partition stopped = *loaded;
  if (const auto mapping = stopped.mappings.find(id); mapping != stopped.mappings.end()) {
    contracts::SkillState& state = mapping->second;
    if (state.pending_apply) {
      return unexpected(SyncError::recovery_required(std::string(texts::kFinishInterruptedChange)));
    }
    state.enabled = false;
    state.status = SkillStatus::Stopped;
    // Whatever held an operation back before, the person's stop is what holds it now.
    for (contracts::PendingOperation& operation : stopped.queue) {
      if (operation.skill_id == id) operation.blocked = std::string(texts::kBlockedStoppedByUser);
    }
  } else if (!stopped.cloud.contains(id)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNotSyncedHere)));
  }
  stopped.receive_issues.erase(id);
  KESTROM_TRY(personal_exclusion_set(context, stopped, id, PersonalExclusionChange::Stop));
  *loaded = std::move(stopped);
  return {};
}

// Tries to bind an existing folder to an account skill without changing the folder's files. False
// means the folder does not qualify: not a directory, already mapped, unreadable as a bundle, or
// different from the skill's current revision. Errors are kept for failed lookups, downloads and
// writes. True is returned only after the mapping is committed.
Result<bool, SyncError> account_skill_link_local(SyncContext& context,
                                                 const contracts::CloudSkill& skill,
                                                 const fs::path& root, std::string_view folder_name,
                                                 std::uint32_t& counter) {
  KESTROM_TRY_ASSIGN(const platform::RootHandle opened, library_root_check(context.engine, root));
  auto kind = platform::entry_stat(opened, folder_name);
  if (!kind) return unexpected(SyncError(library_error_from_platform(kind.error())));
  if (*kind != platform::EntryKind::Directory) return false;
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(std::optional<std::string> local_id,
                     skill_local_id_by_path(context.engine, root, folder_name));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // A folder with no local id has never been recorded, so no mapping can name it. A recorded one
  // must be free both in this partition and under other accounts, or two mappings would manage one
  // folder.
  if (local_id) {
    if (mapping_bound_to_local_id(partition->mappings, *local_id)) return false;
    KESTROM_TRY_ASSIGN(const bool foreign, foreign_mapped_local_ids(context.engine.store(),
                                                                    *local_id, account.account_id));
    if (foreign) return false;
  }
  KESTROM_TRY_ASSIGN(const std::string root_text, path_to_text(root));
  auto folder = skill_folder_bundle(context.engine, root_text, folder_name);
  if (!folder) return false;
  const std::string folder_hash = contracts::manifest_digest(folder->bundle.manifest());

  // Counted before the download, so a candidate that fails to download or turns out different is
  // counted too, while those rejected above are not.
  ++counter;
  const contracts::Bundle held[] = {folder->bundle};
  KESTROM_TRY_ASSIGN(
      contracts::Bundle revision,
      revision_bundle_fetch(context, skill.skill_id, skill.current_revision_id, held));
  const std::string revision_hash = contracts::manifest_digest(revision.manifest());
  if (folder_hash != revision_hash) return false;
  // Adoption waits until the hashes agree, so a folder that merely shares a name with the skill is
  // not recorded in the library.
  if (!local_id) {
    KESTROM_TRY_ASSIGN(const SkillScanEntry adopted,
                       skill_adopt(context.engine, root_text, folder_name));
    if (!adopted.local_id) return false;
    local_id = adopted.local_id;
  }
  KESTROM_TRY_ASSIGN(const contracts::LocalBinding binding,
                     skill_location_by_local_id(context.engine, *local_id));
  // The folder is read a second time through its binding, because it may have been edited during
  // the download or the adoption. Without this, the mapping could claim a hash the files no longer
  // have.
  KESTROM_TRY_ASSIGN(const contracts::Bundle now, mapped_skill_manifest(context.engine, binding));
  if (contracts::manifest_digest(now.manifest()) != revision_hash) return false;
  // Stored before the commit, so the base named by the mapping has its bytes on this computer.
  KESTROM_TRY(snapshot_store(context.engine, revision));

  // Fetched again because the calls since the first lookup may have reloaded the partition and
  // left the earlier pointer stale.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  contracts::SkillState state;
  state.cloud_id = skill.skill_id;
  state.local = binding;
  state.enabled = true;
  // The base, the local hash and both revision ids all describe the one revision just compared, so
  // the new mapping starts with no difference between folder and account.
  state.base = contracts::cloud_skill_base(skill);
  state.local_hash = revision_hash;
  state.installed_revision_id = skill.current_revision_id;
  state.desired_revision_id = skill.current_revision_id;
  state.status = SkillStatus::Installed;
  partition->mappings[skill.skill_id] = std::move(state);
  KESTROM_TRY(sync_commit(context));
  return true;
}

Result<contracts::Bundle, SyncError> synced_skill_local_read(SyncContext& context,
                                                             std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto mapping = partition->mappings.find(std::string(skill_id));
  // A mapping without a binding, such as a copy whose install is still pending, counts as not
  // placed.
  if (mapping == partition->mappings.end() || !mapping->second.local) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNotPlacedOnDevice)));
  }
  KESTROM_TRY_ASSIGN(MappedSkillRead read,
                     mapped_skill_read(context.engine, *mapping->second.local));
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the bundle would be copied.
  return std::move(read.bundle);
}

// Fetches one page of a skill's history and passes it on only if the whole page holds up. The
// caller hands the returned cursor back in to get the next page; no cursor asks for the first.
Result<RevisionPage, SyncError> revision_page_fetch(SyncContext& context, std::string_view skill_id,
                                                    const std::optional<std::string>& cursor) {
  // Checked before it becomes part of a request path.
  if (!contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kRevisionPage)));
  }
  // The generation is noted before the request, so an answer that arrives after it has changed is
  // dropped as paused instead of being shown.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::vector<std::pair<std::string, std::string>> query;
  if (cursor) query.emplace_back(std::string(texts::kCursorQuery), *cursor);
  KESTROM_TRY_ASSIGN(std::string body,
                     service_get(context, texts::revisions_path(skill_id), query));
  if (!guard.holds()) return unexpected(SyncError::paused());
  KESTROM_TRY_ASSIGN(contracts::Wire<contracts::Revision> page,
                     protocol_on_failure(wire_page_read<contracts::Revision>(body)));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  const bool foreign = std::any_of(page.items.begin(), page.items.end(), [&](const auto& revision) {
    return revision.skill_id != skill_id || !contracts::is_uuid(revision.revision_id) ||
           revision.created_by_account_id != account.account_id;
  });
  // One unfitting revision refuses the whole page. A page of 100 passes and one of 101 does not;
  // an empty page is valid.
  if (page.items.size() > 100 || foreign) {
    return unexpected(SyncError::protocol(std::string(texts::kRevisionPage)));
  }
  return RevisionPage{std::move(page.items), std::move(page.next_cursor)};
}

std::string upload_review_description(const UploadPreview& preview) {
  return texts::upload_review_sentence(preview.manifest.files().size(),
                                       contracts::manifest_total_bytes(preview.manifest.manifest()),
                                       preview.left_out);
}

// A missing role compares unequal to both names, so it gives false.
bool group_role_is_editor(const std::optional<std::string>& role) {
  return role == texts::kRolePublisher || role == texts::kRoleOwner;
}

}  // namespace kestrom::core

// A retired group skill kept or removed, and a local collection stopped. Order of a removal:
// 1. the folder's checks run first; nothing is written before the placements of step 2;
// 2. the group's placements are brought in line and committed, so no agent links the folder;
// 3. the stored state without the skill is the database step of the archive's own journal: the
//    folder is archived and the state written together, and a kill or failure leaves both as
//    they were (recovery settles the journal one way or the other);
// 4. only then does the loaded state lose the skill; a failure reloads the stored state, so what
//    is loaded never disagrees with what is stored.
#include "kestrom/core/groups/disposition.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/cleanup.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/setup/group_folders.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::GroupSkillStatus;

namespace {

// The refusals in this file that a person can act on go through here and become local conflicts.
// The value converts into whichever Result the caller returns.
Unexpected<SyncError> disposition_refuse(std::string text) {
  return unexpected(SyncError::local_conflict(std::move(text)));
}

// Whether an agent link of the group's connection still leads into the folder, compared as it is
// and without its verbatim prefix.
bool disposition_folder_linked(const contracts::FollowedGroup& group, const fs::path& folder) {
  // On Windows a folder may carry a verbatim prefix that the recorded link target lacks. For the
  // folder \\?\C:\g\a and a link to C:\g\a the first comparison fails and the second one matches.
  const fs::path plain = strip_verbatim_prefix(folder);
  return std::any_of(group.connection.links.begin(), group.connection.links.end(),
                     [&](const contracts::AgentLink& link) {
                       return std::ranges::equal(link.target, folder) ||
                              std::ranges::equal(link.target, plain);
                     });
}

// Copies, not pointers into the partition, so the callers can go on using them after a commit or
// while the loaded state is being changed.
struct RetiredRecords {
  contracts::FollowedGroup group;
  contracts::GroupSkill skill;
};

// A missing group and a missing skill are refused with separate texts. Callers that need current
// records call it again after a commit.
Result<RetiredRecords, SyncError> retired_records(SyncContext& context, std::string_view group_id,
                                                  std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(std::string(group_id));
  if (group == partition->follows.groups.end()) {
    return disposition_refuse(std::string(texts::kGroupNothingHere));
  }
  const auto skill = group->second.skills.find(std::string(skill_id));
  if (skill == group->second.skills.end()) {
    return disposition_refuse(std::string(texts::kSkillNothingHere));
  }
  return RetiredRecords{group->second, skill->second};
}

// The own skill's agents: the group skill's recorded choices with Codex as recorded.
Result<AgentChoices, SyncError> retired_agent_choices(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      const fs::path& home) {
  // The choices are stored per issuer and account, so a signed-in identity is needed. A failed
  // read is returned and not taken for "nothing recorded", which would turn Codex on: with no
  // record group_codex_choice gives true, with a record lacking "codex" it gives false.
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  auto choices =
      group_agent_choices_read(context.engine.store(), {context.issuer, account.account_id});
  if (!choices) return as_sync_failure(std::move(choices));
  return group_codex_choice(home, group_skill_recorded_agents(*choices, group_id, skill_id));
}

// Does nothing when the group or skill is already gone. Keeping applies it to the loaded
// partition, removing applies it to a copy.
void retired_skill_drop(contracts::Partition& partition, std::string_view group_id,
                        std::string_view skill_id) {
  const auto group = partition.follows.groups.find(std::string(group_id));
  if (group != partition.follows.groups.end()) group->second.skills.erase(std::string(skill_id));
}

}  // namespace

// Common first half of keeping and removing. It refuses skills that are not retired, have a write
// pending or have no folder, then takes the skill out of the agents' folders and confirms that no
// recorded link is left. The placements are already committed when it returns, so a later refusal
// by the caller does not bring the links back.
Result<RetiredGroupSkillFolder, SyncError> retired_group_skill_folder(SyncContext& context,
                                                                      std::string_view group_id,
                                                                      std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(const RetiredRecords records, retired_records(context, group_id, skill_id));
  if (records.skill.status != GroupSkillStatus::Retired) {
    return disposition_refuse(std::string(texts::kSkillStillSynced));
  }
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  // An automatic discard of superseded conflicts never touches the files; anything else might.
  if (group_skill_has_pending_write(partition->follows, skill_id)) {
    return disposition_refuse(std::string(texts::kChangeBeingConfirmed));
  }
  const fs::path folder(records.skill.folder);
  // An empty recorded path is refused like a missing folder, before the placements are touched.
  if (folder.empty() || !platform::path_exists(folder.native())) {
    return disposition_refuse(std::string(texts::kFolderGone));
  }
  // Checked ahead of the placements, so a missing home leaves them unchanged.
  if (!context.home) {
    return unexpected(SyncError::unavailable(std::string(texts::kNoLibraryHome)));
  }
  // The retired skill leaves the agents' folders before anything is done with its own.
  group_placements_apply(context, group_id);
  KESTROM_TRY(sync_commit(context));
  // The partition is fetched anew, so the link check sees the state after the placements and the
  // commit, not the pointer taken before them.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(std::string(group_id));
  // If the group has left the partition there is no connection to inspect, and the folder is
  // accepted. If a link to it is still recorded, going on could leave an agent pointing at a
  // folder that has moved.
  if (group != partition->follows.groups.end() &&
      disposition_folder_linked(group->second, folder)) {
    return disposition_refuse(std::string(texts::kStillConnected));
  }
  return RetiredGroupSkillFolder{folder, *context.home};
}

// Turns the retired skill's folder into the person's own skill and then drops the skill from the
// group. The order matters: a failed keep returns with the group's record still in place, so the
// folder is not forgotten.
Result<KeptGroupSkill, SyncError> retired_group_skill_keep(SyncContext& context,
                                                           std::string_view group_id,
                                                           std::string_view skill_id,
                                                           const std::optional<std::string>& name) {
  KESTROM_TRY_ASSIGN(const RetiredGroupSkillFolder found,
                     retired_group_skill_folder(context, group_id, skill_id));
  // Read after the placements were committed, so the check below gets the group and skill as they
  // stand now.
  KESTROM_TRY_ASSIGN(const RetiredRecords records, retired_records(context, group_id, skill_id));
  // Only a failed check blocks the keep. Unlike the removal, this function compares no hashes
  // itself, since an edited folder is still worth keeping.
  if (auto checked = group_skill_folder_check(context, records.group, records.skill); !checked) {
    return disposition_refuse(
        texts::cannot_be_kept(checked.error().message(), found.folder.string()));
  }
  // A given name is handed on as it is, even an empty one; only an absent name falls back to the
  // group skill's install name.
  const std::string install_name = name ? *name : records.skill.install_name;
  KESTROM_TRY_ASSIGN(const AgentChoices agents,
                     retired_agent_choices(context, group_id, skill_id, found.home));
  json::Value provenance = json::Value::object();
  provenance.set("source", json::Value::string(std::string(texts::kProvenanceSource)));
  provenance.set("groupId", json::Value::string(std::string(group_id)));
  provenance.set("skillId", json::Value::string(std::string(skill_id)));
  // A skill without a recorded base gets a null revision, so the key is present either way.
  provenance.set("revisionId", records.skill.base
                                   ? json::Value::string(records.skill.base->current_revision_id)
                                   : json::Value());
  // A text, as the library's provenance values are.
  provenance.set("kept", json::Value::string("true"));
  auto kept =
      group_folder_keep(context.engine, found.home, found.folder, install_name, agents, provenance);
  if (!kept) {
    const LibraryErrorKind kind = kept.error().kind();
    // These three kinds are answered with a refusal that tells the person the folder stays where
    // it is. Other kinds pass through as sync failures, so a state that needs recovery is not
    // presented as a simple conflict.
    if (kind == LibraryErrorKind::Input || kind == LibraryErrorKind::Conflict ||
        kind == LibraryErrorKind::NameTaken) {
      return disposition_refuse(
          texts::nothing_changed_folder_stays(kept.error().message(), found.folder.string()));
    }
    return as_sync_failure(std::move(kept));
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  retired_skill_drop(*partition, group_id, skill_id);
  KESTROM_TRY(sync_commit(context));
  return std::move(*kept);
}

// Archives the folder of a retired skill only when its content is known to be unchanged and
// nothing about it is unsettled. The loaded partition loses the skill last, after the archive has
// succeeded.
Result<void, SyncError> retired_group_skill_remove(SyncContext& context, std::string_view group_id,
                                                   std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(const RetiredGroupSkillFolder found,
                     retired_group_skill_folder(context, group_id, skill_id));
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  // Retained writes are matched by skill id alone, whichever group they were recorded for. One
  // match is enough to refuse, because the folder may hold a change that has not been delivered.
  if (std::any_of(partition->follows.retained.begin(), partition->follows.retained.end(),
                  [&](const contracts::RetainedGroupWrite& retained) {
                    return retained.write.skill_id == skill_id;
                  })) {
    return disposition_refuse(texts::retained_change_kept(found.folder.string()));
  }
  KESTROM_TRY_ASSIGN(const RetiredRecords records, retired_records(context, group_id, skill_id));
  const contracts::GroupSkill& skill = records.skill;
  std::optional<std::string> hash;
  // A failed check and a check without a bundle both leave the hash empty, and the test below then
  // refuses. A folder that can't be read is therefore not archived.
  if (auto bundle = group_skill_folder_check(context, records.group, skill); bundle && *bundle) {
    hash = contracts::manifest_digest((*bundle)->manifest());
  }
  // Equal hashes are not enough. If folder and record both say "h1" but a kept hash, a conflict or
  // a pending apply is recorded, the removal is still refused.
  if (!hash || !skill.local_hash || *hash != *skill.local_hash || skill.kept_hash ||
      skill.conflict_id || skill.pending_apply) {
    return disposition_refuse(
        texts::changed_here_not_removed(skill.install_name, found.folder.string()));
  }

  // The skill is dropped from a copy, so the loaded partition still matches the stored one while
  // the archive can fail.
  contracts::Partition copy = *partition;
  retired_skill_drop(copy, group_id, skill_id);
  // This prepares the forward and undo statements for the copy. They travel in the request and run
  // with the archive's own journal, so calling sync_commit here instead would split the two.
  KESTROM_TRY_ASSIGN(PartitionSqlStep step, partition_save(context.engine.store(), copy));
  KESTROM_TRY_ASSIGN(const AgentChoices agents,
                     retired_agent_choices(context, group_id, skill_id, found.home));
  GroupSkillArchive request;
  request.folder = found.folder;
  // The folder is hashed again during the archive, so an edit made after the check above is still
  // noticed.
  request.expected_hash = *hash;
  request.home = found.home;
  request.install_name = skill.install_name;
  request.agents = agents;
  request.skill_id = std::string(skill_id);
  request.step = std::move(step);
  request.reason = contracts::CleanupReason::Manual;
  if (auto archived = group_skill_folder_archive(context.engine, request); !archived) {
    // The journal wrote the stored state with the archive or not at all: load what it holds.
    KESTROM_TRY(sync_reload(context));
    // By now the stored state has been loaded again, and a conflict becomes a refusal with its own
    // text. If the reload itself fails, its error is returned in place of the archive's.
    if (archived.error().kind() == LibraryErrorKind::Conflict) {
      return disposition_refuse(archived.error().message());
    }
    return as_sync_failure(std::move(archived));
  }
  // The whole partition is replaced by the copy made before the archive. A change made to the
  // loaded partition between that copy and this point would be lost, so none may be added there.
  KESTROM_TRY_ASSIGN(contracts::Partition * loaded, loaded_partition(context));
  *loaded = std::move(copy);
  return {};
}

// Reads the loaded partition as it is, without starting a sync. A missing partition and an unknown
// group both give an empty set, so a caller can't tell them from a group without skills.
std::set<std::string> group_skill_ids(const SyncContext& context, std::string_view group_id) {
  std::set<std::string> ids;
  if (!context.partition) return ids;
  const auto group = context.partition->follows.groups.find(std::string(group_id));
  if (group == context.partition->follows.groups.end()) return ids;
  for (const auto& [skill_id, skill] : group->second.skills) ids.insert(skill_id);
  return ids;
}

// Stops a collection and then refreshes its recorded connection. An unknown collection counts as
// success, so a repeated stop is harmless. It calls neither sync_begin nor the pending-operations
// check, which is left to the caller.
Result<void, SyncError> local_collection_stop(SyncContext& context, std::string_view first,
                                              std::string_view second) {
  // Must stay in the form that collection_key in directory.cpp gives, group id first, or the
  // lookup finds nothing and the call reports success.
  const std::string key = std::string(first) + "/" + std::string(second);
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->groups.collections.find(key);
  if (found == partition->groups.collections.end()) return {};
  found->second.approved = false;
  found->second.status = std::string(texts::kCollectionStopped);
  found->second.failure_code.reset();
  const std::optional<std::string> destination = found->second.destination;
  // The stop is stored before the placement and connection are dealt with, so a failure further
  // down leaves the collection stopped.
  KESTROM_TRY(sync_commit(context));
  if (destination) {
    if (auto set = managed_placement_set_active(context.engine.store(), *destination,
                                                PlacementActivity::Inactive);
        !set) {
      return as_sync_failure(std::move(set));
    }
  }
  // The partition and the collection are looked up again after the commit instead of reusing the
  // earlier iterator. A collection that has gone by now needs no refresh.
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  const auto again = partition->groups.collections.find(key);
  if (again == partition->groups.collections.end()) return {};
  const contracts::LocalCollection entry = again->second;
  // Without a home the connection can't be refreshed. The stop is already stored, so this is
  // success and the old connection stays on record.
  if (!context.home) return {};
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  AgentChoices choices;
  // Each choosable agent is switched on here whatever the person chose, so the connection is
  // worked out for all of them and not only for the selected ones.
  for (const std::string& agent : choosable_agent_ids()) choices.emplace(agent, true);
  std::vector<std::pair<std::string, fs::path>> pairs;
  for (const contracts::OwnedEntry& owned : entry.entries) {
    pairs.emplace_back(owned.install_name, fs::path(owned.path));
  }
  std::optional<fs::path> placed;
  // Stays unset for a collection without a destination; its entries are still passed on through
  // the pairs.
  if (destination) placed = fs::path(*destination);
  contracts::Connection connection;
  auto loaded = group_links_state_load(context.engine, *context.home, account, entry.key, placed,
                                       pairs, choices);
  if (loaded) {
    connection = std::move(*loaded);
  } else {
    // A failed load does not undo or fail the stop. The known links and the Codex flag are carried
    // over and the reason is recorded, so the links are not forgotten.
    connection.links = entry.connection.links;
    connection.codex_off = entry.connection.codex_off;
    connection.not_connected = {texts::not_connected(loaded.error().display())};
  }
  // An unchanged connection saves the second commit.
  if (connection == entry.connection) return {};
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  // Looked up once more, because the iterator from before belongs to an earlier fetch of the
  // partition. If the collection is gone, the new connection is simply dropped.
  if (const auto still = partition->groups.collections.find(key);
      still != partition->groups.collections.end()) {
    still->second.connection = std::move(connection);
  }
  return sync_commit(context);
}

}  // namespace kestrom::core

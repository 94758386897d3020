// Placing followed groups' skills for the agents. A group's links follow its state: connected
// while the group is followed, its folder is an active placement of this account and device and
// the group is active here; all taken away once any of these ends. The links themselves are the
// setup area's (group_links_connect journals every change).
#include "groups/placement.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace fs = std::filesystem;
using contracts::GroupSkillStatus;

namespace {

contracts::FollowedGroup* group_find(SyncContext& context, std::string_view group_id) {
  if (!context.partition) return nullptr;
  auto& groups = context.partition->follows.groups;
  const auto found = groups.find(std::string(group_id));
  return found == groups.end() ? nullptr : &found->second;
}

contracts::GroupSkill* skill_find(SyncContext& context, std::string_view group_id,
                                  std::string_view skill_id) {
  contracts::FollowedGroup* group = group_find(context, group_id);
  if (group == nullptr) return nullptr;
  const auto found = group->skills.find(std::string(skill_id));
  return found == group->skills.end() ? nullptr : &found->second;
}

void not_connected_note(SyncContext& context, std::string_view group_id, std::string note) {
  if (contracts::FollowedGroup* group = group_find(context, group_id)) {
    group->connection.not_connected = {std::move(note)};
  }
}

// True when neither the shared folder nor any agent's own skills folder is a folder.
bool no_agent_skill_folder(const fs::path& home) {
  if (platform::path_is_folder_following(shared_library_folder(home).string())) return false;
  for (const AgentDescriptor* agent : agent_table()) {
    const std::optional<fs::path> folder = agent->skills_dir_path(home);
    if (folder && platform::path_is_folder_following(folder->string())) return false;
  }
  return true;
}

}  // namespace

fs::path group_folder_path(const fs::path& home, std::string_view account_id,
                           std::string_view group_id) {
  return home / ".kestrom" / "groups" / fs::path(std::string(account_id)) /
         fs::path(std::string(group_id));
}

namespace {

// One name of the chain below the folder `root` holds open: made when missing (`made` is then
// set), used when it is a folder, refused as anything else. The caller makes the new name durable.
Result<fs::path, SyncError> group_folder_link_make(platform::RootHandle& root,
                                                   const fs::path& current, const std::string& name,
                                                   bool& made) {
  root.set_new_entry_access(platform::NewEntryAccess::UserOnly);
  auto kind = platform::entry_stat(root, name);
  if (!kind) return unexpected(SyncError::local(library_error_from_platform(kind.error())));
  const fs::path next = current / name;
  made = false;
  if (!*kind) {
    if (auto created = platform::create_dir(root, name); !created) {
      return unexpected(SyncError::local(library_error_from_platform(created.error())));
    }
    made = true;
  } else if (**kind != platform::EntryKind::Directory) {
    return unexpected(SyncError::unsafe_filesystem(texts::not_manageable_folder(next.string())));
  }
  return next;
}

// The new folders' names must outlive a crash before anything is placed inside them. Each
// folder's flush makes its own new entry durable whatever the others' order, so they are flushed
// once the whole chain is made, all at once: a chain of four new folders waited for the disk four
// times one after another (each flush of a folder still waits for the disk's cache, 4 to 10 ms),
// where flushes given together are merged by it. Every one has succeeded before the return; a
// failure is the first failing folder's in the chain's order.
Result<void, SyncError> new_names_flush(std::span<platform::RootHandle* const> parents) {
  std::vector<std::optional<platform::PlatformError>> failures(parents.size());
  platform::WorkerPool own(parents.empty() ? 0 : parents.size() - 1);
  own.run_each(
      parents.size(),
      [&](std::size_t i) {
        if (auto flushed = platform::flush_dir(*parents[i], ""); !flushed) {
          failures[i] = std::move(flushed).error();
        }
      },
      platform::WorkKind::Waits);
  for (auto& failure : failures) {
    if (failure) return unexpected(SyncError::local(library_error_from_platform(*failure)));
  }
  return {};
}

}  // namespace

Result<fs::path, SyncError> group_folder_chain_make(const fs::path& home,
                                                    std::string_view account_id,
                                                    std::string_view group_id) {
  // The account's folder opened at its own path is the chain's first three names found folders,
  // none of them a link, in one walk: only the group's name is left to look at. A path that
  // resolves elsewhere (a link on the way, or a home given through one) walks the whole chain.
  const bool plain_name = !account_id.empty() && account_id != "." && account_id != ".." &&
                          account_id.find('/') == std::string_view::npos;
  const fs::path account_folder = home / ".kestrom" / "groups" / fs::path(std::string(account_id));
  if (plain_name) {
    auto root = platform::root_open(account_folder.string());
    if (root && root->path() == account_folder.native()) {
      bool made = false;
      KESTROM_TRY_ASSIGN(fs::path folder, group_folder_link_make(*root, account_folder,
                                                                 std::string(group_id), made));
      platform::RootHandle* const parent = &*root;
      if (made) KESTROM_TRY(new_names_flush({&parent, 1}));
      return folder;
    }
  }
  const std::string names[] = {".kestrom", "groups", std::string(account_id),
                               std::string(group_id)};
  std::vector<platform::RootHandle> opened;
  opened.reserve(std::size(names));
  std::vector<platform::RootHandle*> parents;
  fs::path current = home;
  for (const std::string& name : names) {
    auto root = platform::root_open(current.string());
    if (!root) return unexpected(SyncError::unsafe_filesystem(root.error().message()));
    opened.push_back(std::move(*root));
    bool made = false;
    KESTROM_TRY_ASSIGN(current, group_folder_link_make(opened.back(), current, name, made));
    if (made) parents.push_back(&opened.back());
  }
  KESTROM_TRY(new_names_flush(parents));
  return current;
}

Result<fs::path, SyncError> group_folder_prepare(SyncContext& context, std::string_view group_id) {
  if (!context.home) return unexpected(SyncError::unavailable(std::string(texts::kNoLibraryHome)));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(const fs::path folder,
                     group_folder_chain_make(*context.home, account.account_id, group_id));
  auto text = path_to_text(folder);
  if (!text) return as_sync_failure(std::move(text));
  KESTROM_TRY(group_id_parse(group_id));
  const PlacementAuthority authority{account.account_id, account.device_id};
  const PlacementTarget target{std::string(group_id), std::string(group_id)};
  auto standing = managed_placement_standing(context.engine.store(), *text, authority, target);
  if (!standing) return as_sync_failure(std::move(standing));
  if (*standing == PlacementStanding::Foreign) {
    return unexpected(SyncError::local_conflict(texts::managed_by_something_else(*text)));
  }
  if (*standing == PlacementStanding::ToInsert) {
    // Its commit does not wait for the disk: nothing outside the database leans on the row before
    // a later flushed commit (the folder's below, the installs' intents, the links' journal),
    // which the log writes after it and flushes with it; a power cut before then loses the row
    // alone, and the next pass finds it missing and inserts it again.
    StateStore& store = context.engine.store();
    const auto insert = [&] { return managed_placement_insert(store, *text, authority, target); };
    auto inserted = [&]() -> Result<void, LibraryError> {
      if (store.in_transaction()) return insert();
      const CommitLosableInPowerCut unflushed(store);
      return store.with_transaction(TransactionMode::Deferred, insert);
    }();
    if (!inserted) return as_sync_failure(std::move(inserted));
  }
  KESTROM_TRY(root_kind_check(context.engine.store(), *text));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(std::string(group_id));
  if (group != partition->follows.groups.end() && group->second.folder != *text) {
    group->second.folder = *text;
    // Its commit does not wait for the disk either: the folder's names are durable already, the
    // next flushed commit (the installs' intents, the links' journal, the pass's end) carries the
    // record, and a power cut before then loses it alone; every pass comes here and sets it again.
    const CommitLosableInPowerCut unflushed(context.engine.store());
    KESTROM_TRY(sync_commit(context));
  }
  return folder;
}

bool group_skill_placed(const contracts::FollowState& follows, const contracts::GroupSkill& skill) {
  if (!platform::path_exists(skill.folder)) return false;
  const bool settled = skill.status == GroupSkillStatus::Installed ||
                       skill.status == GroupSkillStatus::SavedHere ||
                       skill.status == GroupSkillStatus::NeedsAttention;
  const auto transfer = follows.transfers.find(skill.skill_id);
  if (transfer == follows.transfers.end()) return settled && skill.base.has_value();
  // A transfer adopted with exactly this folder's content is ready before its first head.
  const bool adopted = transfer->second.state == contracts::LocalTransferState::Adopted &&
                       skill.local_hash &&
                       *skill.local_hash == transfer->second.transfer.bundle_hash;
  if (skill.status == GroupSkillStatus::GettingReady) return adopted;
  if (skill.status == GroupSkillStatus::Retired) return false;
  return skill.base.has_value() || adopted;
}

void group_placements_apply(SyncContext& context, std::string_view group_id) {
  const contracts::FollowedGroup* found = group_find(context, group_id);
  if (found == nullptr) return;
  // Not a copy, which would copy every skill's record: nothing below changes the document before
  // the connection is set at the end.
  const contracts::FollowedGroup& group = *found;
  if (!context.home || !group.folder || !context.identity || !group_id_parse(group_id)) return;
  const contracts::Account account = *context.identity;
  const GroupStateOwner owner{context.issuer, account.account_id};

  const PlacementAuthority authority{account.account_id, account.device_id};
  const PlacementTarget target{std::string(group_id), std::string(group_id)};
  // The skills map is ordered by id: links are asked for in ascending skill id order.
  std::vector<const std::pair<const std::string, contracts::GroupSkill>*> placed;
  if (group.grant) {
    for (const auto& entry : group.skills) {
      if (group_skill_placed(context.partition->follows, entry.second)) placed.push_back(&entry);
    }
  }
  std::vector<GroupLinkEntry> desired;
  // Nothing placed wants no link whatever the choices and the activity say: an idle group with
  // no skill here reads none of their rows.
  if (!placed.empty()) {
    auto choices = group_agent_choices_read(context.engine.store(), owner);
    if (!choices) {
      return not_connected_note(context, group_id,
                                texts::not_connected(core_error_text(choices.error())));
    }
    auto inactive = group_inactive_contains(context.engine.store(), owner, group_id);
    if (!inactive) {
      return not_connected_note(context, group_id,
                                texts::not_connected(core_error_text(inactive.error())));
    }
    if (!*inactive &&
        managed_placement_active(context.engine.store(), *group.folder, authority, target)) {
      for (const auto* entry : placed) {
        const auto& [skill_id, skill] = *entry;
        desired.push_back({skill.install_name, fs::path(skill.folder),
                           group_skill_effective_agents(*choices, group_id, skill_id)});
      }
    }
  }

  // Asked before connecting: the connect makes the folders its links go into.
  const bool agent_folder_missing = !desired.empty() && no_agent_skill_folder(*context.home);
  contracts::Connection report;
  GroupLinksRun alone;
  auto connected = group_links_connect(
      context.engine, *context.home, account,
      contracts::PlacementKey{target.group_id, target.collection_id}, fs::path(*group.folder),
      desired, context.group_links_run != nullptr ? *context.group_links_run : alone);
  if (!connected) {
    report = group.connection;
    report.not_connected = {texts::not_connected(core_error_text(connected.error()))};
  } else {
    report = std::move(*connected);
    if (agent_folder_missing) {
      report.not_connected = {std::string(texts::kNoAgentSkillFolder)};
    }
  }
  if (contracts::FollowedGroup* still = group_find(context, group_id)) {
    still->connection = std::move(report);
  }
}

Result<void, SyncError> group_placements_refresh(SyncContext& context) {
  if (!context.identity) return {};
  const PlacementAuthority authority{context.identity->account_id, context.identity->device_id};
  if (auto deactivated =
          managed_placements_deactivate_account_device(context.engine.store(), authority);
      !deactivated) {
    return as_sync_failure(std::move(deactivated));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.partition) {
    std::vector<std::string> ids;
    for (const auto& [group_id, group] : context.partition->follows.groups) ids.push_back(group_id);
    for (const std::string& group_id : ids) group_placements_apply(context, group_id);
  }
  KESTROM_TRY(sync_commit(context));
  // The collection subscriptions' links are the collection placement's own; with none of them
  // built here yet only the group connections are settled.
  if (auto loaded = group_agent_connections_load(context.engine); !loaded) {
    context.group_connections_unreadable = true;
    return as_sync_failure(std::move(loaded));
  }
  context.group_connections_unreadable = false;
  return {};
}

Result<std::optional<contracts::Bundle>, SyncError> group_skill_folder_check(
    SyncContext& context, const contracts::FollowedGroup& group,
    const contracts::GroupSkill& skill) {
  const fs::path folder(skill.folder);
  const fs::path parent = folder.parent_path();
  if (parent.empty() || folder.filename().empty()) {
    return unexpected(SyncError::unsafe_filesystem(std::string(texts::kGroupFolder)));
  }
  // Component by component: "a/./b" or a trailing separator is not the same folder.
  if (!group.folder || !std::ranges::equal(fs::path(*group.folder), parent)) {
    return unexpected(SyncError::unsafe_filesystem(std::string(texts::kSkillOutsideGroupFolder)));
  }
  if (!platform::path_exists(skill.folder)) return std::optional<contracts::Bundle>{};
  KESTROM_TRY(root_kind_check(context.engine.store(), parent.string()));
  auto read = skill_folder_bundle(context.engine, parent.string(), skill.skill_id);
  if (!read) {
    if (read.error().message() == "unsupported_entry") {
      return unexpected(SyncError::unsupported_entry(read.error().message()));
    }
    return as_sync_failure(std::move(read));
  }
  return std::optional<contracts::Bundle>(std::move(read->bundle));
}

Result<std::string, SyncError> group_save_enqueue(SyncContext& context,
                                                  const contracts::FollowedGroup& group,
                                                  const contracts::GroupSkill& skill,
                                                  const contracts::Bundle& bundle,
                                                  const contracts::EditorAuthority& authority) {
  if (!skill.base) {
    return unexpected(SyncError::local_conflict(std::string(texts::kStillBeingPlaced)));
  }
  const contracts::GroupHead& base = *skill.base;
  const std::string bundle_hash = contracts::manifest_digest(bundle.manifest());
  // The snapshot is stored before the write is queued, so a sent write always has its content.
  if (auto stored = snapshot_store(context.engine, bundle); !stored) {
    return as_sync_failure(std::move(stored));
  }
  auto manifest =
      contracts::json::value_from_json(contracts::manifest_write_canonical(bundle.manifest()));
  if (!manifest) return unexpected(SyncError::protocol(manifest.error().display()));

  contracts::GroupWrite write;
  for (std::size_t i = 0; i < bundle.file_bytes().size() + 2; ++i) {
    write.keys.push_back(contracts::new_random_id(context.random));
  }
  namespace json = contracts::json;
  json::Value expected_base = json::Value::object();
  expected_base.set("version", json::Value::integer(base.version));
  expected_base.set("revisionId", json::Value::string(base.current_revision_id));
  json::Value body = json::Value::object();
  body.set("skillId", json::Value::string(skill.skill_id));
  body.set("uploadId", json::Value::string(contracts::new_random_id(context.random)));
  body.set("revisionId", json::Value::string(contracts::new_random_id(context.random)));
  body.set("expectedBase", std::move(expected_base));
  body.set("authority", contracts::editor_authority_to_json(authority));
  body.set("installName", json::Value::string(base.install_name));
  body.set("metadata", contracts::metadata_to_value(base.metadata));
  body.set("manifest", std::move(*manifest));
  body.set("bundleHash", json::Value::string(bundle_hash));

  write.id = write.keys.back();
  write.kind = contracts::FollowOperationKind::Save;
  write.group_id = group.group_id;
  write.skill_id = skill.skill_id;
  write.bundle_hash = bundle_hash;
  if (group.visibility == "public" || group.visibility == "private") {
    write.audience = group.visibility;
  }
  write.body = std::move(body);
  KESTROM_TRY_ASSIGN(std::string id, follow_operation_enqueue(context, std::move(write)));

  if (contracts::GroupSkill* still = skill_find(context, group.group_id, skill.skill_id)) {
    still->status = GroupSkillStatus::SavedHere;
    still->failure_code.reset();
    still->failure_detail.reset();
    still->hold.reset();
  }
  return id;
}

void group_skill_mark_attention(SyncContext& context, std::string_view group_id,
                                std::string_view skill_id, std::string_view code,
                                const std::optional<std::string>& detail) {
  contracts::GroupSkill* skill = skill_find(context, group_id, skill_id);
  if (skill == nullptr || skill->status == GroupSkillStatus::Retired) return;
  skill->status = GroupSkillStatus::NeedsAttention;
  skill->failure_code = std::string(code);
  skill->failure_detail = detail;
}

void group_skill_hold_mark(SyncContext& context, std::string_view group_id,
                           std::string_view skill_id, GroupSkillHold hold) {
  if (hold != GroupSkillHold::Mark) return;
  contracts::GroupSkill* skill = skill_find(context, group_id, skill_id);
  if (skill != nullptr && !skill->hold) skill->hold = std::string(texts::kChangedBeforeEditing);
}

namespace {

class EngineGroupPlacements final : public GroupPlacements {
 public:
  Result<void, SyncError> group_placements_refresh(SyncContext& context) override {
    return core::group_placements_refresh(context);
  }
};

}  // namespace

GroupPlacements& engine_group_placements() {
  static EngineGroupPlacements placements;
  return placements;
}

}  // namespace kestrom::core

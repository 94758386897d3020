// Skills moved or copied into a group. Order of a transfer:
// 1. every check runs before anything is written (only the transfer page budget is set): ids,
//    service, sign-in, editing, the skill not already on its way, the group's head list, the
//    follow (move), the synced copy here, the name, the folder (move), the audience, and for a
//    public group the secret scan and its question;
// 2. the write is committed to the follow queue before its request leaves, so a killed send is
//    sent again, with the same key, by the next follows run;
// 3. the move or copy is sent; a move the service completed runs the group's sync pass at once,
//    which takes this computer's folder over as the group skill's folder.
#include "kestrom/core/groups/transfer_to_group.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "groups/follows_run_steps.hpp"
#include "groups/sync_pass.hpp"
#include "groups/texts.hpp"
#include "groups/transfer_adoption.hpp"
#include "groups/write_send.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync/upload_checks.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace json = contracts::json;
using contracts::FollowOperationKind;

namespace {

// Counts pages, not transfers: transfers_fetch takes one off for each page it asks for, and at
// zero it stops and reports the list as incomplete.
constexpr std::uint64_t kTransferPageBudget = 10;
// Inclusive upper bound of an audience's group version, the largest signed 32-bit value. The lower
// bound is 1.
constexpr std::int64_t kGroupVersionMax = 2147483647;

// Refusals the person can act on go out as local conflicts carrying their text. Malformed ids or
// audiences use protocol errors instead.
Unexpected<SyncError> transfer_refuse(std::string_view text) {
  return unexpected(SyncError::local_conflict(std::string(text)));
}

// A move queued or kept, a transfer from the skill still pending, or the skill already a group's:
// the group follows own it for now.
bool transfer_already_under_way(const contracts::Partition& partition, std::string_view skill_id) {
  const contracts::FollowState& follows = partition.follows;
  if (contracts::skill_move_queued(follows.queue, {}, skill_id) ||
      std::any_of(follows.retained.begin(), follows.retained.end(), [&](const auto& retained) {
        return contracts::group_write_moves_skill(retained.write, skill_id);
      })) {
    return true;
  }
  // The map is keyed by the group skill's id, so a source skill can only be found by scanning the
  // entries.
  if (std::any_of(follows.transfers.begin(), follows.transfers.end(), [&](const auto& entry) {
        return entry.second.transfer.source_skill_id == skill_id;
      })) {
    return true;
  }
  // Here the id is looked up as a group skill's own id, in every group of the partition and not
  // just the target one.
  return std::any_of(follows.groups.begin(), follows.groups.end(), [&](const auto& group) {
    return group.second.skills.contains(std::string(skill_id));
  });
}

// A write that is still queued, or that settled with another outcome, gives false. The caller then
// skips the sync pass but still reports the transfer as queued.
bool transfer_completed(const contracts::Partition& partition, std::string_view id) {
  return std::any_of(partition.follows.settled.begin(), partition.follows.settled.end(),
                     [&](const contracts::GroupWrite& write) {
                       return write.id == id && write.outcome == texts::kOutcomeCompleted;
                     });
}

}  // namespace

// Shared body of move and copy. Success means the write was queued, not that the service completed
// it. The partition is loaded again after calls that may change it, so pointers and iterators into
// it must not be carried across those calls.
Result<SkillTransferQueued, SyncError> skill_transfer_to_group(
    SyncContext& context, FollowOperationKind kind, const SkillTransferRequest& request) {
  // A move differs from a copy in five places: it needs a current follow, may fall back to the
  // local name, has its folder checked, sends the follow generation, and can end with a sync pass.
  const bool move = kind == FollowOperationKind::Move;
  // 1-3
  if (!contracts::is_uuid(request.group_id) || !contracts::is_uuid(request.skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupOrSkill)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (partition->authorization_stopped) return unexpected(SyncError::paused());
  KESTROM_TRY(require_no_pending_operations(context));
  // 4
  context.transfer_page_budget = kTransferPageBudget;
  // 5
  if (!context.group_editing_permitted) return transfer_refuse(texts::kAllowGroupEditing);
  // 6
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  // Applies to copies as well as moves, and runs before the head list is fetched, so a skill
  // already on its way costs no such request.
  if (transfer_already_under_way(*partition, request.skill_id)) {
    return transfer_refuse(texts::kAlreadyBeingAdded);
  }
  // 7
  KESTROM_TRY_ASSIGN(const contracts::GroupHeadList list,
                     group_heads_fetch(context, request.group_id));
  if (!list.viewer) return transfer_refuse(texts::kSignInToAdd);
  // Refers into `list`, which must stay alive until the request body is built, because the
  // membership version and follow generation are read through it there.
  const contracts::Viewer& viewer = *list.viewer;
  // The membership version is required along with the role because the body dereferences it
  // without another check.
  if (!viewer.role || !viewer.membership_version || !group_role_is_editor(viewer.role)) {
    return transfer_refuse(texts::kOnlyEditorsAdd);
  }
  // 8
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  if (move) {
    // A follow known on only one side is not enough: the grant stored here must carry the
    // generation the service reports. With a stored grant of generation 3 and a reported follow of
    // generation 4, the move is refused until this computer has caught up.
    const auto group = partition->follows.groups.find(request.group_id);
    const bool followed = group != partition->follows.groups.end() && group->second.grant &&
                          viewer.follow &&
                          group->second.grant->generation == viewer.follow->generation;
    if (!followed) return transfer_refuse(texts::kFollowBeforeMove);
  }
  // 9-12
  const auto cloud = partition->cloud.find(request.skill_id);
  if (cloud == partition->cloud.end() || cloud->second.state != "active") {
    return transfer_refuse(texts::kNotActiveSynced);
  }
  const auto mapping = partition->mappings.find(request.skill_id);
  if (mapping == partition->mappings.end() || !mapping->second.local || !mapping->second.enabled) {
    return transfer_refuse(texts::kNotSyncedOnComputer);
  }
  // Copies, not references: the partition is loaded again and other calls run before the body is
  // built, and the version that passed the checks must be the one that is sent.
  const contracts::CloudSkill account_skill = cloud->second;
  const contracts::SkillState state = mapping->second;
  // The installed revision must be the account's current one. If the account is at revision B and
  // this computer still has A, the person is told to sync first. The local hash is needed because
  // it becomes the bundle hash in the folder check, the secret scan and the body.
  if (state.installed_revision_id != account_skill.current_revision_id || !state.local_hash) {
    return transfer_refuse(texts::kSyncFirst);
  }
  const std::string bundle_hash = *state.local_hash;
  // An unfinished apply or a queued operation could still change the version just matched, so
  // either one stops the transfer.
  if (state.pending_apply ||
      std::any_of(partition->queue.begin(), partition->queue.end(),
                  [&](const auto& operation) { return operation.skill_id == request.skill_id; })) {
    return transfer_refuse(texts::kChangesStillSyncing);
  }
  // 13
  std::string name;
  // A requested name wins for both kinds. Without one, a move keeps the skill's local name, while
  // a copy is refused because its name has to be chosen.
  if (request.install_name) {
    name = *request.install_name;
  } else if (move) {
    name = state.local->name;
  } else {
    return transfer_refuse(texts::kChooseCopyName);
  }
  // The fallback name is judged here too, so a local name that is no valid slug cannot slip into
  // the group.
  if (!contracts::slug_valid(name)) return transfer_refuse(texts::kGroupNameRule);
  // 14
  if (move) {
    KESTROM_TRY_ASSIGN(const AgentChoices agents, group_move_agents(context, request.group_id));
    KESTROM_TRY_ASSIGN(const MoveCheck check, move_local_check(context, request.skill_id,
                                                               account_skill.current_revision_id,
                                                               bundle_hash, name, agents));
    // There are two ways to fail: an error from the check has already been returned as it is,
    // while a string in the variant is a reason for the person and is wrapped into the refusal
    // text.
    if (const auto* reason = std::get_if<std::string>(&check)) {
      return transfer_refuse(texts::cannot_move_from_here(*reason));
    }
  }
  // 15
  TransferAudience audience;
  if (request.audience) {
    audience = *request.audience;
  } else {
    const json::Value* version = list.group.is_object() ? list.group.find("version") : nullptr;
    const json::Value* visibility =
        list.group.is_object() ? list.group.find("visibility") : nullptr;
    const auto number = version != nullptr ? version->as_i64() : std::nullopt;
    // A missing or non-integer version becomes 0, which the range check below rejects, so one
    // check serves both the given and the fetched audience.
    audience.group_version = number.value_or(0);
    if (visibility != nullptr && visibility->is_string()) {
      audience.visibility = std::string(visibility->as_string());
    }
  }
  if (audience.group_version < 1 || audience.group_version > kGroupVersionMax ||
      (audience.visibility != "public" && audience.visibility != "private")) {
    return unexpected(SyncError::protocol(std::string(texts::kGroupAudience)));
  }
  if (audience.visibility == "public") {
    if (!request.public_consent) return transfer_refuse(texts::kPublicConsent);
    // What a public group holds is published: the content is scanned as a share is, and a
    // finding asks once; the same request again is the person's answer.
    KESTROM_TRY_ASSIGN(const contracts::Bundle bundle,
                       snapshot_manifest_load(context, bundle_hash));
    // The content hash is part of the key, so a yes covers exactly this content for this group.
    // Editing the skill gives a new hash and the question is asked again.
    const std::string asked = request.group_id + "/" + request.skill_id + "/" + bundle_hash;
    // The set is looked at first, so the repeated request skips the scan. First request with a
    // finding: the key is stored and the request refused. Second request: the key is found and the
    // transfer goes on.
    if (!context.transfer_key_questions.contains(asked) &&
        skill_has_sensitive_content(context, bundle, std::nullopt)) {
      context.transfer_key_questions.insert(asked);
      return transfer_refuse(texts::kPublicCopyQuestion);
    }
    // The answer is used up here. A later request for the same content is scanned and asked about
    // again, even if this one fails further down.
    context.transfer_key_questions.erase(asked);
  }
  // 16
  contracts::GroupWrite write;
  write.id = contracts::new_random_id(context.random);
  const std::string group_skill_id = contracts::new_random_id(context.random);
  json::Value source = json::Value::object();
  source.set("skillId", json::Value::string(request.skill_id));
  source.set("version", json::Value::integer(account_skill.version));
  source.set("revisionId", json::Value::string(account_skill.current_revision_id));
  source.set("bundleHash", json::Value::string(bundle_hash));
  json::Value authority = json::Value::object();
  authority.set("membershipVersion", json::Value::integer(*viewer.membership_version));
  // For a move, the follow was proved present and equal to the stored grant's generation above. A
  // copy keeps the field but gives it an empty value.
  authority.set("followGeneration", move && viewer.follow
                                        ? json::Value::integer(viewer.follow->generation)
                                        : json::Value());
  json::Value audience_body = json::Value::object();
  audience_body.set("groupVersion", json::Value::integer(audience.group_version));
  audience_body.set("visibility", json::Value::string(audience.visibility));
  audience_body.set("publicConsent", json::Value::boolean(request.public_consent));
  json::Value body = json::Value::object();
  body.set("source", std::move(source));
  // The group skill's id and its revision id are made here and stored with the write, so sending
  // it again names the same group skill and not a second one.
  body.set("skillId", json::Value::string(group_skill_id));
  body.set("revisionId", json::Value::string(contracts::new_random_id(context.random)));
  body.set("installName", json::Value::string(name));
  body.set("authority", std::move(authority));
  body.set("audience", std::move(audience_body));
  write.kind = kind;
  write.group_id = request.group_id;
  // This is the new group skill's id. The personal skill is named only inside the body, under
  // source.skillId, which is where move_names_source looks for it.
  write.skill_id = group_skill_id;
  write.keys = {write.id};
  write.body = std::move(body);
  // 17-18
  KESTROM_TRY_ASSIGN(const std::string operation_id,
                     follow_operation_enqueue(context, std::move(write)));
  const std::array kinds{kind};
  // The write is already committed at this point, so an error returned from here does not mean
  // that nothing was queued.
  KESTROM_TRY(group_write_send(context, request.group_id, kinds, {}));
  // 19
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  if (move && transfer_completed(*partition, operation_id)) {
    // Taken right before the pass, so it notices a generation change during the pass. In that case
    // the function returns before the partition is touched again.
    const GenerationGuard guard{*context.generation, context.generation->load()};
    EngineGroupPassSteps pass_steps(engine_follows_run_steps());
    auto pass = group_skill_placement(context, request.group_id, pass_steps);
    if (!guard.holds()) return unexpected(SyncError::paused());
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    if (const auto group = partition->follows.groups.find(request.group_id);
        group != partition->follows.groups.end()) {
      // The move is already complete at the service, so a failed pass does not fail the transfer:
      // its code is recorded on the group. A successful pass clears an older code.
      group->second.failure_code =
          pass ? std::nullopt : std::optional<std::string>(sync_error_code(pass.error()));
      KESTROM_TRY(sync_commit(context));
    }
  }
  return SkillTransferQueued{operation_id, group_skill_id};
}

Result<SkillTransferQueued, SyncError> skill_move_to_group(SyncContext& context,
                                                           const SkillTransferRequest& request) {
  return skill_transfer_to_group(context, FollowOperationKind::Move, request);
}

Result<SkillTransferQueued, SyncError> skill_copy_to_group(SyncContext& context,
                                                           const SkillTransferRequest& request) {
  return skill_transfer_to_group(context, FollowOperationKind::Copy, request);
}

}  // namespace kestrom::core

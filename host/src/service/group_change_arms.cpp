// The host's methods that change one skill of a followed group or hand a personal skill to a
// group: restore, resolve, discard, delete, a revision's removal, move and copy, and keeping or
// removing a retired group skill. Each but keep and remove checks the group-sync switch before it
// reads a parameter (those two are the way out once group sync is off), reads its parameters in
// order (the first refusal ends it), makes one engine call and answers with the follows view
// built after the change.
#include <optional>
#include <string>

#include "kestrom/core/groups.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/group_change_texts.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host {
namespace texts = group_change_texts;
using contracts::json::Value;

namespace {

// A failure from sync_context_for_arm is passed on before the switch is looked at, so that error
// wins over "unsupported". The pointer is dereferenced without a null test, so a success has to
// carry a real context; callers borrow it and do not free it.
Result<core::SyncContext*, HostError> group_sync_for_arm(ArmContext& context) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  if (!sync->group_sync_enabled) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kGroupsNotAvailable));
  }
  return sync;
}

// Only the JSON value true confirms.
Result<void, HostError> confirmation_check(const Value& params, std::string_view key,
                                           std::string_view message) {
  // An absent key, false and the string "true" all end in the same refusal, with the message the
  // caller chose for its own change.
  const Value* value = params.find(key);
  if (value == nullptr || *value != Value::boolean(true)) {
    return unexpected(host_error(texts::kConfirmationRequiredCode, message));
  }
  return {};
}

// Absent gives none; present must be a non-empty string.
Result<std::optional<std::string>, HostError> optional_nonempty(const Value& params,
                                                                std::string_view key,
                                                                std::string_view required) {
  // A key that is present with a JSON null is not a string, so it is refused rather than treated
  // as absent. The caller passes the refusal text, since this helper does not know which parameter
  // it reads.
  if (params.find(key) == nullptr) return std::optional<std::string>{};
  const Value* value = params.find(key);
  if (!value->is_string() || value->as_string().empty()) {
    return unexpected(host_error(texts::kInvalidInputCode, required));
  }
  return std::optional<std::string>(std::string(value->as_string()));
}

// The comparison is exact: "private" passes, "Private" gets the choices message, and an empty
// string gets the "is required" message from optional_nonempty. An absent value stays empty and
// reaches the engine as no expectation.
Result<std::optional<std::string>, HostError> expected_visibility_param(const Value& params) {
  KESTROM_TRY_ASSIGN(auto visibility, optional_nonempty(params, "expectedVisibility",
                                                        texts::kExpectedVisibilityRequired));
  if (visibility && *visibility != "public" && *visibility != "private") {
    return unexpected(host_error(texts::kInvalidInputCode, texts::kExpectedVisibilityChoices));
  }
  return visibility;
}

// Call this only after the engine call has succeeded: the state is loaded here, so an earlier call
// would report the groups as they stood before the change.
Value operation_answer(core::SyncContext& sync, const std::string& operation_id) {
  Value out = Value::object();
  out.set("operationId", Value::string(operation_id));
  out.set("status", core::group_local_state_load(sync).to_json());
  return out;
}

// Turns the engine's SyncError into the HostError that the arms return, so an engine call can sit
// inside the KESTROM_TRY macros like a parameter read. The value is moved out, which is why the
// result is taken by value.
template <typename T>
Result<T, HostError> engine_result(Result<T, core::SyncError> result) {
  if (!result) return unexpected(host_error_from_sync(std::move(result.error())));
  // A void result has no value to move. With if constexpr the other branch is not instantiated for
  // it, whereas a plain if would not compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

enum class ConflictChange { Restore, Resolve, Discard };

// One arm for restore, resolve and discard: the confirmation and the expected visibility after
// the ids (not for a discard), then the revision or the conflict.
ArmResult group_version_change(ArmContext& context, const Value& params, ConflictChange change) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_sync_for_arm(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  std::optional<std::string> visibility;
  // A discard asks for no confirmation and leaves visibility empty; its engine call below takes no
  // visibility either.
  if (change != ConflictChange::Discard) {
    // This runs before the revision or conflict id is read, so a restore lacking both affectsGroup
    // and revisionId is answered with confirmation_required.
    KESTROM_TRY(confirmation_check(params, "affectsGroup", texts::kConfirmNewVersion));
    KESTROM_TRY_ASSIGN(visibility, expected_visibility_param(params));
  }
  // Each branch below either fills this or returns the engine's error from the function, so the
  // answer at the end is built only for a change that was accepted.
  std::string operation_id;
  if (change == ConflictChange::Restore) {
    KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
    // Leaving out expectedRevisionId sends no expectation to the engine, while an empty string is
    // refused here and does not count as left out.
    KESTROM_TRY_ASSIGN(const auto expected, optional_nonempty(params, "expectedRevisionId",
                                                              texts::kExpectedRevisionRequired));
    KESTROM_TRY_ASSIGN(operation_id,
                       engine_result(core::group_skill_restore(*sync, group_id, skill_id,
                                                               revision_id, expected, visibility)));
  } else {
    KESTROM_TRY_ASSIGN(const auto conflict_id, param_required_str(params, "conflictId"));
    if (change == ConflictChange::Resolve) {
      KESTROM_TRY_ASSIGN(operation_id, engine_result(core::group_conflict_resolve(
                                           *sync, group_id, skill_id, conflict_id, visibility)));
    } else {
      // The scope is fixed to AnySkill for requests that come through this arm; it is not read
      // from the parameters.
      KESTROM_TRY_ASSIGN(
          operation_id, engine_result(core::group_conflict_discard(
                            *sync, group_id, skill_id, conflict_id, core::DiscardScope::AnySkill)));
    }
  }
  return operation_answer(*sync, operation_id);
}

// One arm for move and copy.
ArmResult group_transfer(ArmContext& context, const Value& params,
                         contracts::FollowOperationKind kind) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_sync_for_arm(context));
  core::SkillTransferRequest request;
  // An absent or null audience leaves request.audience unset. Anything else has to be complete:
  // {"groupVersion": 3, "visibility": "private"} is accepted, but dropping either field refuses
  // the request. This comes before the ids, so a bad audience is reported even when groupId is
  // missing as well.
  if (const Value* audience = params.find("audience");
      audience != nullptr && !audience->is_null()) {
    // An audience that is not an object, such as a string, gives no version and so falls into the
    // refusal below. That also protects the later visibility lookup, which is reached only for an
    // object.
    const Value* version = audience->is_object() ? audience->find("groupVersion") : nullptr;
    // as_i64 may give no number, which is handled like a missing version. Zero is accepted and -1
    // is refused.
    const auto number =
        version != nullptr && version->is_number() ? version->as_i64() : std::nullopt;
    if (!number || *number < 0) {
      return unexpected(host_error(texts::kInvalidInputCode, texts::kAudienceVersionRequired));
    }
    // Only the type is tested here; the text goes to the engine as given, without the public or
    // private comparison made for expectedVisibility.
    const Value* visibility = audience->find("visibility");
    if (visibility == nullptr || !visibility->is_string()) {
      return unexpected(host_error(texts::kInvalidInputCode, texts::kAudienceVisibilityRequired));
    }
    request.audience = core::TransferAudience{*number, std::string(visibility->as_string())};
  }
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  request.group_id = std::string(group_id);
  request.skill_id = std::string(skill_id);
  // An installName of another type is ignored, not refused, and the request then carries no
  // install name.
  if (const Value* name = params.find("installName"); name != nullptr && name->is_string()) {
    request.install_name = std::string(name->as_string());
  }
  // Missing consent is not refused here. Anything but the JSON value true becomes false in the
  // request, and the engine call decides what follows from that.
  const Value* consent = params.find("publicConsent");
  request.public_consent = consent != nullptr && *consent == Value::boolean(true);
  // The engine returns two ids: the operation's own, which goes into the shared answer, and the
  // group skill's, which is added so the caller can refer to the skill in the group.
  KESTROM_TRY_ASSIGN(const core::SkillTransferQueued queued,
                     engine_result(core::skill_transfer_to_group(*sync, kind, request)));
  Value out = operation_answer(*sync, queued.operation_id);
  out.set("groupSkillId", Value::string(queued.group_skill_id));
  return out;
}

}  // namespace

ArmResult arm_groups_skill_restore(ArmContext& context, const Value& params) {
  return group_version_change(context, params, ConflictChange::Restore);
}

ArmResult arm_groups_skill_resolve(ArmContext& context, const Value& params) {
  return group_version_change(context, params, ConflictChange::Resolve);
}

ArmResult arm_groups_skill_discard(ArmContext& context, const Value& params) {
  return group_version_change(context, params, ConflictChange::Discard);
}

ArmResult arm_groups_skill_delete(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_sync_for_arm(context));
  // Checked before the ids: a request without the confirmation is refused whatever else it lacks.
  KESTROM_TRY(confirmation_check(params, "affectsGroup", texts::kConfirmDelete));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const std::string operation_id,
                     engine_result(core::group_skill_delete(*sync, group_id, skill_id)));
  return operation_answer(*sync, operation_id);
}

ArmResult arm_groups_skill_revision_remove(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_sync_for_arm(context));
  // The key is "permanent", not the affectsGroup used by the other changes, so a request that
  // confirms only affectsGroup is still refused.
  KESTROM_TRY(confirmation_check(params, "permanent", texts::kConfirmPermanent));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
  // The engine call's own value is the answer, so unlike its neighbours this arm neither loads the
  // state nor adds an operationId.
  return engine_result(core::group_revision_remove(*sync, group_id, skill_id, revision_id));
}

ArmResult arm_groups_skill_move(ArmContext& context, const Value& params) {
  return group_transfer(context, params, contracts::FollowOperationKind::Move);
}

ArmResult arm_groups_skill_copy(ArmContext& context, const Value& params) {
  return group_transfer(context, params, contracts::FollowOperationKind::Copy);
}

ArmResult arm_groups_follow_keep(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  // A name that is absent or not a string reaches the engine as none; an empty string is passed on
  // as a given name.
  std::optional<std::string> name;
  if (const Value* given = params.find("name"); given != nullptr && given->is_string()) {
    name = std::string(given->as_string());
  }
  KESTROM_TRY_ASSIGN(const core::KeptGroupSkill kept, engine_result(core::retired_group_skill_keep(
                                                          *sync, group_id, skill_id, name)));
  Value out = Value::object();
  // The folder and local id come from the engine's result, not from the request, so they show
  // where the skill was really kept even when no name was given.
  out.set("folder", Value::string(kept.folder.string()));
  out.set("localId", Value::string(kept.local_id));
  out.set("status", core::group_local_state_load(*sync).to_json());
  return out;
}

ArmResult arm_groups_follow_remove(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  // The engine call yields no value, only success or an error. On an error the function returns
  // here, so a status in the answer means that the removal succeeded.
  KESTROM_TRY(engine_result(core::retired_group_skill_remove(*sync, group_id, skill_id)));
  Value out = Value::object();
  out.set("status", core::group_local_state_load(*sync).to_json());
  return out;
}

}  // namespace kestrom::host

// sync.stop, sync.include, sync.approveBinding, sync.reconcile and sync.retain: each reads one
// parameter, makes one call of the sync engine and answers a one-key object. Every rule about the
// skill or operation (synced here, unfinished changes, exclusions, agent links) is the engine's.
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/retained.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

namespace {

// The success body of the five methods, for example {"stopped":true}. The value is the constant
// true: a failure travels as a HostError, so a client does not get the key with false.
Value one_flag(std::string_view key) {
  Value out = Value::object();
  out.set(std::string(key), Value::boolean(true));
  return out;
}

// Takes the finished result of an engine call, so `key` names what has already happened. An engine
// error is turned into the host's error and the key is dropped.
SyncAnswer flag_after(Result<void, core::SyncError> done, std::string_view key) {
  if (!done) return unexpected(host_error_from_sync(std::move(done.error())));
  return one_flag(key);
}

// Only a string selects the fresh-start form; any other value means a plain retain.
Result<std::optional<core::FreshStartKeep>, HostError> fresh_start_param(const Value& params) {
  const Value* value = params.find("forFreshStart");
  // An absent key, null or a number gives an empty optional, which is a success and not an error;
  // the caller tells the two forms apart by it.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  if (value->as_string() == "dontSend") return core::FreshStartKeep::DontSend;
  if (value->as_string() == "keptCopy") return core::FreshStartKeep::KeptCopy;
  // A string outside the two choices is refused, the empty one and "KeptCopy" included, as the
  // match is exact. Falling back to a plain retain would hide a misspelt choice from the client.
  return unexpected(refused(texts::kForFreshStartChoices));
}

}  // namespace

SyncAnswer sync_stop_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  return flag_after(core::skill_sync_stop(sync, skill_id), "stopped");
}

SyncAnswer sync_include_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  return flag_after(core::skill_sync_include(sync, skill_id), "included");
}

SyncAnswer sync_approve_binding_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  return flag_after(core::sync_binding_approve(sync, skill_id), "approved");
}

// Keyed by operation, not by skill: a skillId in the request is not read here.
SyncAnswer sync_reconcile_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto operation_id, param_required_str(params, "operationId"));
  return flag_after(core::content_operation_reconcile(sync, operation_id), "reconciled");
}

SyncAnswer sync_retain_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto operation_id, param_required_str(params, "operationId"));
  // Read before either engine call, so a refused choice leaves the operation untouched.
  KESTROM_TRY_ASSIGN(const auto fresh_start, fresh_start_param(params));
  // Tests whether a form was given, not which one: "dontSend" and "keptCopy" both go this way, and
  // the engine gets the choice as the enum value.
  if (fresh_start) {
    return flag_after(core::fresh_start_operation_keep(sync, operation_id, *fresh_start),
                      "retained");
  }
  return flag_after(core::operation_retain_by_user(sync, operation_id), "retained");
}

// The skillId is checked here ahead of the sign-in and read again by the method, because the
// helper hands back only the context.
ArmResult arm_sync_stop(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_stop_method(*sync, params);
}

ArmResult arm_sync_include(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_include_method(*sync, params);
}

ArmResult arm_sync_approve_binding(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return sync_approve_binding_method(*sync, params);
}

ArmResult arm_sync_reconcile(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"operationId"}}));
  return sync_reconcile_method(*sync, params);
}

ArmResult arm_sync_retain(ArmContext& context, const Value& params) {
  // Both parameters come before the sign-in: the operation, then the fresh start's form.
  KESTROM_TRY(param_required_str(params, "operationId"));
  // ArmParam can describe only a required text or path, so this optional choice cannot go in the
  // list the other arms pass. Both values are dropped here, and sync_retain_method reads them
  // again.
  KESTROM_TRY(fresh_start_param(params));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return sync_retain_method(*sync, params);
}

}  // namespace kestrom::host

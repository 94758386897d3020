// The request router: the method table check, the claim refresh before library work, the arms
// the router answers itself, and the hand-off of every other method to the handlers.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrom/host/handshake.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/host/serve.hpp"
#include "protocol/method_rows.hpp"
#include "protocol/prepared_status.hpp"
#include "server/runtime_requests.hpp"
#include "server/texts.hpp"
#include "service/notify.hpp"

namespace kestrom::host {
namespace {

namespace texts = server_texts;
using contracts::json::Value;

// method_row gives null for a name with no row in the method table; request_router asks this
// before any claim is refreshed or arm looked up.
bool method_announced(std::string_view method) { return methods::method_row(method) != nullptr; }

HostError unknown_method(std::string_view method) {
  // The name is put into the text at run time, so the message is a string built here and handed
  // over to the error, unlike the fixed texts that refused passes on.
  return host_error_owned_message(
      std::string(texts::kUnknownMethodCode),
      fmt::format(fmt::runtime(texts::kUnknownMethod), fmt::arg("method", method)));
}

// Shared by the checks of parameters, confirmations and handover ids, so they all answer with the
// same code and differ in the message alone.
HostError refused(std::string_view message) { return host_error(texts::kInvalidInput, message); }

// A flag is true only when it is the JSON value true.
bool param_flag(const Value& params, std::string_view key) {
  // A missing key, the number 1 and the string "true" all read as false. A reset sent with
  // includeSynced as a string is therefore treated as the reset of an empty connection and checked
  // against that phrase.
  const Value* value = params.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The comparison is exact: other letter case, added spaces, a missing key or a value that is not a
// string all count as no match.
bool param_text_is(const Value& params, std::string_view key, std::string_view expected) {
  const Value* value = params.find(key);
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// Gives both settings methods one shape,
// {"settings":{"removeDeletedFromComputers":true},"source":...}, where source names the place the
// value belongs to.
Value settings_answer(bool remove_deleted, std::string_view source) {
  Value settings = Value::object();
  settings.set("removeDeletedFromComputers", Value::boolean(remove_deleted));
  Value answer = Value::object();
  answer.set("settings", std::move(settings));
  answer.set("source", Value::string(std::string(source)));
  return answer;
}

// The engine lock is held from choosing the place to reading the value, so other work under that
// lock cannot come between the two.
Result<Value, HostError> settings_get(HostState& state, HostHandlers& handlers) {
  const std::lock_guard engine(state.engine_lock);
  if (handlers.setting_place(state) == SettingPlace::Account) {
    if (auto remote = handlers.remove_deleted_account_get(state)) {
      return settings_answer(*remote, texts::kSourceAccount);
    }
    // The account's value could not be read: what is answered is this computer's value, and it
    // is named as such rather than passed off as the account's.
  }
  // Reached when the setting belongs to this computer and also when the account read failed. There
  // is nothing further to fall back on, so an error here ends the request.
  KESTROM_TRY_ASSIGN(const bool local, handlers.remove_deleted_local_get(state));
  return settings_answer(local, texts::kSourceLocal);
}

// Writes to exactly one place. Unlike settings_get it has no fallback: a failed account write
// returns its error, leaves the local value alone and sends no event.
Result<Value, HostError> settings_set(HostState& state, HostHandlers& handlers,
                                      const Value& params) {
  const Value* wanted = params.find("removeDeletedFromComputers");
  // Checked before the lock, so a malformed request never waits for engine work. An absent value
  // is refused too rather than read as false.
  if (wanted == nullptr || !wanted->is_bool())
    return unexpected(refused(texts::kRemoveDeletedNotBoolean));
  const std::lock_guard engine(state.engine_lock);
  Value answer;
  if (handlers.setting_place(state) == SettingPlace::Account) {
    // The answer carries the value the account call returned, which need not be taken to equal the
    // one asked for. The local call returns no value, so that branch repeats the request's.
    KESTROM_TRY_ASSIGN(const bool stored,
                       handlers.remove_deleted_account_set(state, wanted->as_bool()));
    answer = settings_answer(stored, texts::kSourceAccount);
  } else {
    KESTROM_TRY(handlers.remove_deleted_local_set(state, wanted->as_bool()));
    answer = settings_answer(wanted->as_bool(), texts::kSourceLocal);
  }
  // Sent after the write has succeeded and while the engine lock is still held; the early error
  // returns above skip it.
  status_changed_emit(state, {"sync"}, "settings.set");
  return answer;
}

// Builds a new snapshot when the engine is free and otherwise answers from the last one, so asking
// for the status does not have to wait behind long engine work.
Result<Value, HostError> status_snapshot(HostState& state, HostHandlers& handlers) {
  std::unique_lock engine(state.engine_lock, std::try_to_lock);
  if (!engine.owns_lock()) {
    Value copy;
    // Shared ownership keeps the written object alive after the guard is released, even if the
    // state puts a newer one in its place.
    std::shared_ptr<const StatusSyncWritten> written;
    {
      // The snapshot and its written sync object are read under one lock, so that the two parts of
      // the answer belong together.
      const std::lock_guard guard(state.last_status_snapshot_lock);
      // The written sync object, when there is one, is the last snapshot's: only the rest is
      // copied for an intake that sends it.
      if (prepared_status::offered() && state.last_status_sync_written &&
          state.last_status_snapshot.is_object()) {
        written = state.last_status_sync_written;
        copy = Value::object();
        for (const auto& member : state.last_status_snapshot.as_object()) {
          // The sync member is left out because it travels separately through
          // prepared_status::give; copying it here would be work done for nothing.
          if (member.name != "sync") copy.set(member.name, member.value);
        }
      }
    }
    // The full copy, sync included, is used when no prepared part is offered, none has been
    // written yet, or the last snapshot is not an object.
    if (!written) copy = last_status_snapshot_copy(state);
    if (copy.is_object()) {
      // Set on the copy, not on the stored snapshot: it marks an answer given while other work
      // held the engine.
      copy.set("running", Value::boolean(true));
      // Handed over just before the return, when it is certain that the answer without its sync
      // member is the one that goes out.
      if (written) prepared_status::give(std::move(written));
      return copy;
    }
    // Nothing to serve meanwhile: wait for the engine.
    engine.lock();
  }
  // The engine lock is held here on both ways in, by the first try or by the wait above, and is
  // released on return.
  return handlers.status_snapshot_build(state);
}

// Fetches the review and the signed-in account under one engine lock, then refuses a review that
// names another account than the one signed in now.
Result<Value, HostError> installation_review(HostState& state, HostHandlers& handlers,
                                             InstallationReview kind) {
  const std::lock_guard engine(state.engine_lock);
  KESTROM_TRY_ASSIGN(Value review, handlers.installation_review(state, kind));
  Value current = handlers.signed_in_account_json(state);
  const Value* stored = review.find("account");
  // The accounts are compared only when both sides have one. Signed out, or with a review that
  // stores no account, the review is answered without a conflict.
  if (current.is_object() && stored != nullptr && stored->is_object()) {
    const Value* signed_in_id = current.find("accountID");
    const Value* stored_id = stored->find("accountID");
    // An id missing on either side counts as a difference. A review stored for "a1" while "b2" is
    // signed in gives the conflict; "a1" on both sides passes.
    if (signed_in_id == nullptr || stored_id == nullptr || *signed_in_id != *stored_id) {
      return unexpected(host_error(texts::kConflictCode, texts::kReviewAccountDiffers));
    }
  }
  // This comes after the comparison because signed_in_id points into current, which is moved away
  // here, and stored points into review, which is changed.
  review.set("currentAccount", std::move(current));
  return review;
}

Result<Value, HostError> handover_cancel(HostState& state, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view id, param_required_str(params, "handoverId"));
  // A refused cancel returns before the event, so clients hear of a change only when the handover
  // was really called off.
  if (!state.handover.handover_cancel(std::string(id))) {
    return unexpected(refused(texts::kNoSuchHandover));
  }
  status_changed_emit(state, {"runtime"}, "runtime.handover");
  Value answer = Value::object();
  // The admission state is read after the cancel, so the answer tells what holds now and not what
  // held when the request came.
  answer.set(
      "admission",
      Value::string(std::string(admission_state_name(state.handover.handover_admission_state()))));
  return answer;
}

// Checks and answers without ending anything itself. Once the stop flag is set, main_loop in
// serve.cpp sees it on its next pass and runs the stopping sequence.
Result<Value, HostError> handover_finish(HostState& state, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view id, param_required_str(params, "handoverId"));
  if (!state.handover.handover_is_drained(id)) {
    return unexpected(refused(texts::kNoSuchDrainedHandover));
  }
  // The intake sets the stop flag once this answer has been written.
  Value answer = Value::object();
  answer.set("stopping", Value::boolean(true));
  return answer;
}

using RouterArm = Result<Value, HostError> (*)(HostState&, HostHandlers&, const Value&);

// The arms fit functions with differing parameters to the one RouterArm signature, so the table
// below can be a constant array of plain function pointers.
Result<Value, HostError> arm_settings_get(HostState& state, HostHandlers& handlers, const Value&) {
  return settings_get(state, handlers);
}
Result<Value, HostError> arm_settings_set(HostState& state, HostHandlers& handlers,
                                          const Value& params) {
  return settings_set(state, handlers, params);
}
// Declared ahead because the two depend on each other: the status arm calls back into the router,
// and the router finds that arm through the table.
Result<Value, HostError> request_router_arm(HostState& state, HostHandlers& handlers,
                                            std::string_view method, const Value& params);

Result<Value, HostError> arm_status_snapshot(HostState& state, HostHandlers& handlers,
                                             const Value& params) {
  // Comes before status_snapshot tries the engine lock, so this arm holds no lock while it waits.
  state.switches_first.wait_for_switches();
  KESTROM_TRY_ASSIGN(Value snapshot, status_snapshot(state, handlers));
  // A view that shows the followed groups beside the status asks for them in the same request:
  // the answer `groups.follows` gives, taken after the snapshot as a second request would be,
  // or null when it is refused. Without the flag the snapshot is what every client gets.
  if (param_flag(params, "groupFollows")) {
    // Going through request_router_arm gives the inner request the claim refresh a separate one
    // would get. By now status_snapshot has returned and released the engine lock, so the inner
    // request can take it. The announced check is skipped, as the name is fixed here.
    auto follows = request_router_arm(state, handlers, texts::kGroupFollows, Value::object());
    snapshot.set("groupFollows", follows ? std::move(*follows) : Value());
  }
  return snapshot;
}
Result<Value, HostError> arm_service_availability(HostState& state, HostHandlers& handlers,
                                                  const Value& params) {
  // Only a JSON boolean asks for a refresh; anything else reads the cache.
  return handlers.service_availability(state, param_flag(params, "refresh"));
}
Result<Value, HostError> arm_runtime_status(HostState& state, HostHandlers&, const Value&) {
  return handle_runtime_status(state);
}
Result<Value, HostError> arm_handover_begin(HostState& state, HostHandlers& handlers,
                                            const Value& params) {
  return handle_runtime_handover_begin(state, handlers, params);
}
Result<Value, HostError> arm_handover_cancel(HostState& state, HostHandlers&, const Value& params) {
  return handover_cancel(state, params);
}
Result<Value, HostError> arm_handover_finish(HostState& state, HostHandlers&, const Value& params) {
  return handover_finish(state, params);
}
Result<Value, HostError> arm_fresh_review(HostState& state, HostHandlers& handlers, const Value&) {
  return installation_review(state, handlers, InstallationReview::FreshStart);
}
// Reads includeSynced the same way as arm_installation_reset, so a review and the reset that
// follows it concern the same kind when both carry the same flag.
Result<Value, HostError> arm_reset_review(HostState& state, HostHandlers& handlers,
                                          const Value& params) {
  return installation_review(state, handlers,
                             param_flag(params, "includeSynced")
                                 ? InstallationReview::ResetWithSynced
                                 : InstallationReview::ResetEmptyConnection);
}
Result<Value, HostError> arm_installation_reset(HostState& state, HostHandlers& handlers,
                                                const Value& params) {
  const bool include_synced = param_flag(params, "includeSynced");
  // The flag picks the phrase as well as the kind of reset, so the confirmation is checked against
  // the text that belongs to what will be done.
  const std::string_view phrase =
      include_synced ? texts::kDisconnectReviewedConnection : texts::kResetEmptyConnection;
  if (!param_text_is(params, "confirm", phrase)) {
    return unexpected(refused(texts::kConfirmationRequired));
  }
  // The params go on whole, so the handler can read the other members of the request; the router
  // has looked at includeSynced and confirm alone.
  return handlers.installation_reset(state,
                                     include_synced ? InstallationReview::ResetWithSynced
                                                    : InstallationReview::ResetEmptyConnection,
                                     params);
}
Result<Value, HostError> arm_fresh_start(HostState& state, HostHandlers& handlers,
                                         const Value& params) {
  if (!param_text_is(params, "confirm", texts::kResetLocalSetup)) {
    return unexpected(refused(texts::kConfirmationRequired));
  }
  return handlers.installation_fresh_start(state, params);
}
Result<Value, HostError> arm_vault_reset(HostState& state, HostHandlers& handlers,
                                         const Value& params) {
  // Each destructive method has a phrase constant of its own. A request with a wrong or missing
  // phrase ends here, before the handler is called.
  if (!param_text_is(params, "confirm", texts::kDestroyLocalCredentials)) {
    return unexpected(refused(texts::kConfirmationRequired));
  }
  return handlers.vault_reset(state, params);
}

Result<Value, HostError> arm_review_update(HostState& state, HostHandlers& handlers,
                                           const Value& params) {
  return handlers.handle_review_update(state, params);
}

// A plain function pointer cannot carry a value, so the account method is a template argument and
// each one gets its own function. The row "auth.logout" holds arm_account<Logout>, which calls
// account_request with AccountMethod::Logout.
template <AccountMethod method>
Result<Value, HostError> arm_account(HostState& state, HostHandlers& handlers,
                                     const Value& params) {
  return handlers.account_request(state, method, params);
}

Result<Value, HostError> arm_review_import_github(HostState& state, HostHandlers& handlers,
                                                  const Value& params) {
  // An arm is not told which method was called, so the name is spelled out for the handler that
  // both import reviews share. It must stay the same as the name in the table row.
  return handlers.github_import_review(state, "review.importGitHub", params);
}
Result<Value, HostError> arm_review_shared_skill_link(HostState& state, HostHandlers& handlers,
                                                      const Value& params) {
  return handlers.github_import_review(state, "review.sharedSkillLink", params);
}

// One entry of the dispatch table. The name is compared exactly and views a string literal, so it
// outlives any request.
struct RouterRow {
  std::string_view name;
  RouterArm arm;
};

// The arms of the Host rows the router answers; the intake answers events.subscribe and
// scheduler.set itself.
constexpr RouterRow kRouterArms[] = {
    {"settings.get", arm_settings_get},
    {"settings.set", arm_settings_set},
    {"status.snapshot", arm_status_snapshot},
    {"service.availability", arm_service_availability},
    {"runtime.status", arm_runtime_status},
    {"runtime.handover.begin", arm_handover_begin},
    {"runtime.handover.cancel", arm_handover_cancel},
    {"runtime.handover.finish", arm_handover_finish},
    {"installation.freshReview", arm_fresh_review},
    {"installation.resetReview", arm_reset_review},
    {"installation.reset", arm_installation_reset},
    {"installation.freshStart", arm_fresh_start},
    {"vault.reset", arm_vault_reset},
    {"review.update", arm_review_update},
    {"auth.status", arm_account<AccountMethod::Status>},
    {"auth.login.begin", arm_account<AccountMethod::LoginBegin>},
    {"auth.login.wait", arm_account<AccountMethod::LoginWait>},
    {"auth.login.cancel", arm_account<AccountMethod::LoginCancel>},
    {"auth.upgrade.begin", arm_account<AccountMethod::UpgradeBegin>},
    {"auth.logout", arm_account<AccountMethod::Logout>},
    {"vault.select", arm_account<AccountMethod::VaultSelect>},
    {"vault.unlock", arm_account<AccountMethod::VaultUnlock>},
    {"review.importGitHub", arm_review_import_github},
    {"review.sharedSkillLink", arm_review_shared_skill_link},
};

// Evaluated while compiling: first each arm must name a row marked Host, then the counts must
// agree. With the 24 arms here the method table must hold 26 Host rows, the other two being
// events.subscribe and scheduler.set.
constexpr bool router_arms_match_host_rows() {
  for (const auto& arm : kRouterArms) {
    const auto* row = methods::method_row_find(arm.name);
    if (row == nullptr || row->handler != methods::Handler::Host) return false;
  }
  return std::size(kRouterArms) + 2 == methods::method_rows_handled_by(methods::Handler::Host);
}
// A Host row added without an arm, or an arm without its row, stops the build instead of surfacing
// as a request that goes to the wrong place.
static_assert(router_arms_match_host_rows(),
              "each Host row but the intake's two has one router arm, and each arm a Host row");

RouterArm router_arm(std::string_view method) {
  for (const auto& row : kRouterArms) {
    if (row.name == method) return row.arm;
  }
  // Null is no error: it sends the request on to rpc_dispatch.
  return nullptr;
}

}  // namespace

void HostHandlers::serve_started(HostState&) {}
// Success without a claim lets library methods go ahead in a host whose handlers do not override
// this.
Result<void, HostError> HostHandlers::engine_claim_refresh(HostState&) { return {}; }
void HostHandlers::library_watch_request_rescan(HostState&) {}
// serve holds the returned pointer while its loop runs. Null means no such work, and destroying it
// at the end does nothing.
std::unique_ptr<BackgroundWork> HostHandlers::library_watcher_start(HostState&) { return nullptr; }
std::unique_ptr<BackgroundWork> HostHandlers::scheduler_start(HostState&) { return nullptr; }
std::unique_ptr<BackgroundWork> HostHandlers::notifications_start(HostState&) { return nullptr; }
void HostHandlers::handover_sync_generation_raise(HostState&) {}
void HostHandlers::handover_engine_forget_locked(HostState&) {}
Value HostHandlers::scheduler_set(HostState& state, bool& share, SchedulerShare want) {
  // The host:: is needed: inside this member the plain name would find the member itself. The
  // share flag is passed by reference, so the free function can update the caller's record of
  // whether it takes part.
  return host::scheduler_set(state, contracts::system_clock(), share, want);
}

bool is_library_method(std::string_view method) {
  const auto* row = methods::method_row(method);
  // A name with no row is no library method, so the lookup result must be tested before the row is
  // read.
  return row != nullptr && row->library != methods::Library::None;
}

void status_changed_emit(HostState& state, std::initializer_list<std::string_view> domains,
                         std::string_view reason) {
  // The span is built explicitly to choose the overload below; passing the list itself would call
  // this function again. The list's array lives until the call ends, which is as long as the span
  // is used.
  status_changed_emit(state, std::span<const std::string_view>(domains.begin(), domains.size()),
                      reason);
}

void status_changed_emit(HostState& state, std::span<const std::string_view> domains,
                         std::string_view reason) {
  Value::Array names;
  // The names are copied into strings of the event's own, because the span may view an array that
  // is gone once the caller's statement ends.
  for (const auto domain : domains) names.push_back(Value::string(std::string(domain)));
  Value data = Value::object();
  data.set("domains", Value::array(std::move(names)));
  data.set("reason", Value::string(std::string(reason)));
  // For settings.set the data is {"domains":["sync"],"reason":"settings.set"}. The event goes out
  // before the notification client is woken.
  event_emit(state.events, "status.changed", std::move(data));
  // Whatever changed may be what the notification client waits on (its own changes included,
  // which cost it one more look).
  notify_client_wake(*state.notifications);
}

namespace {

// Starts at step 2: callers have either checked the name, as request_router does, or use a fixed
// one, as the status arm does. A failed claim refresh ends the request before an arm or handler
// runs.
Result<Value, HostError> request_router_arm(HostState& state, HostHandlers& handlers,
                                            std::string_view method, const Value& params) {
  // 2. Library work runs on a fresh claim.
  if (is_library_method(method)) KESTROM_TRY(handlers.engine_claim_refresh(state));
  // 3. The router's own arms; the confirmations come before anything is locked or changed.
  if (const RouterArm arm = router_arm(method)) return arm(state, handlers, params);
  // Gets the method name as well, since one function serves all the methods that have no arm.
  return handlers.rpc_dispatch(state, method, params);
}

}  // namespace

// events.subscribe has a Host row but no arm, so it is refused by name here with the same error as
// an unknown method.
Result<Value, HostError> request_router(HostState& state, HostHandlers& handlers,
                                        std::string_view method, const Value& params) {
  // 1. Only announced methods; events.subscribe is the intake's alone.
  if (!method_announced(method) || method == texts::kEventsSubscribe) {
    return unexpected(unknown_method(method));
  }
  return request_router_arm(state, handlers, method, params);
}

}  // namespace kestrom::host

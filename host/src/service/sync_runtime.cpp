// The host's sync context, the sync cycle with its events, and the run, pause and resume arms.
//
// Order of a cycle (every cycle of the host, the person's and the scheduler's):
// 1. sync.cycle "started", then the run itself, then sync.cycle "finished" with its code.
// 2. The scheduler's outcome and next run, under the scheduler lock alone (the engine lock is
//    held by the caller and was taken first).
// 3. The cleanup's rescan and status change, the cycle's status change, auth.changed when the
//    sign-in was refused, and last the device status report, which never changes the outcome.
#include "service/sync_runtime.hpp"
#include "service/library_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrom/core/groups.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/params.hpp"
#include "service/reviews.hpp"
#include "service/sync_texts.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = sync_texts;
using contracts::json::Value;
using namespace std::chrono_literals;

namespace {

// After a cycle the next automatic run is the engine's own next attempt, within these bounds.
constexpr std::int64_t kNextRunShortestMillis = 1'000;
constexpr std::int64_t kNextRunLongestMillis = 600'000;
constexpr std::int64_t kNextRunDefaultMillis = 60'000;

std::string_view trigger_name(SyncTrigger trigger) {
  switch (trigger) {
    case SyncTrigger::Startup:
      return "startup";
    case SyncTrigger::Manual:
      return "manual";
    case SyncTrigger::Scheduled:
      return "scheduled";
    case SyncTrigger::Hint:
      return "hint";
  }
  return "scheduled";
}

core::SyncTrigger core_trigger(SyncTrigger trigger) {
  return static_cast<core::SyncTrigger>(static_cast<std::uint8_t>(trigger));
}

void sync_cycle_emit(HostState& state, std::string_view phase, SyncTrigger trigger,
                     const std::optional<std::string>* failure_code) {
  Value data = Value::object();
  if (failure_code != nullptr) {
    data.set("failureCode", *failure_code ? Value::string(**failure_code) : Value());
  }
  data.set("phase", Value::string(std::string(phase)));
  data.set("trigger", Value::string(std::string(trigger_name(trigger))));
  event_emit(state.events, std::string(texts::kEventSyncCycle), std::move(data));
}

// The delay until the next automatic run after a cycle. A failed run that left the engine's next
// attempt in the past did not book a retry (a failed load of the sync state returns as it is):
// it waits as long as a run with no next attempt, instead of running again every second.
std::int64_t next_run_delay_millis(const std::optional<std::int64_t>& next_attempt_at,
                                   std::int64_t now, bool failed) {
  if (!next_attempt_at) return kNextRunDefaultMillis;
  const std::int64_t left = *next_attempt_at - now;
  if (failed && left <= 0) return kNextRunDefaultMillis;
  return std::min(std::max(left, kNextRunShortestMillis), kNextRunLongestMillis);
}

Value pause_answer() {
  Value answer = Value::object();
  answer.set("durable", Value::boolean(true));
  answer.set("paused", Value::boolean(true));
  return answer;
}

Value resume_answer(bool sign_in_required) {
  Value answer = Value::object();
  answer.set("paused", Value::boolean(false));
  if (sign_in_required) answer.set("signInRequired", Value::boolean(true));
  return answer;
}

// The person's pause as it is stored: true exactly when the setting holds the JSON true.
bool user_pause_stored(core::EngineState& engine) {
  auto stored = core::setting_get(engine, core::kSettingSyncUserPaused);
  return stored && *stored && **stored == Value::boolean(true);
}

// Why nobody can sync now, in the order a person has to act on it.
HostError signed_out_error(EngineHandlers& handlers) {
  if (HostCredentials* credentials = handlers.sync_runtime().credentials()) {
    const CredentialState copy = credentials->state_copy();
    if (copy.load_problem) {
      return host_error_owned_message(std::string(texts::kSignInRequiredCode),
                                      fmt::format(fmt::runtime(texts::kCannotReadSignIn),
                                                  fmt::arg("reason", *copy.load_problem)));
    }
  }
  return host_error(texts::kSignInRequiredCode, texts::kSignInToSync);
}

}  // namespace

void group_capabilities_refresh(HostState& state, EngineHandlers& handlers,
                                core::SyncContext& context) {
  // The scopes the signed-in credential was granted; none while signed out.
  std::vector<std::string> scopes;
  if (HostCredentials* credentials = handlers.sync_runtime().credentials()) {
    const CredentialState copy = credentials->state_copy();
    if (copy.record && copy.record->credential) scopes = copy.record->credential->scopes;
  }
  core::sync_context_scopes_and_group_editing_set(context, scopes);
  auto configuration =
      service_configuration_fetch(state, handlers, ConfigurationRead::CachedWhileFresh);
  if (!configuration) return;
  const bool enabled = configuration_flag_on(*configuration, "groupSyncV2");
  // A flag that turned off ends a running step that relied on it.
  if (context.group_sync_enabled && !enabled) handlers.sync_runtime().generation_raise();
  context.group_sync_enabled = enabled;
  context.groups_available = configuration_flag_on(*configuration, "groups");
}

SyncRuntime::SyncRuntime(std::shared_ptr<HostedHttpClient> http,
                         std::shared_ptr<HostCredentials> credentials, const core::SyncClock* clock)
    : http_(std::move(http)), credentials_(std::move(credentials)), clock_(clock) {}

core::SyncContext* SyncRuntime::context_ensure(core::EngineState& engine,
                                               const std::filesystem::path& home,
                                               const std::string& issuer,
                                               const std::function<void(std::string_view)>& log) {
  if (context_) return context_.get();
  if (!http_ || !credentials_) return nullptr;
  const core::SyncClock& clock = clock_ != nullptr ? *clock_ : core::system_sync_clock();
  context_ = std::make_unique<core::SyncContext>(
      core::SyncContextParts{engine, issuer, http_, credentials_, clock});
  {
    const std::lock_guard guard(generation_lock_);
    generation_ = context_->generation;
  }
  // The reconcile looks only at the mapped folders this watch heard a change in.
  context_->folder_watch = std::make_shared<core::SyncFolderWatch>();
  // The sync run follows the account's groups, and a sign-out takes their links away.
  core::group_follows_attach(*context_);
  if (auto started = core::sync_host_start(*context_, home.string()); !started) {
    log(fmt::format(fmt::runtime(texts::kSyncStartFailed),
                    fmt::arg("code", core::sync_error_code(started.error()))));
  } else {
    context_->started = true;
  }
  return context_.get();
}

void SyncRuntime::account_bind(const std::optional<AccountIdentity>& identity,
                               const std::function<void(std::string_view)>& log) {
  if (!context_) return;
  std::optional<contracts::Account> account;
  if (identity) account = contracts::Account{identity->account_id, identity->device_id};
  auto attached = core::sync_account_attach(*context_, account, nullptr);
  if (!attached) {
    log(fmt::format(fmt::runtime(service_texts::kAttachFailed),
                    fmt::arg("code", core::sync_error_code(attached.error()))));
    return;
  }
  // A device recovery to do is the context's own flag: nothing more to say here.
  if (*attached != core::AccountAttachment::Attached) return;
  // Its refusal is the account's state, which the status already shows.
  (void)core::sync_resume_check(*context_);
}

bool SyncRuntime::device_recovery_required() const {
  return context_ != nullptr && context_->device_recovery_required;
}

void SyncRuntime::generation_raise() {
  const std::lock_guard guard(generation_lock_);
  if (generation_) generation_->fetch_add(1);
}

Result<core::SyncContext*, HostError> sync_context_for_arm(ArmContext& context) {
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (sync == nullptr || !sync->identity) return unexpected(signed_out_error(context.handlers));
  return sync;
}

Result<core::SyncContext*, HostError> sync_context_for_arm_after(
    ArmContext& context, const Value& params, std::initializer_list<ArmParam> before) {
  for (const ArmParam& param : before) {
    if (param.kind == ArmParam::Kind::Text) {
      KESTROM_TRY(param_required_str(params, param.name));
    } else {
      KESTROM_TRY_ASSIGN(const auto path, param_required_absolute_path(params, param.name));
      KESTROM_TRY(library_home_path_check(context.home, path));
    }
  }
  return sync_context_for_arm(context);
}

Result<core::SyncContext*, HostError> sync_context_for_device_recovery(ArmContext& context) {
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (sync == nullptr) return unexpected(signed_out_error(context.handlers));
  return sync;
}

void device_recovery_applied(HostState& state) {
  state.device_recovery_required.store(false);
  state.session_generation.fetch_add(1);
}

void auth_changed_emit(HostState& state, EngineHandlers& handlers) {
  std::string_view account_state = "signedIn";
  core::SyncContext* context = handlers.sync_runtime().context();
  // A revision read for the account before the change is not this session's to show again.
  if (context != nullptr) context->revision_bundle_cache.reset();
  if (!handlers.signed_in_now()) {
    account_state = "signedOut";
  } else if (context == nullptr) {
    // A host without the service's client has no sync to be refused: the sign-in stands.
  } else if (context->device_recovery_required) {
    account_state = "deviceRecoveryRequired";
  } else if (!context->identity) {
    account_state = "signInRequired";
  } else if (core::sync_state_overview(*context).failure_code ==
             std::optional<std::string>(texts::kSignInRequiredCode)) {
    account_state = "signInRequired";
  }
  Value data = Value::object();
  data.set("state", Value::string(std::string(account_state)));
  event_emit(state.events, std::string(texts::kEventAuthChanged), std::move(data));
}

Result<void, core::SyncError> sync_cycle_run(HostState& state, EngineHandlers& handlers,
                                             core::SyncContext& context, SyncTrigger trigger) {
  // (1)
  sync_cycle_emit(state, "started", trigger, nullptr);
  auto ran = core::sync_run(context, core_trigger(trigger));
  // The run may have written rows the library's entries show (mappings, placements).
  library_watch_rows_changed(*library_watch_of(state));
  std::optional<std::string> failure_code;
  if (!ran) failure_code = core::sync_error_code(ran.error());
  sync_cycle_emit(state, "finished", trigger, &failure_code);
  // (2)
  // The engine's next attempt alone, as the overview gives it, without copying every skill.
  const std::int64_t delay = next_run_delay_millis(
      context.next_automatic_run, context.clock.now_millis(), failure_code.has_value());
  {
    const std::lock_guard guard(state.scheduler_lock);
    state.scheduler.last_outcome = failure_code ? *failure_code : std::string("ok");
    // A pending request is served on the next tick: the cycle does not push it back.
    if (!state.scheduler.pending_run) {
      state.scheduler.next_run = state.clock.now() + std::chrono::milliseconds(delay);
    }
  }
  // (3)
  if (context.deletion_cleanup_count != 0) {
    handlers.library_watch_request_rescan(state);
    status_changed_emit(state, {"library", "sync"}, "sync.cleanup");
  }
  status_changed_emit(state, {"sync", "groups", "hosted", "library"}, "sync.cycle");
  if (failure_code == std::optional<std::string>(texts::kSignInRequiredCode)) {
    auth_changed_emit(state, handlers);
  }
  if (!state.user_paused.load()) device_status_report_send(state, handlers, context);
  return ran;
}

void device_status_report_send(HostState& state, EngineHandlers& handlers,
                               core::SyncContext& context) {
  auto reported = core::device_status_report(context, state.user_paused.load());
  if (!reported) {
    handlers.log(fmt::format(fmt::runtime(texts::kReportNotSent),
                             fmt::arg("code", core::sync_error_code(reported.error()))));
  }
}

void pending_revocations_upkeep(HostState& state, EngineHandlers& handlers) {
  HostCredentials* credentials = handlers.sync_runtime().credentials();
  if (credentials == nullptr) return;
  const auto shown = credentials->pending_revocations_prune_expired();
  if (!shown) return;
  credentials->pending_revocations_retry_due();
  if (credentials->pending_revocations_prune_expired() != shown) {
    status_changed_emit(state, {"auth"}, "revocation");
  }
}

bool sync_pause_announce(HostState& state, EngineHandlers& handlers) {
  const bool before = state.user_paused.exchange(true);
  handlers.sync_runtime().generation_raise();
  const std::lock_guard guard(state.scheduler_lock);
  state.scheduler.pending_run.reset();
  return before;
}

ArmResult arm_sync_pause(ArmContext& context, const Value&) {
  HostState& state = context.host;
  if (auto stored =
          core::setting_put(context.engine, core::kSettingSyncUserPaused, Value::boolean(true));
      !stored) {
    // The flag goes back to what is stored, which is what a restarted host would read.
    state.user_paused.store(user_pause_stored(context.engine));
    return unexpected(host_error_from_library(std::move(stored).error()));
  }
  state.user_paused.store(true);
  context.handlers.sync_runtime().generation_raise();
  if (core::SyncContext* sync = context.handlers.sync_runtime().context()) {
    sync->paused = true;
    sync->next_automatic_run.reset();
  }
  status_changed_emit(state, {"sync", "scheduler"}, "sync.pause");
  return pause_answer();
}

ArmResult arm_sync_resume(ArmContext& context, const Value&) {
  HostState& state = context.host;
  KESTROM_TRY(
      from_library(core::setting_put(context.engine, core::kSettingSyncUserPaused, std::nullopt)));
  state.user_paused.store(false);
  {
    const std::lock_guard guard(state.scheduler_lock);
    state.scheduler.pending_run.reset();
    state.scheduler.next_run = state.clock.now();
  }
  status_changed_emit(state, {"sync", "scheduler"}, "sync.resume");
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (sync == nullptr) return resume_answer(true);
  if (auto checked = core::sync_resume_check(*sync); !checked) {
    if (checked.error().kind() == core::SyncError::Kind::AccountRequired) {
      return resume_answer(true);
    }
    return unexpected(host_error_from_sync(std::move(checked).error()));
  }
  return resume_answer(false);
}

ArmResult arm_sync_once(ArmContext& context, const Value&) {
  HostState& state = context.host;
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (sync != nullptr && sync->identity) group_capabilities_refresh(state, context.handlers, *sync);
  if (state.user_paused.load())
    return unexpected(host_error(texts::kPausedCode, texts::kSyncPaused));
  pending_revocations_upkeep(state, context.handlers);
  if (sync != nullptr && !sync->identity && sync->device_recovery_required) {
    return unexpected(host_error(texts::kRecoveryRequiredCode, texts::kReviewEarlierSyncState));
  }
  if (sync == nullptr || !sync->identity) return unexpected(signed_out_error(context.handlers));
  // A person's run clears a pause that a failed run left, whenever the account may sync.
  (void)core::sync_resume_check(*sync);
  auto ran = sync_cycle_run(state, context.handlers, *sync, SyncTrigger::Manual);
  Value snapshot = status_snapshot_after_run(state, context.handlers);
  if (!ran) return unexpected(host_error_from_sync(std::move(ran).error()));
  return snapshot;
}

}  // namespace kestrom::host

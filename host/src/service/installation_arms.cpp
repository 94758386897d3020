// What the router asks of the engine for the settings and for the local setup: the deletion
// preference (this computer's copy, or the account's on the service), the reviews of a fresh
// start and of a reset with what blocks them, and the reset and the fresh start themselves.
// Each runs under the engine lock, which the router holds, but the reset and the fresh start,
// which raise the sync generation before they wait for it.
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "service/engine_handlers.hpp"
#include "service/records.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

namespace {

// The reviews read only the state database: nothing may leave the computer while one is made.
class NoServiceTransport final : public core::HostedTransport {
 public:
  Result<core::HostedResponse, core::SyncError> transport_send(
      const core::HostedRequest&, const core::ServiceCredentials&) override {
    return unexpected(core::SyncError::local(
        core::LibraryError::internal(std::string(texts::kReviewSendsNothing))));
  }
};
class NoCredentials final : public core::CredentialSource {
 public:
  Result<core::ServiceCredentials, core::SyncError> credentials_current(
      const core::AccountIdentity&) override {
    return unexpected(core::SyncError::account_required());
  }
  Result<core::ServiceCredentials, core::SyncError> credentials_refresh(
      const core::AccountIdentity&) override {
    return unexpected(core::SyncError::account_required());
  }
};

// A context over the engine state alone, for the reviews and for a host that has made no sync
// context (no service client).
std::unique_ptr<core::SyncContext> local_only_context(core::EngineState& engine,
                                                      const std::string& issuer) {
  return std::make_unique<core::SyncContext>(core::SyncContextParts{
      .engine = engine,
      .issuer = issuer,
      .transport = std::make_shared<NoServiceTransport>(),
      .credentials = std::make_shared<NoCredentials>(),
      .clock = core::system_sync_clock(),
  });
}

// The host's sync context when it has made one, else one over the engine state alone, kept in
// `local`.
core::SyncContext& context_or_local(core::SyncContext* host_context, core::EngineState& engine,
                                    const std::string& issuer,
                                    std::unique_ptr<core::SyncContext>& local) {
  if (host_context != nullptr) return *host_context;
  local = local_only_context(engine, issuer);
  return *local;
}

Result<core::ResetReview, core::SyncError> review_run(core::SyncContext& context,
                                                      InstallationReview review) {
  switch (review) {
    case InstallationReview::FreshStart:
      return core::host_fresh_review(context);
    case InstallationReview::ResetWithSynced:
      return core::reset_review_with_synced(context, context.issuer);
    case InstallationReview::ResetEmptyConnection:
      break;
  }
  return core::reset_review(context, context.issuer);
}

// A refusal because work is pending names that work, so the person can settle it first; any
// other failure, or one whose summary cannot be made, is answered as it is.
HostError review_refusal(core::SyncContext& context, core::SyncError error,
                         InstallationReview review) {
  HostError converted = host_error_from_sync(std::move(error));
  if (converted.code != texts::kRecoveryRequiredCode) return converted;
  auto blockers = core::reset_blockers_summary(context, context.issuer,
                                               review == InstallationReview::FreshStart
                                                   ? core::BlockersFor::FreshStart
                                                   : core::BlockersFor::Reset);
  if (!blockers) return converted;
  return host_error_with_detail(std::move(converted), "blocking",
                                pending_work_summary_json(*blockers));
}

}  // namespace

Result<bool, HostError> EngineHandlers::remove_deleted_local_get(HostState& state) {
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  return core::remove_deleted_setting(*state.engine.state);
}

Result<void, HostError> EngineHandlers::remove_deleted_local_set(HostState& state, bool value) {
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  auto written = core::remove_deleted_setting_write(*state.engine.state, value);
  if (!written) return unexpected(host_error_from_library(std::move(written).error()));
  return {};
}

Result<Value, HostError> EngineHandlers::installation_review(HostState& state,
                                                             InstallationReview review) {
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  const auto context = local_only_context(*state.engine.state, options_.issuer);
  auto made = review_run(*context, review);
  if (!made) return unexpected(review_refusal(*context, std::move(made).error(), review));
  return reset_review_json(*made);
}

SettingPlace EngineHandlers::setting_place(HostState& state) {
  library_account_check(state);
  const core::SyncContext* context = sync_->context();
  if (context == nullptr || !context->identity ||
      context->issuer.starts_with(texts::kSshIssuerPrefix)) {
    return SettingPlace::Local;
  }
  return SettingPlace::Account;
}

Result<bool, HostError> EngineHandlers::remove_deleted_account_get(HostState&) {
  core::SyncContext* context = sync_->context();
  if (context == nullptr) return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  auto read = core::sync_preferences_get(*context);
  if (!read) return unexpected(host_error_from_sync(std::move(read).error()));
  return *read;
}

Result<bool, HostError> EngineHandlers::remove_deleted_account_set(HostState&, bool value) {
  core::SyncContext* context = sync_->context();
  if (context == nullptr) return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  contracts::SyncPreferences wanted;
  wanted.remove_deleted_from_computers = value;
  auto stored = core::sync_preferences_put(*context, wanted);
  if (!stored) return unexpected(host_error_from_sync(std::move(stored).error()));
  return stored->preferences.remove_deleted_from_computers;
}

Result<Value, HostError> EngineHandlers::installation_reset(HostState& state,
                                                            InstallationReview review,
                                                            const Value& params) {
  // A step still running for the old connection ends at its next check instead of holding the
  // engine while the reset waits for it.
  sync_->generation_raise();
  const std::lock_guard engine(state.engine_lock);
  if (!options_.account) return unexpected(no_account_side_error());
  KESTROM_TRY(options_.account->handle_installation_reset(state, review, params, *this));
  status_changed_emit(state, {"auth", "sync", "groups", "hosted"}, "installation.reset");
  auth_changed_emit(state, *this);
  Value answer = Value::object();
  answer.set("reset", Value::boolean(true));
  return answer;
}

Result<Value, HostError> EngineHandlers::installation_fresh_start(HostState& state,
                                                                  const Value& params) {
  sync_->generation_raise();
  const std::lock_guard engine(state.engine_lock);
  if (!options_.account) return unexpected(no_account_side_error());
  KESTROM_TRY_ASSIGN(const std::filesystem::path backup,
                     options_.account->handle_installation_fresh_start(state, params, *this));
  KESTROM_TRY_ASSIGN(Value backup_text, path_to_json_string(backup));
  status_changed_emit(state, {"auth", "sync", "groups", "hosted", "library"},
                      "installation.freshStart");
  auth_changed_emit(state, *this);
  // The host starts again on the fresh setup: the main loop ends once this is set.
  stop_request();
  Value answer = Value::object();
  answer.set("backup", std::move(backup_text));
  answer.set("freshStart", Value::boolean(true));
  answer.set("stopping", Value::boolean(true));
  return answer;
}

Result<void, HostError> EngineHandlers::connection_reset_locked(HostState& state,
                                                                std::string_view fingerprint,
                                                                InstallationReview review) {
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  const auto scope = review == InstallationReview::ResetWithSynced ? core::ResetScope::WithSynced
                                                                   : core::ResetScope::EmptyOnly;
  std::unique_ptr<core::SyncContext> local;
  core::SyncContext& context =
      context_or_local(sync_->context(), *state.engine.state, options_.issuer, local);
  if (auto reset = core::host_reset(context, fingerprint, scope); !reset) {
    return unexpected(host_error_from_sync(std::move(reset).error()));
  }
  connection_forget_locked(state);
  return {};
}

Result<std::filesystem::path, HostError> EngineHandlers::fresh_start_locked(
    HostState& state, std::string_view fingerprint) {
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  std::unique_ptr<core::SyncContext> local;
  core::SyncContext& context =
      context_or_local(sync_->context(), *state.engine.state, options_.issuer, local);
  auto backup = core::host_fresh_start(context, fingerprint);
  if (!backup) return unexpected(host_error_from_sync(std::move(backup).error()));
  connection_forget_locked(state);
  return std::move(*backup);
}

void EngineHandlers::connection_forget_locked(HostState& state) {
  // Nothing reviewed or read for the old connection may be applied to the new one.
  reviews_.review_clear_all();
  publication_sources_.source_clear_all();
  if (core::SyncContext* sync = sync_->context()) {
    sync->device_recovery_required = false;
    sync->device_recovery_pending.reset();
  }
  state.device_recovery_required.store(false);
}

Value EngineHandlers::signed_in_account_json(HostState&) {
  const std::optional<AccountIdentity> signed_in =
      options_.signed_in ? options_.signed_in() : std::nullopt;
  if (!signed_in) return Value();
  return contracts::json::to_value(contracts::Account{signed_in->account_id, signed_in->device_id});
}

}  // namespace kestrom::host

// What the router asks of the engine for the device-level settings and for the reviews of the
// local setup: the local copy of the deletion preference, and the reviews of a fresh start and
// of a reset with what blocks them. Each runs under the engine lock, which the router holds.
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "service/engine_handlers.hpp"
#include "service/records.hpp"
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

Result<core::ResetReview, core::SyncError> review_run(core::SyncContext& context,
                                                      InstallationReview review) {
  switch (review) {
    case InstallationReview::FreshStart:
      return core::fresh_start_review(context, context.issuer);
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
  core::SyncContext context(core::SyncContextParts{
      .engine = *state.engine.state,
      .issuer = options_.issuer,
      .transport = std::make_shared<NoServiceTransport>(),
      .credentials = std::make_shared<NoCredentials>(),
      .clock = core::system_sync_clock(),
  });
  auto made = review_run(context, review);
  if (!made) return unexpected(review_refusal(context, std::move(made).error(), review));
  return reset_review_json(*made);
}

Value EngineHandlers::signed_in_account_json(HostState&) {
  const std::optional<AccountIdentity> signed_in =
      options_.signed_in ? options_.signed_in() : std::nullopt;
  if (!signed_in) return Value();
  return contracts::json::to_value(contracts::Account{signed_in->account_id, signed_in->device_id});
}

}  // namespace kestrom::host

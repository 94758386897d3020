// The notification client's side of the host over its HostState: the sign-in generation, the
// scheduler's wish to sync, the handover, the library claim and the status events, and the
// signed-in account's tokens through the host's credentials. The service configuration is asked
// of whoever caches it; without one the service counts as unreachable.
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/serve.hpp"
#include "service/notify.hpp"

namespace kestrom::host {

namespace {

class HostStateNotify final : public NotifyHost {
 public:
  HostStateNotify(HostState& state, std::shared_ptr<HostCredentials> credentials,
                  std::function<ServiceOffer()> configuration)
      : state_(state),
        services_(state),
        credentials_(std::move(credentials)),
        configuration_(std::move(configuration)) {}

  std::uint64_t session_generation() const override { return state_.session_generation.load(); }
  std::optional<core::AccountIdentity> account_id() override {
    if (!credentials_) return std::nullopt;
    const auto account = credentials_->signed_in_account_id();
    if (!account) return std::nullopt;
    return core::AccountIdentity{account->account_id, account->device_id};
  }
  Result<core::ServiceCredentials, core::SyncError> session_current(
      const core::AccountIdentity& ids) override {
    if (!credentials_) return unexpected(core::SyncError::account_required());
    return credentials_->credentials_current(ids);
  }
  Result<core::ServiceCredentials, core::SyncError> session_refresh(
      const core::AccountIdentity& ids) override {
    if (!credentials_) return unexpected(core::SyncError::account_required());
    return credentials_->credentials_refresh(ids);
  }
  ServiceOffer service_configuration() override {
    return configuration_ ? configuration_() : ServiceOffer::Unreachable;
  }
  bool notifications_live() const override { return services_.notifications_live(); }
  bool handover_idle() const override { return services_.engine_admitting(); }
  // The account check records a claim another host took as the library being in use.
  bool claim_held() const override { return !state_.library_in_use.load(); }
  void sync_request(SyncTrigger trigger, std::uint64_t generation) override {
    (void)services_.sync_run_request(trigger, generation);
  }
  bool stop_requested() const override { return services_.stop_requested(); }
  void status_changed(std::string_view reason) override {
    status_changed_emit(state_, {"notifications"}, reason);
  }

 private:
  HostState& state_;
  HostStateServices services_;
  std::shared_ptr<HostCredentials> credentials_;
  std::function<ServiceOffer()> configuration_;
};

}  // namespace

std::shared_ptr<NotifyHost> notify_host_of(HostState& state,
                                           std::shared_ptr<HostCredentials> credentials,
                                           std::function<ServiceOffer()> configuration) {
  return std::make_shared<HostStateNotify>(state, std::move(credentials), std::move(configuration));
}

}  // namespace kestrom::host

// The notification client's side of the host over its HostState: the sign-in generation, the
// scheduler's wish to sync, the handover, the library claim and the status events, and the
// signed-in account's tokens through the host's credentials. The service configuration is asked
// of whoever caches it; without one the service counts as unreachable. And the client's thread
// in a running host, which ends, joined, before the host's state goes.
#include <fmt/format.h>

#include <atomic>

#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/serve.hpp"
#include "service/engine_handlers.hpp"
#include "service/notify.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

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
  bool stop_requested() const override { return ending_.load() || services_.stop_requested(); }
  void status_changed(std::string_view reason) override {
    status_changed_emit(state_, {"notifications"}, reason);
  }

  // This host's own stop of the client, beside the process-wide one; the waiting client wakes.
  void end() {
    ending_.store(true);
    notify_client_wake(*state_.notifications);
  }

 private:
  std::atomic<bool> ending_{false};
  HostState& state_;
  HostStateServices services_;
  std::shared_ptr<HostCredentials> credentials_;
  std::function<ServiceOffer()> configuration_;
};

class NotifyThread final : public BackgroundWork {
 public:
  NotifyThread(std::shared_ptr<HostStateNotify> host, std::thread thread)
      : host_(std::move(host)), thread_(std::move(thread)) {}
  ~NotifyThread() override {
    host_->end();
    thread_.join();
  }

 private:
  std::shared_ptr<HostStateNotify> host_;
  std::thread thread_;
};

ServiceOffer change_notifications_offer(const Result<contracts::json::Value, HostError>& record) {
  if (!record) return ServiceOffer::Unreachable;
  return configuration_flag_on(*record, "changeNotifications") ? ServiceOffer::Offered
                                                               : ServiceOffer::NotOffered;
}

}  // namespace

std::unique_ptr<BackgroundWork> EngineHandlers::notifications_start(HostState& state) {
  // The configuration comes from the sync runtime's cache, which the scheduler shares.
  auto configuration = [this, &state] {
    return change_notifications_offer(
        service_configuration_fetch(state, *this, ConfigurationRead::CachedWhileFresh));
  };
  auto host =
      std::make_shared<HostStateNotify>(state, options_.credentials, std::move(configuration));
  auto thread = notify_client_start(host, state.notifications, options_.issuer);
  if (!thread) {
    // An issuer the client cannot reach (not https, nor http on a loopback host): the host serves
    // on and syncs on its schedule alone.
    log(fmt::format(fmt::runtime(service_texts::kNotifyNotStarted),
                    fmt::arg("error", thread.error().message)));
    return nullptr;
  }
  return std::make_unique<NotifyThread>(std::move(host), std::move(*thread));
}

std::shared_ptr<NotifyHost> notify_host_of(HostState& state,
                                           std::shared_ptr<HostCredentials> credentials,
                                           std::function<ServiceOffer()> configuration) {
  return std::make_shared<HostStateNotify>(state, std::move(credentials), std::move(configuration));
}

}  // namespace kestrom::host

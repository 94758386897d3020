// The engine's HostedTransport and CredentialSource over the fake service in process, so sync
// tests run against the stateful fake the way the host's request builder reaches the real one.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "fake_service.hpp"
#include "harness.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::fake_service {

// Sends as the host's builder does: the protocol header, Accept, the bearer token, the
// Idempotency-Key and a JSON content type on a body. Applies the transport's own rules: an
// answer without a JSON content type is Protocol "non-JSON response (HTTP {status})" unless it is
// 429 or 5xx; a redirect is never followed; a dropped answer is Transport.
class FakeServiceTransport final : public core::HostedTransport {
 public:
  explicit FakeServiceTransport(FakeService& service) : service_(service) {}

  Result<core::HostedResponse, core::SyncError> transport_send(
      const core::HostedRequest& request, const core::ServiceCredentials& credentials) override;

  int sends() const;
  // Called with each request after its answer came back, before the engine reads it (a test
  // raises the sync generation there, as a pause arriving mid-request would).
  std::function<void(const core::HostedRequest&)> after_answer;

 private:
  FakeService& service_;
  mutable std::mutex mutex_;
  int sends_ = 0;
};

// The credentials of one fake device; a refresh rotates its token in the fake, as the real
// refresh does.
class FakeServiceCredentials final : public core::CredentialSource {
 public:
  FakeServiceCredentials(FakeService& service, FakeAccount account)
      : service_(service), account_(std::move(account)) {}

  Result<core::ServiceCredentials, core::SyncError> credentials_current(
      const core::AccountIdentity& identity) override;
  Result<core::ServiceCredentials, core::SyncError> credentials_refresh(
      const core::AccountIdentity& identity) override;

  int refreshes() const;
  std::string access_token() const;

 private:
  FakeService& service_;
  mutable std::mutex mutex_;
  FakeAccount account_;
  int refreshes_ = 0;
};

// The engine's view of a FakeSyncClock, which the test moves.
class FakeSyncClockSeam final : public core::SyncClock {
 public:
  explicit FakeSyncClockSeam(const FakeSyncClock& clock) : clock_(clock) {}
  std::int64_t now_millis() const override { return clock_.now_millis(); }
  double random_fraction() const override { return clock_.random_fraction(); }

 private:
  const FakeSyncClock& clock_;
};

}  // namespace kestrom::fake_service

// The engine's HostedTransport over real HTTP to the fake service's program on 127.0.0.1, for
// tests whose service must outlive the process that talks to it (a child killed mid-drain).
// Sends as the host's builder does: the protocol header, Accept, the bearer token, the
// Idempotency-Key and a JSON content type on a body; follows no redirect; a connection that
// ends without a whole answer is Transport. Reads keep their connections open for the next
// request, as the host's builder keeps its pooled connections to the service; a write takes a
// connection of its own and keeps none.
#pragma once

#include <memory>
#include <string>

#include "kestrom/core/sync/context.hpp"

namespace kestrom::fake_service {

class FakeServiceHttpTransport final : public core::HostedTransport {
 public:
  explicit FakeServiceHttpTransport(std::string address);
  ~FakeServiceHttpTransport() override;
  FakeServiceHttpTransport(const FakeServiceHttpTransport&) = delete;
  FakeServiceHttpTransport& operator=(const FakeServiceHttpTransport&) = delete;

  Result<core::HostedResponse, core::SyncError> transport_send(
      const core::HostedRequest& request, const core::ServiceCredentials& credentials) override;

  // The easy handles between requests, each with the connection its last read left open.
  struct IdleHandles;

 private:
  std::string address_;  // "http://127.0.0.1:PORT"
  std::unique_ptr<IdleHandles> idle_;
};

// One device's fixed token; a refresh gives the same token again.
class FixedCredentials final : public core::CredentialSource {
 public:
  FixedCredentials(std::string account, std::string device, std::string token)
      : credentials_{std::move(account), std::move(device), std::move(token)} {}
  Result<core::ServiceCredentials, core::SyncError> credentials_current(
      const core::AccountIdentity&) override {
    return credentials_;
  }
  Result<core::ServiceCredentials, core::SyncError> credentials_refresh(
      const core::AccountIdentity&) override {
    return credentials_;
  }

 private:
  core::ServiceCredentials credentials_;
};

// A plain request to the program (its /__fake/ controls, or the API with a token), for tests.
struct HttpAnswer {
  long status = 0;
  std::string body;
  bool ok = false;
};
HttpAnswer http_send(const std::string& method, const std::string& url, const std::string& token,
                     const std::string& body);

}  // namespace kestrom::fake_service

// The one request builder through which every hosted-service request leaves the computer: the
// HostedHttpClient that `serve` (and `pull`) builds once over libcurl, and hosted_request, which
// turns a HostedRequest into one HTTP/1.1 exchange under "/api/native/v1".
//
// The client follows no redirect, takes no proxy from the environment, caps the answer at 6 MiB,
// refuses non-JSON answers (except 429 and 5xx), and reports every transport failure with a retry
// hint that is true only when no byte of the request can have reached the service.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/host/profile.hpp"

namespace kestrom::host {

// The largest answer body a caller is given: 6 MiB.
inline constexpr std::size_t kHostedResponseLimit = 6'291'456;

// A Protocol or Transport SyncError; `retryable` only for a Transport failure that happened
// before any request byte was handed to the connection.
struct HostedFailure {
  core::SyncError error;
  bool retryable = false;
};

// Settings of the client; the defaults are the product's.
struct HostedHttpTimeouts {
  std::chrono::milliseconds global{120'000};
  // No progress at all for this long ends the exchange.
  std::chrono::milliseconds per_call{60'000};
  std::chrono::milliseconds connect{15'000};
};

struct CurlApi;

// The service base and one connection pool, shared by every host thread; also the host's
// HostedTransport. Built once by http_agent_new and never changed; libcurl is opened, and the
// pool made, at its first request.
class HostedHttpClient final : public core::HostedTransport {
 public:
  struct Pool;
  HostedHttpClient(std::string base, HostedHttpTimeouts timeouts);
  ~HostedHttpClient() override;
  HostedHttpClient(const HostedHttpClient&) = delete;
  HostedHttpClient& operator=(const HostedHttpClient&) = delete;

  // The issuer without its trailing '/'.
  const std::string& base() const { return base_; }
  // Whether the base is plain http:// (loopback tests), which keeps no idle connection.
  bool plain_http() const;
  const HostedHttpTimeouts& timeouts() const { return timeouts_; }
  // The pool, made at the first call.
  Pool& pool(const CurlApi& curl);
  // How many easy handles wait, each with its connection, for a next request; 0 before the
  // first. Asked once the requests it counts have returned.
  std::size_t idle_handles() const;

  // hosted_request with the credentials' access token, the retry hint dropped.
  Result<core::HostedResponse, core::SyncError> transport_send(
      const core::HostedRequest& request, const core::ServiceCredentials& credentials) override;

 private:
  std::string base_;
  HostedHttpTimeouts timeouts_;
  std::once_flag pool_made_;
  std::unique_ptr<Pool> pool_;
};

// Checks the issuer (an https origin, or a loopback http origin where `loopback` accepts it) and
// builds the client; the failure is the issuer check's.
Result<std::shared_ptr<HostedHttpClient>, ProfileError> http_agent_new(
    std::string_view issuer, LoopbackOrigin loopback, HostedHttpTimeouts timeouts = {});

// The target address: base, "/api/native/v1", the path, and the query in ascending key order,
// each byte outside A-Z a-z 0-9 - . _ ~ written as %XX.
std::string hosted_url(std::string_view base, const core::HostedRequest& request);

// Sends the request once and waits for the whole answer; `timeout` replaces the overall one.
Result<core::HostedResponse, HostedFailure> hosted_request(
    HostedHttpClient& client, const core::HostedRequest& request,
    const std::optional<std::string>& bearer,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// transport_send for a caller that holds a bearer text (the pull token) instead of credentials.
Result<core::HostedResponse, core::SyncError> hosted_send_bearer(HostedHttpClient& client,
                                                                 const core::HostedRequest& request,
                                                                 const std::string& bearer);

}  // namespace kestrom::host

// The request executor: the one door of every hosted-service request of the core, with the check
// that refuses a malformed request before anything leaves the computer and the single second
// attempt after a 401.
#include <fmt/format.h>

#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

namespace {

constexpr std::size_t kPutBodyLimit = 5'600'000;
constexpr std::size_t kOtherBodyLimit = 131'072;

std::string identity_key(const AccountIdentity& identity) {
  return identity.account + identity.device;
}

bool path_is_sendable(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : path.substr(1)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '/') return false;
  }
  return true;
}

bool credentials_fit(const ServiceCredentials& credentials, const AccountIdentity& identity) {
  return credentials.account == identity.account && credentials.device == identity.device;
}

// What a failed second attempt does to the identity.
enum class SecondAttemptFailure : std::uint8_t {
  MarksSignedOut,  // the service refused the identity for good
  PassesOn,        // stopped, or could not get through: tried again later, nothing marked
};

struct RetryFailure {
  SyncError error;
  SecondAttemptFailure effect;
};

SecondAttemptFailure effect_of(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::Paused:
    case SyncError::Kind::Transport:
    case SyncError::Kind::HubHistoryRestored:
      return SecondAttemptFailure::PassesOn;
    default:
      return SecondAttemptFailure::MarksSignedOut;
  }
}

// A refresh that could not reach a verdict (the service unavailable, a proxy's page in its
// place) says nothing about the sign-in: it passes on like a network failure.
SecondAttemptFailure effect_of_refresh(const SyncError& error) {
  if (error.kind() == SyncError::Kind::Unavailable || error.kind() == SyncError::Kind::Protocol) {
    return SecondAttemptFailure::PassesOn;
  }
  return effect_of(error);
}

Unexpected<RetryFailure> retry_failure(SyncError error) {
  const SecondAttemptFailure effect = effect_of(error);
  return unexpected(RetryFailure{std::move(error), effect});
}

// The second attempt after a 401 drawn with `used_token`.
Result<HostedResponse, RetryFailure> unauthorized_retry(ServiceClient& client,
                                                        const HostedRequest& request,
                                                        const AccountIdentity& identity,
                                                        const GenerationGuard& guard,
                                                        std::string_view used_token) {
  // Threads that met a 401 together take turns here: the first refreshes, the others then read
  // the rotated token and send with it, so one expired token costs one refresh.
  std::unique_lock turn = client.refresh_turn();
  auto current = client.credentials().credentials_current(identity);
  if (!current) return retry_failure(std::move(current).error());
  if (!guard.holds()) return retry_failure(SyncError::paused());
  if (!credentials_fit(*current, identity)) return retry_failure(SyncError::account_mismatch());
  ServiceCredentials credentials = std::move(*current);
  // Another caller rotated the token since the 401: its token is the one to try.
  if (credentials.access_token == used_token) {
    auto refreshed = client.credentials().credentials_refresh(identity);
    if (!refreshed) {
      SyncError error = std::move(refreshed).error();
      const SecondAttemptFailure effect = effect_of_refresh(error);
      return unexpected(RetryFailure{std::move(error), effect});
    }
    credentials = std::move(*refreshed);
  }
  turn.unlock();
  if (!guard.holds()) return retry_failure(SyncError::paused());
  if (!credentials_fit(credentials, identity)) return retry_failure(SyncError::account_mismatch());
  auto response = client.transport().transport_send(request, credentials);
  if (!response) return retry_failure(std::move(response).error());
  if (!guard.holds()) return retry_failure(SyncError::paused());
  if (response->status == 401) return retry_failure(SyncError::sign_in_required());
  return std::move(*response);
}

}  // namespace

ServiceClient::ServiceClient(std::shared_ptr<HostedTransport> transport,
                             std::shared_ptr<CredentialSource> credentials)
    : transport_(std::move(transport)), credentials_(std::move(credentials)) {}

bool ServiceClient::identity_signed_out(const AccountIdentity& identity) const {
  const std::string key = identity_key(identity);
  std::lock_guard lock(signed_out_mutex_);
  return signed_out_.contains(key);
}

void ServiceClient::identity_mark_signed_out(const AccountIdentity& identity) {
  std::string key = identity_key(identity);
  std::lock_guard lock(signed_out_mutex_);
  signed_out_.insert(std::move(key));
}

std::unique_lock<std::mutex> ServiceClient::refresh_turn() {
  return std::unique_lock(refresh_mutex_);
}

void ServiceClient::signed_out_reset() {
  std::lock_guard lock(signed_out_mutex_);
  signed_out_.clear();
}

Result<void, SyncError> request_check(const HostedRequest& request) {
  const std::string_view method = request.method;
  const bool is_get = method == texts::kMethodGet;
  const bool is_change =
      method == texts::kMethodPut || method == texts::kMethodPost || method == texts::kMethodPatch;
  bool sendable = path_is_sendable(request.path) && (is_get || is_change);
  if (is_get && request.idempotency_key) sendable = false;
  if (is_change) {
    const bool keyed = request.idempotency_key && contracts::is_uuid(*request.idempotency_key);
    const bool unkeyed_sign_in =
        !request.idempotency_key && request.path.starts_with(texts::kAuthPathPrefix);
    if (!keyed && !unkeyed_sign_in) sendable = false;
  }
  if (request.body) {
    const std::size_t limit = method == texts::kMethodPut ? kPutBodyLimit : kOtherBodyLimit;
    if (request.body->size() > limit) sendable = false;
  }
  if (!sendable) {
    return unexpected(SyncError::protocol(texts::refusing_to_send(request.method, request.path)));
  }
  return {};
}

Result<HostedResponse, SyncError> request_execute(ServiceClient& client,
                                                  const HostedRequest& request,
                                                  const AccountIdentity& identity,
                                                  const GenerationGuard& guard) {
  KESTROM_TRY(request_check(request));
  if (client.identity_signed_out(identity)) return unexpected(SyncError::sign_in_required());
  KESTROM_TRY_ASSIGN(ServiceCredentials credentials,
                     client.credentials().credentials_current(identity));
  if (!guard.holds()) return unexpected(SyncError::paused());
  if (!credentials_fit(credentials, identity)) return unexpected(SyncError::account_mismatch());
  KESTROM_TRY_ASSIGN(HostedResponse response,
                     client.transport().transport_send(request, credentials));
  if (!guard.holds()) return unexpected(SyncError::paused());
  if (response.status != 401) return response;

  auto retried = unauthorized_retry(client, request, identity, guard, credentials.access_token);
  if (retried) return std::move(*retried);
  RetryFailure failure = std::move(retried).error();
  if (failure.effect == SecondAttemptFailure::PassesOn) {
    return unexpected(std::move(failure.error));
  }
  // A moved generation means the refusal may belong to work that no longer counts.
  if (!guard.holds()) return unexpected(SyncError::paused());
  client.identity_mark_signed_out(identity);
  return unexpected(SyncError::sign_in_required());
}

}  // namespace kestrom::core

// The HostedTransport and CredentialSource seams of the engine over the in-process fake.
#include "fake_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kestrom::fake_service {

namespace {

// The match is a case-sensitive prefix, so "application/json; charset=utf-8" passes; an answer
// without the header counts as not JSON.
bool json_content_type(const FakeResponse& response) {
  const std::string* type = response.header("content-type");
  return type != nullptr && type->starts_with("application/json");
}

}  // namespace

Result<core::HostedResponse, core::SyncError> FakeServiceTransport::transport_send(
    const core::HostedRequest& request, const core::ServiceCredentials& credentials) {
  {
    // The lock covers only the counter and is released before the service and after_answer run, so
    // the callback can call sends() without deadlocking. Sends that end in an error are counted
    // too.
    std::lock_guard lock(mutex_);
    ++sends_;
  }
  FakeRequest fake;
  fake.method = request.method;
  fake.path = request.path;
  for (const auto& [name, value] : request.query) fake.query.emplace_back(name, value);
  fake.headers["x-kestrom-protocol"] = "1";
  fake.headers["accept"] = "application/json";
  fake.headers["authorization"] = "Bearer " + credentials.access_token;
  if (request.idempotency_key) fake.headers["idempotency-key"] = *request.idempotency_key;
  if (request.body) {
    fake.headers["content-type"] = "application/json; charset=utf-8";
    fake.body = *request.body;
  }
  FakeResponse answer = service_.handle(std::move(fake));
  // Runs before the checks below, so a dropped or non-JSON answer triggers it as well.
  if (after_answer) after_answer(request);
  if (answer.drop_connection) {
    return unexpected(core::SyncError::transport("the connection closed before the answer"));
  }
  // These statuses reach the engine whatever their content type: a text/html 503 comes back as a
  // response, a text/html 404 as a Protocol error.
  const bool server_side = answer.status == 429 || (answer.status >= 500 && answer.status <= 599);
  if (!json_content_type(answer) && !server_side) {
    return unexpected(
        core::SyncError::protocol(fmt::format("non-JSON response (HTTP {})", answer.status)));
  }
  core::HostedResponse response;
  response.status = static_cast<std::uint16_t>(answer.status);
  for (auto& [name, value] : answer.headers) {
    // Names that differ only in case fall together here, and the later one wins. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    response.headers.insert_or_assign(std::move(lower), std::move(value));
  }
  response.body = std::move(answer.body);
  return response;
}

int FakeServiceTransport::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

Result<core::ServiceCredentials, core::SyncError> FakeServiceCredentials::credentials_current(
    const core::AccountIdentity&) {
  std::lock_guard lock(mutex_);
  return core::ServiceCredentials{account_.account_id, account_.device_id, account_.access_token};
}

Result<core::ServiceCredentials, core::SyncError> FakeServiceCredentials::credentials_refresh(
    const core::AccountIdentity&) {
  // Held across the rotation, so concurrent refreshes run one after another, each starting from
  // the token the previous one stored.
  std::lock_guard lock(mutex_);
  ++refreshes_;
  std::string token = service_.token_rotate(account_.access_token);
  // An empty token means the rotation failed: the old token stays in place, though the attempt is
  // already counted.
  if (token.empty()) return unexpected(core::SyncError::sign_in_required());
  account_.access_token = std::move(token);
  return core::ServiceCredentials{account_.account_id, account_.device_id, account_.access_token};
}

int FakeServiceCredentials::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::string FakeServiceCredentials::access_token() const {
  std::lock_guard lock(mutex_);
  return account_.access_token;
}

}  // namespace kestrom::fake_service

// The request executor against the fake service: the request check, the one second attempt
// after a 401, the refused-identity set and the generation guard.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_transport.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core {
namespace {

using fake_service::FakeService;
using fake_service::FakeServiceCredentials;
using fake_service::FakeServiceTransport;
using fake_service::ScriptedFault;

// A key in the accepted form: a UUID in lower case. The table below also has the same key in
// capitals, which is refused.
constexpr std::string_view kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The key and body are optional so that a case can leave either out, which is itself a reason for
// refusal in some rows.
HostedRequest request_of(std::string method, std::string path,
                         std::optional<std::string> key = std::nullopt,
                         std::optional<std::string> body = std::nullopt) {
  HostedRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.idempotency_key = std::move(key);
  request.body = std::move(body);
  return request;
}

TEST(RequestCheck, RefusesWhatMustNotLeaveTheComputer) {
  // Writes need a lower-case UUID key, except the token request, while a GET must not carry one.
  // Paths start with a slash and have no dots, underscores or query. Body limits are tested on
  // both sides: 5,600,000 bytes pass for an uploaded file and 5,600,001 do not; elsewhere 131,072
  // pass and 131,073 do not.
  struct Case {
    HostedRequest request;
    bool sendable;
  } cases[] = {
      {request_of("PUT", "/devices/self/status", std::nullopt, "{}"), false},
      {request_of("PUT", "/devices/self/status", std::string(kKey), "{}"), true},
      {request_of("GET", "/skills/x.json"), false},
      {request_of("GET", "/sync/changes?cursor=a"), false},
      {request_of("GET", "/skills/a_b"), false},
      {request_of("GET", "/skills/../x"), false},
      {request_of("GET", "skills"), false},
      {request_of("GET", ""), false},
      {request_of("get", "/library"), false},
      {request_of("DELETE", "/library"), false},
      {request_of("GET", "/library", std::string(kKey)), false},
      {request_of("POST", "/auth/token"), true},
      {request_of("POST", "/sync/ack"), false},
      {request_of("POST", "/sync/ack", "0F8FAD5B-D9CB-469F-A165-70867728950E"), false},
      {request_of("PUT", "/uploads/u/files/0", std::string(kKey), std::string(5'600'000, 'x')),
       true},
      {request_of("PUT", "/uploads/u/files/0", std::string(kKey), std::string(5'600'001, 'x')),
       false},
      {request_of("POST", "/uploads", std::string(kKey), std::string(131'072, 'x')), true},
      {request_of("POST", "/uploads", std::string(kKey), std::string(131'073, 'x')), false},
      {request_of("PATCH", "/skills/s", std::string(kKey), std::string(131'073, 'x')), false},
      {request_of("GET", "/library", std::nullopt, std::string(131'073, 'x')), false},
  };
  for (const Case& c : cases) {
    const auto checked = request_check(c.request);
    EXPECT_EQ(checked.has_value(), c.sendable) << c.request.method << " " << c.request.path;
    // A refusal names the method and path only, so neither the key nor the body ends up in an
    // error message.
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), SyncError::Kind::Protocol);
      EXPECT_EQ(checked.error().message(),
                "refusing to send " + c.request.method + " " + c.request.path);
    }
  }
  // For display, a protocol error gets a general sentence in front of its own message.
  const auto refused = request_check(request_of("PUT", "/devices/self/status"));
  EXPECT_EQ(sync_error_display(refused.error()),
            "the service response could not be verified: refusing to send PUT "
            "/devices/self/status");
}

// A credential source whose steps a test can change.
class ScriptedCredentials final : public CredentialSource {
 public:
  // Only a reference is kept, so the wrapped source must outlive this object. The fixture declares
  // it earlier for that reason.
  explicit ScriptedCredentials(FakeServiceCredentials& inner) : inner_(inner) {}
  Result<ServiceCredentials, SyncError> credentials_current(
      const AccountIdentity& identity) override {
    // Counted before the hook runs, so the hook sees 1 on the first read and can act on one
    // particular read.
    ++reads;
    if (before_read) before_read(reads);
    return inner_.credentials_current(identity);
  }
  Result<ServiceCredentials, SyncError> credentials_refresh(
      const AccountIdentity& identity) override {
    // Counts refreshes asked for through this wrapper. A test that refreshes the inner source
    // directly leaves the count alone and so can play another caller.
    ++refreshes;
    if (refresh) return refresh(identity);
    return inner_.credentials_refresh(identity);
  }

  int reads = 0;
  int refreshes = 0;
  std::function<void(int read)> before_read;
  std::function<Result<ServiceCredentials, SyncError>(const AccountIdentity&)> refresh;

 private:
  FakeServiceCredentials& inner_;
};

// The fake's transport with a hook after each send.
class HookedTransport final : public HostedTransport {
 public:
  explicit HookedTransport(FakeService& service) : inner(service) {}
  Result<HostedResponse, SyncError> transport_send(const HostedRequest& request,
                                                   const ServiceCredentials& credentials) override {
    // Recorded before sending, so after a repeated request this holds the token of the last
    // attempt.
    last_token = credentials.access_token;
    auto response = inner.transport_send(request, credentials);
    // The answer already exists but the executor has not received it yet, which is the moment at
    // which a test can move the generation.
    if (after_send) after_send();
    return response;
  }

  FakeServiceTransport inner;
  std::string last_token;
  std::function<void()> after_send;
};

// Connects a real client to the fake service through the two wrappers. The client and the test
// share them, so hooks set and counters read here apply to the objects the client uses.
class Executor : public ::testing::Test {
 protected:
  FakeService service;
  fake_service::FakeAccount account = service.account_add("Ada", "laptop");
  FakeServiceCredentials fake_credentials{service, account};
  std::shared_ptr<ScriptedCredentials> credentials =
      std::make_shared<ScriptedCredentials>(fake_credentials);
  std::shared_ptr<HookedTransport> transport = std::make_shared<HookedTransport>(service);
  ServiceClient client{transport, credentials};
  // The guards below also expect 7, so a single increment is enough to make a request outdated.
  SyncGeneration generation{7};
  AccountIdentity identity{account.account_id, account.device_id};

  Result<HostedResponse, SyncError> get_preferences() {
    return request_execute(client, request_of("GET", "/sync/preferences"), identity,
                           GenerationGuard{generation, 7});
  }
  // Each queued fault answers one send. One leaves the second attempt to succeed, while two make
  // both attempts fail.
  void unauthorized(int times) {
    for (int i = 0; i < times; ++i) {
      service.fault_queue(sync_test::fault_at("/sync/preferences", 401, "unauthenticated"));
    }
  }
};

// The request is checked before anything else: no credential is read and nothing is sent.
TEST_F(Executor, ARefusedRequestReadsNoCredential) {
  auto refused =
      request_execute(client, request_of("PUT", "/devices/self/status", std::nullopt, "{}"),
                      identity, GenerationGuard{generation, 7});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::protocol("refusing to send PUT /devices/self/status"));
  EXPECT_EQ(credentials->reads, 0);
  EXPECT_EQ(transport->inner.sends(), 0);
}

TEST_F(Executor, AnsweredAndRefusedRequestsPassThroughUnchanged) {
  auto ok = get_preferences();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("removeDeletedFromComputers"), std::string::npos);
  // A 404 comes back as a response, not as an error. The executor acts on a 401 itself and leaves
  // the meaning of this status to its caller.
  service.fault_queue(sync_test::fault_at("/sync/preferences", 404, "gone"));
  auto refused = get_preferences();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(credentials->refreshes, 0);
}

TEST_F(Executor, TwoUnauthorizedAnswersSignTheIdentityOutForGood) {
  // The first 401 leads to one refresh and a second send. The second 401, given to a fresh token,
  // is taken as final and marks the identity as signed out.
  unauthorized(2);
  auto first = get_preferences();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), SyncError::Kind::SignInRequired);
  EXPECT_EQ(transport->inner.sends(), 2);
  EXPECT_EQ(credentials->refreshes, 1);

  // The next call fails with both counters unchanged, so a marked identity is refused before its
  // credentials are read.
  const int reads = credentials->reads;
  auto again = get_preferences();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SyncError::Kind::SignInRequired);
  EXPECT_EQ(transport->inner.sends(), 2);
  EXPECT_EQ(credentials->reads, reads);

  // A new sign-in clears the refused identities.
  client.signed_out_reset();
  EXPECT_TRUE(get_preferences());
  EXPECT_EQ(transport->inner.sends(), 3);
}

TEST_F(Executor, ATokenRotatedElsewhereIsUsedWithoutARefresh) {
  // Read 1 gives the old token, which gets the 401. Read 2 finds the token that the hook has just
  // rotated; as it differs from the one sent, it is tried directly. That makes two sends and no
  // refresh.
  unauthorized(1);
  credentials->before_read = [&](int read) {
    // Another caller refreshes between the 401 and the second read.
    if (read == 2) {
      ASSERT_TRUE(fake_credentials.credentials_refresh(identity));
    }
  };
  auto answered = get_preferences();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(credentials->refreshes, 0);
  EXPECT_EQ(transport->inner.sends(), 2);
  // The second attempt must have carried the rotated token, not the one already refused.
  EXPECT_EQ(transport->last_token, fake_credentials.access_token());
}

TEST_F(Executor, AnAnswerAfterTheGenerationMovedIsPaused) {
  // The generation goes from 7 to 8 after the send. The request did reach the service, but its
  // answer is dropped and the caller gets Paused.
  transport->after_send = [&] { generation.fetch_add(1); };
  auto answered = get_preferences();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), SyncError::Kind::Paused);
  EXPECT_EQ(transport->inner.sends(), 1);
}

// A refresh that fails for a passing reason says nothing about the sign-in, so its error is
// returned as it is. Marking the identity here would lock the user out until a new sign-in.
TEST_F(Executor, ARefreshThatCannotReachAVerdictLeavesTheIdentityUnmarked) {
  const SyncError transient[] = {
      SyncError::transport("connection reset"),
      SyncError::unavailable("the service answered 503"),
      SyncError::protocol("non-JSON response (HTTP 502)"),
  };
  for (const SyncError& error : transient) {
    // One 401 is enough for each error, because a failed refresh means there is no second send
    // that would use up another.
    unauthorized(1);
    credentials->refresh = [&](const AccountIdentity&) -> Result<ServiceCredentials, SyncError> {
      return unexpected(error);
    };
    auto answered = get_preferences();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), error);
    EXPECT_FALSE(client.identity_signed_out(identity)) << error;
  }
  credentials->refresh = nullptr;
  // With the normal refresh restored, the same identity works again without signed_out_reset().
  EXPECT_TRUE(get_preferences());
}

TEST_F(Executor, ARefreshForAnotherDeviceMarksTheIdentity) {
  unauthorized(1);
  credentials->refresh = [&](const AccountIdentity&) -> Result<ServiceCredentials, SyncError> {
    // The refresh succeeds, but for another device of the account. Its token is not used, so the
    // count stays at one send, and the identity is marked as signed out.
    return ServiceCredentials{account.account_id, "another-device", "at-other"};
  };
  auto answered = get_preferences();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), SyncError::Kind::SignInRequired);
  EXPECT_TRUE(client.identity_signed_out(identity));
  EXPECT_EQ(transport->inner.sends(), 1);
}

TEST_F(Executor, CredentialsOfAnotherAccountAreNeverSent) {
  // The account matches and only the device differs, which is already enough to hold the
  // credentials back.
  const AccountIdentity other{account.account_id, "another-device"};
  auto answered =
      request_execute(client, request_of("GET", "/library"), other, GenerationGuard{generation, 7});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), SyncError::Kind::AccountMismatch);
  EXPECT_EQ(transport->inner.sends(), 0);
  // The service has refused nothing here, so a mismatch found locally does not mark the identity.
  EXPECT_FALSE(client.identity_signed_out(other));
}

}  // namespace
}  // namespace kestrom::core

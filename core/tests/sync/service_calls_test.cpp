// service_send and service_get against the fake service: which answers are responses, which
// become which SyncError, and what a refused sign-in stores.
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace kestrom::core {
namespace {

using fake_service::ScriptedFault;
using sync_test::SyncHome;

// Each test scripts faults on the fake service, makes a GET through the sync context that SyncHome
// holds, and checks the SyncError or response that comes back. SetUp runs sync_begin first because
// a send needs the partition it opens; without one the call ends in Paused. A fault is tied to a
// path and queued ahead of the call it should answer. The tests on stopped accounts also compare
// the transport's send count, since a refusal that still reached the service would look the same
// from the result.
class ServiceCalls : public ::testing::Test, protected SyncHome {
 protected:
  void SetUp() override { ASSERT_TRUE(sync_begin(context)); }

  // The caller picks what happens to an error envelope: with Refuse a 404 becomes a Remote error,
  // with Accept the same 404 comes back as a response with its status.
  Result<HostedResponse, SyncError> send_library_get(ErrorEnvelopes envelopes) {
    HostedRequest request;
    request.method = "GET";
    request.path = "/library";
    return service_send(context, request, envelopes);
  }
  static ScriptedFault fault(int status, std::string code = {}) {
    return sync_test::fault_at("/library", status, std::move(code));
  }
};

TEST_F(ServiceCalls, AnswersBecomeErrorsByTheRetryHintRules) {
  // Sets the seconds and the header text apart, so a row can make the two disagree: 30 with "30.0"
  // ends in Protocol, while 30 with " 30 " is still read as the same number and stays Remote.
  auto retryable = [](int status, std::string code, std::optional<std::int64_t> seconds,
                      std::string header) {
    ScriptedFault f = fault(status, std::move(code));
    f.retryable = true;
    f.retry_after_seconds = seconds;
    f.retry_after_text = std::move(header);
    return f;
  };
  // A 429 whose body is not JSON has no error envelope to read, so the row expects Unavailable
  // with the bare status, not Remote with the service's message.
  ScriptedFault html = fault(429);
  html.kind = ScriptedFault::Kind::NonJsonPage;
  // A retryable error passes as Remote when status, code and hint fit together, as with 429,
  // rate_limited and 5. The 500 row carries a matching hint of 30 and is still a Protocol error,
  // so the hint alone does not make an answer retryable.
  struct Case {
    ScriptedFault fault;
    SyncError::Kind kind;
    std::string message;
  } cases[] = {
      {retryable(503, "temporarily_unavailable", 30, " 30 "), SyncError::Kind::Remote,
       "scripted fault"},
      {retryable(503, "temporarily_unavailable", 30, ""), SyncError::Kind::Remote,
       "scripted fault"},
      {retryable(503, "temporarily_unavailable", 30, "30.0"), SyncError::Kind::Protocol,
       "Retry-After header disagrees"},
      {retryable(503, "temporarily_unavailable", 30, "Wed, 21 Oct 2026 07:28:00 GMT"),
       SyncError::Kind::Protocol, "Retry-After header disagrees"},
      {retryable(429, "rate_limited", 5, "5"), SyncError::Kind::Remote, "scripted fault"},
      {retryable(500, "temporarily_unavailable", 30, "30"), SyncError::Kind::Protocol,
       "retryable error without Retry-After"},
      {retryable(503, "temporarily_unavailable", std::nullopt, ""), SyncError::Kind::Protocol,
       "retryable error without Retry-After"},
      {retryable(503, "overloaded", 30, "30"), SyncError::Kind::Protocol,
       "unexpected retryable code overloaded"},
      {retryable(409, "conflict", std::nullopt, ""), SyncError::Kind::Protocol,
       "retryable error without Retry-After"},
      {html, SyncError::Kind::Unavailable, "the service answered 429"},
      {fault(502), SyncError::Kind::Unavailable, "the service answered 502"},
      {fault(404, "not_found"), SyncError::Kind::Remote, "scripted fault"},
  };
  for (const Case& c : cases) {
    service.fault_queue(c.fault);
    auto sent = send_library_get(ErrorEnvelopes::Refuse);
    ASSERT_FALSE(sent) << c.fault.status << " " << c.fault.retry_after_text;
    EXPECT_EQ(sent.error().kind(), c.kind) << sent.error();
    EXPECT_EQ(sent.error().message(), c.message);
  }
}

TEST_F(ServiceCalls, OnlyAPlainClientRefusalIsHandedBackWhenAsked) {
  service.fault_queue(fault(404, "not_found"));
  auto handed = send_library_get(ErrorEnvelopes::Accept);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->status, 404);
  // These are client errors like the 404 above, yet Accept does not hand them back: both stay
  // Remote errors.
  for (const int status : {403, 429}) {
    service.fault_queue(fault(status, "forbidden"));
    auto refused = send_library_get(ErrorEnvelopes::Accept);
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::Remote);
  }
}

TEST_F(ServiceCalls, GetAcceptsOnly200) {
  // 204 is a success status, so the refusal below comes from service_get's own demand for 200.
  ScriptedFault empty =
      sync_test::fault_at("/sync/changes", 204, {}, ScriptedFault::Kind::EmptyJson);
  service.fault_queue(empty);
  // The expected message names the path without this cursor, so the query stays out of the error
  // text.
  const std::pair<std::string, std::string> cursor[] = {{"cursor", std::string(40, 'c')}};
  auto got = service_get(context, "/sync/changes", cursor);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SyncError::protocol("GET /sync/changes returned 204"));
  // The fault was for /sync/changes, so this path gets the fake's normal answer and shows that the
  // context still works after the protocol error.
  auto library = service_get(context, "/library");
  ASSERT_TRUE(library) << library.error();
  EXPECT_NE(library->find("items"), std::string::npos);
}

TEST_F(ServiceCalls, ARefusedSignInStopsTheAccountUntilANewSignIn) {
  for (int i = 0; i < 2; ++i) service.fault_queue(fault(401, "unauthenticated"));
  auto refused = send_library_get(ErrorEnvelopes::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::SignInRequired);
  EXPECT_TRUE(context.paused);
  // Read from the stored partition, because the stop has to outlast the paused flag that the test
  // clears next.
  EXPECT_TRUE(stored().authorization_stopped);

  const int sends = transport->sends();
  context.paused = false;  // a resume alone does not send again for a stopped account
  auto next = send_library_get(ErrorEnvelopes::Refuse);
  ASSERT_FALSE(next);
  // The refusal itself was reported as SignInRequired; later calls find the recorded stop and
  // report Paused.
  EXPECT_EQ(next.error().kind(), SyncError::Kind::Paused);
  EXPECT_EQ(transport->sends(), sends);
}

TEST_F(ServiceCalls, NothingIsSentWhileSyncIsStopped) {
  context.paused = true;
  EXPECT_EQ(send_library_get(ErrorEnvelopes::Refuse).error().kind(), SyncError::Kind::Paused);
  // Cleared before the partition is dropped, so the second Paused can come only from the missing
  // partition.
  context.paused = false;
  context.partition.reset();
  EXPECT_EQ(send_library_get(ErrorEnvelopes::Refuse).error().kind(), SyncError::Kind::Paused);
  // The count runs from the start of the test, so it also shows that sync_begin in SetUp sends
  // nothing.
  EXPECT_EQ(transport->sends(), 0);
}

}  // namespace
}  // namespace kestrom::core

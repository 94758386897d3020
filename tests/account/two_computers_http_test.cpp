// The engine's transport over real HTTP against the fake's program: a change whose answer is
// lost after the fake committed it is resent under the same key and gets the replayed answer.
#include <gtest/gtest.h>

#include "account_support.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::account_test {
namespace {

TEST(TransportOverHttp, AResendUnderTheSameKeyGetsTheReplayedAnswer) {
  FakeProgram fake;
  ASSERT_FALSE(fake.address().empty());
  const auto device = fake.account_add("Ada", "computer A");
  auto client = loopback_client(fake.address());
  const core::ServiceCredentials credentials{device.account_id, device.device_id,
                                             device.access_token};
  core::HostedRequest request;
  request.method = "PUT";
  request.path = "/sync/preferences";
  request.body = R"({"removeDeletedFromComputers":true})";
  request.idempotency_key = contracts::new_random_id();
  ASSERT_EQ(
      fake.fault_queue(R"({"kind":"drop_after_commit","method":"PUT","path":"/sync/preferences"})"),
      201);
  auto dropped = client->transport_send(request, credentials);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), core::SyncError::Kind::Transport);
  auto resent = client->transport_send(request, credentials);
  ASSERT_TRUE(resent) << resent.error().message();
  EXPECT_EQ(resent->status, 200);
  auto again = client->transport_send(request, credentials);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, resent->body);
  EXPECT_NE(resent->body.find("\"removeDeletedFromComputers\":true"), std::string::npos);
}

}  // namespace
}  // namespace kestrom::account_test

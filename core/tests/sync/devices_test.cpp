// Devices through the fake service: listing, revoking and deleting other computers, with the
// Idempotency-Key kept across retries until the service answers for good.
#include <gtest/gtest.h>

#include "kestrom/core/sync/devices.hpp"
#include "receive_fixture.hpp"

namespace kestrom::core {
namespace {

using sync_test::ReceiveHome;

// The context is signed in as this computer, and a second device on the same account gives the
// tests another computer to act on.
class Devices : public ::testing::Test, protected ReceiveHome {
 protected:
  fake_service::FakeAccount desk = service.device_add(account.account_id, "desk");

  std::string revoke_path() const { return "/devices/" + desk.device_id + "/revoke"; }
  // Lists the keys in the order the requests were sent and skips requests without one. The keys
  // are copied, so the list outlives a later requests_clear().
  std::vector<std::string> sent_keys() const {
    std::vector<std::string> keys;
    for (const auto& request : service.requests()) {
      if (const std::string* key = request.header("idempotency-key")) keys.push_back(*key);
    }
    return keys;
  }
};

// Both actions on the signed-in device are refused locally: no request leaves, and no revocation
// key is stored that a later retry could pick up.
TEST_F(Devices, ThisComputerIsNeverRevokedOrDeletedHere) {
  service.requests_clear();
  for (const DeviceAction action : {DeviceAction::Revoke, DeviceAction::Delete}) {
    auto done = device_action(context, account.device_id, action);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), SyncError::local_conflict("sign out to disconnect this device"));
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(stored().device_revocations.empty());
  // Device ids must be in lower case. The same UUID form with capital letters is refused as
  // malformed.
  auto upper = device_revoke(context, "B1C2D3E4-0000-4000-8000-0000000000AA");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), SyncError::protocol("invalid device ID"));
}

TEST_F(Devices, ARevokeAnswered503IsRetriedWithTheSameKeyUntilItIsDefinite) {
  // A 503 does not say whether the revoke took effect, so the key stays stored. The fault answers
  // one request, and the second call reaches the service with the same key, which marks it as a
  // repeat of the first.
  service.fault_queue(sync_test::fault_at(revoke_path(), 503));
  service.requests_clear();
  auto first = device_revoke(context, desk.device_id);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), SyncError::unavailable("the service answered 503"));
  ASSERT_EQ(stored().device_revocations.size(), 1u);

  auto second = device_revoke(context, desk.device_id);
  ASSERT_TRUE(second) << second.error();
  const auto keys = sent_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(second->find("status")->as_string(), "revoked");
  EXPECT_EQ(second->as_object().size(), 8u);
  // A definite success ends the operation, so its key is removed.
  EXPECT_TRUE(stored().device_revocations.empty());

  // A refusal for good drops the key; the next attempt gets a new one.
  service.fault_queue(sync_test::fault_at(revoke_path(), 404, "not_found"));
  // One fault is queued for each of the two attempts. A 404 is a final answer, so the key is gone
  // after the first and the second attempt counts as a new operation.
  service.fault_queue(sync_test::fault_at(revoke_path(), 404, "not_found"));
  service.requests_clear();
  EXPECT_FALSE(device_revoke(context, desk.device_id));
  EXPECT_TRUE(stored().device_revocations.empty());
  EXPECT_FALSE(device_revoke(context, desk.device_id));
  const auto refused = sent_keys();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0], refused[1]);
}

TEST_F(Devices, ListsArePagedAndABusyServiceWithoutAnEnvelopeIsRetryable) {
  auto page = devices_page_fetch(context, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  // The two items are this computer and the desk device. A null nextCursor marks the last page.
  EXPECT_EQ(page->find("items")->as_array().size(), 2u);
  EXPECT_TRUE(page->find("nextCursor")->is_null());
  for (const auto& item : page->find("items")->as_array()) {
    EXPECT_EQ(item.as_object().size(), 8u);
  }

  // The fault carries no error code, so the client itself must turn the bare 429 into a remote
  // error that is named "rate_limited" and marked retryable.
  service.fault_queue(sync_test::fault_at("/devices", 429));
  auto busy = devices_page_fetch(context, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(sync_error_code(busy.error()), "rate_limited");
  EXPECT_EQ(sync_error_text(busy.error()), "The service is busy. (rate_limited)");
  ASSERT_NE(busy.error().remote_error(), nullptr);
  EXPECT_TRUE(busy.error().remote_error()->retryable);

  // No cursor at all asks for the first page, but an empty one is refused, like one of 31
  // characters and one that ends in a dot. The log is cleared first to show that none of them is
  // sent.
  service.requests_clear();
  for (const std::string& cursor :
       {std::string(31, 'a'), std::string(40, 'a') + ".", std::string()}) {
    auto refused = devices_page_fetch(context, cursor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SyncError::protocol("invalid device cursor"));
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace kestrom::core

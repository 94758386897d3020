// The sync preference against the fake service and its local copy in the settings table.
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace kestrom::core {
namespace {

using fake_service::ScriptedFault;

// Each TEST_F body is a class derived from this one, so protected inheritance still lets it reach
// the context, service and transport. GoogleTest builds a new fixture per test, so pausing or
// dropping the identity in one test does not carry into the other.
class Preferences : public ::testing::Test, protected sync_test::SyncHome {
 protected:
  std::optional<contracts::json::Value> local_copy() {
    return *setting_get(engine, kSettingRemoveDeletedFromComputers);
  }
};

TEST_F(Preferences, ReadAndChangedOnTheServiceWithTheLocalCopyFollowing) {
  // Neither call needs a loaded partition, and a pause does not stop them.
  context.paused = true;
  auto read = sync_preferences_get(context);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  // An empty optional does not equal false, so this passes only if a value is stored.
  EXPECT_EQ(local_copy(), contracts::json::Value::boolean(false));

  auto changed = sync_preferences_put(context, {.remove_deleted_from_computers = true});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->preferences.remove_deleted_from_computers);
  EXPECT_EQ(local_copy(), contracts::json::Value::boolean(true));
  EXPECT_EQ(*sync_preferences_get(context), true);

  // Putting the value already held still sends a request, hence the two keys counted below.
  ASSERT_TRUE(sync_preferences_put(context, {.remove_deleted_from_computers = true}));
  std::vector<std::string> keys;
  for (const auto& request : service.requests()) {
    if (request.method == "PUT") {
      EXPECT_EQ(request.body, R"({"removeDeletedFromComputers":true})");
      keys.push_back(*request.header("idempotency-key"));
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  // Equal bodies still need separate keys: under a repeated key the second put would count as a
  // replay of the first.
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(Preferences, RefusalsLeaveTheLocalCopy) {
  // The copy starts as the opposite of the value put below, so a write made despite the refusal
  // would show.
  ASSERT_TRUE(remove_deleted_setting_write(context, {.remove_deleted_from_computers = true}));
  ScriptedFault busy = sync_test::fault_at("/sync/preferences", 503, "temporarily_unavailable");
  busy.retryable = true;  // no Retry-After: the retry rules of sync steps do not apply here
  service.fault_queue(busy);
  auto refused = sync_preferences_put(context, {.remove_deleted_from_computers = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::Remote);
  ScriptedFault html =
      sync_test::fault_at("/sync/preferences", 503, {}, ScriptedFault::Kind::NonJsonPage);
  service.fault_queue(html);
  // An HTML page carries no error code, so the message is built from the status alone.
  EXPECT_EQ(sync_preferences_get(context).error(),
            SyncError::unavailable("the service answered 503"));
  EXPECT_EQ(local_copy(), contracts::json::Value::boolean(true));

  context.identity.reset();
  // Taken just before the two calls, so an equal count afterwards proves that neither reached the
  // transport.
  const int sends = transport->sends();
  EXPECT_EQ(sync_preferences_get(context).error().kind(), SyncError::Kind::AccountRequired);
  EXPECT_EQ(sync_preferences_put(context, {}).error().kind(), SyncError::Kind::AccountRequired);
  EXPECT_EQ(transport->sends(), sends);
}

}  // namespace
}  // namespace kestrom::core

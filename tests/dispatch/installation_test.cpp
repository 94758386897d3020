// The router's device-level arms over the engine handlers: the local deletion preference and the
// reviews of a fresh start and of a reset, as a real engine state answers them.
#include <gtest/gtest.h>

#include "dispatch_fixture.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/state.hpp"
#include "protocol/method_rows.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;

class RouterArms : public DispatchFixture {
 protected:
  Result<Value, HostError> route(std::string_view method, std::string_view params = "{}") {
    return request_router(*state_, *handlers_, method, json_of(params));
  }
};

TEST_F(RouterArms, TheLocalDeletionPreferenceIsReadAndKeptInTheEngineState) {
  auto first = route("settings.get");
  ASSERT_TRUE(first) << first.error().code << " " << first.error().message;
  EXPECT_EQ(json_text(*first),
            R"({"settings":{"removeDeletedFromComputers":true},"source":"local"})");
  auto set = route("settings.set", R"({"removeDeletedFromComputers":false})");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(json_text(*set),
            R"({"settings":{"removeDeletedFromComputers":false},"source":"local"})");
  auto stored = core::setting_get(*engine_, core::kSettingRemoveDeletedFromComputers);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(json_text(**stored), "false");
  EXPECT_EQ(json_text(*route("settings.get")),
            R"({"settings":{"removeDeletedFromComputers":false},"source":"local"})");
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(status.changed {"domains":["sync"],"reason":"settings.set"})"});
  EXPECT_EQ(route("settings.set", R"({"removeDeletedFromComputers":"no"})").error().message,
            "removeDeletedFromComputers must be a boolean");
}

TEST_F(RouterArms, ReviewsOfAnEmptyConnectionNameTheSignedInAccount) {
  const std::string nothing_stored = contracts::sha256_hex("");
  for (const char* params : {"{}", R"({"includeSynced":true})"}) {
    auto review = route("installation.resetReview", params);
    ASSERT_TRUE(review) << review.error().code << " " << review.error().message;
    EXPECT_EQ(json_text(*review), R"({"account":null,"currentAccount":null,"fingerprint":")" +
                                      nothing_stored + R"(","keptAt":null,"setAside":[]})")
        << params;
  }
  auto fresh = route("installation.freshReview");
  ASSERT_TRUE(fresh) << fresh.error().code << " " << fresh.error().message;
  EXPECT_TRUE(fresh->find("currentAccount")->is_null());
  EXPECT_TRUE(fresh->find("fingerprint")->is_string());
  EXPECT_TRUE(fresh->find("setAside")->is_array());

  signed_in_ = AccountIdentity{"account-1", "device-1"};
  auto signed_in = route("installation.resetReview");
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(json_text(*signed_in->find("currentAccount")),
            R"({"accountID":"account-1","deviceID":"device-1"})");
  EXPECT_TRUE(events().empty()) << "a review changes nothing";
}

// Every announced method has its answer on the real handlers: whatever a request without its
// parameters gets, it is never "unknown method". The intake answers its own two, and the
// handover goes last, since it holds the engine for another.
TEST_F(RouterArms, EveryAnnouncedMethodIsAnsweredByTheRealHandlers) {
  std::vector<std::string_view> names;
  for (const auto& row : methods::kMethodRows) {
    if (row.name == "events.subscribe" || row.name == "scheduler.set" ||
        row.name == "runtime.handover.begin") {
      continue;
    }
    names.push_back(row.name);
  }
  names.push_back("runtime.handover.begin");
  ASSERT_EQ(names.size() + 2, methods::kMethodCount);
  for (const std::string_view method : names) {
    auto answer = route(method);
    if (!answer) {
      EXPECT_NE(answer.error().code, "unknown_method") << method;
    }
  }
}

}  // namespace
}  // namespace kestrom::host::testing

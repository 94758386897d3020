// The account-held deletion setting on the real `kestrom serve` of a signed-in computer: `kestrom
// settings set` writes it to the service, `kestrom settings get` reads it back from there (a
// change made on another device shows), and once signed out the computer's own copy answers and
// the service keeps the account's value.
#include <gtest/gtest.h>

#include "served_home.hpp"

namespace kestrom::tests {
namespace {

using contracts::json::Value;
using AccountSetting = SignedInComputer;

TEST_F(AccountSetting, IsWrittenToTheServiceAndReadBackFromIt) {
  const auto on_service = [&] {
    const Value answer = json_of(service_request("GET", "/sync/preferences").body);
    const Value* preferences = answer.is_object() ? answer.find("preferences") : nullptr;
    const Value* value =
        preferences != nullptr ? preferences->find("removeDeletedFromComputers") : nullptr;
    return value != nullptr && value->is_bool() ? std::string(value->as_bool() ? "true" : "false")
                                                : "unread";
  };
  ASSERT_EQ(on_service(), "false");  // as the fake makes an account

  const struct {
    std::vector<std::string> words;
    std::string out;
    std::string service;
  } steps[] = {
      {{"settings", "set", "remove-deleted-from-computers", "true"},
       "remove-deleted-from-computers: true (account)\n",
       "true"},
      {{"settings", "get"}, "remove-deleted-from-computers: true (account)\n", "true"},
      {{"settings", "set", "remove-deleted-from-computers", "false"},
       "remove-deleted-from-computers: false (account)\n",
       "false"},
  };
  for (const auto& step : steps) {
    const BinaryRun run = computer.run(step.words);
    EXPECT_EQ(run.status, 0) << step.words.back() << ": " << run.err;
    EXPECT_EQ(run.out, step.out) << step.words.back();
    EXPECT_EQ(on_service(), step.service) << step.words.back();
  }

  // Another device of the account changes it: this computer reads the service's value.
  ASSERT_EQ(
      service_request("PUT", "/sync/preferences", R"({"removeDeletedFromComputers":true})").status,
      200);
  EXPECT_EQ(computer.run({"settings", "get"}).out,
            "remove-deleted-from-computers: true (account)\n");

  // Signed out, the setting is this computer's: its copy of the account's last value, changed
  // here alone.
  ASSERT_EQ(computer.rpc("auth.logout").status, 0);
  EXPECT_EQ(computer.run({"settings", "get"}).out, "remove-deleted-from-computers: true (local)\n");
  EXPECT_EQ(computer.run({"settings", "set", "remove-deleted-from-computers", "false"}).out,
            "remove-deleted-from-computers: false (local)\n");
  EXPECT_EQ(on_service(), "true");
}

}  // namespace
}  // namespace kestrom::tests

// The shared host errors and the readers of auth.logout, case by case.
#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "service/host_error_builders.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;
using Kind = CredentialStoreState::Kind;

TEST(HostErrorBuilders, EachStoreStateGivesItsCodeAndText) {
  struct Case {
    HostError (*build)(const CredentialStoreState&);
    Kind kind;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {credential_store_state_error, Kind::Locked, "sign_in_required",
       "secure storage is locked: by the person"},
      {credential_store_state_error, Kind::Absent, "unsupported",
       "no secure storage in this session: by the person"},
      {vault_unlock_error, Kind::Locked, "sign_in_required",
       "secure storage is locked: by the person"},
      {vault_unlock_error, Kind::Failed, "invalid_input", "secure storage failed: by the person"},
      {secure_storage_error, Kind::Unavailable, "secure_storage",
       "secure storage is unavailable: by the person"},
      {github_token_removal_error, Kind::Failed, "secure_storage",
       "the local account sign-in was removed, but the stored GitHub token could not be removed: "
       "secure storage failed: by the person; retry vault reset after secure storage is "
       "available"},
  };
  for (const auto& c : cases) {
    const HostError error = c.build(CredentialStoreState{c.kind, "by the person"});
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.source, "host");
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.details.has_value());
  }
  const HostError folder = folder_import_refused_error(contracts::BundleError::wrong_format());
  EXPECT_EQ(folder.code, "invalid_input");
  EXPECT_EQ(folder.message.rfind("this folder cannot be imported: ", 0), 0u) << folder.message;
}

TEST(HostErrorBuilders, AReasonReplacesOneOfItsNameAndAnyDetailsThatAreNoObject) {
  HostError error = host_error("invalid_input", "refused");
  error.details = Value::string("not an object");
  error = host_error_with_reason(std::move(error), "first");
  error = host_error_with_reason(std::move(error), "second");
  EXPECT_EQ(json_text(*error.details), R"({"reason":"second"})");
}

TEST(HostErrorBuilders, TheExpectedAccountIsTheStoredIdentityRecord) {
  const auto parsed = expected_account_parse(json_of(R"({"accountID":"a","deviceID":"d"})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (contracts::Account{"a", "d"}));
  for (const char* refused : {R"("a")", R"({"accountId":"a","deviceId":"d"})", "null", "[]"}) {
    const auto error = expected_account_parse(json_of(refused));
    ASSERT_FALSE(error) << refused;
    EXPECT_EQ(error.error().code, "invalid_input");
    EXPECT_EQ(error.error().message, "invalid expected account");
  }
}

TEST(HostErrorBuilders, AGithubTokenIsKeptOnlyWhenTheStatusSaysStoredTrue) {
  EXPECT_TRUE(github_token_stored(json_of(R"({"stored":true})")));
  for (const char* status : {R"({"stored":false})", R"({"stored":"true"})", "{}", "true"}) {
    EXPECT_FALSE(github_token_stored(json_of(status))) << status;
  }
  EXPECT_FALSE(github_token_stored(unexpected(host_error("secure_storage", "locked"))));
}

}  // namespace
}  // namespace kestrom::host::testing

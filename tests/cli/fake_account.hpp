// An account on the fake hosted service's program, and homes of the real `kestrom` that sign in
// to it the way a person does: on a terminal, approved through the fake's test controls.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <string>

#include "binary_run.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::tests {

// One POST with a JSON body to the fake's test controls; the answer's body.
inline std::string fake_control_post(const std::string& address, const std::string& path,
                                     const std::string& body) {
  return fake_service::program_request("POST", address + path, body).body;
}

// The result object of a --json envelope, or null when the output is not one.
inline contracts::json::Value json_result(const BinaryRun& run) {
  auto parsed = contracts::json::value_from_json(run.out);
  if (!parsed || parsed->find("result") == nullptr) return contracts::json::Value();
  return *parsed->find("result");
}

// A text member of a JSON object, or "" when there is none.
inline std::string json_text(const contracts::json::Value& value, std::string_view key) {
  const contracts::json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : "";
}

class FakeAccountTest : public ::testing::Test {
 public:
  void SetUp() override {
    address = fake.address();
    ASSERT_FALSE(address.empty());
    const std::string account = fake_control_post(address, "/__fake/accounts",
                                                  R"({"displayName":"Ann","deviceName":"seed"})");
    auto parsed = contracts::json::value_from_json(account);
    ASSERT_TRUE(parsed.has_value()) << account;
    account_id = json_text(*parsed, "accountId");
    seed_device_id = json_text(*parsed, "deviceId");
    seed_token = json_text(*parsed, "accessToken");
  }

  // Variables that every run of the test goes without (its host too, which the first run starts).
  std::vector<std::string> unset_in_every_run;

  BinaryEnvironment environment(const std::map<std::string, std::string>& more = {}) const {
    BinaryEnvironment env{.set = {{"KESTROM_ALLOW_LOOPBACK_ISSUER", "1"}},
                          .unset = unset_in_every_run};
    for (const auto& [k, v] : more) env.set[k] = v;
    return env;
  }

  // No session bus here: the profile keeps its sign-in in a passphrase vault.
  void vault_open(const BinaryHome& home) {
    const BinaryRun chosen = home.run({"auth", "vault", "passphrase", "--issuer", address},
                                      OutputTarget::Pipes, environment());
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    vault_unlock(home);
  }
  // Each new host starts with the vault locked.
  void vault_unlock(const BinaryHome& home) {
    BinaryEnvironment unlock = environment();
    unlock.descriptor_three = "correct horse battery\n";
    const BinaryRun unlocked =
        home.run({"auth", "unlock", "--passphrase-fd", "3"}, OutputTarget::Pipes, unlock);
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  }

  // `kestrom auth login --device-code` on a terminal, approved through the fake's controls.
  void sign_in(const BinaryHome& home) {
    vault_open(home);
    auto session = home.start_on_terminal(
        {"auth", "login", "--device-code", "--device-name", "box", "--issuer", address},
        environment());
    ASSERT_TRUE(session->wait_for("Waiting for approval")) << session->screen();
    std::smatch code;
    const std::string screen = session->screen();
    ASSERT_TRUE(std::regex_search(screen, code, std::regex("enter the code ([A-Z0-9-]+)")));
    fake_control_post(
        address, "/__fake/sign-in/device-approvals",
        R"({"userCode":")" + code[1].str() + R"(","accountId":")" + account_id + R"("})");
    EXPECT_EQ(session->finish(), 0) << session->screen();
    EXPECT_NE(session->screen().find("Signed in as Ann on this device."), std::string::npos);
  }

  // A browser sign-in or permission upgrade (`words`, which include --no-browser) on a terminal:
  // the person approves the page the command shows, and the browser comes back to the host's
  // loopback listener. The terminal's screen once the command ended.
  std::string browser_approve(const BinaryHome& home, const std::vector<std::string>& words) {
    auto session = home.start_on_terminal(words, environment());
    EXPECT_TRUE(session->wait_for("Waiting")) << session->screen();
    std::smatch page;
    const std::string screen = session->screen();
    if (!std::regex_search(screen, page,
                           std::regex("/native/authorize\\?request=([A-Za-z0-9_-]+)"))) {
      ADD_FAILURE() << screen;
      session->signal(SIGINT);
      session->finish();
      return session->screen();
    }
    const std::string approval = fake_control_post(
        address, "/__fake/sign-in/authorizations",
        R"({"request":")" + page[1].str() + R"(","accountId":")" + account_id + R"("})");
    auto approved = contracts::json::value_from_json(approval);
    EXPECT_TRUE(approved.has_value()) << approval;
    if (approved) {
      fake_service::program_request(
          "GET", json_text(*approved, "redirectUri") + "?code=" + json_text(*approved, "code") +
                     "&state=" + json_text(*approved, "state") + "&iss=" + address);
    }
    EXPECT_EQ(session->finish(), 0) << session->screen();
    return session->screen();
  }

  fake_service::FakeServiceProgram fake;
  std::string address;
  std::string account_id;
  std::string seed_device_id;
  std::string seed_token;
};

}  // namespace kestrom::tests

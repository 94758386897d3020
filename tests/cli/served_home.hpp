// A home of the real `kestrom` whose own foreground `kestrom serve` holds an unlocked passphrase
// vault (no session bus here), signed in to an account of the fake's program through the
// device-code flow, as a person's computer is: every command of the test reaches that host.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binary_json.hpp"
#include "binary_run.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::tests {

// On the fake's program: sign-ins polled every second (the lowest interval), and the account "Ada"
// with its first device "phone"; the fake's record {"accountId","deviceId","accessToken"}.
inline contracts::json::Value fake_account_with_quick_sign_in(const std::string& issuer) {
  fake_service::program_request("POST", issuer + "/__fake/sign-in/interval", R"({"seconds":0})");
  return json_of(fake_service::program_request("POST", issuer + "/__fake/accounts",
                                               R"({"displayName":"Ada","deviceName":"phone"})")
                     .body);
}

class ServedHome {
 public:
  explicit ServedHome(std::string issuer) : issuer_(std::move(issuer)) {
    environment_.set["KESTROM_ALLOW_LOOPBACK_ISSUER"] = "1";
  }
  ~ServedHome() { stop(); }
  ServedHome(const ServedHome&) = delete;
  ServedHome& operator=(const ServedHome&) = delete;

  BinaryRun run(const std::vector<std::string>& arguments,
                std::optional<std::string> input = std::nullopt) const {
    BinaryEnvironment environment = environment_;
    environment.input = std::move(input);
    return home_.run(arguments, OutputTarget::Pipes, environment);
  }
  BinaryRun rpc(const std::string& method, const std::string& params = "{}") const {
    return run({"rpc", method, params});
  }
  std::unique_ptr<TerminalSession> on_terminal(const std::vector<std::string>& arguments) const {
    return home_.start_on_terminal(arguments, environment_);
  }

  // The vault chosen through a temporary host, then the foreground host that keeps it unlocked.
  void start() {
    const BinaryRun chosen =
        home_.run({"rpc", "vault.select", R"({"kind":"passphrase"})", "--issuer", issuer_},
                  OutputTarget::Pipes, environment_);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    ASSERT_TRUE(host_lock_wait_free(profile_folder()));
    host_ = std::thread([this] {
      served_ = home_.run({"serve", "--profile", "default"}, OutputTarget::Pipes, environment_);
    });
    // Only once this host listens: a command run before would start a host of its own.
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(profile_folder() / "host.endpoint"); },
                   std::chrono::seconds(10)));
    const BinaryRun unlocked =
        rpc("vault.unlock", R"({"passphrase":"correct horse battery","create":true})");
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  }

  // A device-code sign-in approved for `account_id` through the fake's controls; the device id.
  std::string sign_in(const std::string& account_id, const std::string& device_name) {
    const Value ticket = json_of(
        rpc("auth.login.begin", R"({"deviceName":")" + device_name + R"(","mode":"device"})").out);
    EXPECT_EQ(fake_service::program_request("POST", issuer_ + "/__fake/sign-in/device-approvals",
                                            R"({"userCode":")" + text_at(ticket, "userCode") +
                                                R"(","accountId":")" + account_id + R"("})")
                  .status,
              201);
    const Value done =
        json_of(rpc("auth.login.wait", R"({"attemptId":")" + text_at(ticket, "attemptId") +
                                           R"(","timeoutSeconds":30})")
                    .out);
    EXPECT_EQ(text_at(done, "state"), "complete") << contracts::json::to_json(done);
    return text_at(done, "device_id");
  }

  // Stops the host unless it stopped by itself; what it printed.
  BinaryRun stop() {
    if (!host_.joinable()) return served_;
    (void)rpc("service.stop");
    host_.join();
    return served_;
  }
  // Waits for a host that stops by itself; false when it is still running after `limit`.
  bool serve_wait_end(std::chrono::seconds limit) {
    if (!host_.joinable()) return true;
    if (!host_lock_wait_free(profile_folder(),
                             static_cast<int>(std::chrono::milliseconds(limit).count()))) {
      return false;
    }
    host_.join();
    return true;
  }
  const BinaryRun& served() const { return served_; }

  std::filesystem::path profile_folder() const {
    return std::filesystem::weakly_canonical(home_.local_app_data() / "kestrom" / "default");
  }
  const BinaryHome& home() const { return home_; }

 private:
  using Value = contracts::json::Value;
  std::string issuer_;
  BinaryHome home_;
  BinaryEnvironment environment_;
  std::thread host_;
  BinaryRun served_;
};

// A computer signed in to a fresh account of the fake's program, whose first device "phone" is
// how a test reads the service's side: the account's API, as that device calls it.
class SignedInComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(issuer.empty());
    const contracts::json::Value account = fake_account_with_quick_sign_in(issuer);
    account_id = text_at(account, "accountId");
    seed_token = text_at(account, "accessToken");
    ASSERT_NO_FATAL_FAILURE(computer.start());
    device_id = computer.sign_in(account_id, "laptop");
    ASSERT_FALSE(device_id.empty());
  }

  // One request to the account's API as its first device sends it; a change under a key of its
  // own.
  fake_service::ProgramAnswer service_request(const std::string& method, const std::string& path,
                                              const std::string& body = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + seed_token,
                                        "X-Kestrom-Protocol: 1"};
    if (method != "GET") {
      headers.push_back(
          fmt::format("Idempotency-Key: 6f1c2a9e-4b7d-4e3a-9c51-{:012x}", ++changes_));
    }
    return fake_service::program_request(method, issuer + "/api/native/v1" + path, body, headers);
  }

  fake_service::FakeServiceProgram program;
  const std::string issuer = program.address();
  std::string account_id;
  std::string seed_token;
  std::string device_id;
  ServedHome computer{issuer};

 private:
  unsigned changes_ = 0;
};

}  // namespace kestrom::tests

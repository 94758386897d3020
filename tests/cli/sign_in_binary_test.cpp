// Two homes of the real `kestrom` sign in to one account on the fake's program through the
// device-code flow, driven only by the host's methods: nothing writes a credential for them.
// Afterwards no token is found in any file of either profile or library home, in the hosts'
// output or in any reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "binary_json.hpp"
#include "binary_run.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using namespace std::chrono_literals;

// Every byte of every regular file under `folder`.
std::string every_file_under(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
    all += '\n';
  }
  return all;
}

// The fake's tokens: "at_" or "rt_", then hexadecimal digits and underscores.
bool holds_a_token(const std::string& text) {
  static const std::regex token("(at|rt)_[0-9a-f_]{16}");
  return std::regex_search(text, token);
}

class Computer {
 public:
  Computer(const std::string& issuer, std::string device)
      : issuer_(issuer), device_(std::move(device)) {
    environment_.set["KESTROM_ALLOW_LOOPBACK_ISSUER"] = "1";
  }
  ~Computer() { stop(); }

  BinaryRun rpc(const std::string& method, const std::string& params = "{}") {
    BinaryRun run = home_.run({"rpc", method, params}, OutputTarget::Pipes, environment_);
    replies_ += run.out + run.err;
    return run;
  }

  // The passphrase vault, chosen through a temporary host, then a foreground host that holds it.
  void start() {
    const BinaryRun chosen =
        home_.run({"rpc", "vault.select", R"({"kind":"passphrase"})", "--issuer", issuer_},
                  OutputTarget::Pipes, environment_);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_TRUE(json_of(chosen.out).find("restarting")->as_bool()) << chosen.out;
    ASSERT_TRUE(host_lock_wait_free(profile_folder()));
    host_ = std::thread([this] {
      served_ = home_.run({"serve", "--profile", "default"}, OutputTarget::Pipes, environment_);
    });
    // Only once this host listens: a command run before would start a host of its own.
    for (int i = 0; i < 1000 && !fs::exists(fs::path(profile_folder()) / "host.endpoint"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rpc("auth.status").status, 0);
    const BinaryRun unlocked =
        rpc("vault.unlock", R"({"passphrase":"correct horse battery","create":true})");
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  }

  // auth.login.begin in device mode; the ticket.
  Value sign_in_begin() {
    const BinaryRun begun =
        rpc("auth.login.begin", R"({"deviceName":")" + device_ + R"(","mode":"device"})");
    EXPECT_EQ(begun.status, 0) << begun.err;
    return json_of(begun.out);
  }

  Value sign_in_wait(const std::string& attempt) {
    const BinaryRun waited =
        rpc("auth.login.wait", R"({"attemptId":")" + attempt + R"(","timeoutSeconds":30})");
    EXPECT_EQ(waited.status, 0) << waited.err;
    return json_of(waited.out);
  }

  void stop() {
    if (!host_.joinable()) return;
    (void)rpc("service.stop");
    host_.join();
    replies_ += served_.out + served_.err;
  }

  std::string profile_folder() const {
    return fs::weakly_canonical(home_.local_app_data() / "kestrom" / "default").string();
  }
  const BinaryHome& home() const { return home_; }
  const std::string& replies() const { return replies_; }

 private:
  std::string issuer_;
  std::string device_;
  BinaryHome home_;
  BinaryEnvironment environment_;
  std::thread host_;
  BinaryRun served_;
  std::string replies_;
};

TEST(SignInBinary, TwoHomesSignInToOneAccountWithADeviceCodeAndKeepNoTokenInTheClear) {
  fake_service::FakeServiceProgram program;
  const std::string issuer = program.address();
  ASSERT_FALSE(issuer.empty());
  // The lowest interval: a poll every second.
  fake_service::program_request("POST", issuer + "/__fake/sign-in/interval", R"({"seconds":0})");
  const Value account =
      json_of(fake_service::program_request("POST", issuer + "/__fake/accounts",
                                            R"({"displayName":"Ada","deviceName":"phone"})")
                  .body);
  const std::string account_id = text_at(account, "accountId");

  Computer laptop(issuer, "laptop");
  Computer desktop(issuer, "desktop");
  std::vector<std::string> devices;
  for (Computer* computer : {&laptop, &desktop}) {
    ASSERT_NO_FATAL_FAILURE(computer->start());
    const Value ticket = computer->sign_in_begin();
    const std::string code = text_at(ticket, "userCode");
    ASSERT_EQ(code.size(), 9u) << contracts::json::to_json(ticket);
    ASSERT_EQ(fake_service::program_request(
                  "POST", issuer + "/__fake/sign-in/device-approvals",
                  R"({"userCode":")" + code + R"(","accountId":")" + account_id + R"("})")
                  .status,
              201);
    const Value done = computer->sign_in_wait(text_at(ticket, "attemptId"));
    ASSERT_EQ(text_at(done, "state"), "complete") << contracts::json::to_json(done);
    devices.push_back(text_at(done, "device_id"));

    const Value status = json_of(computer->rpc("auth.status").out);
    const Value& signed_in = *status.find("account");
    EXPECT_TRUE(signed_in.find("signedIn")->as_bool());
    EXPECT_EQ(text_at(*signed_in.find("account"), "accountId"), account_id);
    EXPECT_EQ(text_at(signed_in, "vault"), "passphrase vault");
  }
  EXPECT_NE(devices[0], devices[1]);

  // The fake's tokens really are in this shape: the account's own first device has one.
  EXPECT_TRUE(holds_a_token(text_at(account, "accessToken"))) << text_at(account, "accessToken");
  for (Computer* computer : {&laptop, &desktop}) {
    computer->stop();
    EXPECT_FALSE(holds_a_token(every_file_under(computer->home().root())));
    EXPECT_FALSE(holds_a_token(computer->replies())) << computer->replies();
  }
}

}  // namespace
}  // namespace kestrom::tests

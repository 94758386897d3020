// A real `kestrom serve` host, signed in to the fake's program with its notification socket on,
// learns of a change made on another computer from the socket alone: the fake pushes a change
// notice over the real WebSocket and the host runs a sync cycle, with the trigger "hint", that
// receives the skill. Its status shows the connection, and a sign-out closes it with "sign_out"
// before the credential goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "binary_json.hpp"
#include "binary_run.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using namespace std::chrono_literals;

// One home with a foreground host that keeps its sign-in in a passphrase vault.
class Computer {
 public:
  explicit Computer(const std::string& issuer) : issuer_(issuer) {
    environment_.set["KESTROM_ALLOW_LOOPBACK_ISSUER"] = "1";
  }
  ~Computer() { stop(); }

  BinaryRun run(const std::vector<std::string>& words) const {
    return home_.run(words, OutputTarget::Pipes, environment_);
  }
  BinaryRun rpc(const std::string& method, const std::string& params = "{}") const {
    return run({"rpc", method, params});
  }

  void start() {
    const BinaryRun chosen =
        home_.run({"rpc", "vault.select", R"({"kind":"passphrase"})", "--issuer", issuer_},
                  OutputTarget::Pipes, environment_);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    ASSERT_TRUE(host_lock_wait_free(profile_folder()));
    host_ = std::thread([this] { served_ = run({"serve", "--profile", "default"}); });
    // Only once this host listens: a command run before would start a host of its own.
    for (int i = 0; i < 1000 && !fs::exists(fs::path(profile_folder()) / "host.endpoint"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rpc("auth.status").status, 0);
    const BinaryRun unlocked =
        rpc("vault.unlock", R"({"passphrase":"correct horse battery","create":true})");
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  }

  // The device-code sign-in, approved through the fake's controls.
  void sign_in(const std::string& account_id) {
    const Value ticket =
        json_of(rpc("auth.login.begin", R"({"deviceName":"box","mode":"device"})").out);
    ASSERT_EQ(fake_service::program_request("POST", issuer_ + "/__fake/sign-in/device-approvals",
                                            R"({"userCode":")" + text_at(ticket, "userCode") +
                                                R"(","accountId":")" + account_id + R"("})")
                  .status,
              201);
    const Value done =
        json_of(rpc("auth.login.wait", R"({"attemptId":")" + text_at(ticket, "attemptId") +
                                           R"(","timeoutSeconds":30})")
                    .out);
    ASSERT_EQ(text_at(done, "state"), "complete");
  }

  Value notifications() const {
    const Value snapshot = json_of(rpc("status.snapshot").out);
    const Value* status = snapshot.is_object() ? snapshot.find("notifications") : nullptr;
    return status != nullptr ? *status : Value();
  }

  void stop() {
    if (!host_.joinable()) return;
    (void)rpc("service.stop");
    host_.join();
  }

  std::string profile_folder() const {
    return fs::weakly_canonical(home_.local_app_data() / "kestrom" / "default").string();
  }
  const BinaryHome& home() const { return home_; }
  const BinaryEnvironment& environment() const { return environment_; }
  const std::string& served_output() const { return served_.err; }

 private:
  std::string issuer_;
  BinaryHome home_;
  BinaryEnvironment environment_;
  std::thread host_;
  BinaryRun served_;
};

TEST(NotifyBinary, APushedChangeNoticeMakesTheHostReceiveTheSkill) {
  fake_service::FakeServiceProgram program({"--notifications", "on"});
  const std::string issuer = program.address();
  ASSERT_FALSE(issuer.empty());
  fake_service::program_request("POST", issuer + "/__fake/sign-in/interval", R"({"seconds":0})");
  const Value account =
      json_of(fake_service::program_request("POST", issuer + "/__fake/accounts",
                                            R"({"displayName":"Ada","deviceName":"phone"})")
                  .body);
  const std::string account_id = text_at(account, "accountId");

  Computer laptop(issuer);
  Computer desktop(issuer);
  for (Computer* computer : {&laptop, &desktop}) {
    ASSERT_NO_FATAL_FAILURE(computer->start());
    ASSERT_NO_FATAL_FAILURE(computer->sign_in(account_id));
  }
  // Connected, and the catch-up cycle after connecting has run.
  ASSERT_TRUE(
      eventually([&] { return text_at(desktop.notifications(), "state") == "connected"; }, 10s))
      << contracts::json::to_json(desktop.notifications());
  const Value connected = desktop.notifications();
  EXPECT_EQ(text_at(connected, "detail"), "");
  EXPECT_FALSE(text_at(connected, "connectionId").empty());
  EXPECT_TRUE(connected.find("generation")->is_number());
  // The catch-up cycle after connecting has run: the next cycle is the push's own.
  ASSERT_TRUE(eventually(
      [&] {
        const Value snapshot = json_of(desktop.rpc("status.snapshot").out);
        const Value* scheduler = snapshot.is_object() ? snapshot.find("scheduler") : nullptr;
        return scheduler != nullptr && text_at(*scheduler, "lastOutcome") == "ok";
      },
      10s));
  auto events = desktop.home().start_on_terminal({"events"}, desktop.environment());
  ASSERT_TRUE(events->wait_for("\"session\"")) << events->screen();

  const fs::path skills = laptop.home().root() / ".agents" / "skills";
  fs::create_directories(skills / "notes");
  std::ofstream(skills / "notes" / "SKILL.md")
      << "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\n";
  const Value review =
      json_of(laptop.run({"sync", "enroll", skills.string(), "notes", "--json"}).out);
  ASSERT_TRUE(review.is_object());
  const std::string token(review.find("result")->find("reviewToken")->as_string());
  ASSERT_EQ(laptop.run({"apply", token}).status, 0);
  ASSERT_EQ(laptop.run({"sync", "once"}).status, 0);
  EXPECT_EQ(desktop.run({"sync", "status"}).out.find("  notes"), std::string::npos);

  ASSERT_EQ(
      fake_service::program_request("POST", issuer + "/__fake/notifications/push", "{}").status,
      200);
  EXPECT_TRUE(events->wait_for(R"("trigger":"hint")", 10000)) << events->screen();
  EXPECT_TRUE(eventually(
      [&] {
        return desktop.run({"sync", "status"}).out.find("  notes") != std::string::npos;
      },
      10s));
  events->signal(SIGINT);
  (void)events->finish();

  // A sign-out closes the connection before the credential goes.
  ASSERT_EQ(desktop.rpc("auth.logout").status, 0);
  const Value signed_out = desktop.notifications();
  EXPECT_NE(text_at(signed_out, "state"), "connected");
  EXPECT_EQ(text_at(signed_out, "detail"), "signed out");
  const Value closes = json_of(
      fake_service::program_request("GET", issuer + "/__fake/notifications/client-closes").body);
  ASSERT_TRUE(closes.is_object());
  const Value::Array& reasons = closes.find("reasons")->as_array();
  ASSERT_EQ(reasons.size(), 1u);  // the laptop's connection stays open
  EXPECT_EQ(reasons[0].as_string(), "sign_out");
  desktop.stop();
  EXPECT_NE(desktop.served_output().find("notifications: connected"), std::string::npos)
      << desktop.served_output();
}

}  // namespace
}  // namespace kestrom::tests

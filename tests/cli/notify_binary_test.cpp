// A real `kestrom serve` host, signed in to the fake's program with its notification socket on,
// learns of a change made on another computer from the socket alone: the fake pushes a change
// notice over the real WebSocket and the host runs a sync cycle, with the trigger "hint", that
// receives the skill. Its status shows the connection, and a sign-out closes it with "sign_out"
// before the credential goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "kestrom/contracts/json/record.hpp"
#include "served_home.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using namespace std::chrono_literals;

// The host's notification status, as its status snapshot gives it.
Value notifications(const ServedHome& computer) {
  const Value snapshot = json_of(computer.rpc("status.snapshot").out);
  const Value* status = snapshot.is_object() ? snapshot.find("notifications") : nullptr;
  return status != nullptr ? *status : Value();
}

TEST(NotifyBinary, APushedChangeNoticeMakesTheHostReceiveTheSkill) {
  fake_service::FakeServiceProgram program({"--notifications", "on"});
  const std::string issuer = program.address();
  ASSERT_FALSE(issuer.empty());
  const Value account = fake_account_with_quick_sign_in(issuer);
  const std::string account_id = text_at(account, "accountId");

  ServedHome laptop(issuer);
  ServedHome desktop(issuer);
  for (ServedHome* computer : {&laptop, &desktop}) {
    ASSERT_NO_FATAL_FAILURE(computer->start());
    ASSERT_FALSE(computer->sign_in(account_id, "box").empty());
  }
  // Connected, and the catch-up cycle after connecting has run.
  ASSERT_TRUE(
      eventually([&] { return text_at(notifications(desktop), "state") == "connected"; }, 10s))
      << contracts::json::to_json(notifications(desktop));
  const Value connected = notifications(desktop);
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
  auto events = desktop.on_terminal({"events"});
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
  const Value signed_out = notifications(desktop);
  EXPECT_NE(text_at(signed_out, "state"), "connected");
  EXPECT_EQ(text_at(signed_out, "detail"), "signed out");
  const Value closes = json_of(
      fake_service::program_request("GET", issuer + "/__fake/notifications/client-closes").body);
  ASSERT_TRUE(closes.is_object());
  const Value::Array& reasons = closes.find("reasons")->as_array();
  ASSERT_EQ(reasons.size(), 1u);  // the laptop's connection stays open
  EXPECT_EQ(reasons[0].as_string(), "sign_out");
  const BinaryRun served = desktop.stop();
  EXPECT_NE(served.err.find("notifications: connected"), std::string::npos) << served.err;
}

}  // namespace
}  // namespace kestrom::tests

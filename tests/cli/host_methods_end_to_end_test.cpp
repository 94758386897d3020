// The methods of the real `kestrom serve` as `kestrom rpc` calls them: every method that
// `kestrom rpc --list` names is answered (whatever a request without its parameters gets, a
// refusal, a sign-in asked for or a result, it is never "unknown method"), and the account's
// changes tell a signed-out computer's clients of its state too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "served_home.hpp"

namespace kestrom::tests {
namespace {

using contracts::json::Value;

TEST(RpcListEndToEnd, TheRealHostAnswersEveryListedMethod) {
  fake_service::FakeServiceProgram program;
  ASSERT_FALSE(program.address().empty());
  ServedHome computer(program.address());
  ASSERT_NO_FATAL_FAILURE(computer.start());

  const BinaryRun listed = computer.run({"rpc", "--list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Value envelope = json_of(listed.out);
  ASSERT_TRUE(envelope.find("result") != nullptr) << listed.out;
  std::vector<std::string> methods;
  for (const Value& name : envelope.find("result")->find("methods")->as_array()) {
    methods.emplace_back(name.as_string());
  }
  EXPECT_EQ(methods.size(), 142u);
  // The stream of events is the intake's own and stays open; the handover holds the engine for
  // another host, and service.stop ends this one: those two go last.
  std::erase_if(methods, [](const std::string& method) {
    return method == "events.subscribe" || method == "runtime.handover.begin" ||
           method == "service.stop";
  });
  methods.emplace_back("runtime.handover.begin");
  methods.emplace_back("service.stop");
  for (const std::string& method : methods) {
    const BinaryRun answered = computer.rpc(method);
    EXPECT_EQ((answered.out + answered.err).find("unknown method"), std::string::npos)
        << method << ": " << answered.err;
  }
  EXPECT_TRUE(computer.serve_wait_end(std::chrono::seconds(20)));
}

// auth.changed follows every sign-out and every reset of the credential store, also when nobody
// was signed in: a client waiting on it learns the state either way.
TEST(HostMethodsEndToEnd, ASignedOutComputerStillHearsOfItsAccountState) {
  fake_service::FakeServiceProgram program;
  ASSERT_FALSE(program.address().empty());
  ServedHome computer(program.address());
  ASSERT_NO_FATAL_FAILURE(computer.start());
  auto events = computer.on_terminal({"events"});
  ASSERT_TRUE(events->wait_for("subscribed")) << events->screen();
  const std::string signed_out = R"("data":{"state":"signedOut"},"event":"auth.changed")";
  const auto announced = [&] {
    std::size_t count = 0;
    const std::string& screen = events->screen();
    for (auto at = screen.find(signed_out); at != std::string::npos;
         at = screen.find(signed_out, at + signed_out.size())) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(computer.rpc("auth.logout").status, 0);
  ASSERT_TRUE(events->wait_for(R"("reason":"auth.logout")")) << events->screen();
  ASSERT_TRUE(events->wait_for("auth.changed")) << events->screen();
  const BinaryRun reset = computer.rpc("vault.reset", R"({"confirm":"destroy-local-credentials"})");
  ASSERT_EQ(reset.status, 0) << reset.err;
  ASSERT_TRUE(events->wait_for(R"("reason":"vault.reset")")) << events->screen();
  ASSERT_TRUE(eventually(
      [&] {
        events->wait_for("\x01", 50);
        return announced() == 2;
      },
      std::chrono::seconds(5)))
      << events->screen();
}

}  // namespace
}  // namespace kestrom::tests

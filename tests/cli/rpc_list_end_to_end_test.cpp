// Every method that `kestrom rpc --list` names is answered by the real `kestrom serve`: whatever
// a request without its parameters gets (a refusal, a sign-in asked for, a result), it is never
// "unknown method".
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

}  // namespace
}  // namespace kestrom::tests

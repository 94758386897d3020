// A test of the real `kestrom` against a scripted host on the profile's socket: the host answers
// each request with the next step of its script and keeps every frame it received.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "binary_run.hpp"
#include "kestrom/platform/paths.hpp"
#include "scripted_host.hpp"

namespace kestrom::tests {

// A reply frame holding `result`, and a refusal with `code`, for the script's {id}.
inline std::string scripted_reply(const std::string& result) {
  return R"({"id":{id},"result":)" + result + "}";
}
inline std::string scripted_refusal(const std::string& code, const std::string& message) {
  return R"({"id":{id},"error":{"code":")" + code + R"(","message":")" + message +
         R"(","retryable":false,"source":"host"}})";
}

class ScriptedHostTest : public ::testing::Test {
 protected:
  using Args = std::vector<std::string>;

  void SetUp() override {
    home_text = std::filesystem::weakly_canonical(home.root()).string();
    std::filesystem::create_directories(home.root() / "run" / "kestrom");
    std::filesystem::permissions(home.root() / "run" / "kestrom",
                                 std::filesystem::perms::owner_all);
  }
  std::string socket_path() const {
    const std::string profile =
        std::filesystem::weakly_canonical(home.local_app_data() / "kestrom" / "default").string();
    return (home.root() / "run" / "kestrom" /
            ("default-" + platform::fnv1a64_hex(profile) + ".sock"))
        .string();
  }
  // `capabilities` (quoted names, comma-separated) join the welcome's list.
  void host_start(std::vector<testing::ScriptStep> script, const std::string& capabilities = "") {
    std::string welcome = testing::scripted_welcome("default", home_text);
    if (!capabilities.empty()) {
      welcome.replace(welcome.find(R"("runtime"])"), 10, R"("runtime",)" + capabilities + "]");
    }
    host = std::make_unique<testing::ScriptedHost>(socket_path(), welcome, std::move(script));
  }
  // One run of the binary against a host that answers each request with the next step.
  BinaryRun run(Args arguments, std::vector<testing::ScriptStep> script,
                BinaryEnvironment environment = {}, OutputTarget target = OutputTarget::Pipes) {
    host_start(std::move(script));
    arguments.push_back("--issuer");
    arguments.push_back(kTestIssuer);
    BinaryRun out = home.run(arguments, target, environment);
    sent = host->received();
    host.reset();
    return out;
  }
  // The request frames the run sent after its hello.
  std::vector<std::string> requests() const {
    return sent.empty() ? sent : std::vector<std::string>(sent.begin() + 1, sent.end());
  }

  BinaryHome home;
  std::string home_text;
  std::unique_ptr<testing::ScriptedHost> host;
  std::vector<std::string> sent;
};

}  // namespace kestrom::tests

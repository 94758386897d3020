// A command runner that records every program run and answers from a script: the first rule
// whose program and leading arguments match gives the output, else the program "is missing".
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/lifecycle/runner.hpp"

namespace kestrom::lifecycle::testing {

// The value of a result, or none for a failure: comparable in an EXPECT_EQ.
template <typename T>
std::optional<T> ok_value(const Result<T, core::LibraryError>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

struct ScriptedAnswer {
  std::string program;
  std::vector<std::string> leading;  // the arguments the call must begin with
  ProgramOutput output;
};

class RecordingRunner final : public CommandRunner {
 public:
  std::vector<ScriptedAnswer> script;
  std::vector<std::string> calls;  // "program arg arg ..."
  std::vector<std::string> spawned;
  // Programs that answer as missing even if scripted.
  std::vector<std::string> missing;

  Result<ProgramOutput, platform::ProcessRunError> run(
      std::string_view program, const std::vector<std::string>& arguments) override {
    std::string call(program);
    for (const auto& a : arguments) call += " " + a;
    calls.push_back(call);
    for (const auto& m : missing) {
      if (m == program) return not_found();
    }
    for (const auto& answer : script) {
      if (answer.program != program || answer.leading.size() > arguments.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < answer.leading.size(); ++i) {
        match = match && answer.leading[i] == arguments[i];
      }
      if (match) return answer.output;
    }
    return not_found();
  }

  Result<std::uint32_t, platform::ProcessRunError> spawn(
      std::string_view program, const std::vector<std::string>& arguments) override {
    std::string call(program);
    for (const auto& a : arguments) call += " " + a;
    spawned.push_back(call);
    return 4242u;
  }

  void answer(std::string program, std::vector<std::string> leading, std::int32_t code,
              std::string out = {}, std::string err = {}) {
    script.insert(script.begin(),
                  ScriptedAnswer{std::move(program), std::move(leading),
                                 ProgramOutput{std::move(out), std::move(err), code}});
  }

 private:
  static Result<ProgramOutput, platform::ProcessRunError> not_found() {
    return unexpected(platform::ProcessRunError{platform::ProcessRunError::Kind::NotFound,
                                                platform::Cause::os(ENOENT)});
  }
};

}  // namespace kestrom::lifecycle::testing

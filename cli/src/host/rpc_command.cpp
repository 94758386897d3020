// `kestrom rpc <method> [<json-params>]` and `rpc --list`: one request as typed, for developers.
#include <fmt/format.h>

#include "host/host_client.hpp"
#include "host/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::cli {

using contracts::json::Value;
using core::LibraryError;

// Three words are the command, the method and the JSON: in `rpc sync.pause {"a":1}` the parameters
// are `{"a":1}`. With any other count they are an empty object, so `rpc service.stop` sends `{}`.
// Text that does not parse ends here as an input error, before a call is made.
Result<Value, LibraryError> rpc_params_parse(const CommandLine& line) {
  if (line.words.size() != 3) return Value::object();
  auto parsed = contracts::json::value_from_json(line.words[2]);
  if (!parsed) {
    return unexpected(LibraryError::input(fmt::format(
        fmt::runtime(host_texts::kParamsError), fmt::arg("error", parsed.error().display()))));
  }
  return std::move(*parsed);
}

Result<CommandOutput, LibraryError> run_rpc_list(const HostClient& client) {
  const Value* welcome = client.hello_answer.find("welcome");
  const Value* methods = welcome != nullptr ? welcome->find("methods") : nullptr;
  std::string text;
  Value::Array names;
  if (methods != nullptr && methods->is_array()) {
    for (const auto& name : methods->as_array()) {
      if (!name.is_string()) continue;
      text += std::string(name.as_string()) + "\n";
      names.push_back(name);
    }
  }
  // Covers a welcome without `methods`, a `methods` that is not an array and an array that holds
  // no strings; each is an error and not an empty success.
  if (names.empty())
    return unexpected(LibraryError::unsupported(std::string(host_texts::kNoMethodList)));
  Value value = Value::object();
  value.set("methods", Value::array(std::move(names)));
  return CommandOutput{std::move(text), std::move(value)};
}

Result<CommandOutput, LibraryError> run_rpc_call(HostClient& client, std::string_view method,
                                                 Value params) {
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, method, std::move(params)));
  // Written out before the next line moves the reply into the output.
  std::string text = contracts::json::to_json_indented(reply) + "\n";
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace kestrom::cli

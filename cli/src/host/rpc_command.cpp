// `kestrom rpc <method> [<json-params>]` and `rpc --list`: one request as typed, for developers.
#include <fmt/format.h>

#include "host/host_client.hpp"
#include "host/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::cli {

using contracts::json::Value;
using core::LibraryError;

Result<CommandOutput, LibraryError> run_rpc(const CommandLine& line) {
  const auto& words = line.words;
  Value params = Value::object();
  if (words.size() == 3) {
    auto parsed = contracts::json::value_from_json(words[2]);
    if (!parsed) {
      return unexpected(LibraryError::input(fmt::format(
          fmt::runtime(host_texts::kParamsError), fmt::arg("error", parsed.error().display()))));
    }
    params = std::move(*parsed);
  }
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(HostClient client,
                     connect_or_start_host(context, host_options_from_command(line)));
  if (words.size() == 1) {
    const Value* welcome = client.hello_answer.find("welcome");
    const Value* methods = welcome != nullptr ? welcome->find("methods") : nullptr;
    std::string text;
    Value::Array names;
    if (methods != nullptr && methods->is_array()) {
      for (const auto& name : methods->as_array()) {
        if (!name.is_string()) continue;
        text += name.as_string() + "\n";
        names.push_back(name);
      }
    }
    if (names.empty())
      return unexpected(LibraryError::unsupported(std::string(host_texts::kNoMethodList)));
    Value value = Value::object();
    value.set("methods", Value::array(std::move(names)));
    return CommandOutput{std::move(text), std::move(value)};
  }
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, words[1], std::move(params)));
  std::string text = contracts::json::to_json_indented(reply) + "\n";
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace kestrom::cli

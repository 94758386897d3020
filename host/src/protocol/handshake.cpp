/*
 * Runs both ends of the first exchange on a connection. On the host, connection_hello reads one
 * frame, tests it in a fixed order and answers with a refusal or with the frame from
 * welcome_build; after a welcome the connection goes to the intake callback. On the client,
 * host_client_handshake sends the hello, checks the shape of the answer and returns the whole
 * frame, which welcome_has_capability can then search. One capability table feeds both the welcome
 * and the check of what a client requires.
 */
#include "kestrom/host/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/platform/socket.hpp"
#include "protocol/method_rows.hpp"
#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;
using std::string_view;

namespace {

// The welcome announces these names and a hello's "requires" is tested against them, so adding a
// name also makes the host accept clients that cannot do without it.
constexpr std::array kCapabilityTable = {
    string_view("status"),
    string_view("auth"),
    string_view("auth.device_code"),
    string_view("auth.browser"),
    string_view("sync"),
    string_view("review"),
    string_view("library"),
    string_view("service.stop"),
    string_view("events"),
    string_view("scheduler"),
    string_view("pause.durable"),
    string_view("runtime"),
    string_view("runtime.handover"),
    string_view("groups.follow"),
    string_view("groups.transfer"),
    string_view("reply.parts"),
    string_view("library.changes"),
    string_view("revisions.remove"),
    string_view("sync.receive"),
    string_view("groups.follow.stop"),
    string_view("groups.skill.agents"),
    string_view("library.active"),
    string_view("groups.follow.active"),
    string_view("skills.link"),
    string_view("settings"),
    string_view("library.agent.bulk"),
};
// The array takes its length from the list, so a name added or dropped stops the build until this
// count is changed too.
static_assert(kCapabilityTable.size() == 26);

// The welcome announces every method with a row, in the rows' order.
constexpr auto& kMethodTable = methods::kMethodNames;

json::Value json_string_array(std::span<const string_view> names) {
  json::Value::Array out;
  out.reserve(names.size());
  for (const auto name : names) out.push_back(json::Value::string(std::string(name)));
  return json::Value::array(std::move(out));
}

json::Value hello_error_frame(json::Value error) {
  json::Value frame = json::Value::object();
  frame.set("error", std::move(error));
  return frame;
}

json::Value hello_error_incompatible() {
  json::Value error = json::Value::object();
  error.set("code", json::Value::string(std::string(texts::kIncompatibleProtocol)));
  error.set("supported", json::Value::array({json::Value::unsigned_integer(kProtocolVersion)}));
  return hello_error_frame(std::move(error));
}

json::Value hello_error_malformed() {
  json::Value error = json::Value::object();
  error.set("code", json::Value::string(std::string(texts::kProtocolViolation)));
  error.set("message", json::Value::string(std::string(texts::kMalformedHello)));
  return hello_error_frame(std::move(error));
}

json::Value hello_error_wrong_profile(const std::string& profile) {
  json::Value error = json::Value::object();
  error.set("code", json::Value::string(std::string(texts::kWrongProfile)));
  error.set("profile", json::Value::string(profile));
  return hello_error_frame(std::move(error));
}

// Sends the unknown names together with the full table, so one answer tells the client both what
// it lacks and what it may ask for.
json::Value hello_error_unsupported(std::vector<std::string> missing) {
  json::Value::Array names;
  for (auto& name : missing) names.push_back(json::Value::string(std::move(name)));
  json::Value error = json::Value::object();
  error.set("capabilities", json_string_array(kCapabilityTable));
  error.set("code", json::Value::string(std::string(texts::kUnsupportedCapability)));
  error.set("missing", json::Value::array(std::move(names)));
  return hello_error_frame(std::move(error));
}

// Null or absent is an empty list; an array of strings is the list; anything else is malformed.
std::optional<std::vector<std::string>> hello_name_list(const json::Value& hello, string_view key) {
  const json::Value* value = hello.find(key);
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return std::nullopt;
  for (const auto& element : value->as_array()) {
    // One element of another type rejects the whole list. Skipping it in "requires" would let a
    // client in without something it asked for.
    if (!element.is_string()) return std::nullopt;
    out.emplace_back(element.as_string());
  }
  return out;
}

bool capability_known(string_view name) {
  return std::find(kCapabilityTable.begin(), kCapabilityTable.end(), name) !=
         kCapabilityTable.end();
}

// An empty as_u64 compares unequal to any number, so a refused value yields false without a test
// of its own.
bool json_is_unsigned(const json::Value* value, std::uint64_t expected) {
  // as_u64 refuses a fraction or an exponent, so 1.0 is not the protocol 1.
  return value != nullptr && value->is_number() && value->as_u64() == expected;
}

}  // namespace

std::span<const string_view> capability_table() { return kCapabilityTable; }
std::span<const string_view> method_table() { return kMethodTable; }

// Builds the whole frame, with the "welcome" key around the body. Admission and the event cursor
// are read at this moment and may have moved on by the time the client sees them.
json::Value welcome_build(const HostState& state, const ConnectionOptions& options) {
  // The table is constant, so a copy is sorted: the welcome lists methods by name, while
  // method_table() keeps the rows' order.
  std::vector<string_view> methods(kMethodTable.begin(), kMethodTable.end());
  std::sort(methods.begin(), methods.end());
  // A host with a generation withholds its build from a client that did not name "runtime" in
  // "supports". With generation 3 and supports [], appBuild is null; with supports ["runtime"] it
  // is state.app_build, or null if that is unset.
  const bool app_build_hidden = !options.supports_runtime && state.generation.has_value();
  json::Value runtime = json::Value::object();
  runtime.set("admission", json::Value::string(std::string(
                               admission_state_name(state.handover.handover_admission_state()))));
  runtime.set("generation",
              state.generation ? json::Value::unsigned_integer(*state.generation) : json::Value());
  runtime.set("managedBy", json::Value::string(state.managed_by));

  json::Value welcome = json::Value::object();
  welcome.set("appBuild", state.app_build && !app_build_hidden
                              ? json::Value::string(*state.app_build)
                              : json::Value());
  welcome.set("capabilities", json_string_array(kCapabilityTable));
  welcome.set("engine", state.engine_identity);
  welcome.set("eventCursor", json::Value::unsigned_integer(state.events.cursor()));
  welcome.set("hostPid", json::Value::integer(platform::current_process_id()));
  welcome.set("hostVersion", json::Value::string(std::string(product::kVersion)));
  welcome.set("libraryHome", json::Value::string(state.library_home.string()));
  welcome.set("methods", json_string_array(methods));
  welcome.set("profile", json::Value::string(state.profile));
  welcome.set("protocol", json::Value::unsigned_integer(kProtocolVersion));
  welcome.set("runtime", std::move(runtime));
  welcome.set("session", json::Value::string(state.session));
  welcome.set("temporary", json::Value::boolean(state.temporary));
  json::Value frame = json::Value::object();
  frame.set("welcome", std::move(welcome));
  return frame;
}

// A refusal returns the result of writing it, so a hello that was turned down and answered counts
// as success here, and intake is not called. The first check that fails decides the one answer
// sent.
Result<void, StreamError> connection_hello(HostState& state, PipeConnection& connection,
                                           const RequestIntake& intake) {
  auto read = frame_read(connection);
  if (!read) {
    // As after the hello: an oversize, malformed or late first frame is answered, not dropped.
    if (read.error().kind != StreamErrorKind::UnexpectedEof) {
      (void)frame_write_json(connection, bad_frame_error(read.error().message));
    }
    return unexpected(read.error());
  }
  // Owns the parsed tree that `hello`, `client` and `profile` point into, so it has to outlive all
  // the checks.
  const json::Value frame = std::move(*read);
  static const json::Value kNull;
  const json::Value* found = frame.find("hello");
  const json::Value& hello = found != nullptr ? *found : kNull;
  // The version is tested before the other fields, since another protocol may shape those
  // differently: such a client is told which version fits, not that its hello is malformed.
  if (!json_is_unsigned(hello.find("protocol"), kProtocolVersion)) {
    return frame_write_json(connection, hello_error_incompatible());
  }
  const auto supports = hello_name_list(hello, "supports");
  const auto requires_list = hello_name_list(hello, "requires");
  if (!supports || !requires_list) return frame_write_json(connection, hello_error_malformed());
  const json::Value* client = hello.find("client");
  if (client == nullptr || !client->is_string() || client->as_string().empty()) {
    return frame_write_json(connection, hello_error_malformed());
  }
  // Only a string is compared; a hello without a profile is accepted for whichever one this host
  // serves.
  if (const json::Value* profile = hello.find("profile");
      profile != nullptr && profile->is_string() && profile->as_string() != state.profile) {
    return frame_write_json(connection, hello_error_wrong_profile(state.profile));
  }
  // Unknown names are all collected before answering: requires ["sync", "x", "y"] is refused with
  // missing ["x", "y"].
  std::vector<std::string> missing;
  for (const auto& name : *requires_list) {
    if (!capability_known(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return frame_write_json(connection, hello_error_unsupported(std::move(missing)));
  }
  ConnectionOptions options;
  options.supports_runtime =
      std::find(supports->begin(), supports->end(), "runtime") != supports->end();
  KESTROM_TRY(frame_write_json(connection, welcome_build(state, options)));
  return intake(state, connection, options);
}

Result<json::Value, StreamError> host_client_handshake(PipeConnection& connection,
                                                       string_view client_name) {
  json::Value hello = json::Value::object();
  hello.set("client", json::Value::string(std::string(client_name)));
  hello.set("clientVersion", json::Value::string(std::string(product::kVersion)));
  hello.set("protocol", json::Value::unsigned_integer(kProtocolVersion));
  // Naming "runtime" keeps appBuild visible on a host with a generation. No "requires" is sent,
  // and connection_hello reads its absence as an empty list, so it is left to the caller to test
  // for capabilities with welcome_has_capability.
  hello.set("supports", json::Value::array({json::Value::string("runtime")}));
  json::Value frame = json::Value::object();
  frame.set("hello", std::move(hello));
  const auto refusal = [](const json::Value& said) {
    return StreamError::of_kind(
        StreamErrorKind::Other,
        fmt::format(fmt::runtime(texts::kHostRefused), fmt::arg("frame", json::to_json(said))));
  };
  // A host past its limits answers the first bytes of a hello with its refusal and closes at
  // once: the rest of the hello then meets a closed socket, and the refusal, already here, is
  // what the client is told. A write that timed out leaves nothing to read.
  if (auto sent = frame_write_json(connection, frame); !sent) {
    if (sent.error().kind == StreamErrorKind::TimedOut) return unexpected(std::move(sent.error()));
    auto said = frame_read(connection);
    // With no frame to read, or with a welcome, there is no refusal to pass on, and the write's
    // own error is reported.
    if (!said || said->find("welcome") != nullptr) return unexpected(std::move(sent.error()));
    return unexpected(refusal(*said));
  }
  KESTROM_TRY_ASSIGN(json::Value answer, frame_read(connection));
  const json::Value* welcome = answer.find("welcome");
  // An answer without a non-null welcome is taken as a refusal, and its JSON goes into the error
  // text so that the host's code and message reach the caller.
  if (welcome == nullptr || welcome->is_null()) return unexpected(refusal(answer));
  const json::Value* capabilities = welcome->find("capabilities");
  const bool capabilities_ok =
      capabilities != nullptr && capabilities->is_array() &&
      std::all_of(capabilities->as_array().begin(), capabilities->as_array().end(),
                  [](const json::Value& v) { return v.is_string(); });
  const json::Value* pid = welcome->find("hostPid");
  // A hostPid of 12.5 is a number, but as_u64 gives nothing for it, so the welcome counts as
  // malformed.
  if (!capabilities_ok || !json_is_unsigned(welcome->find("protocol"), kProtocolVersion) ||
      pid == nullptr || !pid->is_number() || !pid->as_u64()) {
    return unexpected(
        StreamError::of_kind(StreamErrorKind::InvalidData, std::string(texts::kMalformedWelcome)));
  }
  return answer;
}

// Takes the whole frame that host_client_handshake returns, not the object under "welcome". A
// missing welcome or capability array answers false and is not an error.
bool welcome_has_capability(const json::Value& welcome_frame, string_view name) {
  const json::Value* welcome = welcome_frame.find("welcome");
  if (welcome == nullptr) return false;
  const json::Value* capabilities = welcome->find("capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) return false;
  return std::any_of(capabilities->as_array().begin(), capabilities->as_array().end(),
                     [&](const json::Value& v) { return v.is_string() && v.as_string() == name; });
}

}  // namespace kestrom::host

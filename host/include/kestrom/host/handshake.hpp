// The hello and welcome handshake: the first frame of every connection is the client's hello;
// the host answers with one welcome, or one error frame and then the connection ends.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host {

inline constexpr std::uint64_t kProtocolVersion = 1;

// In table order, which is the welcome's order.
std::span<const std::string_view> capability_table();
// In table order; the welcome sends them sorted by bytes.
std::span<const std::string_view> method_table();

struct ConnectionOptions {
  bool supports_runtime = false;
};

// The request intake that runs on the connection after a welcome.
using RequestIntake =
    std::function<Result<void, StreamError>(HostState&, PipeConnection&, const ConnectionOptions&)>;

contracts::json::Value welcome_build(const HostState& state, const ConnectionOptions& options);

// Host side: the handshake, then the intake until the connection ends. A refused hello is
// answered with its error frame and the result of that write is returned.
Result<void, StreamError> connection_hello(HostState& state, PipeConnection& connection,
                                           const RequestIntake& intake);

// Client side: sends the hello and returns the whole welcome frame.
Result<contracts::json::Value, StreamError> host_client_handshake(PipeConnection& connection,
                                                                  std::string_view client_name);
bool welcome_has_capability(const contracts::json::Value& welcome_frame, std::string_view name);

}  // namespace kestrom::host

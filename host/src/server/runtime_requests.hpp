// The runtime methods the router answers: the runtime's status and the start of a handover.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/host/serve.hpp"

namespace kestrom::host {

// True when the engine lock came free (and was released at once) before `limit` passed.
bool engine_idle_wait(HostState& state, std::chrono::milliseconds limit);
bool sign_in_attempt_pending(const HostState& state);
// "busy", retryable, with data {"blockers","inFlight"}.
HostError switch_refused_error(std::span<const std::string_view> blockers, std::uint64_t in_flight);
// The names the intake admits while a handover drains or holds the engine.
bool is_handover_exempt_method(std::string_view method);

Result<contracts::json::Value, HostError> handle_runtime_handover_begin(
    HostState& state, HostHandlers& handlers, const contracts::json::Value& params);
contracts::json::Value handle_runtime_status(HostState& state);

}  // namespace kestrom::host

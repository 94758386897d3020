// A HostState as a freshly started host has it, for protocol tests.
#pragma once

#include <memory>

#include "kestrom/host/host_state.hpp"

namespace kestrom::host::testing {

// Fixed, so that a test can compare or send the session id without reading it from the state.
inline constexpr std::string_view kTestSession = "0b7e52c4-3f7a-4d0e-9a51-6c2b1f9d8e70";

inline std::unique_ptr<HostState> host_state_new(
    ServeOptions options = {}, const MonotonicClock& clock = monotonic_system_clock()) {
  // Only empty fields are filled, so a profile or home set by the test is kept. The options are
  // taken by value because they are changed here and then moved into the state.
  if (options.profile.empty()) options.profile = "default";
  if (options.library_home.empty()) options.library_home = "/home/someone/skills";
  contracts::json::Value identity = contracts::json::Value::object();
  identity.set("runtimeId", contracts::json::Value::string("rt-1"));
  return std::make_unique<HostState>(std::move(options), std::string(kTestSession),
                                     std::move(identity), clock);
}

}  // namespace kestrom::host::testing

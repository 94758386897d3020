// The engine's handlers of the host: `rpc_dispatch` with its method map, the library claim and
// the account check, review tokens, and the arms of the library, root, setup and recovery
// methods. The program builds one and hands it to serve.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/host/serve.hpp"

namespace kestrom::host {

// The account and device a sign-in belongs to.
struct AccountIdentity {
  std::string account_id;
  std::string device_id;
  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

struct EngineHandlersOptions {
  ProfileContext context;
  // The profile's service origin, which the stored sync connection was made for.
  std::string issuer;
  // The signed-in account and device; none when signed out, when the credential store is locked
  // or unreadable. Until the credential state exists it always answers none.
  std::function<std::optional<AccountIdentity>()> signed_in;
  // Review expiries are told to clients in wall-clock seconds.
  const contracts::Clock* wall_clock = &contracts::system_clock();
  // One diagnostic line, without its "host <pid>: " prefix; standard error by default.
  std::function<void(const std::string&)> log;
};

std::shared_ptr<HostHandlers> engine_handlers_make(EngineHandlersOptions options);

}  // namespace kestrom::host

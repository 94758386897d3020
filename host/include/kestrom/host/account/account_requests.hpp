// The account methods of the host over the profile's credentials: the sign-in status, the
// sign-in flows (device code, and the browser with its loopback redirect), sign-out, and the
// vault's choice and unlock. `serve` is handed one, built once per host.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/sign_in.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/host/serve.hpp"

namespace kestrom::host {

// The ordinary permissions of a sign-in, in the order they are asked for.
inline constexpr std::array<std::string_view, 6> kStandardScopes = {
    "account:read", "devices:read", "devices:manage", "skills:read", "skills:write", "groups:read"};

// How the flows wait and what they read the time from; tests give a clock they move.
struct SignInTiming {
  const contracts::Clock* clock = &contracts::system_clock();
  // Spends a flow's wait (the device poll's interval); none waits on the host's own timer, which
  // ends at once when the host stops. A test's sleep moves its clock instead.
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;
};

struct AccountRequestsParts {
  std::shared_ptr<HostCredentials> credentials;
  ProfileContext context;
  ProfileLocation location;
  contracts::RandomSource* random = &contracts::system_random();
  SignInTiming timing;
};

std::shared_ptr<AccountRequests> account_requests_make(AccountRequestsParts parts);

// The wait of auth.login.wait: a non-negative integer `timeoutSeconds` capped at 60, else 20.
std::chrono::seconds login_wait_budget(const contracts::json::Value* timeout_seconds);

// {"state":"pending"}, {"state":"complete","account","device_id"} or
// {"state":"failed","code","message"}.
contracts::json::Value login_outcome_to_json(const LoginOutcome& outcome);

}  // namespace kestrom::host

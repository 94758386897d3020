// The checks every step of a guided dialogue makes before it changes something: still signed in,
// no other client on the library, no earlier device work waiting, the same account, device and
// engine as at the start; and the hint commands that keep the person's profile options.
#pragma once

#include <string>
#include <string_view>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// The session, account and device a setup began with.
struct SetupIdentity {
  std::string session;
  contracts::json::Value account_id;
  contracts::json::Value device_id;
};

Result<void, core::LibraryError> snapshot_account_check(const contracts::json::Value& snapshot);
Result<void, core::LibraryError> snapshot_check_ready(const contracts::json::Value& snapshot);
Result<SetupIdentity, core::LibraryError> setup_identity_take(
    const contracts::json::Value& snapshot);
Result<SetupIdentity, core::LibraryError> setup_identity_from_snapshot(
    const contracts::json::Value& snapshot);
Result<contracts::json::Value, core::LibraryError> snapshot_fetch_checked(
    const SetupIdentity& identity, HostClient& client);
Result<contracts::json::Value, core::LibraryError> snapshot_fetch_ready(
    const SetupIdentity& identity, HostClient& client);

// Unsupported "The running engine did not provide {key}. Update it before continuing setup."
// unless the member is a non-empty string.
Result<std::string, core::LibraryError> json_require_str(const contracts::json::Value& object,
                                                         std::string_view key);

// "kestrom {command}" and the profile options that differ from the defaults, each value quoted.
std::string command_with_profile_args(const CommandLine& line, std::string_view command);

}  // namespace kestrom::cli

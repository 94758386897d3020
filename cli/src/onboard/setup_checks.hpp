// The checks every step of a guided dialogue makes before it changes something: still signed in,
// no other client on the library, no earlier device work waiting, the same account, device and
// engine as at the start; and the hint commands that keep the person's profile options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "output/command_hints.hpp"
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

// After a skill was added or reconnected: active in the account, installed and enabled here at
// the account's revision (and at `expected_revision` when given), nothing queued for it.
Result<void, core::LibraryError> skill_sync_verified_check(
    HostClient& client, const SetupIdentity& identity, std::string_view skill_id,
    const std::optional<std::string>& expected_revision);
// "Syncing…", one cycle, and the snapshot after it; busy when the cycle did not complete.
Result<contracts::json::Value, core::LibraryError> onboard_first_sync(
    HostClient& client, const SetupIdentity& identity);
// While the account still sends skills here and each cycle makes progress (at most 200 cycles).
Result<contracts::json::Value, core::LibraryError> print_receiving_status(
    HostClient& client, const SetupIdentity& identity);
void print_account_skill_next_steps(const CommandLine& line,
                                    const contracts::json::Value& snapshot);
// The readiness check, then `operation.apply` with the review's token.
Result<contracts::json::Value, core::LibraryError> onboard_apply_review(
    HostClient& client, const SetupIdentity& identity, const contracts::json::Value& review);
// Entries with `enabled` true and `status` exactly "installed".
std::uint64_t count_enabled_installed(const contracts::json::Value::Array& entries);

// Unsupported "The running engine did not provide {key}. Update it before continuing setup."
// unless the member is a non-empty string.
Result<std::string, core::LibraryError> json_require_str(const contracts::json::Value& object,
                                                         std::string_view key);

}  // namespace kestrom::cli

// HostError: the failure answer of every request handler, and its wire form
// {"code","data"?,"message","retryable","source"}. The core's errors are converted here, once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/host/profile_error.hpp"

namespace kestrom::host {

struct HostError {
  std::string code;
  std::string message;
  // Written as "data"; an object whenever present.
  std::optional<contracts::json::Value> details;
  std::string_view source = "host";
  bool retryable = false;

  friend bool operator==(const HostError&, const HostError&) = default;
};

HostError host_error(std::string_view code, std::string_view message);
HostError host_error_owned_message(std::string code, std::string message);
// Sets data[key] = value, first making an absent or non-object data an empty object.
HostError host_error_with_detail(HostError error, std::string key, contracts::json::Value value);
// An exception that escaped a handler: the long-running host answers Internal instead of ending.
HostError host_error_from_panic(std::string_view what);

contracts::json::Value host_error_json(const HostError& error);

HostError host_error_from_library(core::LibraryError error);
// The inverse for a client: the library kind an error reply's code reads as (the first kind that
// sends it), or none for "internal" and codes the host does not send.
std::optional<core::LibraryErrorKind> library_error_kind_of_code(std::string_view code);
HostError host_error_from_sync(core::SyncError error);
// Invalid: "invalid_input"; Busy: "busy", retryable; Failed: "internal".
HostError host_error_from_profile(ProfileError error);

// Failures of the host's public-catalogue reads.
struct PublicReadPaused {
  std::uint64_t retry_after_seconds = 0;
};
struct PublicReadGone {};
struct PublicReadOverCapacity {};
using PublicReadError =
    std::variant<PublicReadPaused, PublicReadGone, PublicReadOverCapacity, HostError>;

HostError host_error_from_public(PublicReadError error, const contracts::Clock& clock);

}  // namespace kestrom::host

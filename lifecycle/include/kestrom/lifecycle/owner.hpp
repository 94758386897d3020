// Which installation set up a profile's background service (`installation-owner.json` in the
// profile folder), and the lifecycle's short client of the profile's host: is one running, what
// kind, and the request that asks it to stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/profile.hpp"

namespace kestrom::lifecycle {

inline constexpr std::string_view kOwnerRecordFile = "installation-owner.json";

struct InstallationOwner {
  std::string channel;  // the writer's channel name; any text is accepted on reading
  std::string executable;
  std::string service;
  std::string recorded_by;
  friend bool operator==(const InstallationOwner&, const InstallationOwner&) = default;
};

// The record's file form: pretty-printed, keys in byte order, one line feed at the end.
std::string installation_owner_text(const InstallationOwner& owner);
// None for a missing, unreadable, damaged, foreign or future-schema file; never fails.
std::optional<InstallationOwner> installation_owner_read(std::string_view profile_folder);
// Creates a missing folder for the user alone; unchanged bytes are not rewritten.
Result<void, core::LibraryError> installation_owner_write(std::string_view profile_folder,
                                                          const InstallationOwner& owner);
// A missing file is not an error.
Result<void, core::LibraryError> installation_owner_remove(std::string_view profile_folder);

// What a running host said about itself in its welcome.
struct HostProbe {
  std::optional<std::uint32_t> host_pid;
  std::optional<bool> temporary;
  std::optional<bool> managed_by_service;
};

// The welcome's facts, read as the probe reads them.
HostProbe host_probe_from_welcome(const contracts::json::Value& welcome);
// None when no host of this user answers within 5 s (a missing folder is never created).
std::optional<HostProbe> host_probe(const host::ProfileLocation& location);
// A copy of the host's welcome object, or none.
std::optional<contracts::json::Value> host_welcome_fetch(const host::ProfileLocation& location);
// Sends "service.stop"; true only when the host answered that it is stopping.
bool host_request_stop(const host::ProfileLocation& location);

// The frames of the host protocol, for the lifecycle's own exchange after the hello.
Result<void, host::StreamError> lifecycle_frame_write(host::PipeConnection& connection,
                                                      const contracts::json::Value& value);
Result<contracts::json::Value, host::StreamError> lifecycle_frame_read(
    host::PipeConnection& connection);

}  // namespace kestrom::lifecycle

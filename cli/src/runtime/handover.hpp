// What the runtime commands that move a profile to another engine share: the installed and
// probed candidate, the check of the background service, and the handover itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/profile.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// This executable's build description with its "runtimeId".
Result<contracts::json::Value, core::LibraryError> engine_identity_json();

// Copies the executable into the profile's runtime folder and probes the copy: what is selected
// is the copy, never the file that was given. A copy that fails the probe stays.
Result<host::EngineRecord, core::LibraryError> engine_install_checked(
    const host::ProfileContext& context, const host::ProfileLocation& location,
    std::string_view executable);

// Refuses a profile whose installed background service runs an engine that does not know about
// selection: it would start that engine whatever the profile selects.
Result<void, core::LibraryError> service_registration_check(const HostOptions& options,
                                                            const host::ProfileLocation& location);

// One request on a connection of its own, outside the host client: the reply is taken as it
// comes, and the host's error is the failure, busy when it is retryable.
Result<contracts::json::Value, core::LibraryError> host_request_direct(
    host::PipeConnection& connection, std::string_view method, contracts::json::Value params);

// Whether a handshake answer names this engine under this selection generation.
bool host_runs_engine_at_generation(const contracts::json::Value& answer,
                                    std::string_view runtime_id, std::uint64_t generation);

// The serve check's commit: no host may hold the profile, and a forward migration passes; the
// selection keeps following installed releases.
Result<void, core::LibraryError> runtime_selection_commit_for_serve(
    const host::ProfileContext& context, const host::ProfileLocation& location,
    const host::EngineRecord& candidate, std::uint64_t expected_generation);

enum class OneWay { No, Yes };
struct HandoverAsk {
  std::optional<std::uint64_t> wait_seconds;
  OneWay one_way = OneWay::No;
  host::FollowInstalled follow = host::FollowInstalled::No;
};

// Hands the profile from the engine that serves it now (or from no host) to the candidate: the
// old host drains and holds the engine while the selection is written, then stops, and the new
// engine's host must answer under the new generation.
Result<CommandOutput, core::LibraryError> runtime_handover_run(
    const host::ProfileContext& context, const HostOptions& options,
    const host::ProfileLocation& location, const host::EngineRecord& candidate,
    std::uint64_t expected_generation, const HandoverAsk& ask);

}  // namespace kestrom::cli

// The end of a guided setup: background sync turned on when that is possible and safe, and the
// hint for using the skills on another computer.
#pragma once

#include <functional>
#include <string_view>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "onboard/setup_checks.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// Declines when the service is installed, another program runs the host, sync is paused or the
// credentials sit in a passphrase vault; otherwise enables the service and checks, on a new
// connection, that the background host syncs the same account on the same device.
Result<void, core::LibraryError> offer_background_sync(const CommandLine& line,
                                                       HostClient& temporary_host,
                                                       const SetupIdentity& identity);
// `service status` or `service enable` of the lifecycle front, for the line's profile.
Result<CommandOutput, core::LibraryError> run_service_lifecycle(const CommandLine& line,
                                                                std::string_view verb);
// The service verbs the offer runs; tests give their own, so that none installs a service.
using ServiceLifecycleRun =
    std::function<Result<CommandOutput, core::LibraryError>(std::string_view verb)>;
Result<void, core::LibraryError> offer_background_sync_with(const CommandLine& line,
                                                            HostClient& temporary_host,
                                                            const SetupIdentity& identity,
                                                            const ServiceLifecycleRun& service);
void print_other_computer_hint(const contracts::json::Value& snapshot);

}  // namespace kestrom::cli

// The host-connected commands: the option rules every such command shares, and the runners the
// command table names for them, each with one connection to the profile's host.
#pragma once

#include <optional>
#include <string_view>

#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

struct HostClient;

// The option rules every host-connected command shares: an error, or none when it may go on.
std::optional<core::LibraryError> host_options_refusal(const CommandLine& line);

// The runners of the host-connected commands this build carries out, one per row of the command
// table.
Result<CommandOutput, core::LibraryError> run_library_list_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_duplicates_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_show_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_enable_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_disable_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_agent_enable_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_agent_disable_command(
    const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_materialize_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_recovery_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_recovery_run_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_recovery_keep_command(
    const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_settings_get_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_settings_set_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_roots_add_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_apply_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_events_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_rpc_command(const CommandLine& line);

// The one connection of a host-connected command, to the profile's host (started when none
// answers).
Result<HostClient, core::LibraryError> host_connect_for_command(const CommandLine& line,
                                                                ProfileFolderUse use);

// One request; on success the sentence and a line feed as text, the reply as value.
Result<CommandOutput, core::LibraryError> host_call_with_line(HostClient& client,
                                                              std::string_view method,
                                                              contracts::json::Value params,
                                                              std::string_view sentence);

// `displayName` and `description` from --display-name and --description, each only when given.
void add_display_fields(const CommandLine& line, contracts::json::Value& params);

}  // namespace kestrom::cli

// The host-connected command runner: the option rules every such command shares, one
// connection to the profile's host, and the words routed to the command's own code.
#pragma once

#include <string_view>

#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

struct HostClient;

Result<CommandOutput, core::LibraryError> run_host_command(const CommandLine& line);

// One request; on success the sentence and a line feed as text, the reply as value.
Result<CommandOutput, core::LibraryError> host_call_with_line(HostClient& client,
                                                              std::string_view method,
                                                              contracts::json::Value params,
                                                              std::string_view sentence);

// `displayName` and `description` from --display-name and --description, each only when given.
void add_display_fields(const CommandLine& line, contracts::json::Value& params);

}  // namespace kestrom::cli

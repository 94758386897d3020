// The dispatcher: the order in which a parsed command line is offered around (help and the usage
// check, the option refusals, then the command table's row with the rules of where it runs) and
// the answers it gives itself, `version` and the bare banner.
#pragma once

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

Result<CommandOutput, core::LibraryError> dispatch_command(CommandLine line);

// The entry point of a command whose subsystem is not part of this build: Unsupported, through
// the real dispatcher, so the later subsystems only replace it.

// The in-process runners the dispatcher owns.
Result<CommandOutput, core::LibraryError> run_version_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_profile_library_home_command(const CommandLine& line);
// `status`: of the --state folder with --state, else of the host.
Result<CommandOutput, core::LibraryError> run_status_command(const CommandLine& line);

}  // namespace kestrom::cli

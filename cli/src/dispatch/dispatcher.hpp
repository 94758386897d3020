// The dispatcher: the order in which a parsed command line is offered around (help, the option
// refusals, the hand-offs, the host-connected commands, the in-process commands) and the two
// answers it gives itself, `version` and the bare banner.
#pragma once

#include <variant>

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

Result<CommandOutput, core::LibraryError> dispatch_command(CommandLine line);

// The words do not name a host-connected command.
struct HostCommandNotMine {};
using HostCommandOutcome = std::variant<HostCommandNotMine, CommandOutput, core::LibraryError>;

// Decides by the words alone (and `--state` for `status`) whether the command is host-connected;
// when it is, applies the runner's option rules and runs it.
HostCommandOutcome try_host_command(const CommandLine& line);

// Whether the words have a host-connected command's shape.
bool is_host_command_shape(const CommandLine& line);

// The entry point of a command whose subsystem is not part of this build: Unsupported, through
// the real dispatcher, so the later subsystems only replace it.
core::LibraryError command_not_built_yet(const std::vector<std::string>& words);

}  // namespace kestrom::cli

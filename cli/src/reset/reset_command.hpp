// `kestrom reset`: signs this computer out and has the host clear its sync connection, so setup
// can start fresh; skill files, account content, other computers and local settings stay. Work a
// reset would lose makes the host refuse; the fresh-start review then walks the person through
// it, with a safe way out that changes nothing. A terminal dialogue, without a JSON form.
#pragma once

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

Result<CommandOutput, core::LibraryError> run_reset(const CommandLine& line, HostClient& client);
Result<CommandOutput, core::LibraryError> run_reset_command(const CommandLine& line);

}  // namespace kestrom::cli
